// The two stream classes. Their type objects are built once per process and shared by every
// module object; a failure raises RuntimeError "An error occurred while initializing class {name}"
// caused by the interpreter's error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrine::binding {

PyTypeObject* ctr256_class();
PyTypeObject* ige256_class();

}  // namespace kestrine::binding
