// _kestrine_registers: a helper of the Python tests, built into test builds only
// (KESTRINE_IMPLEMENTATION_FROM_ENV) and installed beside the extension. call(function, *args)
// calls function(*args) through PyObject_Vectorcall and stores the vector registers the moment
// that returns, before any Python code runs, so that a test can search them for key material the
// call left behind. Its registers are those the core's C++ tests read: xmm0-15, as ymm0-15 where
// the system has enabled AVX state, on x86-64; v0-v31 on aarch64.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "wipe.hpp"

namespace {

// Why the registers cannot be read here, or nullptr where they can.
#if defined(__x86_64__) || defined(__aarch64__)
constexpr const char* UNAVAILABLE = nullptr;
#else
constexpr const char* UNAVAILABLE = "the vector registers are read on x86-64 and aarch64 only";
#endif

// (result, registers): the registers as bytes, empty where they cannot be read. They are zeroed
// before the call, so that what they hold afterwards was put there during it.
PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, "call() takes the function to call, then its arguments");
        return nullptr;
    }
    alignas(32) unsigned char bytes[32 * 32] = {};
    std::size_t size = 0;
    PyObject* result;
#if defined(__x86_64__)
    const bool ymm = __builtin_cpu_supports("avx");
    unsigned char* at = bytes;
    if (ymm)
        __asm__ __volatile__("vzeroall" ::: "memory");
    else
        kestrine::clear_vector_registers();
    result = PyObject_Vectorcall(args[0], args + 1, static_cast<std::size_t>(nargs - 1), nullptr);
    if (ymm) {
        __asm__ __volatile__(
            "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\t"
            "vmovdqu %%ymm3, 96(%0)\n\tvmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
            "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)\n\tvmovdqu %%ymm8, 256(%0)\n\t"
            "vmovdqu %%ymm9, 288(%0)\n\tvmovdqu %%ymm10, 320(%0)\n\tvmovdqu %%ymm11, 352(%0)\n\t"
            "vmovdqu %%ymm12, 384(%0)\n\tvmovdqu %%ymm13, 416(%0)\n\tvmovdqu %%ymm14, 448(%0)\n\t"
            "vmovdqu %%ymm15, 480(%0)"
            :
            : "r"(at)
            : "memory");
        size = 16 * 32;
    } else {
        __asm__ __volatile__(
            "movdqu %%xmm0, 0(%0)\n\tmovdqu %%xmm1, 16(%0)\n\tmovdqu %%xmm2, 32(%0)\n\t"
            "movdqu %%xmm3, 48(%0)\n\tmovdqu %%xmm4, 64(%0)\n\tmovdqu %%xmm5, 80(%0)\n\t"
            "movdqu %%xmm6, 96(%0)\n\tmovdqu %%xmm7, 112(%0)\n\tmovdqu %%xmm8, 128(%0)\n\t"
            "movdqu %%xmm9, 144(%0)\n\tmovdqu %%xmm10, 160(%0)\n\tmovdqu %%xmm11, 176(%0)\n\t"
            "movdqu %%xmm12, 192(%0)\n\tmovdqu %%xmm13, 208(%0)\n\tmovdqu %%xmm14, 224(%0)\n\t"
            "movdqu %%xmm15, 240(%0)"
            :
            : "r"(at)
            : "memory");
        size = 16 * 16;
    }
#elif defined(__aarch64__)
    unsigned char* at = bytes;
    kestrine::clear_vector_registers();
    result = PyObject_Vectorcall(args[0], args + 1, static_cast<std::size_t>(nargs - 1), nullptr);
    __asm__ __volatile__(
        "st1 {v0.16b, v1.16b, v2.16b, v3.16b}, [%0], #64\n\t"
        "st1 {v4.16b, v5.16b, v6.16b, v7.16b}, [%0], #64\n\t"
        "st1 {v8.16b, v9.16b, v10.16b, v11.16b}, [%0], #64\n\t"
        "st1 {v12.16b, v13.16b, v14.16b, v15.16b}, [%0], #64\n\t"
        "st1 {v16.16b, v17.16b, v18.16b, v19.16b}, [%0], #64\n\t"
        "st1 {v20.16b, v21.16b, v22.16b, v23.16b}, [%0], #64\n\t"
        "st1 {v24.16b, v25.16b, v26.16b, v27.16b}, [%0], #64\n\t"
        "st1 {v28.16b, v29.16b, v30.16b, v31.16b}, [%0], #64"
        : "+r"(at)
        :
        : "memory");
    size = 32 * 16;
#else
    result = PyObject_Vectorcall(args[0], args + 1, static_cast<std::size_t>(nargs - 1), nullptr);
#endif
    if (result == nullptr) return nullptr;
    PyObject* registers =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes), static_cast<Py_ssize_t>(size));
    if (registers == nullptr) {
        Py_DECREF(result);
        return nullptr;
    }
    return Py_BuildValue("(NN)", result, registers);
}

int exec_module(PyObject* module) {
    PyObject* unavailable = UNAVAILABLE != nullptr ? PyUnicode_FromString(UNAVAILABLE) : Py_NewRef(Py_None);
    if (unavailable == nullptr) return -1;
    const int added = PyModule_AddObjectRef(module, "UNAVAILABLE", unavailable);
    Py_DECREF(unavailable);
    return added;
}

PyMethodDef METHODS[] = {
    {"call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call)), METH_FASTCALL,
     "call(function, *args) -> (result, registers)\n\nCalls function(*args) and returns its result with the "
     "vector registers as it left them."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil  // CPython 3.13 and later
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef DEFINITION = {
    PyModuleDef_HEAD_INIT,
    "_kestrine_registers",
    "Test helper: the vector registers as a call leaves them.",
    0,
    METHODS,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kestrine_registers() { return PyModuleDef_Init(&DEFINITION); }
