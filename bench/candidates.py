"""What is timed: kestrine's calls, the peers' nearest equivalents, and the copy baseline."""

from __future__ import annotations

import os

import kestrine
from harness import Candidate, KiB

try:
    import cryptography
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # the table still shows kestrine alone
    cryptography = None
try:
    import Crypto
    from Crypto.Cipher import AES as PyCryptodomeAES
except ImportError:
    Crypto = None

# op -> (panel title, op the peers are measured with for this panel)
PANELS = {
    "ige-enc": ("IGE encrypt", "cbc-enc"),
    "ige-dec": ("IGE decrypt", "cbc-enc"),
    "ctr": ("CTR", "ctr"),
    "cbc-enc": ("CBC encrypt", "cbc-enc"),
    "cbc-dec": ("CBC decrypt", "cbc-dec"),
}
MODE_OPS = {"ige": ["ige-enc", "ige-dec"], "ctr": ["ctr"], "cbc": ["cbc-enc", "cbc-dec"]}
PEERS = ["pyca", "pycryptodome"]
LIBS = ["kestrine", *PEERS]
KINDS = ["oneshot", "stream"]
COPY_FROM = 64 * KiB  # the copy baseline only matters where the targets compare against it

THREAD_CASES = [  # (lib, op): kestrine's serial path, its pool paths, and the peers' fastest calls
    ("kestrine", "ige-enc"),
    ("kestrine", "ctr"),
    ("kestrine", "cbc-dec"),
    ("pyca", "ctr"),
    ("pyca", "cbc-enc"),
    ("pycryptodome", "ctr"),
    ("pycryptodome", "cbc-enc"),
]


def peer_versions() -> dict:
    return {
        "cryptography": getattr(cryptography, "__version__", None),
        "pycryptodome": getattr(Crypto, "__version__", None),
    }


def peers_missing() -> bool:
    return cryptography is None or Crypto is None


def build_candidates(size: int, ops: set[str], data: bytes, copy: bool) -> list[Candidate]:
    key = os.urandom(32)
    iv16, iv32 = os.urandom(16), os.urandom(32)
    c: list[Candidate] = []

    def add(op, lib, kind, stmt, **ns):
        ns.setdefault("data", data)
        c.append(Candidate(op, lib, kind, size, stmt, ns))

    k = kestrine
    if "ige-enc" in ops:
        add("ige-enc", "kestrine", "oneshot", "f(data, key, iv)", f=k.ige256_encrypt, key=key, iv=iv32)
        add("ige-enc", "kestrine", "stream", "s.encrypt(data)", s=k.Ige256(key, iv32))
    if "ige-dec" in ops:
        add("ige-dec", "kestrine", "oneshot", "f(data, key, iv)", f=k.ige256_decrypt, key=key, iv=iv32)
        add("ige-dec", "kestrine", "stream", "s.decrypt(data)", s=k.Ige256(key, iv32))
    if "ctr" in ops:
        add(
            "ctr", "kestrine", "oneshot", "f(data, key, iv, state)", f=k.ctr256_encrypt, key=key, iv=iv16, state=b"\x00"
        )
        add("ctr", "kestrine", "stream", "s.update(data)", s=k.Ctr256(key, iv16))
    if "cbc-enc" in ops:
        add("cbc-enc", "kestrine", "oneshot", "f(data, key, iv)", f=k.cbc256_encrypt, key=key, iv=iv16)
    if "cbc-dec" in ops:
        add("cbc-dec", "kestrine", "oneshot", "f(data, key, iv)", f=k.cbc256_decrypt, key=key, iv=iv16)

    # The peers' IGE reference is their CBC encryption: the same serial chain of AES calls.
    peer_ops = {PANELS[op][1] for op in ops}
    for op in sorted(peer_ops):
        if cryptography is not None:
            mode_cls = modes.CTR if op == "ctr" else modes.CBC
            side = "decryptor" if op == "cbc-dec" else "encryptor"
            add(
                op,
                "pyca",
                "oneshot",
                f"_c = Cipher(AES(key), M(iv)).{side}()\n_c.update(data)\n_c.finalize()",
                Cipher=Cipher,
                AES=algorithms.AES,
                M=mode_cls,
                key=key,
                iv=iv16,
            )
            add(op, "pyca", "stream", "s.update(data)", s=getattr(Cipher(algorithms.AES(key), mode_cls(iv16)), side)())
        if Crypto is not None:
            method = "decrypt" if op == "cbc-dec" else "encrypt"
            if op == "ctr":
                new = f"new(key, M, nonce=b'', initial_value=iv).{method}(data)"
                obj = PyCryptodomeAES.new(key, PyCryptodomeAES.MODE_CTR, nonce=b"", initial_value=iv16)
                mode = PyCryptodomeAES.MODE_CTR
            else:
                new = f"new(key, M, iv=iv).{method}(data)"
                obj = PyCryptodomeAES.new(key, PyCryptodomeAES.MODE_CBC, iv=iv16)
                mode = PyCryptodomeAES.MODE_CBC
            add(op, "pycryptodome", "oneshot", new, new=PyCryptodomeAES.new, M=mode, key=key, iv=iv16)
            add(op, "pycryptodome", "stream", f"s.{method}(data)", s=obj)
    if copy:
        add("copy", "copy", "oneshot", "data[1:]")
    return c


# (lib, op, switch interval in s): a row more in the concurrency table, with the interpreter's
# switch interval set for its samples; what a program can do about the wait for the lock.
SWITCH_INTERVAL_CASES = [("kestrine", "ctr", 0.0005)]


def thread_candidates(size: int, ops: set[str]) -> list[Candidate]:
    """The one-shot calls of THREAD_CASES among `ops`, in that order, then those of SWITCH_INTERVAL_CASES."""
    data = os.urandom(size)
    cands = {(c.lib, c.op): c for c in build_candidates(size, ops, data, copy=False) if c.kind == "oneshot"}
    chosen = [cands[case] for case in THREAD_CASES if case in cands]
    for lib, op, interval in SWITCH_INTERVAL_CASES:
        if (lib, op) in cands:
            base = cands[(lib, op)]
            chosen.append(Candidate(base.op, base.lib, base.kind, base.size, base.stmt, base.ns, interval))
    return chosen


def keyed_candidates(keys: list[tuple[str, str, str, int]]) -> list[Candidate]:
    """The candidates of `keys` (lib, op, kind, size) in that order, each size with inputs of its own."""
    by_size: dict[int, dict] = {}
    for _, op, _, size in keys:
        by_size.setdefault(size, {"ops": set()})["ops"].add(op)
    built = {}
    for size, group in by_size.items():
        ops = {op for op in group["ops"] if op in PANELS}
        for cand in build_candidates(size, ops, os.urandom(size), copy=False):
            built[(cand.lib, cand.op, cand.kind, cand.size)] = cand
    return [built[key] for key in keys if key in built]


def cross_check(notes: list[str]) -> None:
    """The peers must compute what kestrine computes, or the comparison means nothing."""
    key, iv, data = os.urandom(32), os.urandom(16), os.urandom(1024)
    checks = []
    if cryptography is not None:

        def pyca(m, side):
            c = getattr(Cipher(algorithms.AES(key), m(iv)), side)()
            return c.update(data) + c.finalize()

        checks += [
            ("ctr", lambda: kestrine.ctr256_encrypt(data, key, iv, b"\0"), lambda: pyca(modes.CTR, "encryptor")),
            ("cbc-enc", lambda: kestrine.cbc256_encrypt(data, key, iv), lambda: pyca(modes.CBC, "encryptor")),
            ("cbc-dec", lambda: kestrine.cbc256_decrypt(data, key, iv), lambda: pyca(modes.CBC, "decryptor")),
        ]
    if Crypto is not None:
        A = PyCryptodomeAES
        checks += [
            (
                "ctr",
                lambda: kestrine.ctr256_encrypt(data, key, iv, b"\0"),
                lambda: A.new(key, A.MODE_CTR, nonce=b"", initial_value=iv).encrypt(data),
            ),
            (
                "cbc-dec",
                lambda: kestrine.cbc256_decrypt(data, key, iv),
                lambda: A.new(key, A.MODE_CBC, iv=iv).decrypt(data),
            ),
        ]
    for op, mine, theirs in checks:
        try:
            if mine() != theirs():
                notes.append(f"WARNING: kestrine {op} output differs from a peer's on the same input")
        except Exception:  # noqa: BLE001 - a mode not finished yet is reported by the probe
            pass
