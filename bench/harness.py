"""Timing: compiled call loops, calibration, interleaved rounds, summary statistics, threads.

Method: every candidate of one input size is calibrated so that one sample is a loop of calls
lasting about 25 ms; one discarded warm-up round follows, then each round times every candidate
once, the order rotating from round to round so that drift hits all candidates alike. Reported
figures are the median over the rounds, with min-max and quartiles kept in the results file.
Throughput is in MB/s (10^6 bytes per second) of input; every sample also keeps the time per call,
the figure of calls whose cost does not grow with their input (an empty call has no throughput).
"""

from __future__ import annotations

import gc
import os
import platform
import statistics
import sys
import threading
import time
from dataclasses import dataclass, field
from itertools import repeat
from pathlib import Path

KiB, MiB = 1024, 1024 * 1024
BIG = 64 * MiB  # above glibc's largest mmap threshold: every output is fresh, faulted-in memory
THREAD_COUNTS = [1, 2, 4]


def size_label(n: int) -> str:
    if n >= MiB and n % MiB == 0:
        return f"{n // MiB} MiB"
    if n >= KiB and n % KiB == 0:
        return f"{n // KiB} KiB"
    return f"{n} B"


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


# ---------------------------------------------------------------- one candidate's timing loops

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
    """One call to time: `stmt` runs with the names of `ns` bound, on `size` bytes of input."""

    op: str
    lib: str
    kind: str
    size: int
    stmt: str
    ns: dict
    switch_interval: float | None = None  # the interpreter's switch interval while threads call it; None: as set
    calls: int = 0
    samples: list = field(default_factory=list)  # MB/s, one per round
    ns_per_call: list = field(default_factory=list)  # one per round; the figure for empty calls

    def __post_init__(self) -> None:
        names = list(self.ns)
        params = "".join(", " + n for n in names)
        body = "\n".join("        " + line for line in self.stmt.splitlines())
        scope: dict = {}
        exec(LOOP_TEMPLATE.format(params=params, body=body), scope)
        args = tuple(self.ns[n] for n in names)
        self._timed, self._until, self.args = scope["timed"], scope["until"], args

    def run(self, n: int) -> float:
        return self._timed(n, time.perf_counter, repeat, *self.args)

    def run_until(self, flag: list) -> int:
        return self._until(flag, *self.args)


# ---------------------------------------------------------------- single-thread rounds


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
                    cand.ns_per_call.append(t / cand.calls * 1e9)
    finally:
        gc.enable()


def summary(samples: list[float]) -> dict:
    s = sorted(samples)
    q = statistics.quantiles(s, n=4) if len(s) >= 2 else [s[0]] * 3
    return {"median": statistics.median(s), "min": s[0], "max": s[-1], "q1": q[0], "q3": q[2]}


# ---------------------------------------------------------------- concurrency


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
    if cand.switch_interval is None:
        return thread_sample_as_set(cand, nthreads, busy, duration)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(cand.switch_interval)
    try:
        return thread_sample_as_set(cand, nthreads, busy, duration)
    finally:
        sys.setswitchinterval(interval)


def thread_sample_as_set(cand: Candidate, nthreads: int, busy: bool, duration: float) -> tuple[int, float, float]:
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


def measure_threads(cands: list[Candidate], rounds: int, duration: float, progress: Progress) -> list[dict]:
    """Times each candidate from every count of THREAD_COUNTS, alone and next to a busy loop."""
    configs = []
    for cand in cands:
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
                "switch_interval_s": c.switch_interval if c.switch_interval is not None else sys.getswitchinterval(),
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
