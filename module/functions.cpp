// The one-shot functions: ige256_*, ctr256_* and cbc256_* over whole bytes objects.
#include "functions.hpp"

#include <cstring>

#include "aes256.hpp"
#include "boundary.hpp"
#include "cbc256.hpp"
#include "ctr256.hpp"
#include "ige256.hpp"

namespace kestrine::binding {
namespace {

constexpr const char* DATA_KEY_IV[] = {"data", "key", "iv"};
constexpr const char* DATA_KEY_IV_STATE[] = {"data", "key", "iv", "state"};

enum class Direction { encrypt, decrypt };

// IGE and CBC take (data, key, iv) with whole blocks of data; the iv is copied into `chain`.
// The key schedule is later expanded straight from the immutable key object: no copy of the
// key is made, and the schedule's destructor wipes it inside the lock-released section.
template <std::size_t IvSize>
ByteView bind_block_mode(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         ByteView& key, std::uint8_t (&chain)[IvSize]) {
    PyObject* slots[3];
    bind_arguments(signature, args, nargs, kwnames, slots);
    const ByteView data = as_bytes("data", slots[0]);
    key = as_bytes("key", slots[1]);
    const ByteView iv = as_bytes("iv", slots[2]);
    require_block_multiple(data);
    require_exact_length(key, "Key", AES256_KEY_SIZE);
    require_exact_length(iv, "IV", IvSize);
    std::memcpy(chain, iv.data, IvSize);
    return data;
}

template <Direction direction>
PyObject* ige256(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ByteView key;
    std::uint8_t chain[IGE_IV_SIZE];
    const ByteView data = bind_block_mode(signature, args, nargs, kwnames, key, chain);
    OutputBytes output(data.size);
    run_cipher([&] {
        if constexpr (direction == Direction::encrypt) {
            Aes256EncKey schedule;
            expand_enc_key(key.first<AES256_KEY_SIZE>(), schedule);
            ige256_encrypt_span(data.span(), schedule, chain, output.span());
        } else {
            Aes256DecKey schedule;
            expand_dec_key(key.first<AES256_KEY_SIZE>(), schedule);
            ige256_decrypt_span(data.span(), schedule, chain, output.span());
        }
    });
    return output.release();
}

PyObject* ctr256(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* slots[4];
    bind_arguments(signature, args, nargs, kwnames, slots);
    const ByteView data = as_bytes("data", slots[0]);
    const ByteView key = as_bytes("key", slots[1]);
    const ByteView iv = as_bytes("iv", slots[2]);
    const ByteView state = as_bytes("state", slots[3]);
    require_exact_length(key, "Key", AES256_KEY_SIZE);
    require_exact_length(iv, "IV", CTR_COUNTER_SIZE);
    require_exact_length(state, "State", 1);
    if (state.data[0] > 15) throw ErrorValue(PyExc_ValueError, "State value must be in the range [0, 15]");
    std::uint8_t counter[CTR_COUNTER_SIZE];
    std::memcpy(counter, iv.data, CTR_COUNTER_SIZE);
    std::uint8_t offset = state.data[0];
    OutputBytes output(data.size);
    run_cipher([&] {
        Aes256EncKey schedule;
        expand_enc_key(key.first<AES256_KEY_SIZE>(), schedule);
        ctr256_apply_span(data.span(), schedule, counter, offset, output.span());
    });
    return output.release();
}

template <Direction direction>
PyObject* cbc256(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ByteView key;
    std::uint8_t chain[CBC_IV_SIZE];
    const ByteView data = bind_block_mode(signature, args, nargs, kwnames, key, chain);
    OutputBytes output(data.size);
    run_cipher([&] {
        if (data.size == 0) return;
        if constexpr (direction == Direction::encrypt) {
            Aes256EncKey schedule;
            expand_enc_key(key.first<AES256_KEY_SIZE>(), schedule);
            cbc256_encrypt_span(data.span(), output.span(), schedule, chain);
        } else {
            Aes256DecKey schedule;
            expand_dec_key(key.first<AES256_KEY_SIZE>(), schedule);
            cbc256_decrypt_span(data.span(), output.span(), schedule, chain);
        }
    });
    return output.release();
}

#define KESTRINE_ONE_SHOT(name, body, parameters)                                           \
    PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        static constexpr Signature signature{#name "()", parameters};                       \
        return body(signature, args, nargs, kwnames);                                       \
    }

KESTRINE_ONE_SHOT(ige256_encrypt, ige256<Direction::encrypt>, DATA_KEY_IV)
KESTRINE_ONE_SHOT(ige256_decrypt, ige256<Direction::decrypt>, DATA_KEY_IV)
KESTRINE_ONE_SHOT(ctr256_encrypt, ctr256, DATA_KEY_IV_STATE)
KESTRINE_ONE_SHOT(ctr256_decrypt, ctr256, DATA_KEY_IV_STATE)
KESTRINE_ONE_SHOT(cbc256_encrypt, cbc256<Direction::encrypt>, DATA_KEY_IV)
KESTRINE_ONE_SHOT(cbc256_decrypt, cbc256<Direction::decrypt>, DATA_KEY_IV)
#undef KESTRINE_ONE_SHOT

constexpr int FAST_WITH_KEYWORDS = METH_FASTCALL | METH_KEYWORDS;

template <PyObject* (*Body)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyMethodDef fastcall_def(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall_entry<Body>)), FAST_WITH_KEYWORDS,
            doc};
}

PyMethodDef DEFINITIONS[] = {
    fastcall_def<ige256_encrypt>(
        "ige256_encrypt",
        "ige256_encrypt(data, key, iv)\n--\n\nEncrypt bytes with AES-256-IGE.\n\nArgs:\n    data: Plaintext bytes. "
        "Length "
        "must be a multiple of 16 bytes.\n    key: AES-256 key, exactly 32 bytes.\n    iv: Initial vector, exactly 32 "
        "bytes.\n\nReturns:\n    The encrypted ciphertext as `bytes`.\n\nRaises:\n    ValueError: If `data`, `key`, or "
        "`iv` have invalid lengths.\n    OverflowError: If the requested output would exceed Python's `bytes` size "
        "limit.\n    RuntimeError: If an unexpected internal error occurs."),
    fastcall_def<ige256_decrypt>(
        "ige256_decrypt",
        "ige256_decrypt(data, key, iv)\n--\n\nDecrypt bytes with AES-256-IGE.\n\nArgs:\n    data: Ciphertext bytes. "
        "Length must be a multiple of 16 bytes.\n    key: AES-256 key, exactly 32 bytes.\n    iv: Initial vector, "
        "exactly 32 bytes.\n\nReturns:\n    The decrypted plaintext as `bytes`.\n\nRaises:\n    ValueError: If `data`, "
        "`key`, or `iv` have invalid lengths.\n    OverflowError: If the requested output would exceed Python's "
        "`bytes` size limit.\n    RuntimeError: If an unexpected internal error occurs."),
    fastcall_def<ctr256_encrypt>(
        "ctr256_encrypt",
        "ctr256_encrypt(data, key, iv, state)\n--\n\nEncrypt bytes with AES-256-CTR.\n\nArgs:\n    data: Plaintext "
        "bytes of any length.\n    key: AES-256 key, exactly 32 bytes.\n    iv: Counter block, exactly 16 bytes.\n    "
        "state: Residual CTR byte offset encoded as a one-byte `bytes` object.\n\nReturns:\n    The encrypted "
        "ciphertext as `bytes`.\n\nRaises:\n    ValueError: If `key`, `iv`, or `state` are invalid.\n    "
        "OverflowError: If the requested output would exceed Python's `bytes` size limit.\n    RuntimeError: If an "
        "unexpected internal error occurs."),
    fastcall_def<ctr256_decrypt>(
        "ctr256_decrypt",
        "ctr256_decrypt(data, key, iv, state)\n--\n\nDecrypt bytes with AES-256-CTR.\n\nCTR is "
        "symmetric, so decryption delegates to `ctr256_encrypt`."),
    fastcall_def<cbc256_encrypt>(
        "cbc256_encrypt",
        "cbc256_encrypt(data, key, iv)\n--\n\nEncrypt bytes with AES-256-CBC.\n\nArgs:\n    data: Plaintext bytes. "
        "Length "
        "must be a multiple of 16 bytes.\n    key: AES-256 key, exactly 32 bytes.\n    iv: Initial vector, exactly 16 "
        "bytes.\n\nReturns:\n    The encrypted ciphertext as `bytes`.\n\nRaises:\n    ValueError: If `data`, `key`, or "
        "`iv` have invalid lengths.\n    OverflowError: If the requested output would exceed Python's `bytes` size "
        "limit.\n    RuntimeError: If an unexpected internal error occurs."),
    fastcall_def<cbc256_decrypt>(
        "cbc256_decrypt",
        "cbc256_decrypt(data, key, iv)\n--\n\nDecrypt bytes with AES-256-CBC.\n\nArgs:\n    data: Ciphertext bytes. "
        "Length must be a multiple of 16 bytes.\n    key: AES-256 key, exactly 32 bytes.\n    iv: Initial vector, "
        "exactly 16 bytes.\n\nReturns:\n    The decrypted plaintext as `bytes`.\n\nRaises:\n    ValueError: If `data`, "
        "`key`, or `iv` have invalid lengths.\n    OverflowError: If the requested output would exceed Python's "
        "`bytes` size limit.\n    RuntimeError: If an unexpected internal error occurs."),
};

}  // namespace

std::span<PyMethodDef> cipher_function_definitions() { return DEFINITIONS; }

}  // namespace kestrine::binding
