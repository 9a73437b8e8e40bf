// The module object: its definition, the exec step that fills each new module object,
// runtime_info, and the once-per-process cache of the two classes.
#include <atomic>
#include <mutex>

#include "aes256_implementation.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "contract.hpp"
#include "functions.hpp"

#ifndef KESTRINE_VERSION
#error "KESTRINE_VERSION must be defined by the build"
#endif

namespace kestrine::binding {
namespace {

constexpr const char* VERSION = KESTRINE_VERSION;

// ---- Class cache --------------------------------------------------------------------------

PyTypeObject* cached_class(std::atomic<PyObject*>& slot, std::mutex& creating, PyType_Spec& spec,
                           const char* class_name) {
    return reinterpret_cast<PyTypeObject*>(once_per_process(slot, creating, [&] {
        PyObject* type = PyType_FromSpec(&spec);
        if (type != nullptr) return type;
        PyObject* cause = PyErr_GetRaisedException();
        PyObject* error = PyUnicode_FromFormat("An error occurred while initializing class %s", class_name);
        if (error != nullptr) {
            PyObject* exception = PyObject_CallOneArg(PyExc_RuntimeError, error);
            Py_DECREF(error);
            if (exception != nullptr) {
                PyException_SetCause(exception, cause);  // steals cause
                cause = nullptr;
                PyErr_SetRaisedException(exception);
            }
        }
        if (cause != nullptr) PyErr_SetRaisedException(cause);
        throw ErrorValue::pending();
        return type;
    }));
}

std::atomic<PyObject*> ctr256_type{nullptr};
std::atomic<PyObject*> ige256_type{nullptr};
std::mutex class_creation;

// ---- Exec step ----------------------------------------------------------------------------

// Adds `name` to the module's __all__ (created when missing) and sets the attribute.
void add_public(PyObject* module, PyObject* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorValue::pending();
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) throw ErrorValue::pending();
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            throw ErrorValue::pending();
        }
    } else if (!PyList_Check(all)) {
        PyObject* type_name = PyType_GetQualName(Py_TYPE(all));
        Py_DECREF(all);
        if (type_name == nullptr) throw ErrorValue::pending();
        ErrorValue error =
            ErrorValue::format(PyExc_TypeError, "'%U' object is not an instance of '%s'", type_name, "list");
        Py_DECREF(type_name);
        throw std::move(error);
    }
    const int appended = PyList_Append(all, name);
    Py_DECREF(all);
    if (appended < 0) {
        PyErr_Clear();
        contract_fault("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, name, value) < 0) throw ErrorValue::pending();
}

void add_public(PyObject* module, const char* name, PyObject* value) {
    PyObject* key = require_object(PyUnicode_FromString(name));
    try {
        add_public(module, key, value);
    } catch (...) {
        Py_DECREF(key);
        throw;
    }
    Py_DECREF(key);
}

void add_function(PyObject* module, PyMethodDef& definition) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) throw ErrorValue::pending();
    PyObject* function = PyCMethod_New(&definition, module, module_name, nullptr);
    Py_DECREF(module_name);
    if (function == nullptr) throw ErrorValue::pending();
    PyObject* name = PyObject_GetAttrString(function, "__name__");
    if (name == nullptr || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        Py_DECREF(function);
        if (name == nullptr) throw ErrorValue::pending();
        throw ErrorValue(PyExc_TypeError, "function __name__ is not a str");
    }
    try {
        add_public(module, name, function);
    } catch (...) {
        Py_DECREF(name);
        Py_DECREF(function);
        throw;
    }
    Py_DECREF(name);
    Py_DECREF(function);
}

PyObject* runtime_info(PyObject*);

PyMethodDef RUNTIME_INFO = {
    "runtime_info", noargs_entry<runtime_info>, METH_NOARGS,
    "runtime_info()\n--\n\nReturn compact runtime metadata useful for support and diagnostics."};

void exec_module(PyObject* module) {
    require_instance(module, &PyModule_Type);
    // Test builds that let the environment choose the AES implementation refuse to load when
    // it names one this processor cannot run.
    try {
        aes256_implementation();
    } catch (const ContractFault& fault) {
        throw ErrorValue::format(PyExc_ImportError, "%s", fault.what());
    }
    PyObject* version = require_object(PyUnicode_FromString(VERSION));
    try {
        add_public(module, "__version__", version);
    } catch (...) {
        Py_DECREF(version);
        throw;
    }
    Py_DECREF(version);
    for (PyMethodDef& definition : cipher_function_definitions()) add_function(module, definition);
    add_function(module, RUNTIME_INFO);
    add_public(module, "Ctr256", reinterpret_cast<PyObject*>(ctr256_class()));
    add_public(module, "Ige256", reinterpret_cast<PyObject*>(ige256_class()));
}

// ---- runtime_info -------------------------------------------------------------------------

PyObject* runtime_info(PyObject*) {
    PyObject* info = require_object(PyDict_New());
    const auto set = [info](const char* key_text, PyObject* value) {
        PyObject* key = PyUnicode_FromString(key_text);
        if (key == nullptr) Py_DECREF(value);
        require_object(key);
        const int stored = PyDict_SetItem(info, key, value);
        Py_DECREF(key);
        Py_DECREF(value);
        if (stored < 0) throw ErrorValue::pending();
    };
    try {
        set("version", require_object(PyUnicode_FromString(VERSION)));
        set("crate_version", require_object(PyUnicode_FromString(VERSION)));
        set("implementation", require_object(PyUnicode_FromString("cpp")));
        // Whether the AES rounds run on the processor's AES instructions.
        set("aesni", Py_NewRef(aes256_implementation().hardware ? Py_True : Py_False));
    } catch (...) {
        Py_DECREF(info);
        throw;
    }
    return info;
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_entry<exec_module>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef DEFINITION = {
    PyModuleDef_HEAD_INIT, "kestrine", "Kestrine Python module.", 0, nullptr, SLOTS, nullptr, nullptr, nullptr,
};

}  // namespace

PyTypeObject* ctr256_class() { return cached_class(ctr256_type, class_creation, ctr256_spec(), "Ctr256"); }
PyTypeObject* ige256_class() { return cached_class(ige256_type, class_creation, ige256_spec(), "Ige256"); }

}  // namespace kestrine::binding

PyMODINIT_FUNC PyInit_kestrine() { return PyModuleDef_Init(&kestrine::binding::DEFINITION); }
