#include "errors.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "cipher_call.hpp"
#include "contract.hpp"

namespace kestrine::binding {
namespace {

constexpr const char* GENERIC_FAULT_MESSAGE = "kestrine broke an internal contract";

[[noreturn]] void abort_at_boundary() noexcept {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
}

void raise_fault(const char* message) noexcept {
    try {
        PyObject* type = fault_exception_type();
        const Owned text(PyUnicode_FromString(message != nullptr && *message ? message : GENERIC_FAULT_MESSAGE));
        if (!text) abort_at_boundary();
        PyErr_SetObject(type, text.get());
    } catch (...) {
        abort_at_boundary();
    }
}

}  // namespace

// ---- Errors -------------------------------------------------------------------------------

ErrorValue ErrorValue::format(PyObject* type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Owned message(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (!message) return pending();
    return ErrorValue(type, std::move(message));
}

void ErrorValue::raise() const {
    if (type_ == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return;
    }
    if (message_) {
        PyErr_SetObject(type_, message_.get());
        return;
    }
    const Owned message(PyUnicode_FromString(text_));
    if (message) PyErr_SetObject(type_, message.get());
}

void contract_fault(const char* message) { throw ContractFault("%s", message); }

void detail::fail_null_object() {
    PyErr_WriteUnraisable(nullptr);
    contract_fault("PyObject pointer is null");
}

PyObject* fault_exception_type() {
    static std::atomic<PyObject*> type{nullptr};
    static std::mutex creating;
    return once_per_process(type, creating, [] {
        return require_object(
            PyErr_NewExceptionWithDoc("kestrine.ContractFault",
                                      "kestrine broke one of its own internal contracts.\n\n"
                                      "Derives from BaseException, so that `except Exception` handlers do not hide it.",
                                      PyExc_BaseException, nullptr));
    });
}

// ---- Entry guards -------------------------------------------------------------------------

namespace detail {

thread_local constinit long nesting_count = 0;

void fail_negative_nesting() { contract_fault("negative nesting count at an entry guard"); }

void raise_current_exception() noexcept {
    try {
        throw;
    } catch (const ErrorValue& error) {
        try {
            error.raise();
        } catch (...) {
            abort_at_boundary();
        }
    } catch (const std::exception& fault) {
        raise_fault(fault.what());
    } catch (...) {
        raise_fault(nullptr);
    }
}

}  // namespace detail

void report_unraisable_fault() noexcept { PyErr_WriteUnraisable(nullptr); }

}  // namespace kestrine::binding
