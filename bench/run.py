"""Times kestrine against pyca/cryptography and pycryptodome and writes a table, JSON, CSV and a plot.

    .venv/bin/python bench/run.py [--quick] [--sizes 64,1K,1M] [--modes ige,ctr,cbc]
                                  [--rounds N] [--no-threads] [--no-core]

Method: every candidate of one input size is calibrated so that one sample is a loop of calls
lasting about 25 ms; one discarded warm-up round follows, then each round times every candidate
once, the order rotating from round to round so that drift hits all candidates alike. Reported
figures are the median over the rounds, with min-max and quartiles kept in the results file.
Throughput is in MB/s (10^6 bytes per second) of input.
"""

from __future__ import annotations

import argparse
import csv
import datetime
import gc
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from itertools import repeat
from pathlib import Path

import kestrine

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

ROOT = Path(__file__).resolve().parent.parent
KiB, MiB = 1024, 1024 * 1024
SIZES = [16, 64, 256, KiB, 4 * KiB, 64 * KiB, 256 * KiB, MiB, 4 * MiB, 16 * MiB]
BIG = 64 * MiB  # above glibc's largest mmap threshold: every output is fresh, faulted-in memory
QUICK_SIZES = [64, KiB, 64 * KiB, MiB, 16 * MiB]
COPY_FROM = 64 * KiB  # the copy baseline only matters where the targets compare against it
THREAD_SIZES = [KiB, MiB]
THREAD_COUNTS = [1, 2, 4]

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


# ---------------------------------------------------------------- formatting helpers


def size_label(n: int) -> str:
    if n >= MiB and n % MiB == 0:
        return f"{n // MiB} MiB"
    if n >= KiB and n % KiB == 0:
        return f"{n // KiB} KiB"
    return f"{n} B"


def parse_size(token: str) -> int:
    t = token.strip().upper().removesuffix("IB").removesuffix("B")
    scale = 1
    if t.endswith("K"):
        scale, t = KiB, t[:-1]
    elif t.endswith("M"):
        scale, t = MiB, t[:-1]
    n = int(t) * scale
    if n <= 0 or n % 16:
        raise argparse.ArgumentTypeError(f"size {token!r} must be a positive multiple of 16 bytes")
    return n


def rate(x: float | None) -> str:
    if x is None:
        return "—"
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def ratio_text(x: float | None) -> str:
    return "—" if x is None else f"{x:.2f}×"


class Progress:
    """One rewritten status line on a terminal, plain lines otherwise (logs, make output)."""

    def __init__(self) -> None:
        self.tty = sys.stderr.isatty()
        self.start = time.perf_counter()

    def __call__(self, msg: str, coarse: bool = True) -> None:
        stamp = f"[{time.perf_counter() - self.start:5.0f}s] "
        if self.tty:
            sys.stderr.write("\r\033[K" + stamp + msg)
            sys.stderr.flush()
        elif coarse:
            sys.stderr.write(stamp + msg + "\n")

    def done(self) -> None:
        if self.tty:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


# ---------------------------------------------------------------- candidates and timing loops

# The statement is compiled inline into the loop, as timeit does, so that every candidate pays
# the same loop cost and no extra Python call layer is added on top of the one being measured.
LOOP_TEMPLATE = """
def timed(_n, _timer, _repeat{params}):
    _t0 = _timer()
    for _ in _repeat(None, _n):
{body}
    return _timer() - _t0

def until(_flag{params}):
    _n = 0
    while not _flag[0]:
{body}
        _n += 1
    return _n
"""


@dataclass
class Candidate:
    op: str
    lib: str
    kind: str
    size: int
    stmt: str
    ns: dict
    calls: int = 0
    samples: list = field(default_factory=list)  # MB/s, one per round

    def __post_init__(self) -> None:
        names = list(self.ns)
        params = "".join(", " + n for n in names)
        body = "\n".join("        " + line for line in self.stmt.splitlines())
        scope: dict = {}
        exec(LOOP_TEMPLATE.format(params=params, body=body), scope)
        args = tuple(self.ns[n] for n in names)
        self._timed, self._until, self.args = scope["timed"], scope["until"], args

    @property
    def label(self) -> str:
        return f"{self.lib} {self.op} {self.kind} {size_label(self.size)}"

    def run(self, n: int) -> float:
        return self._timed(n, time.perf_counter, repeat, *self.args)

    def run_until(self, flag: list) -> int:
        return self._until(flag, *self.args)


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


def probe(cands: list[Candidate], notes: list[str], progress: Progress) -> list[Candidate]:
    """Drops candidates that raise (a mode still being finished), with a note."""
    kept = []
    for cand in cands:
        try:
            cand.run(1)
        except Exception as exc:  # noqa: BLE001 - any failure means "not measurable yet"
            note = f"{cand.lib} {cand.op} {cand.kind}: not measured ({type(exc).__name__}: {exc})"
            if note not in notes:
                notes.append(note)
                progress(note)
            continue
        kept.append(cand)
    return kept


def calibrate(cand: Candidate, target: float) -> None:
    n, t = 1, cand.run(1)
    while t < target / 5:
        n = max(n * 2, int(n * (target / 4) / max(t, 1e-7)))
        t = cand.run(n)
    cand.calls = max(1, round(n * target / t))


def measure_group(cands: list[Candidate], rounds: int, target: float, progress: Progress, title: str) -> None:
    gc.collect()
    gc.disable()  # a collection inside one sample would charge one candidate for everyone
    try:
        for i, cand in enumerate(cands):
            progress(f"{title}: calibrating {i + 1}/{len(cands)}", coarse=False)
            calibrate(cand, target)
        for r in range(rounds + 1):  # round 0 is the warm-up and is discarded
            progress(f"{title}: {'warm-up' if r == 0 else f'round {r}/{rounds}'}", coarse=r == rounds)
            shift = r % len(cands)
            for cand in cands[shift:] + cands[:shift]:
                t = cand.run(cand.calls)
                if r:
                    cand.samples.append(cand.size * cand.calls / t / 1e6)
    finally:
        gc.enable()


def summary(samples: list[float]) -> dict:
    s = sorted(samples)
    q = statistics.quantiles(s, n=4) if len(s) >= 2 else [s[0]] * 3
    return {"median": statistics.median(s), "min": s[0], "max": s[-1], "q1": q[0], "q3": q[2]}


# ---------------------------------------------------------------- concurrency

THREAD_CASES = [  # (lib, op): kestrine's serial path, its pool paths, and the peers' fastest calls
    ("kestrine", "ige-enc"),
    ("kestrine", "ctr"),
    ("kestrine", "cbc-dec"),
    ("pyca", "ctr"),
    ("pyca", "cbc-enc"),
    ("pycryptodome", "ctr"),
    ("pycryptodome", "cbc-enc"),
]


def spin(stop: list, progress: list) -> None:
    """Pure-Python work that holds the lock whenever it can; its count shows what it got."""
    while not stop[0]:
        progress[0] += 1


def spin_rate(duration: float) -> float:
    stop, count = [False], [0]
    t = threading.Thread(target=spin, args=(stop, count))
    t.start()
    time.sleep(0.005)
    c0, t0 = count[0], time.perf_counter()
    time.sleep(duration)
    c1, t1 = count[0], time.perf_counter()
    stop[0] = True
    t.join()
    return (c1 - c0) / (t1 - t0)


def thread_sample(cand: Candidate, nthreads: int, busy: bool, duration: float) -> tuple[int, float, float]:
    """Returns calls made, wall time, and the busy loop's iterations per second meanwhile."""
    flag, busy_stop, busy_count = [False], [False], [0]
    counts = [0] * nthreads
    barrier = threading.Barrier(nthreads + 1)

    def worker(i: int) -> None:
        barrier.wait()
        counts[i] = cand.run_until(flag)

    spinner = threading.Thread(target=spin, args=(busy_stop, busy_count)) if busy else None
    if spinner:
        spinner.start()
    workers = [threading.Thread(target=worker, args=(i,)) for i in range(nthreads)]
    for w in workers:
        w.start()
    barrier.wait()
    t0, c0 = time.perf_counter(), busy_count[0]
    time.sleep(duration)
    flag[0] = True
    c1, t1 = busy_count[0], time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - t0
    busy_stop[0] = True
    if spinner:
        spinner.join()
    return sum(counts), elapsed, (c1 - c0) / (t1 - t0)


def measure_threads(
    ops: set[str], sizes: list[int], rounds: int, duration: float, notes: list[str], progress: Progress
) -> list[dict]:
    configs = []
    for size in sizes:
        data = os.urandom(size)
        cands = {(c.lib, c.op): c for c in build_candidates(size, ops, data, copy=False) if c.kind == "oneshot"}
        for lib, op in THREAD_CASES:
            cand = cands.get((lib, op))
            if cand is None or not probe([cand], notes, progress):
                continue
            for busy in (False, True):
                for n in THREAD_COUNTS:
                    configs.append(
                        {"cand": cand, "threads": n, "busy": busy, "samples": [], "us_per_call": [], "busy_share": []}
                    )
    gc.collect()
    gc.disable()
    try:
        solo_rates = []
        for r in range(rounds):
            progress(f"threads: round {r + 1}/{rounds}")
            solo_rates.append(spin_rate(duration))  # the busy loop alone, sampled every round like the rest
            shift = (r * 7) % max(1, len(configs))
            for cfg in configs[shift:] + configs[:shift]:
                # A contended small call may wait a whole switch interval for the lock: sample longer.
                calls, elapsed, spins = thread_sample(
                    cfg["cand"], cfg["threads"], cfg["busy"], duration * (2 if cfg["busy"] else 1)
                )
                cfg["samples"].append(calls * cfg["cand"].size / elapsed / 1e6)
                cfg["us_per_call"].append(elapsed * cfg["threads"] / max(calls, 1) * 1e6)
                if cfg["busy"]:
                    cfg["busy_share"].append(spins)
    finally:
        gc.enable()
    solo = statistics.median(solo_rates) if solo_rates else 1.0
    out = []
    for cfg in configs:
        c = cfg["cand"]
        cfg["busy_share"] = [x / solo for x in cfg["busy_share"]]
        out.append(
            {
                "lib": c.lib,
                "op": c.op,
                "size": c.size,
                "threads": cfg["threads"],
                "busy_thread": cfg["busy"],
                "samples_MBps": cfg["samples"],
                **summary(cfg["samples"]),
                "us_per_call_median": statistics.median(cfg["us_per_call"]),
                "us_per_call_worst": max(cfg["us_per_call"]),
                "busy_loop_share": statistics.median(cfg["busy_share"]) if cfg["busy_share"] else None,
            }
        )
    return out


# ---------------------------------------------------------------- the machine


def machine_info() -> dict:
    model, flags, cpus, ident = platform.processor() or "unknown", set(), 0, {}
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            keyname, _, value = line.partition(":")
            keyname = keyname.strip()
            if keyname == "model name":
                model, cpus = value.strip(), cpus + 1
            elif keyname == "flags" and not flags:
                flags = set(value.split())
            elif keyname in ("cpu family", "model", "stepping") and keyname not in ident:
                ident[keyname] = value.strip()
    except OSError:
        pass
    wanted = ["aes", "vaes", "vpclmulqdq", "avx2", "avx512f", "hypervisor"]
    ident_text = ", ".join(f"{k} {v}" for k, v in ident.items())
    return {
        "cpu_model": model + (f" ({ident_text})" if ident_text else ""),
        "logical_cpus": cpus or os.cpu_count(),
        "cpu_flags": [f for f in wanted if f in flags],
    }


# ---------------------------------------------------------------- core C++ benchmarks


def core_bench(progress: Progress, notes: list[str], timeout: float) -> list[dict]:
    bindir = Path(sys.executable).parent
    cmake = bindir / "cmake" if (bindir / "cmake").exists() else shutil.which("cmake")
    if not cmake:
        return [{"target": None, "status": "skipped", "note": "cmake not found"}]
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")  # ninja from the venv
    build = ROOT / "build" / "core-bench"

    def step(args, limit):
        return subprocess.run([str(a) for a in args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=limit)

    def tail(text: str) -> str:
        lines = [line for line in text.strip().splitlines() if line.strip()]
        return " | ".join(lines[-3:])

    progress("core benchmarks: configuring")
    try:
        conf = step([cmake, "-S", "core", "-B", build, "-G", "Ninja", "-DKESTRINE_CORE_BENCH=ON"], 300)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return [{"target": None, "status": "skipped", "note": f"configure failed: {exc}"}]
    if conf.returncode != 0:
        return [{"target": None, "status": "skipped", "note": "configure failed: " + tail(conf.stderr or conf.stdout)}]
    results = []
    for target in ("kestrine_core_bench", "kestrine_pool_bench"):
        progress(f"core benchmarks: building {target}")
        try:
            b = step([cmake, "--build", build, "--target", target], 600)
        except subprocess.TimeoutExpired:
            results.append({"target": target, "status": "skipped", "note": "build timed out"})
            continue
        if b.returncode != 0:
            results.append(
                {"target": target, "status": "skipped", "note": "build failed: " + tail(b.stderr or b.stdout)}
            )
            continue
        progress(f"core benchmarks: running {target}")
        try:
            run = step([build / target], timeout)
        except subprocess.TimeoutExpired:
            results.append({"target": target, "status": "skipped", "note": f"did not finish within {timeout:.0f} s"})
            continue
        results.append(
            {
                "target": target,
                "status": "ok" if run.returncode == 0 else f"exit {run.returncode}",
                "output": run.stdout + (run.stderr if run.returncode else ""),
            }
        )
    return results


# ---------------------------------------------------------------- results and targets


class Results:
    def __init__(self, records: list[dict]):
        self.by = {(r["lib"], r["op"], r["kind"], r["size"]): r for r in records}

    def get(self, lib, op, kind, size) -> float | None:
        r = self.by.get((lib, op, kind, size))
        return r["median"] if r else None

    def best_peer(self, op, kind, size) -> tuple[float | None, str | None]:
        ref = PANELS[op][1] if op in PANELS else op
        vals = [(self.get(p, ref, kind, size), p) for p in PEERS]
        vals = [v for v in vals if v[0] is not None]
        return max(vals) if vals else (None, None)

    def spread(self, keys) -> float | None:
        rs = [self.by[k] for k in keys if k in self.by]
        return max(((r["q3"] - r["q1"]) / r["median"] for r in rs), default=None)


def evaluate_targets(res: Results, size_big: int = 16 * MiB) -> list[dict]:
    out = []

    def line(name, ratio, need, detail):
        status = "n/a" if ratio is None else ("PASS" if ratio >= need else "MISS")
        out.append({"target": name, "ratio": ratio, "need": need, "status": status, "detail": detail})

    def r(a, b):
        return a / b if a is not None and b else None

    pyca_cbc_enc = res.get("pyca", "cbc-enc", "oneshot", size_big)
    for op, name in (("ige-enc", "IGE encrypt"), ("ige-dec", "IGE decrypt")):
        k = res.get("kestrine", op, "oneshot", size_big)
        line(
            f"{name} 16 MiB >= 0.9 x pyca CBC encrypt",
            r(k, pyca_cbc_enc),
            0.9,
            f"{rate(k)} vs {rate(pyca_cbc_enc)} MB/s",
        )

    copy = res.get("copy", "copy", "oneshot", size_big)
    for op, name in (("ctr", "CTR one-shot"), ("cbc-dec", "CBC decrypt")):
        k = res.get("kestrine", op, "oneshot", size_big)
        peer = res.get("pyca", op, "oneshot", size_big)
        vs_peer, vs_copy = r(k, peer), r(k, copy)
        # pyca within 1.5x the time of a copy means 1.5x faster than pyca is out of reach: use the copy.
        near_copy = peer is not None and copy is not None and peer >= copy / 1.5
        detail = (
            f"{rate(k)} MB/s; pyca {rate(peer)} (k/pyca {ratio_text(vs_peer)}); copy {rate(copy)} "
            f"(k/copy {ratio_text(vs_copy)}); pyca/copy {ratio_text(r(peer, copy))}"
        )
        if near_copy:
            line(f"{name} 16 MiB >= 0.8 x copy (pyca within 1.5x of copy time)", vs_copy, 0.8, detail)
        else:
            line(f"{name} 16 MiB >= 1.5 x pyca", vs_peer, 1.5, detail)
    k = res.get("kestrine", "cbc-enc", "oneshot", size_big)
    line("CBC encrypt 16 MiB >= 0.9 x pyca", r(k, pyca_cbc_enc), 0.9, f"{rate(k)} vs {rate(pyca_cbc_enc)} MB/s")

    k, p = res.get("kestrine", "ctr", "oneshot", 64), res.get("pyca", "ctr", "oneshot", 64)
    line("64 B ctr256_encrypt >= 5 x pyca (new CTR encryptor + 64 B)", r(k, p), 5.0, f"{rate(k)} vs {rate(p)} MB/s")
    k, p = res.get("kestrine", "ctr", "stream", 64), res.get("pyca", "ctr", "stream", 64)
    line("64 B Ctr256.update >= 1.3 x pyca encryptor.update", r(k, p), 1.3, f"{rate(k)} vs {rate(p)} MB/s")

    for op in PANELS:
        ratios = {}
        for size in (64, 256, KiB):
            best, who = res.best_peer(op, "oneshot", size)
            k = res.get("kestrine", op, "oneshot", size)
            if k is not None and best:
                ratios[size] = (k / best, who)
        worst = min((v[0] for v in ratios.values()), default=None)
        detail = ", ".join(f"{size_label(s)} {v[0]:.2f}× ({v[1]})" for s, v in ratios.items()) or "not measured"
        line(f"{PANELS[op][0]} one-shot 64 B-1 KiB >= 5 x faster peer", worst, 5.0, detail)
    return out


# ---------------------------------------------------------------- rendering


def render_tables(res: Results, ops: list[str], sizes: list[int], rounds: int, big: bool) -> str:
    lines = [
        f"Throughput, MB/s of input (median of {rounds} rounds); ratio = kestrine / faster peer; "
        "spread = largest interquartile range / median in the row"
    ]
    head1 = f"{'':>8}  {'kestrine':^17} {'pyca':^17} {'pycryptodome':^17} {'copy':>8}  {'ratio':^15} {'spread':>6}"
    head2 = (
        f"{'size':>8}  "
        + " ".join(f"{'1-shot':>8} {'stream':>8}" for _ in LIBS)
        + f" {'data[1:]':>8}  {'1-shot':>7} {'stream':>7} {'':>6}"
    )

    def row(op, size):
        ref = PANELS[op][1]
        cells, keys = [], []
        for lib in LIBS:
            for kind in KINDS:
                o = op if lib == "kestrine" else ref
                cells.append(f"{rate(res.get(lib, o, kind, size)):>8}")
                keys.append((lib, o, kind, size))
        copy = res.get("copy", "copy", "oneshot", size)
        keys.append(("copy", "copy", "oneshot", size))
        ratios = []
        for kind in KINDS:
            k, (b, _) = res.get("kestrine", op, kind, size), res.best_peer(op, kind, size)
            ratios.append(f"{ratio_text(k / b if k is not None and b else None):>7}")
        sp = res.spread(keys)
        spt = "—" if sp is None else f"{sp * 100:.0f}%"
        return (
            f"{size_label(size):>8}  "
            + " ".join(cells[i] + " " + cells[i + 1] for i in range(0, 6, 2))
            + f" {rate(copy):>8}  {ratios[0]} {ratios[1]} {spt:>6}"
        )

    for op in ops:
        title, ref = PANELS[op]
        note = f" (peers: their {PANELS[ref][0]}, the same serial chain)" if ref != op else ""
        lines += ["", f"{title}{note}", head1, head2]
        lines += [row(op, s) for s in sizes]
    if big:
        lines += [
            "",
            f"{size_label(BIG)}: bound by page faults of fresh memory on this machine "
            "(outputs above ~32 MiB are new mappings, faulted in at ~0.4 GB/s), not by the cipher",
            f"{'mode':>8}  " + head2[10:],
        ]
        for op in ops:
            lines.append(f"{op:>8}  " + row(op, BIG)[10:])
    return "\n".join(lines)


def render_targets(targets: list[dict]) -> str:
    out = ["Targets (medians of this run):"]
    for t in targets:
        out.append(f"  {t['status']:<4}  {t['target']:<62} {ratio_text(t['ratio']):>8}   {t['detail']}")
    return "\n".join(out)


def render_threads(rows: list[dict]) -> str:
    out = [
        "Concurrency: one-shot calls from N Python threads at once; aggregate MB/s (median), and the",
        "same with one more thread running a pure-Python busy loop; us/call = wall time per call per",
        "thread (median, and worst round with the busy loop); loop% = the busy loop's speed meanwhile,",
        "as a share of its speed alone (with 1 / 4 calling threads)",
        f"{'candidate':<22} {'size':>7}  "
        + " ".join(f"{f'{n} thr':>8}" for n in THREAD_COUNTS)
        + "   "
        + " ".join(f"{f'{n}+busy':>8}" for n in THREAD_COUNTS)
        + f"  {'us/call':>8} {'us/call 1+busy':>16}"
        + f"  {'loop%':>11}",
        f"{'':<22} {'':>7}  "
        + " " * 27
        + "   "
        + " " * 27
        + f"  {'1 thr':>8} {'median / worst':>16}"
        + f"  {'1+b / 4+b':>11}",
    ]
    keys = []
    for r in rows:
        k = (r["lib"], r["op"], r["size"])
        if k not in keys:
            keys.append(k)
    index = {(r["lib"], r["op"], r["size"], r["threads"], r["busy_thread"]): r for r in rows}
    for lib, op, size in sorted(keys, key=lambda k: (k[2], LIBS.index(k[0]), k[1])):
        plain = [index.get((lib, op, size, n, False)) for n in THREAD_COUNTS]
        busy = [index.get((lib, op, size, n, True)) for n in THREAD_COUNTS]
        cell = lambda r: f"{rate(r['median'] if r else None):>8}"
        us = lambda r: f"{r['us_per_call_median']:.1f}" if r else "—"
        worst = lambda r: f"{r['us_per_call_worst']:.0f}" if r else "—"
        share = lambda r: f"{r['busy_loop_share'] * 100:.0f}%" if r and r["busy_loop_share"] is not None else "—"
        out.append(
            f"{lib + ' ' + op:<22} {size_label(size):>7}  "
            + " ".join(map(cell, plain))
            + "   "
            + " ".join(map(cell, busy))
            + f"  {us(plain[0]):>8} {us(busy[0]) + ' / ' + worst(busy[0]):>16}"
            + f"  {share(busy[0]) + ' / ' + share(busy[-1]):>11}"
        )
    out += [
        "A call that released the lock either takes it back at once or waits for the busy thread to",
        f"give it up (switch interval {sys.getswitchinterval() * 1e3:g} ms), so samples with the busy loop are "
        "bimodal: see min/max in results.json.",
    ]
    return "\n".join(out)


def render_markdown(
    res: Results, ops: list[str], sizes: list[int], meta: dict, targets: list[dict], rounds: int
) -> str:
    show = [s for s in (16, 64, KiB, 64 * KiB, MiB, 16 * MiB) if s in sizes]
    big = BIG if any(k[3] == BIG for k in res.by) else None
    cols = show + ([big] if big else [])
    hdr = "| mode | library | " + " | ".join(size_label(s) + ("*" if s == BIG else "") for s in cols) + " |"
    lines = [
        f"Measured on {meta['cpu_model']}, {meta['logical_cpus']} logical CPUs, Python "
        f"{meta['python'].split()[0]}, `aesni` {meta['kestrine']['aesni']}; one-shot calls, MB/s, "
        f"median of {rounds} rounds.",
        "",
        hdr,
        "|" + "---|" * (len(cols) + 2),
    ]
    for op in ops:
        title, ref = PANELS[op]
        for lib in LIBS:
            o = op if lib == "kestrine" else ref
            name = lib if o == op else f"{lib} ({PANELS[ref][0]})"
            vals = " | ".join(rate(res.get(lib, o, "oneshot", s)) for s in cols)
            lines.append(f"| {title if lib == 'kestrine' else ''} | {name} | {vals} |")
    if any(res.get("copy", "copy", "oneshot", s) for s in cols):
        lines.append(
            "| copy | `data[1:]` | " + " | ".join(rate(res.get("copy", "copy", "oneshot", s)) for s in cols) + " |"
        )
    if big:
        lines += ["", "\\* 64 MiB is bound by page faults of fresh memory on this machine, not by the cipher."]
    lines += ["", "| target | ratio | |", "|---|---|---|"]
    for t in targets:
        lines.append(f"| {t['target']} | {ratio_text(t['ratio'])} | {t['status']} |")
    return "\n".join(lines) + "\n"


def plot(res: Results, ops: list[str], sizes: list[int], meta: dict, rounds: int, path: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colours = {"kestrine": "#c0392b", "pyca": "#2471a3", "pycryptodome": "#229954", "copy": "#7f8c8d"}
    styles = {"oneshot": ("-", "o"), "stream": ("--", "s")}
    ncols = 3
    nrows = (len(ops) + 1 + ncols - 1) // ncols
    fig, axes = plt.subplots(nrows, ncols, figsize=(5.2 * ncols, 4.2 * nrows), squeeze=False)
    flat = axes.ravel()
    has_big = any(k[3] == BIG for k in res.by)
    handles = {}
    for ax, op in zip(flat, ops):
        title, ref = PANELS[op]
        series = [(lib, op if lib == "kestrine" else ref, kind) for lib in LIBS for kind in KINDS]
        series.append(("copy", "copy", "oneshot"))
        for lib, o, kind in series:
            pts = [(s, res.by[(lib, o, kind, s)]) for s in sizes if (lib, o, kind, s) in res.by]
            if not pts:
                continue
            ls, mk = styles[kind]
            if lib == "copy":
                ls, mk = ":", None
            xs = [p[0] for p in pts]
            suffix = "" if lib == "copy" else (" one-shot" if kind == "oneshot" else " stream")
            name = ("copy data[1:]" if lib == "copy" else lib) + suffix
            (h,) = ax.plot(
                xs,
                [p[1]["median"] for p in pts],
                ls,
                marker=mk,
                ms=3.5,
                color=colours[lib],
                label=name,
                lw=1.6 if lib == "kestrine" else 1.2,
            )
            ax.fill_between(
                xs, [p[1]["q1"] for p in pts], [p[1]["q3"] for p in pts], color=colours[lib], alpha=0.12, lw=0
            )
            handles.setdefault(name, h)
            big = res.by.get((lib, o, kind, BIG))
            if big:
                ax.plot([BIG], [big["median"]], marker=mk or "D", ms=6, mfc="none", color=colours[lib], ls="none")
        if has_big:
            ax.axvline(24 * MiB, color="#aaaaaa", lw=0.8, ls="-.")
            ax.text(
                BIG,
                0.02,
                "page-\nfault\nbound",
                fontsize=6.5,
                ha="center",
                va="bottom",
                color="#555555",
                transform=ax.get_xaxis_transform(),
            )
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ticks = sizes if len(sizes) <= 6 else [s for s in sizes if s in (16, 256, 4 * KiB, 64 * KiB, MiB, 16 * MiB)]
        ticks = list(ticks) + ([BIG] if has_big else [])
        ax.set_xticks(ticks, [size_label(t).replace(" ", "") for t in ticks], fontsize=7.5)
        ax.set_title(title + (f"  (peers: {PANELS[ref][0]})" if ref != op else ""), fontsize=10)
        ax.set_xlabel("input size", fontsize=8)
        ax.set_ylabel("MB/s", fontsize=8)
        ax.grid(True, which="major", alpha=0.3)
        ax.tick_params(axis="y", labelsize=8)
    legend_ax = flat[len(ops)]
    legend_ax.axis("off")
    legend_ax.legend(list(handles.values()), list(handles), loc="upper left", fontsize=9, frameon=False)
    legend_ax.text(
        0.0,
        0.02,
        f"{meta['cpu_model']}, {meta['logical_cpus']} logical CPUs\n"
        f"kestrine {meta['kestrine']['version']}, aesni={meta['kestrine']['aesni']}\n"
        f"median of {rounds} rounds; band = interquartile range\n"
        + ("hollow markers: 64 MiB, bound by page faults of fresh memory\n" if has_big else "")
        + meta["date"],
        transform=legend_ax.transAxes,
        fontsize=8,
        va="bottom",
    )
    for ax in flat[len(ops) + 1 :]:
        ax.axis("off")
    fig.suptitle("AES-256 throughput: kestrine vs pyca/cryptography and pycryptodome", fontsize=12)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------- main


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


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes, 3 short rounds, no 64 MiB, no core bench")
    ap.add_argument(
        "--sizes",
        type=lambda s: [parse_size(t) for t in s.split(",") if t.strip()],
        help="comma list, e.g. 64,1K,1M,16M,64M (64M is the page-fault-bound size)",
    )
    ap.add_argument(
        "--modes", type=lambda s: [m.strip() for m in s.split(",") if m.strip()], help="comma list of ige, ctr, cbc"
    )
    ap.add_argument(
        "--rounds",
        type=int,
        help="measured rounds per size (default 9, 3 with --quick); the concurrency section uses at most 7",
    )
    ap.add_argument("--no-threads", action="store_true", help="skip the concurrency section")
    ap.add_argument("--no-core", action="store_true", help="skip the C++ core benchmarks")
    ap.add_argument("--out", type=Path, default=ROOT / "bench" / "results", help="results directory")
    args = ap.parse_args()

    modes_sel = args.modes or list(MODE_OPS)
    bad = [m for m in modes_sel if m not in MODE_OPS]
    if bad:
        ap.error(f"unknown mode(s) {bad}; choose from {list(MODE_OPS)}")
    ops = [op for m in MODE_OPS for op in MODE_OPS[m] if m in modes_sel]
    if args.sizes:
        sizes = sorted({s for s in args.sizes if s != BIG})
        big = BIG in args.sizes
    else:
        sizes = QUICK_SIZES if args.quick else SIZES
        big = not args.quick
    rounds = args.rounds or (3 if args.quick else 9)
    # Shorter samples and more rounds: a burst of outside load then spoils fewer of the medians.
    target = 0.010 if args.quick else 0.025
    thread_duration = 0.020 if args.quick else 0.040
    progress = Progress()
    notes: list[str] = []

    meta = {
        **machine_info(),
        "kestrine": kestrine.runtime_info(),
        "python": sys.version,
        "gil_enabled": getattr(sys, "_is_gil_enabled", lambda: True)(),
        "switch_interval_s": sys.getswitchinterval(),
        "cryptography": getattr(cryptography, "__version__", None),
        "pycryptodome": getattr(Crypto, "__version__", None),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "rounds": rounds,
        "sample_target_s": target,
        "argv": sys.argv[1:],
        "load_average_at_start": os.getloadavg(),
    }
    print(f"Processor: {meta['cpu_model']}, {meta['logical_cpus']} logical CPUs, flags: {' '.join(meta['cpu_flags'])}")
    print(f"kestrine.runtime_info(): {meta['kestrine']}")
    print(f"Python {sys.version.split()[0]}, cryptography {meta['cryptography']}, pycryptodome {meta['pycryptodome']}")
    sys.stdout.flush()
    if meta["load_average_at_start"][0] > 0.5:
        notes.append(
            f"the machine was busy at start (load average {meta['load_average_at_start'][0]:.2f}): "
            "other work on the cores shifts and widens these figures"
        )
    if cryptography is None or Crypto is None:
        notes.append("a peer library is missing: run through `make bench` to install both")
    cross_check(notes)

    opset = set(ops)
    records: list[dict] = []
    groups = [(s, False) for s in sizes] + ([(BIG, True)] if big else [])
    for gi, (size, is_big) in enumerate(groups, 1):
        data = os.urandom(size)
        cands = probe(build_candidates(size, opset, data, copy=size >= COPY_FROM), notes, progress)
        title = f"[{gi}/{len(groups)}] {size_label(size)}"
        measure_group(cands, rounds, target, progress, title)
        for c in cands:
            records.append(
                {
                    "lib": c.lib,
                    "op": c.op,
                    "kind": c.kind,
                    "size": c.size,
                    "page_fault_bound": is_big,
                    "calls_per_sample": c.calls,
                    "samples_MBps": c.samples,
                    **summary(c.samples),
                }
            )
        del cands, data

    thread_rows = []
    if not args.no_threads:
        thread_rows = measure_threads(opset, THREAD_SIZES, min(rounds, 7), thread_duration, notes, progress)

    core = []
    if args.no_core or args.quick:
        core = [{"target": None, "status": "skipped", "note": "--quick" if args.quick else "--no-core"}]
    else:
        core = core_bench(progress, notes, timeout=240)
    progress.done()

    res = Results(records)
    targets = evaluate_targets(res)
    print()
    print(render_tables(res, ops, sizes, rounds, big))
    print()
    print(render_targets(targets))
    if thread_rows:
        print()
        print(render_threads(thread_rows))
    print()
    print("Core C++ benchmarks (build/core-bench):")
    for c in core:
        if c["status"] == "ok":
            print(f"--- {c['target']}")
            print(c["output"].rstrip())
        else:
            print(f"  {c['target'] or 'all'}: {c['status']} — {c.get('note', '')}".rstrip(" —"))
            if c.get("output"):
                print(c["output"].rstrip())
    if notes:
        print()
        print("Notes:")
        for n in notes:
            print("  " + n)

    args.out.mkdir(parents=True, exist_ok=True)
    (args.out / "results.json").write_text(
        json.dumps(
            {
                "meta": meta,
                "single_thread": records,
                "concurrency": thread_rows,
                "targets": targets,
                "core_bench": core,
                "notes": notes,
            },
            indent=1,
        )
    )
    with open(args.out / "results.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(
            [
                "section",
                "lib",
                "op",
                "kind",
                "size",
                "threads",
                "busy_thread",
                "median_MBps",
                "min_MBps",
                "max_MBps",
                "q1_MBps",
                "q3_MBps",
                "calls_per_sample_or_us_per_call",
            ]
        )
        for r in records:
            w.writerow(
                [
                    "single",
                    r["lib"],
                    r["op"],
                    r["kind"],
                    r["size"],
                    1,
                    False,
                    *(round(r[k], 3) for k in ("median", "min", "max", "q1", "q3")),
                    r["calls_per_sample"],
                ]
            )
        for r in thread_rows:
            w.writerow(
                [
                    "threads",
                    r["lib"],
                    r["op"],
                    "oneshot",
                    r["size"],
                    r["threads"],
                    r["busy_thread"],
                    *(round(r[k], 3) for k in ("median", "min", "max", "q1", "q3")),
                    round(r["us_per_call_median"], 2),
                ]
            )
    (args.out / "table.md").write_text(render_markdown(res, ops, sizes, meta, targets, rounds))
    try:
        plot(res, ops, sizes, meta, rounds, args.out / "throughput.png")
        plotted = "throughput.png, "
    except ImportError:
        plotted = ""
        print("matplotlib is missing: no plot written (run through `make bench`)")
    print(
        f"\nWrote {args.out.relative_to(ROOT) if args.out.is_relative_to(ROOT) else args.out}/"
        f"{{results.json, results.csv, {plotted}table.md}} in {time.perf_counter() - progress.start:.0f} s"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
