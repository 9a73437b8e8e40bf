"""The targets a run is checked against, as a table: one entry per target.

An entry names what is measured (`subject`), the least ratio that passes (`need`) and what it is
compared with (`reference`), which print together as "subject >= need x reference"; `measure`
computes the ratio and a detail line from the run's medians, usually through `against`. Two
entries may share a subject when the run's data decide which comparison is fair: `applies` picks
one. To add a target, add an entry to TARGETS: the printed table, results.json and table.md follow.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

from candidates import PANELS
from harness import KiB, MiB, size_label
from report import Results, rate, ratio_text

LARGE = 16 * MiB  # the largest size still bound by the cipher rather than by page faults
SMALL = (64, 256, KiB)

Key = tuple[str, str, str, int]  # lib, op, kind, size
Measure = Callable[[Results], tuple[float | None, str]]  # -> (ratio, detail)


@dataclass(frozen=True)
class Target:
    subject: str
    need: float
    reference: str
    measure: Measure
    applies: Callable[[Results], bool] = lambda res: True

    @property
    def name(self) -> str:
        return f"{self.subject} >= {self.need:g} x {self.reference}"

    def evaluate(self, res: Results) -> dict:
        ratio, detail = self.measure(res)
        status = "n/a" if ratio is None else ("PASS" if ratio >= self.need else "MISS")
        return {"target": self.name, "ratio": ratio, "need": self.need, "status": status, "detail": detail}


def quotient(a: float | None, b: float | None) -> float | None:
    return a / b if a is not None and b else None


def one_shot(lib: str, op: str, size: int = LARGE) -> Key:
    return (lib, op, "oneshot", size)


def against(mine: Key, theirs: Key) -> Measure:
    """The median of `mine` over that of `theirs`."""

    def measure(res: Results) -> tuple[float | None, str]:
        a, b = res.get(*mine), res.get(*theirs)
        return quotient(a, b), f"{rate(a)} vs {rate(b)} MB/s"

    return measure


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

    return measure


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

    return measure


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
        "64 B ctr256_encrypt",
        5.0,
        "pyca (new CTR encryptor + 64 B)",
        against(one_shot("kestrine", "ctr", 64), one_shot("pyca", "ctr", 64)),
    ),
    Target(
        "64 B Ctr256.update",
        1.3,
        "pyca encryptor.update",
        against(("kestrine", "ctr", "stream", 64), ("pyca", "ctr", "stream", 64)),
    ),
    # One per panel, so that a new mode gets its small-input target with its panel.
    *(
        Target(f"{title} one-shot 64 B-1 KiB", 5.0, "faster peer", small_one_shots(op))
        for op, (title, _) in PANELS.items()
    ),
]


def evaluate(res: Results) -> list[dict]:
    return [t.evaluate(res) for t in TARGETS if t.applies(res)]
