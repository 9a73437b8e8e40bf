"""No round key or keystream block is left in the vector registers when a call returns to Python.

Test builds (KESTRINE_IMPLEMENTATION_FROM_ENV) install the helper module _kestrine_registers
beside the extension (tests/native/registers.cpp): it calls a function and stores the vector
registers the moment the call returns to it, before any Python code runs. Released builds lack
it, and the tests skip there."""

import os
import sys

import kestrine
import pytest
import reference

try:
    import _kestrine_registers as registers
except ImportError:
    registers = None

# ---- AES-256 key schedules (FIPS-197), written out here so as not to take them from the module --


def _xtime(a):
    return ((a << 1) ^ 0x11B) if a & 0x80 else a << 1


def _multiply(a, b):
    product = 0
    while b:
        if b & 1:
            product ^= a
        a, b = _xtime(a), b >> 1
    return product


def _sub_byte(a):
    inverse, power = 1, a
    for bit in range(8):  # a^254, the inverse of a in GF(2^8) (0 for 0)
        if 254 >> bit & 1:
            inverse = _multiply(inverse, power)
        power = _multiply(power, power)
    rotated = [((inverse << s) | (inverse >> (8 - s))) & 0xFF for s in range(1, 5)]
    return inverse ^ rotated[0] ^ rotated[1] ^ rotated[2] ^ rotated[3] ^ 0x63


SBOX = bytes(_sub_byte(a) for a in range(256))


def encryption_round_keys(key):
    """The 15 round keys, 16 bytes each in the order the cipher takes them."""
    words = [key[i : i + 4] for i in range(0, 32, 4)]
    rcon = 1
    for i in range(8, 60):
        word = words[i - 1]
        if i % 8 == 0:
            word = bytes(SBOX[b] for b in word[1:] + word[:1])
            word = bytes([word[0] ^ rcon]) + word[1:]
            rcon = _xtime(rcon)
        elif i % 8 == 4:
            word = bytes(SBOX[b] for b in word)
        words.append(bytes(x ^ y for x, y in zip(words[i - 8], word)))
    return [b"".join(words[i : i + 4]) for i in range(0, 60, 4)]


def _inv_mix_columns(block):
    out = bytearray()
    for column in range(0, 16, 4):
        a = block[column : column + 4]
        for row in range(4):
            out.append(
                _multiply(a[row], 14)
                ^ _multiply(a[(row + 1) % 4], 11)
                ^ _multiply(a[(row + 2) % 4], 13)
                ^ _multiply(a[(row + 3) % 4], 9)
            )
    return bytes(out)


def decryption_round_keys(key):
    """The equivalent inverse cipher's round keys (FIPS-197 5.3.5), as the core lays them out:
    the encryption round keys reversed, InvMixColumns applied to round keys 1 to 13."""
    forward = encryption_round_keys(key)[::-1]
    return [forward[0], *(_inv_mix_columns(block) for block in forward[1:14]), forward[14]]


def test_key_schedules_match_fips_197():
    """The searches below are only as good as the round keys they look for: FIPS-197 A.3's last
    round key, and InvMixColumns undoing a published MixColumns example."""
    key = bytes.fromhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4")
    assert encryption_round_keys(key)[14] == bytes.fromhex("fe4890d1e6188d0b046df344706c631e")
    assert decryption_round_keys(key)[0] == encryption_round_keys(key)[14]
    assert _inv_mix_columns(bytes.fromhex("8e4da1bc" * 4)) == bytes.fromhex("db135345" * 4)


# ---- The search -------------------------------------------------------------------------------

KEY, IV16, IV32 = os.urandom(32), os.urandom(16), os.urandom(32)
# Whole blocks for IGE and CBC, enough for the kernels' batches of 8 and 16 blocks.
BLOCKS = os.urandom(16 * 37)
# CTR from 3 bytes into the block at IV16: a partial first block, whole blocks, a partial last one.
STATE = 3
PIECE = os.urandom(16 * 37 + 5)
CTR_BLOCKS = (STATE + len(PIECE) + 15) // 16
ONE_SHOT_CTR = (PIECE, KEY, IV16, bytes([STATE]))


def _in_memory(block):
    """A round key as the core stores it: four native 32-bit words of big-endian bytes."""
    if sys.byteorder == "big":
        return block
    return b"".join(block[i : i + 4][::-1] for i in range(0, 16, 4))


def secrets(keystream_blocks):
    """What must not be in the registers after a call with KEY, by name: each round key of both
    schedules in both byte orders, and the first `keystream_blocks` blocks of keystream from IV16."""
    named = {}
    for name, schedule in (("encryption", encryption_round_keys(KEY)), ("decryption", decryption_round_keys(KEY))):
        for r, block in enumerate(schedule):
            named[f"{name} round key {r}"] = block
            named[f"{name} round key {r} as stored"] = _in_memory(block)
    if keystream_blocks:
        keystream = reference.ctr(bytes(16 * keystream_blocks), KEY, IV16)
        for k in range(keystream_blocks):
            named[f"keystream block {k}"] = keystream[16 * k : 16 * k + 16]
    return named


def _ctr_stream():
    """A Ctr256 whose next call starts STATE bytes into the block at IV16."""
    stream = kestrine.Ctr256(KEY, IV16)
    stream.update(bytes(STATE))
    return stream


needs_pyca = pytest.mark.needs_pyca  # the keystream comes from pyca/cryptography

# Each call: what to call (made fresh for the test), its arguments, and how many blocks of
# keystream from IV16 it uses.
CALLS = [
    pytest.param(lambda: kestrine.Ctr256, (KEY, IV16), 0, id="Ctr256()"),
    pytest.param(lambda: kestrine.Ige256, (KEY, IV32), 0, id="Ige256()"),
    pytest.param(lambda: _ctr_stream().update, (PIECE,), CTR_BLOCKS, id="Ctr256.update", marks=needs_pyca),
    pytest.param(lambda: kestrine.Ige256(KEY, IV32).encrypt, (BLOCKS,), 0, id="Ige256.encrypt"),
    pytest.param(lambda: kestrine.Ige256(KEY, IV32).decrypt, (BLOCKS,), 0, id="Ige256.decrypt"),
    pytest.param(lambda: kestrine.ige256_encrypt, (BLOCKS, KEY, IV32), 0, id="ige256_encrypt"),
    pytest.param(lambda: kestrine.ige256_decrypt, (BLOCKS, KEY, IV32), 0, id="ige256_decrypt"),
    pytest.param(lambda: kestrine.ctr256_encrypt, ONE_SHOT_CTR, CTR_BLOCKS, id="ctr256_encrypt", marks=needs_pyca),
    pytest.param(lambda: kestrine.ctr256_decrypt, ONE_SHOT_CTR, CTR_BLOCKS, id="ctr256_decrypt", marks=needs_pyca),
    pytest.param(lambda: kestrine.cbc256_encrypt, (BLOCKS, KEY, IV16), 0, id="cbc256_encrypt"),
    pytest.param(lambda: kestrine.cbc256_decrypt, (BLOCKS, KEY, IV16), 0, id="cbc256_decrypt"),
]


@pytest.mark.parametrize("function, arguments, keystream_blocks", CALLS)
def test_no_key_material_in_vector_registers_after_the_call(function, arguments, keystream_blocks):
    if registers is None:
        pytest.skip("_kestrine_registers is built into test builds only (KESTRINE_IMPLEMENTATION_FROM_ENV)")
    if registers.UNAVAILABLE:
        pytest.skip(registers.UNAVAILABLE)
    sought = secrets(keystream_blocks)
    _, snapshot = registers.call(function(), *arguments)
    assert snapshot, "no registers were read"
    left = []
    for name, value in sought.items():
        # Whole, or either 8-byte half of it (what a 64-bit lane or register keeps).
        for part, piece in (("", value), (", first half", value[:8]), (", second half", value[8:])):
            if piece in snapshot:
                left.append(name + part)
                break
    if left:
        pytest.fail(f"in the vector registers after the call: {'; '.join(left)}")
