// The call boundary: how every entry point receives its arguments, reports errors and runs
// cipher work without the interpreter lock.
//
// - Every entry point runs inside an entry guard (fastcall_entry, new_entry, noargs_entry,
//   exec_entry, dealloc_entry). The guard turns an ErrorValue into the Python exception it
//   describes and any C++ exception (a contract fault) into the fault exception, a
//   BaseException subclass named kestrine.ContractFault that the module does not expose, so
//   nothing unwinds into the interpreter.
// - Bodies bind their arguments with bind_arguments, convert byte arguments with as_bytes
//   (bytes and subclasses only, in parameter order, before any length test; bind_bytes does
//   both), validate with require_exact_length / require_block_multiple, create the result with
//   OutputBytes, and run the cipher with run_cipher, which releases the lock and maps a fault
//   inside the work to RuntimeError "Unexpected internal failure while executing cipher
//   operation".
// - Every exception the module builds carries exactly one argument, its message.
// - References the binding owns are held in Owned, which releases them on every way out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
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

// Takes the new reference a C-API call returned; NULL throws the error the call set.
Owned take(PyObject* new_reference);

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

// Raises the fault exception for a broken contract outside the cipher work.
[[noreturn]] void contract_fault(const char* message);

// Checks a C-API result that has no error path of its own: on NULL, the pending exception is
// reported as unraisable and the call ends in a contract fault.
PyObject* require_object(PyObject* object);

// The fault exception type, created on first use.
PyObject* fault_exception_type();

// Returns the object in `slot`, creating it with `create` the first time in the process.
// Threads that must wait for the creator wait with the interpreter lock released, so a creator
// that needs the lock cannot deadlock against them. If `create` throws, the slot stays empty.
template <class Create>
PyObject* once_per_process(std::atomic<PyObject*>& slot, std::mutex& creating, Create&& create);

// ---- Entry guards -------------------------------------------------------------------------

namespace detail {
// Entry guards active on this thread; 0 while the module has released the lock. Declared
// constinit so that every use is a plain access, not a call to a thread-local wrapper.
[[gnu::tls_model("initial-exec")]] extern thread_local constinit long nesting_count;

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

// ---- Arguments ----------------------------------------------------------------------------

// A parameter list: the display name used in messages ("ige256_encrypt()") and the names.
struct Signature {
    const char* display_name;
    std::span<const char* const> names;
};

namespace detail {
void bind_any_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject** slots);
}  // namespace detail

// Fills one slot per parameter from a fast call, or throws the binding TypeError. Exactly one
// positional argument per parameter, the common call, binds inline.
template <std::size_t N>
void bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject* (&slots)[N]) {
    if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(N) && signature.names.size() == N) {
        for (std::size_t i = 0; i < N; ++i) slots[i] = args[i];
        return;
    }
    detail::bind_any_arguments(signature, args, nargs, kwnames, slots);
}
// The same from an argument tuple and a keyword dictionary (or NULL).
void bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots);

// The spans that cipher work reads and writes.
using InputSpan = std::span<const std::uint8_t>;
using OutputSpan = std::span<std::uint8_t>;

// The buffer of a bytes argument, read in place for the duration of the call.
struct ByteView {
    const std::uint8_t* data;
    std::size_t size;
    InputSpan span() const noexcept { return {data, size}; }
    // The leading N bytes; the caller has checked the length.
    template <std::size_t N>
    std::span<const std::uint8_t, N> first() const noexcept {
        return std::span<const std::uint8_t, N>(data, N);
    }
};

namespace detail {
[[noreturn]] void fail_bytes(const char* parameter, PyObject* argument);
}  // namespace detail

// The view of a bytes argument (bytes or a subclass), or the TypeError naming the parameter.
inline ByteView as_bytes(const char* parameter, PyObject* argument) {
    if (!PyBytes_Check(argument)) detail::fail_bytes(parameter, argument);
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(argument)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(argument))};
}

// Binds the arguments of either calling convention (`call`) and converts each to a byte view, in
// parameter order, so that every type test comes before any length test.
template <std::size_t N, class... Call>
std::array<ByteView, N> bind_bytes(const Signature& signature, Call... call) {
    PyObject* slots[N];
    bind_arguments(signature, call..., slots);
    // A braced list is evaluated from left to right.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<ByteView, N>{as_bytes(signature.names[I], slots[I])...};
    }(std::make_index_sequence<N>());
}

namespace detail {
[[noreturn]] void fail_length(const char* label, std::size_t size);
[[noreturn]] void fail_block_multiple();
}  // namespace detail

// ValueError "{label} must be exactly {size} bytes".
inline void require_exact_length(const ByteView& view, const char* label, std::size_t size) {
    if (view.size != size) [[unlikely]]
        detail::fail_length(label, size);
}
// ValueError "Data length must be a multiple of 16 bytes".
inline void require_block_multiple(const ByteView& view) {
    if (view.size % 16 != 0) [[unlikely]]
        detail::fail_block_multiple();
}

namespace detail {
[[noreturn]] void fail_instance(PyObject* object, PyTypeObject* type);
}  // namespace detail

// TypeError "'{type}' object is not an instance of '{class}'" unless object is an instance.
inline void require_instance(PyObject* object, PyTypeObject* type) {
    if (!PyObject_TypeCheck(object, type)) detail::fail_instance(object, type);
}

// ---- Results and the cipher work ----------------------------------------------------------

namespace detail {
[[noreturn]] void fail_output_pointer(Owned& object);
}  // namespace detail

// A new, unfilled bytes object owned by the call until release().
class OutputBytes {
public:
    explicit OutputBytes(std::size_t size)
        : object_(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size))), data_(nullptr), size_(size) {
        if (!object_) [[unlikely]]
            throw ErrorValue::pending();
        data_ = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(object_.get()));
        if (data_ == nullptr) [[unlikely]]
            detail::fail_output_pointer(object_);
    }
    OutputBytes(const OutputBytes&) = delete;
    OutputBytes& operator=(const OutputBytes&) = delete;

    OutputSpan span() const noexcept { return {data_, size_}; }
    PyObject* release() noexcept { return object_.release(); }

private:
    Owned object_;
    std::uint8_t* data_;
    std::size_t size_;
};

// Releases the interpreter lock for its lifetime; the thread's nesting count reads 0 meanwhile.
class LockReleased {
public:
    LockReleased() noexcept : saved_nesting_(detail::nesting_count) {
        detail::nesting_count = 0;
        thread_state_ = PyEval_SaveThread();
    }
    ~LockReleased() {
        detail::nesting_count = saved_nesting_;
        PyEval_RestoreThread(thread_state_);
    }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

private:
    long saved_nesting_;
    PyThreadState* thread_state_;
};

namespace detail {
[[noreturn]] void fail_cipher_operation();
}  // namespace detail

// Runs native work with the interpreter lock released. The work touches no Python object.
// Whatever it throws ends the call in RuntimeError; the work's own locals (key schedules) are
// destroyed, and so wiped, before the lock is taken back.
template <class Work>
void run_cipher(Work&& work) {
    bool failed = false;
    {
        LockReleased released;
        try {
            work();
        } catch (const std::exception&) {
            failed = true;
        }
    }
    if (failed) detail::fail_cipher_operation();
}

template <class Create>
PyObject* once_per_process(std::atomic<PyObject*>& slot, std::mutex& creating, Create&& create) {
    if (PyObject* existing = slot.load(std::memory_order_acquire)) return existing;
    {
        LockReleased released;
        creating.lock();
    }
    std::lock_guard<std::mutex> guard(creating, std::adopt_lock);
    if (PyObject* existing = slot.load(std::memory_order_acquire)) return existing;
    PyObject* created = create();
    slot.store(created, std::memory_order_release);
    return created;
}

namespace detail {
[[noreturn]] void fail_already_borrowed();
}  // namespace detail

// Exclusive use of a stream object: 0 when free, all bits set while a call owns it.
class ExclusiveUse {
public:
    explicit ExclusiveUse(std::uintptr_t& flag) : flag_(flag) {
        std::uintptr_t expected = 0;
        if (!std::atomic_ref(flag_).compare_exchange_strong(expected, ~std::uintptr_t{0}, std::memory_order_acq_rel,
                                                            std::memory_order_acquire)) [[unlikely]]
            detail::fail_already_borrowed();
    }
    ~ExclusiveUse() { std::atomic_ref(flag_).store(0, std::memory_order_release); }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

private:
    std::uintptr_t& flag_;
};

// object.__new__(type) for a stream class, or the interpreter's error.
PyObject* allocate_instance(PyTypeObject* type);

// Frees a stream object through its type's free slot and drops the instance's type reference.
void free_instance(PyObject* self) noexcept;

}  // namespace kestrine::binding
