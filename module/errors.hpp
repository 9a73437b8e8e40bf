// How the binding reports errors, and the guards that keep C++ exceptions out of the interpreter.
//
// - Every entry point runs inside an entry guard (fastcall_entry, new_entry, noargs_entry,
//   exec_entry, dealloc_entry). The guard turns an ErrorValue into the Python exception it
//   describes and any C++ exception (a contract fault) into the fault exception, a
//   BaseException subclass named kestrine.ContractFault that the module does not expose, so
//   nothing unwinds into the interpreter.
// - Every exception the module builds carries exactly one argument, its message.
// - References the binding owns are held in Owned, which releases them on every way out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace kestrine::binding {

// A strong reference to a Python object, released when it goes out of scope.
class Owned {
public:
    Owned() noexcept = default;
    explicit Owned(PyObject* object) noexcept : object_(object) {}
    Owned(Owned&& other) noexcept : object_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        Py_XSETREF(object_, other.release());
        return *this;
    }
    ~Owned() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

// A Python exception waiting to be raised: a type and a message, or the exception the
// interpreter has already set. Thrown by bodies, raised by the entry guard.
class ErrorValue {
public:
    // Uses the exception the interpreter has set (SystemError if there is none).
    static ErrorValue pending() noexcept { return ErrorValue(nullptr, Owned()); }
    ErrorValue(PyObject* type, const char* message) noexcept : type_(type), text_(message) {}
    // The message from a PyUnicode_FromFormat template.
    static ErrorValue format(PyObject* type, const char* format, ...);

    ErrorValue(ErrorValue&& other) noexcept = default;

    // Sets the Python error indicator. Needs the interpreter lock.
    void raise() const;

private:
    ErrorValue(PyObject* type, Owned message) noexcept : type_(type), message_(std::move(message)) {}
    PyObject* type_;
    const char* text_ = nullptr;
    Owned message_;  // the str, when formatted
};

// Takes the new reference a C-API call returned; NULL throws the error the call set. Inline, as
// is require_object, so that the stream constructor's allocation makes no call for either.
inline Owned take(PyObject* new_reference) {
    if (new_reference == nullptr) [[unlikely]]
        throw ErrorValue::pending();
    return Owned(new_reference);
}

// Raises the fault exception for a broken contract outside the cipher work.
[[noreturn]] void contract_fault(const char* message);

namespace detail {
[[noreturn]] void fail_null_object();
}  // namespace detail

// Checks a C-API result that has no error path of its own: on NULL, the pending exception is
// reported as unraisable and the call ends in a contract fault.
inline PyObject* require_object(PyObject* object) {
    if (object == nullptr) [[unlikely]]
        detail::fail_null_object();
    return object;
}

// The fault exception type, created on first use.
PyObject* fault_exception_type();

// ---- Entry guards -------------------------------------------------------------------------

namespace detail {
// Entry guards active on this thread; 0 while the module has released the lock. Declared
// constinit so that every use is a plain access, not a call to a thread-local wrapper. The
// compiler's model for a shared library (dynamic TLS): musl's loader refuses a library opened
// with dlopen, as the interpreter opens extensions, that asks for initial-exec TLS. The lookup
// (__tls_get_addr) adds about 15 instructions to a call of some 2,000.
extern thread_local constinit long nesting_count;

[[noreturn]] void fail_negative_nesting();

// Counts the entry guards on this thread for the lifetime of one guard.
struct NestingScope {
    NestingScope() noexcept : was_negative(nesting_count < 0) { ++nesting_count; }
    ~NestingScope() { --nesting_count; }
    // A count that was negative on entry is a contract fault.
    void check() const {
        if (was_negative) [[unlikely]]
            fail_negative_nesting();
    }
    bool was_negative;
};
void raise_current_exception() noexcept;
}  // namespace detail

template <class Body>
PyObject* guard_object(Body&& body) noexcept {
    detail::NestingScope scope;
    try {
        scope.check();
        return body();
    } catch (...) {
        detail::raise_current_exception();
        return nullptr;
    }
}

template <PyObject* (*Body)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guard_object([&] { return Body(self, args, nargs, kwnames); });
}

template <PyObject* (*Body)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guard_object([&] { return Body(type, args, kwargs); });
}

template <PyObject* (*Body)(PyObject*)>
PyObject* noargs_entry(PyObject* self, PyObject*) noexcept {
    return guard_object([&] { return Body(self); });
}

template <void (*Body)(PyObject*)>
int exec_entry(PyObject* module) noexcept {
    return guard_object([&]() -> PyObject* {
               Body(module);
               return Py_None;
           }) == nullptr
               ? -1
               : 0;
}

// Deallocation cannot report to a caller: a fault is raised and at once written out as
// unraisable, and the remaining steps are skipped.
void report_unraisable_fault() noexcept;

template <void (*Body)(PyObject*)>
void dealloc_entry(PyObject* self) noexcept {
    if (guard_object([&]() -> PyObject* {
            Body(self);
            return Py_None;
        }) == nullptr)
        report_unraisable_fault();
}

}  // namespace kestrine::binding
