"""Independent references for the tests: modes built on pyca/cryptography, NIST vector files."""

import os
from pathlib import Path

import cryptography_vectors
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

VECTORS = Path(os.path.dirname(cryptography_vectors.__file__))


def _xor(a: bytes, b: bytes) -> bytes:
    return bytes(x ^ y for x, y in zip(a, b))


def ige_encrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """IGE from AES-256-ECB: C_i = E(P_i ^ C_{i-1}) ^ P_{i-1}."""
    encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    prev_c, prev_p, out = iv[:16], iv[16:], []
    for i in range(0, len(data), 16):
        p = data[i : i + 16]
        c = _xor(encryptor.update(_xor(p, prev_c)), prev_p)
        out.append(c)
        prev_c, prev_p = c, p
    return b"".join(out)


def ige_decrypt(data: bytes, key: bytes, iv: bytes) -> bytes:
    """IGE from AES-256-ECB: P_i = D(C_i ^ P_{i-1}) ^ C_{i-1}."""
    decryptor = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    prev_c, prev_p, out = iv[:16], iv[16:], []
    for i in range(0, len(data), 16):
        c = data[i : i + 16]
        p = _xor(decryptor.update(_xor(c, prev_p)), prev_c)
        out.append(p)
        prev_c, prev_p = c, p
    return b"".join(out)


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


def nist_rsp(relative: str):
    """Yields (direction, fields) for every record of a CAVP .rsp file."""
    direction, record = None, {}
    for line in (VECTORS / relative).read_text().splitlines() + [""]:
        line = line.strip()
        if line in ("[ENCRYPT]", "[DECRYPT]"):
            direction = line[1:-1].lower()
        elif "=" in line:
            name, value = (part.strip() for part in line.split("=", 1))
            record[name] = value
        elif not line and record:
            if "KEY" in record:
                yield direction, {k: (bytes.fromhex(v) if k != "COUNT" else int(v)) for k, v in record.items()}
            record = {}
