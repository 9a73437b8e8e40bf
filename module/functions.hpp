#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

namespace kestrine::binding {

// The definition records of the one-shot cipher functions, in the order the module adds them.
std::span<PyMethodDef> cipher_function_definitions();

}  // namespace kestrine::binding
