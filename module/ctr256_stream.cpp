// Ctr256: one CTR stream processed in pieces of any size.
#include <cstring>
#include <new>

#include "aes256.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "ctr256.hpp"

namespace kestrine::binding {
namespace {

struct Ctr256Object {
    PyObject_HEAD Aes256EncKey schedule;
    std::uint8_t counter[CTR_COUNTER_SIZE];
    std::uint8_t state;
    std::uintptr_t in_use;
};

constexpr const char* KEY_IV[] = {"key", "iv"};
constexpr const char* DATA[] = {"data"};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature signature{"Ctr256.__new__()", KEY_IV};
    PyObject* slots[2];
    bind_arguments(signature, args, kwargs, slots);
    const ByteView key = as_bytes("key", slots[0]);
    const ByteView iv = as_bytes("iv", slots[1]);
    require_exact_length(key, "Key", AES256_KEY_SIZE);
    require_exact_length(iv, "IV", CTR_COUNTER_SIZE);
    Aes256EncKey schedule;  // wiped by its destructor on every way out
    expand_enc_key(key.first<AES256_KEY_SIZE>(), schedule);
    auto* self = reinterpret_cast<Ctr256Object*>(allocate_instance(type));
    new (&self->schedule) Aes256EncKey(schedule);
    std::memcpy(self->counter, iv.data, CTR_COUNTER_SIZE);
    self->state = 0;
    self->in_use = 0;
    return reinterpret_cast<PyObject*>(self);
}

PyObject* update(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{"Ctr256.update()", DATA};
    PyObject* slots[1];
    bind_arguments(signature, args, nargs, kwnames, slots);
    require_instance(object, ctr256_class());
    auto* self = reinterpret_cast<Ctr256Object*>(object);
    ExclusiveUse exclusive(self->in_use);
    const ByteView data = as_bytes("data", slots[0]);
    OutputBytes output(data.size);
    std::uint8_t counter[CTR_COUNTER_SIZE];
    std::memcpy(counter, self->counter, CTR_COUNTER_SIZE);
    std::uint8_t state = self->state;
    run_cipher([&] { ctr256_apply_span(data.span(), self->schedule, counter, state, output.span()); });
    std::memcpy(self->counter, counter, CTR_COUNTER_SIZE);
    self->state = state;
    return output.release();
}

void deallocate(PyObject* object) {
    auto* self = reinterpret_cast<Ctr256Object*>(object);
    self->schedule.~Aes256EncKey();
    free_instance(object);
}

PyMethodDef METHODS[] = {
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<update>)),
     METH_FASTCALL | METH_KEYWORDS,
     "update($self, data)\n--\n\nEncrypt or decrypt the next chunk of a CTR stream.\n\nArgs:\n    data: The next "
     "plaintext or ciphertext chunk.\n\nReturns:\n    The processed chunk as `bytes`.\n\nNotes:\n    AES-CTR is "
     "symmetric, so the same method is used for encryption\n    and decryption."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Ctr256(key, iv)\n--\n\nStateful AES-256-CTR stream cipher.\n\nThe object preserves the CTR counter "
         "and residual byte offset between\n`update()` calls, allowing chunked encryption and decryption of a "
         "single\nlogical byte stream. The AES key schedule is expanded once at construction\nand reused for "
         "all subsequent operations.")},
    {Py_tp_new, reinterpret_cast<void*>(new_entry<construct>)},
    {Py_tp_methods, METHODS},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<deallocate>)},
    {0, nullptr},
};

PyType_Spec SPEC = {"kestrine.Ctr256", sizeof(Ctr256Object), 0, Py_TPFLAGS_DEFAULT, SLOTS};

}  // namespace

PyType_Spec& ctr256_spec() { return SPEC; }

}  // namespace kestrine::binding
