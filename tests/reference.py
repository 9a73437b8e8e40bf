"""Independent references for the tests: the modes built on pyca/cryptography's AES.

pyca/cryptography has no wheel for some interpreters (free-threaded 3.13) and its sdist does not
build there: this module then imports without it, MISSING says why, and the tests marked
`needs_pyca` skip with that reason (conftest.py)."""

try:
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError as error:
    MISSING = f"pyca/cryptography is not installed for this interpreter ({error})"
else:
    MISSING = None


def _xor(a: bytes, b: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(a, b))


def _ige(block, data: bytes, previous_out: bytes, previous_in: bytes) -> bytes:
    """IGE in either direction: out_i = block(in_i ^ out_{i-1}) ^ in_{i-1}."""
    out = []
    for i in range(0, len(data), 16):
        block_in = data[i : i + 16]
        previous_out = _xor(block(_xor(block_in, previous_out)), previous_in)
        previous_in = block_in
        out.append(previous_out)
    return b"".join(out)


def ige_encrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """C_i = E(P_i ^ C_{i-1}) ^ P_{i-1}, from iv = C_0 || P_0."""
    return _ige(Cipher(algorithms.AES(key), modes.ECB()).encryptor().update, data, iv[:16], iv[16:])


def ige_decrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """P_i = D(C_i ^ P_{i-1}) ^ C_{i-1}, from iv = C_0 || P_0."""
    return _ige(Cipher(algorithms.AES(key), modes.ECB()).decryptor().update, data, iv[16:], iv[:16])


def ctr(data: bytes, key: bytes, counter: bytes, state: int = 0) -> bytes:
    """AES-256-CTR with a full 128-bit counter, entered `state` bytes into the block."""
    encryptor = Cipher(algorithms.AES(key), modes.CTR(counter)).encryptor()
    encryptor.update(bytes(state))
    return encryptor.update(data) + encryptor.finalize()


def cbc_encrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    encryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return encryptor.update(data) + encryptor.finalize()


def cbc_decrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    return decryptor.update(data) + decryptor.finalize()
