#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace kestrine::binding {

// The definition records of the six one-shot cipher functions, in the order the module adds them:
// ige256_encrypt, ige256_decrypt, ctr256_encrypt, ctr256_decrypt, cbc256_encrypt, cbc256_decrypt.
std::span<PyMethodDef> cipher_function_definitions();

}  // namespace kestrine::binding
