"""Published test vectors, typed once: the AES-256 examples of NIST SP 800-38A and the NIST CAVP
files of the cryptography-vectors package."""

import os
from pathlib import Path

import cryptography_vectors

# NIST SP 800-38A, appendix F: the AES-256 key and the four-block plaintext of every example.
SP800_38A_KEY = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
SP800_38A_PLAINTEXT = bytes.fromhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"
)
# F.2.5 (CBC-AES256.Encrypt) and F.2.6 (CBC-AES256.Decrypt).
SP800_38A_CBC_IV = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
SP800_38A_CBC_CIPHERTEXT = bytes.fromhex(
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
)
# F.5.5 (CTR-AES256.Encrypt) and F.5.6 (CTR-AES256.Decrypt).
SP800_38A_CTR_COUNTER = bytes.fromhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff")
SP800_38A_CTR_CIPHERTEXT = bytes.fromhex(
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"
)

VECTORS = Path(os.path.dirname(cryptography_vectors.__file__))

# RFC 3686's AES-256-CTR examples, in the CAVP record format.
RFC3686_CTR = "ciphers/AES/CTR/aes-256-ctr.txt"


def cavp_files(mode: str) -> list[str]:
    """The AES-256 known-answer and multi-block files of a CAVP mode ("ECB", "CBC")."""
    return [f"ciphers/AES/{mode}/{mode}{name}256.rsp" for name in ("GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT")]


def nist_rsp(relative: str) -> list[tuple[str | None, dict]]:
    """(direction, fields) for every record of a CAVP file; a file that yields none is an error,
    so a moved file or a parser fault cannot pass as an empty test."""
    records, direction, record = [], None, {}
    for line in (VECTORS / relative).read_text().splitlines() + [""]:
        line = line.strip()
        if line in ("[ENCRYPT]", "[DECRYPT]"):
            direction = line[1:-1].lower()
        elif "=" in line:
            name, value = (part.strip() for part in line.split("=", 1))
            record[name] = value
        elif not line and record:
            if "KEY" in record:
                fields = {k: (bytes.fromhex(v) if k != "COUNT" else int(v)) for k, v in record.items()}
                records.append((direction, fields))
            record = {}
    if not records:
        raise ValueError(f"no records in {relative}")
    return records
