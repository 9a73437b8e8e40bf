// The two stream classes. Their type objects are built once per process, from the specs
// below, and shared by every module object.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kestrine::binding {

PyType_Spec& ctr256_spec();
PyType_Spec& ige256_spec();

// The class objects, built on first request; a failure raises RuntimeError
// "An error occurred while initializing class {name}" caused by the interpreter's error.
PyTypeObject* ctr256_class();
PyTypeObject* ige256_class();

}  // namespace kestrine::binding
