"""Differential fuzz target for the kestrine module.

Each input is decoded into one case: a one-shot call, or a Ctr256 or Ige256 stream fed in
pieces. kestrine runs it and pyca/cryptography (tests/reference.py) computes what it must
return, errors included; any difference, unexpected exception or crash fails. Lengths are
mostly short, with an occasional input across the 262144 bytes from which CTR and CBC
decryption run on the worker pool. Such a case may go to a helper process whose pool has
another size (KESTRINE_NUM_THREADS), since a process fixes its pool size at the first use.

    python fuzz/module_fuzz.py [libFuzzer flags] CORPUS_DIR...   fuzz (needs atheris)
    python fuzz/module_fuzz.py FILE...                            run these inputs once

`make fuzz` builds the module for it (clang, ASan, UBSan, libFuzzer coverage) and runs it for
a bounded time. An input that made it fail is kept in fuzz/regressions/; the Python tests run
that directory and the seeds in fuzz/corpus/ through `check` (tests/test_fuzz_inputs.py).
"""

import atexit
import os
import pickle
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

import kestrine  # noqa: E402
import reference  # noqa: E402

PARALLEL_FROM = 262144  # CTR and CBC decryption of this many bytes or more run on the pool
CHUNK = 65536  # the pool's unit of work
POOL_SIZES = ("1", "2", "3", "8", None)  # None: the default, one thread per processor


class Reader:
    """The fuzzer's bytes read as numbers and strings; past their end it reads zeros."""

    def __init__(self, data: bytes):
        self._data, self._at = data, 0

    def take(self, size: int) -> bytes:
        chunk = self._data[self._at : self._at + size]
        self._at += len(chunk)
        return chunk + bytes(size - len(chunk))

    def number(self, size: int = 1) -> int:
        return int.from_bytes(self.take(size), "big")

    def chance(self, one_in: int) -> bool:
        """True one time in `one_in` for random bytes; False past the end of the input."""
        return self.number() >= 256 - 256 // one_in

    def fill(self, size: int) -> bytes:
        """`size` bytes: the next input bytes, repeated past 256 so that long data stays cheap."""
        pattern = self.take(min(size, 256))
        return (pattern * (size // 256 + 1))[:size] if pattern else b""


def data_length(r: Reader, long_one_in: int = 32) -> int:
    """Mostly under 1 KiB; one time in `long_one_in` across the parallel threshold, up to three
    chunks past it."""
    if r.chance(long_one_in):
        return PARALLEL_FROM - 64 + r.number(3) % (3 * CHUNK + 128)
    return r.number(2) % 1024


def ige_length(r: Reader) -> int:
    """IGE never runs on the pool, and its reference is slow Python: up to 16 KiB, mostly under 1 KiB."""
    return r.number(2) % 16384 if r.chance(32) else r.number(2) % 1040


def sized(r: Reader, size: int, valid: bool) -> bytes:
    """`size` bytes, or, for an argument meant to be refused, a length that is often wrong."""
    if not valid:
        size = (0, 1, size - 1, size, size + 1, 2 * size)[r.number() % 6]
    return r.take(size)


def counter_block(r: Reader) -> bytes:
    """A CTR counter, often a number of blocks short of a carry out of its low 32, 64 or 128 bits,
    so that the carry falls inside a call, a batch of blocks or a pool chunk."""
    counter = int.from_bytes(r.take(16), "big")
    carry = r.number() % 4
    if carry:
        bits = (32, 64, 128)[carry - 1]
        counter = (counter >> bits << bits) | ((1 << bits) - 1 - r.number(2) % (1 << bits))
    return counter.to_bytes(16, "big")


# ---- Cases: (operation, arguments) of plain values, so that helpers can be sent them ------

BLOCK_MODES = {  # name: iv size
    "ige256_encrypt": 32,
    "ige256_decrypt": 32,
    "cbc256_encrypt": 16,
    "cbc256_decrypt": 16,
}
CTR_FUNCTIONS = ("ctr256_encrypt", "ctr256_decrypt")


def block_mode_case(r: Reader):
    name = sorted(BLOCK_MODES)[r.number() % len(BLOCK_MODES)]
    valid = not r.chance(16)
    length = ige_length(r) if name.startswith("ige") else data_length(r)
    if valid:
        length -= length % 16
    return name, (r.fill(length), sized(r, 32, valid), sized(r, BLOCK_MODES[name], valid))


def ctr_case(r: Reader):
    name = CTR_FUNCTIONS[r.number() % 2]
    valid = not r.chance(16)
    key, counter = sized(r, 32, valid), counter_block(r)
    if valid:
        state = bytes([r.number() % 16])
    else:
        counter = (counter + b"\x00")[: (15, 16, 17)[r.number() % 3]]
        state = r.take((0, 1, 1, 2)[r.number() % 4])
    return name, (r.fill(data_length(r)), key, counter, state)


def ctr256_stream_case(r: Reader):
    key, counter = sized(r, 32, not r.chance(32)), counter_block(r)
    # Long pieces are rarer than in one-shot calls: a stream has up to 8 of them.
    pieces = [r.fill(data_length(r, long_one_in=128)) for _ in range(1 + r.number() % 8)]
    return "Ctr256", (key, counter, pieces)


def ige256_stream_case(r: Reader):
    key, iv = sized(r, 32, not r.chance(32)), sized(r, 32, not r.chance(32))
    steps = []
    for _ in range(1 + r.number() % 8):
        direction, length = ("encrypt", "decrypt")[r.number() % 2], ige_length(r)
        if not r.chance(16):
            length -= length % 16
        steps.append((direction, r.fill(length)))
    return "Ige256", (key, iv, steps)


CASES = (block_mode_case, ctr_case, ctr256_stream_case, ige256_stream_case)


def decode(data: bytes):
    """The case an input stands for, and the pool size it asks for (an index into POOL_SIZES,
    or -1 for this process)."""
    r = Reader(data)
    make, pool_size = CASES[r.number() % len(CASES)], r.number() % (len(POOL_SIZES) + 1) - 1
    return make(r), pool_size


# ---- What kestrine returns ----------------------------------------------------------------


def outcome(call):
    """The result of a call, or its exception as (type name, arguments)."""
    try:
        return call()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # a contract fault derives from BaseException
        return type(error).__name__, error.args


def run_kestrine(case):
    operation, arguments = case
    if operation == "Ctr256":
        key, counter, pieces = arguments
        stream = outcome(lambda: kestrine.Ctr256(key, counter))
        if isinstance(stream, tuple):
            return stream
        return [outcome(lambda piece=piece: stream.update(piece)) for piece in pieces]
    if operation == "Ige256":
        key, iv, steps = arguments
        stream = outcome(lambda: kestrine.Ige256(key, iv))
        if isinstance(stream, tuple):
            return stream
        return [outcome(lambda d=direction, p=piece: getattr(stream, d)(p)) for direction, piece in steps]
    return outcome(lambda: getattr(kestrine, operation)(*arguments))


# ---- What it must return ------------------------------------------------------------------


def value_error(message: str):
    return "ValueError", (message,)


def length_error(data: bytes, key: bytes, iv: bytes, iv_size: int, whole_blocks: bool):
    """The first ValueError in the module's checking order, or None."""
    if whole_blocks and len(data) % 16:
        return value_error("Data length must be a multiple of 16 bytes")
    if len(key) != 32:
        return value_error("Key must be exactly 32 bytes")
    if len(iv) != iv_size:
        return value_error(f"IV must be exactly {iv_size} bytes")
    return None


REFERENCE_BLOCK_MODES = {
    "ige256_encrypt": reference.ige_encrypt,
    "ige256_decrypt": reference.ige_decrypt,
    "cbc256_encrypt": reference.cbc_encrypt,
    "cbc256_decrypt": reference.cbc_decrypt,
}


def expected_ige256_steps(key: bytes, iv: bytes, steps):
    # One chaining value for both directions: (last ciphertext block, last plaintext block).
    results = []
    for direction, piece in steps:
        if len(piece) % 16:
            results.append(value_error("Data length must be a multiple of 16 bytes"))
            continue
        if direction == "encrypt":
            out = reference.ige_encrypt(piece, key, iv)
            plain, cipher = piece, out
        else:
            out = reference.ige_decrypt(piece, key, iv)
            plain, cipher = out, piece
        if piece:
            iv = cipher[-16:] + plain[-16:]
        results.append(out)
    return results


def expected(case):
    operation, arguments = case
    if operation == "Ctr256":
        key, counter, pieces = arguments
        error = length_error(b"", key, counter, 16, False)
        if error:
            return error
        stream, results = reference.ctr(b"".join(pieces), key, counter), []
        for piece in pieces:
            results.append(stream[: len(piece)])
            stream = stream[len(piece) :]
        return results
    if operation == "Ige256":
        key, iv, steps = arguments
        return length_error(b"", key, iv, 32, False) or expected_ige256_steps(key, iv, steps)
    if operation in CTR_FUNCTIONS:
        data, key, counter, state = arguments
        error = length_error(data, key, counter, 16, False)
        if error:
            return error
        if len(state) != 1:
            return value_error("State must be exactly 1 bytes")
        if state[0] > 15:
            return value_error("State value must be in the range [0, 15]")
        return reference.ctr(data, key, counter, state[0])
    data, key, iv = arguments
    return length_error(data, key, iv, BLOCK_MODES[operation], True) or REFERENCE_BLOCK_MODES[operation](data, key, iv)


# ---- Helper processes, one per pool size --------------------------------------------------


class PoolSizeHelpers:
    """Runs cases in child processes whose pools have the sizes of POOL_SIZES, started on
    first use and kept for the rest of the run."""

    def __init__(self):
        self._children = {}
        atexit.register(self.close)

    def run(self, size: str | None, case):
        child = self._children.get(size) or self._start(size)
        try:
            pickle.dump(case, child.stdin)
            child.stdin.flush()
            return pickle.load(child.stdout)
        except (EOFError, OSError) as failure:
            del self._children[size]
            raise AssertionError(f"the helper with pool size {size} died: exit {child.wait()}") from failure

    def _start(self, size: str | None):
        environment = dict(os.environ)
        environment.pop("KESTRINE_NUM_THREADS", None)
        if size is not None:
            environment["KESTRINE_NUM_THREADS"] = size
        child = subprocess.Popen(
            [sys.executable, __file__, "--serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment
        )
        self._children[size] = child
        return child

    def close(self):
        for child in self._children.values():
            child.stdin.close()
            child.wait()
        self._children.clear()


def serve():
    """The helper's loop: cases in on stdin, kestrine's results out on stdout."""
    while True:
        try:
            case = pickle.load(sys.stdin.buffer)
        except EOFError:
            return
        pickle.dump(run_kestrine(case), sys.stdout.buffer)
        sys.stdout.buffer.flush()


_helpers = None


def longest_data(case) -> int:
    operation, arguments = case
    if operation == "Ctr256":
        return max(map(len, arguments[2]))
    if operation == "Ige256":
        return max(len(piece) for _, piece in arguments[2])
    return len(arguments[0])


def describe(value) -> str:
    if isinstance(value, bytes):
        return f"<{len(value)} bytes {value[:8].hex()}..>" if len(value) > 8 else value.hex() or "b''"
    if isinstance(value, list | tuple):
        return "[" + ", ".join(describe(v) for v in value) + "]"
    return repr(value)


def difference(actual, wanted) -> str:
    """Where kestrine's result parts from the reference's."""
    if isinstance(actual, list) and isinstance(wanted, list) and len(actual) == len(wanted):
        piece = next(i for i, (a, w) in enumerate(zip(actual, wanted)) if a != w)
        return f"piece {piece}, " + difference(actual[piece], wanted[piece])
    if isinstance(actual, bytes) and isinstance(wanted, bytes) and len(actual) == len(wanted):
        at = next(i for i, (a, w) in enumerate(zip(actual, wanted)) if a != w)
        return f"first wrong byte at {at} (block {at // 16})"
    return f"kestrine gave {describe(actual)}, wanted {describe(wanted)}"


def check(data: bytes) -> None:
    """Runs the case that `data` stands for and fails when kestrine differs from the reference."""
    global _helpers
    case, pool_size = decode(data)
    if pool_size >= 0 and longest_data(case) >= PARALLEL_FROM:
        _helpers = _helpers or PoolSizeHelpers()
        where = f"pool size {POOL_SIZES[pool_size] or 'default'}"
        actual = _helpers.run(POOL_SIZES[pool_size], case)
    else:
        where, actual = "this process", run_kestrine(case)
    wanted = expected(case)
    if actual != wanted:
        raise AssertionError(f"{case[0]} ({where}) with {describe(case[1])}: {difference(actual, wanted)}")


def main():
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    import atheris

    for function in (
        Reader.take,
        Reader.number,
        Reader.chance,
        Reader.fill,
        decode,
        *CASES,
        data_length,
        ige_length,
        sized,
    ):
        atheris.instrument_func(function)
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
