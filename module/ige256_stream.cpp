// Ige256: one block-aligned IGE stream processed in chunks, with one chaining value shared by
// encrypt and decrypt.
#include <cstring>
#include <new>

#include "aes256.hpp"
#include "boundary.hpp"
#include "classes.hpp"
#include "ige256.hpp"

namespace kestrine::binding {
namespace {

struct Ige256Object {
    PyObject_HEAD Aes256EncKey enc_key;
    Aes256DecKey dec_key;
    std::uint8_t iv[IGE_IV_SIZE];
    std::uintptr_t in_use;
};

constexpr const char* KEY_IV[] = {"key", "iv"};
constexpr const char* DATA[] = {"data"};

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Signature signature{"Ige256.__new__()", KEY_IV};
    PyObject* slots[2];
    bind_arguments(signature, args, kwargs, slots);
    const ByteView key = as_bytes("key", slots[0]);
    const ByteView iv = as_bytes("iv", slots[1]);
    require_exact_length(key, "Key", AES256_KEY_SIZE);
    require_exact_length(iv, "IV", IGE_IV_SIZE);
    const auto key_bytes = key.first<AES256_KEY_SIZE>();
    Aes256EncKey enc_key;  // both wiped by their destructors on every way out
    Aes256DecKey dec_key;
    expand_enc_key(key_bytes, enc_key);
    expand_dec_key(key_bytes, dec_key);
    auto* self = reinterpret_cast<Ige256Object*>(allocate_instance(type));
    new (&self->enc_key) Aes256EncKey(enc_key);
    new (&self->dec_key) Aes256DecKey(dec_key);
    std::memcpy(self->iv, iv.data, IGE_IV_SIZE);
    self->in_use = 0;
    return reinterpret_cast<PyObject*>(self);
}

enum class Direction { encrypt, decrypt };

template <Direction direction>
PyObject* process(PyObject* object, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature signature{direction == Direction::encrypt ? "Ige256.encrypt()" : "Ige256.decrypt()",
                                         DATA};
    PyObject* slots[1];
    bind_arguments(signature, args, nargs, kwnames, slots);
    require_instance(object, ige256_class());
    auto* self = reinterpret_cast<Ige256Object*>(object);
    ExclusiveUse exclusive(self->in_use);
    const ByteView data = as_bytes("data", slots[0]);
    require_block_multiple(data);
    OutputBytes output(data.size);
    std::uint8_t chain[IGE_IV_SIZE];
    std::memcpy(chain, self->iv, IGE_IV_SIZE);
    run_cipher([&] {
        if constexpr (direction == Direction::encrypt)
            ige256_encrypt_span(data.span(), self->enc_key, chain, output.span());
        else
            ige256_decrypt_span(data.span(), self->dec_key, chain, output.span());
    });
    std::memcpy(self->iv, chain, IGE_IV_SIZE);
    return output.release();
}

void deallocate(PyObject* object) {
    auto* self = reinterpret_cast<Ige256Object*>(object);
    self->enc_key.~Aes256EncKey();
    self->dec_key.~Aes256DecKey();
    free_instance(object);
}

PyMethodDef METHODS[] = {
    {"encrypt",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<process<Direction::encrypt>>)),
     METH_FASTCALL | METH_KEYWORDS,
     "encrypt($self, data)\n--\n\nEncrypt the next block-aligned chunk with AES-256-IGE.\n\nArgs:\n    data: Plaintext "
     "bytes. Length must be a multiple of 16 bytes.\n\nReturns:\n    The encrypted ciphertext chunk as "
     "`bytes`.\n\nRaises:\n    ValueError: If `data` is not block-aligned."},
    {"decrypt",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<process<Direction::decrypt>>)),
     METH_FASTCALL | METH_KEYWORDS,
     "decrypt($self, data)\n--\n\nDecrypt the next block-aligned chunk with AES-256-IGE.\n\nArgs:\n    data: "
     "Ciphertext "
     "bytes. Length must be a multiple of 16 bytes.\n\nReturns:\n    The decrypted plaintext chunk as "
     "`bytes`.\n\nRaises:\n    ValueError: If `data` is not block-aligned."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Ige256(key, iv)\n--\n\nStateful AES-256-IGE stream cipher.\n\nThe object preserves the evolving IGE "
         "chaining state between `encrypt()`\nor `decrypt()` calls, allowing incremental processing of a "
         "single logical\nblock-aligned stream. The AES key schedules are expanded once at construction\nand "
         "reused for all subsequent operations.")},
    {Py_tp_new, reinterpret_cast<void*>(new_entry<construct>)},
    {Py_tp_methods, METHODS},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<deallocate>)},
    {0, nullptr},
};

PyType_Spec SPEC = {"kestrine.Ige256", sizeof(Ige256Object), 0, Py_TPFLAGS_DEFAULT, SLOTS};

}  // namespace

PyType_Spec& ige256_spec() { return SPEC; }

}  // namespace kestrine::binding
