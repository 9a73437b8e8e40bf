"""The targets a run is checked against, as a table: one entry per target.

An entry names what is measured (`subject`), the bound that passes (`need`) and what it is compared
with (`reference`). Most are ratios of throughputs, "subject >= need x reference"; some are times
per call in ns that must stay at or below the bound, "subject <= need ns" (`at_most`). `measure`
computes the figure and a detail line from the run's medians, and names the measurements it reads.
An entry with `interleaved` has those measurements taken together in one group of the run, apart
from the table of sizes: figures that are differences of a few ns between calls of different sizes
must not come from groups timed minutes apart, nor need sizes the table lacks (empty calls,
128 KiB). Two entries may share a subject when the run's data decide which comparison is fair:
`applies` picks one. To add a target, add an entry to TARGETS: what it measures, the printed
table, results.json and table.md follow.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from candidates import PANELS
from harness import KiB, MiB, size_label
from report import Results, rate, ratio_text

LARGE = 16 * MiB  # the largest size still bound by the cipher rather than by page faults
SMALL = (64, 256, KiB)
SMALL_CALL = 64  # four blocks: one AES latency with the blocks in flight, four for a serial chain
UNPOOLED = 128 * KiB  # one thread: below the pool's threshold of 256 KiB

Key = tuple[str, str, str, int]  # lib, op, kind, size


@dataclass(frozen=True)
class Measure:
    """Computes (figure, detail) from a run's results; `keys` are the measurements it reads."""

    compute: Callable[[Results], tuple[float | None, str]]
    keys: tuple[Key, ...] = ()

    def __call__(self, res: Results) -> tuple[float | None, str]:
        return self.compute(res)


@dataclass(frozen=True)
class Target:
    subject: str
    need: float
    reference: str
    measure: Measure
    applies: Callable[[Results], bool] = lambda res: True
    at_most: bool = False  # a time in ns that must not exceed `need`, instead of a ratio at least `need`
    interleaved: bool = False  # measure `measure.keys` together, in the run's group of target cases

    @property
    def name(self) -> str:
        if self.at_most:
            return f"{self.subject} <= {self.need:g} ns" + (f" ({self.reference})" if self.reference else "")
        return f"{self.subject} >= {self.need:g} x {self.reference}"

    def evaluate(self, res: Results) -> dict:
        value, detail = self.measure(res)
        passed = value is not None and (value <= self.need if self.at_most else value >= self.need)
        return {
            "target": self.name,
            "value": value,
            "unit": "ns" if self.at_most else "x",
            "need": self.need,
            "status": "n/a" if value is None else ("PASS" if passed else "MISS"),
            "detail": detail,
        }


def quotient(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def one_shot(lib: str, op: str, size: int = LARGE) -> Key:
    return (lib, op, "oneshot", size)


def stream(lib: str, op: str, size: int) -> Key:
    return (lib, op, "stream", size)


def against(mine: Key, theirs: Key) -> Measure:
    """The median of `mine` over that of `theirs`."""

    def measure(res: Results) -> tuple[float | None, str]:
        a, b = res.get(*mine), res.get(*theirs)
        return quotient(a, b), f"{rate(a)} vs {rate(b)} MB/s"

    return Measure(measure, (mine, theirs))


LATENCY_CALL = one_shot("kestrine", "ige-enc", UNPOOLED)


def aes_latency(res: Results) -> float | None:
    """One AES latency in ns: the time per block of ige256_encrypt at 128 KiB, a serial chain."""
    t = res.ns(*LATENCY_CALL)
    return t / (UNPOOLED // 16) if t is not None else None


def extra_over_empty(call: Key, empty: Key, latencies: int) -> Measure:
    """What a call costs beyond an empty call with the same key expansion, less its AES work:
    `latencies` AES latencies (one for blocks in flight together, one per block of a serial chain)."""

    def measure(res: Results) -> tuple[float | None, str]:
        t, t0, latency = res.ns(*call), res.ns(*empty), aes_latency(res)
        if t is None or t0 is None or latency is None:
            return None, "not measured"
        detail = f"{t:.0f} ns - empty {t0:.0f} ns - {latencies} x AES latency {latency:.1f} ns"
        return t - t0 - latencies * latency, detail

    return Measure(measure, (call, empty, LATENCY_CALL))


def pyca_near_copy(op: str, res: Results) -> bool:
    """pyca within 1.5x the time of a copy: 1.5x faster than pyca is then out of reach, so the copy is the bar."""
    peer, copy = res.get("pyca", op, "oneshot", LARGE), res.get("copy", "copy", "oneshot", LARGE)
    return peer is not None and copy is not None and peer >= copy / 1.5


def when_pyca_near_copy(op: str, near: bool) -> Callable[[Results], bool]:
    return lambda res: pyca_near_copy(op, res) == near


def parallel_large(op: str, versus: str) -> Measure:
    """kestrine's one-shot at LARGE over pyca's or over the copy's (`versus`), detailed with both."""

    def measure(res: Results) -> tuple[float | None, str]:
        k = res.get("kestrine", op, "oneshot", LARGE)
        peer = res.get("pyca", op, "oneshot", LARGE)
        copy = res.get("copy", "copy", "oneshot", LARGE)
        vs_peer, vs_copy = quotient(k, peer), quotient(k, copy)
        detail = (
            f"{rate(k)} MB/s; pyca {rate(peer)} (k/pyca {ratio_text(vs_peer)}); copy {rate(copy)} "
            f"(k/copy {ratio_text(vs_copy)}); pyca/copy {ratio_text(quotient(peer, copy))}"
        )
        return (vs_copy if versus == "copy" else vs_peer), detail

    return Measure(measure)


def small_one_shots(op: str) -> Measure:
    """kestrine's one-shot over the faster peer's: the worst of the SMALL sizes."""

    def measure(res: Results) -> tuple[float | None, str]:
        ratios = {}
        for size in SMALL:
            best, who = res.best_peer(op, "oneshot", size)
            k = res.get("kestrine", op, "oneshot", size)
            if k is not None and best:
                ratios[size] = (k / best, who)
        worst = min((v[0] for v in ratios.values()), default=None)
        detail = ", ".join(f"{size_label(s)} {v[0]:.2f}× ({v[1]})" for s, v in ratios.items()) or "not measured"
        return worst, detail

    return Measure(measure)


NEAR_COPY = "copy (pyca within 1.5x of copy time)"

TARGETS = [
    Target(
        "IGE encrypt 16 MiB",
        0.9,
        "pyca CBC encrypt",
        against(one_shot("kestrine", "ige-enc"), one_shot("pyca", "cbc-enc")),
    ),
    Target(
        "IGE decrypt 16 MiB",
        0.9,
        "pyca CBC encrypt",
        against(one_shot("kestrine", "ige-dec"), one_shot("pyca", "cbc-enc")),
    ),
    Target("CTR one-shot 16 MiB", 0.8, NEAR_COPY, parallel_large("ctr", "copy"), when_pyca_near_copy("ctr", True)),
    Target("CTR one-shot 16 MiB", 1.5, "pyca", parallel_large("ctr", "pyca"), when_pyca_near_copy("ctr", False)),
    Target(
        "CBC decrypt 16 MiB", 0.8, NEAR_COPY, parallel_large("cbc-dec", "copy"), when_pyca_near_copy("cbc-dec", True)
    ),
    Target("CBC decrypt 16 MiB", 1.5, "pyca", parallel_large("cbc-dec", "pyca"), when_pyca_near_copy("cbc-dec", False)),
    Target("CBC encrypt 16 MiB", 0.9, "pyca", against(one_shot("kestrine", "cbc-enc"), one_shot("pyca", "cbc-enc"))),
    Target(
        "CTR one-shot 128 KiB",
        0.93,
        "CBC decrypt 128 KiB (one thread)",
        against(one_shot("kestrine", "ctr", UNPOOLED), one_shot("kestrine", "cbc-dec", UNPOOLED)),
        interleaved=True,
    ),
    Target(
        "64 B ctr256_encrypt",
        5.0,
        "pyca (new CTR encryptor + 64 B)",
        against(one_shot("kestrine", "ctr", 64), one_shot("pyca", "ctr", 64)),
    ),
    Target(
        "64 B Ctr256.update",
        1.0,
        "pyca encryptor.update",
        against(stream("kestrine", "ctr", SMALL_CALL), stream("pyca", "ctr", SMALL_CALL)),
        interleaved=True,
    ),
    # The cost of 64 bytes beyond an empty call with the same key expansion, less the AES work.
    Target(
        "64 B ctr256_encrypt over empty, less AES",
        30,
        "",
        extra_over_empty(one_shot("kestrine", "ctr", SMALL_CALL), one_shot("kestrine", "ctr", 0), 1),
        at_most=True,
        interleaved=True,
    ),
    # An empty CBC decryption expands no key; an empty IGE decryption expands the same schedule.
    Target(
        "64 B cbc256_decrypt over empty ige256_decrypt, less AES",
        30,
        "",
        extra_over_empty(one_shot("kestrine", "cbc-dec", SMALL_CALL), one_shot("kestrine", "ige-dec", 0), 1),
        at_most=True,
        interleaved=True,
    ),
    Target(
        "64 B Ctr256.update over empty, less AES",
        30,
        "",
        extra_over_empty(stream("kestrine", "ctr", SMALL_CALL), stream("kestrine", "ctr", 0), 1),
        at_most=True,
        interleaved=True,
    ),
    Target(
        "64 B ige256_encrypt over empty, less 4 AES",
        30,
        "",
        extra_over_empty(one_shot("kestrine", "ige-enc", SMALL_CALL), one_shot("kestrine", "ige-enc", 0), 4),
        at_most=True,
        interleaved=True,
    ),
    # One per panel, so that a new mode gets its small-input target with its panel.
    *(
        Target(f"{title} one-shot 64 B-1 KiB", 5.0, "faster peer", small_one_shots(op))
        for op, (title, _) in PANELS.items()
    ),
]


def interleaved_cases(ops: set[str]) -> list[Key]:
    """What the interleaved targets read, for the run's ops, in table order and each once."""
    keys: list[Key] = []
    for target in TARGETS:
        if target.interleaved:
            keys += [key for key in target.measure.keys if key[1] in ops and key not in keys]
    return keys


def evaluate(res: Results) -> list[dict]:
    return [t.evaluate(res) for t in TARGETS if t.applies(res)]
