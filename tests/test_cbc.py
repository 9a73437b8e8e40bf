"""CBC: the NIST CAVP files, SP 800-38A, differential checks against pyca/cryptography around
the batch and parallel boundaries, and stream continuation."""

import os

import pytest
import reference
from kestrine import cbc256_decrypt, cbc256_encrypt

CAVP_FILES = [f"ciphers/AES/CBC/CBC{name}256.rsp" for name in ("GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT")]


@pytest.mark.parametrize("path", CAVP_FILES)
def test_nist_cavp(path):
    checked = 0
    for direction, v in reference.nist_rsp(path):
        if direction == "encrypt":
            assert cbc256_encrypt(v["PLAINTEXT"], v["KEY"], v["IV"]) == v["CIPHERTEXT"]
        else:
            assert cbc256_decrypt(v["CIPHERTEXT"], v["KEY"], v["IV"]) == v["PLAINTEXT"]
        checked += 1
    assert checked > 0


def test_sp800_38a():
    # NIST SP 800-38A F.2.5 (CBC-AES256.Encrypt) and F.2.6 (CBC-AES256.Decrypt).
    key = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
    iv = bytes.fromhex("000102030405060708090a0b0c0d0e0f")
    plain = bytes.fromhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710"
    )
    cipher = bytes.fromhex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"
    )
    assert cbc256_encrypt(plain, key, iv) == cipher
    assert cbc256_decrypt(cipher, key, iv) == plain


LENGTHS = [0, 16, 48, 64, 80, 112, 128, 144, 262128, 262144, 262160, 65536 * 5 + 16, (1 << 20) + 48]


@pytest.mark.parametrize("length", LENGTHS)
def test_against_pyca(length):
    key, iv, data = os.urandom(32), os.urandom(16), os.urandom(length)
    ciphertext = cbc256_encrypt(data, key, iv)
    assert ciphertext == reference.cbc_encrypt(data, key, iv)
    assert cbc256_decrypt(data, key, iv) == reference.cbc_decrypt(data, key, iv)
    assert cbc256_decrypt(ciphertext, key, iv) == data


@pytest.mark.parametrize("cut", [0, 16, 64, 262144, 300000 - 16 * 7])
def test_last_ciphertext_block_continues_the_stream(cut):
    key, iv, data = os.urandom(32), os.urandom(16), os.urandom(300000 - 300000 % 16)
    whole = cbc256_encrypt(data, key, iv)
    first = cbc256_encrypt(data[:cut], key, iv)
    next_iv = first[-16:] if cut else iv
    assert first + cbc256_encrypt(data[cut:], key, next_iv) == whole
    assert cbc256_decrypt(whole[:cut], key, iv) + cbc256_decrypt(whole[cut:], key, next_iv) == data
