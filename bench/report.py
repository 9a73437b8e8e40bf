"""The run's results: printed tables, results.json and .csv, the markdown table, the plot, publishing."""

from __future__ import annotations

import csv
import json
import os
import shutil
import sys
from pathlib import Path

from candidates import KINDS, LIBS, PANELS, PEERS
from harness import BIG, THREAD_COUNTS, KiB, MiB, size_label

FILES = ["results.json", "results.csv", "table.md", "throughput.png"]
# The documentation's performance page carries the published table between these two lines;
# publishing replaces what lies between.
PAGE_BEGIN = "<!-- benchmark table: begin (written by bench/run.py --publish) -->"
PAGE_END = "<!-- benchmark table: end -->"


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


def target_figure(t: dict) -> str:
    """A target's figure: a ratio, or a time in ns."""
    if t["unit"] == "ns":
        return "—" if t["value"] is None else f"{t['value']:.1f} ns"
    return ratio_text(t["value"])


class Results:
    """The single-thread medians, looked up by library, op, kind and size; a later record of a call replaces an
    earlier one."""

    def __init__(self, records: list[dict]):
        self.by = {(r["lib"], r["op"], r["kind"], r["size"]): r for r in records}

    def get(self, lib, op, kind, size) -> float | None:
        r = self.by.get((lib, op, kind, size))
        return r["median"] if r else None

    def ns(self, lib, op, kind, size) -> float | None:
        """The median time of one call, in ns."""
        r = self.by.get((lib, op, kind, size))
        return r["ns_per_call_median"] if r else None

    def best_peer(self, op, kind, size) -> tuple[float | None, str | None]:
        ref = PANELS[op][1] if op in PANELS else op
        vals = [(self.get(p, ref, kind, size), p) for p in PEERS]
        vals = [v for v in vals if v[0] is not None]
        return max(vals) if vals else (None, None)

    def spread(self, keys) -> float | None:
        rs = [self.by[k] for k in keys if k in self.by]
        return max(((r["q3"] - r["q1"]) / r["median"] for r in rs), default=None)


# ---------------------------------------------------------------- printed tables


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
        out.append(f"  {t['status']:<4}  {t['target']:<62} {target_figure(t):>8}   {t['detail']}")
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
    interval = sys.getswitchinterval()
    keys = []
    for r in rows:
        k = (r["lib"], r["op"], r["size"], r["switch_interval_s"])
        if k not in keys:
            keys.append(k)
    index = {(r["lib"], r["op"], r["size"], r["switch_interval_s"], r["threads"], r["busy_thread"]): r for r in rows}
    for lib, op, size, switch in sorted(keys, key=lambda k: (k[2], LIBS.index(k[0]), k[1], -k[3])):
        plain = [index.get((lib, op, size, switch, n, False)) for n in THREAD_COUNTS]
        busy = [index.get((lib, op, size, switch, n, True)) for n in THREAD_COUNTS]
        name = lib + " " + op + ("" if switch == interval else f" @{switch * 1e3:g}ms")
        cell = lambda r: f"{rate(r['median'] if r else None):>8}"
        us = lambda r: f"{r['us_per_call_median']:.1f}" if r else "—"
        worst = lambda r: f"{r['us_per_call_worst']:.0f}" if r else "—"
        share = lambda r: f"{r['busy_loop_share'] * 100:.0f}%" if r and r["busy_loop_share"] is not None else "—"
        out.append(
            f"{name:<22} {size_label(size):>7}  "
            + " ".join(map(cell, plain))
            + "   "
            + " ".join(map(cell, busy))
            + f"  {us(plain[0]):>8} {us(busy[0]) + ' / ' + worst(busy[0]):>16}"
            + f"  {share(busy[0]) + ' / ' + share(busy[-1]):>11}"
        )
    out += [
        "A call that released the lock either takes it back at once or waits for the busy thread to",
        f"give it up (switch interval {interval * 1e3:g} ms), so samples with the busy loop are "
        "bimodal: see min/max in results.json.",
        "@N ms: the same calls with sys.setswitchinterval() set to N ms for their samples.",
    ]
    return "\n".join(out)


def render_core(core: list[dict]) -> str:
    out = ["Core C++ benchmarks (build/core-bench):"]
    for c in core:
        if c["status"] == "ok":
            out += [f"--- {c['target']}", c["output"].rstrip()]
        else:
            out.append(f"  {c['target'] or 'all'}: {c['status']} — {c.get('note', '')}".rstrip(" —"))
            if c.get("output"):
                out.append(c["output"].rstrip())
    return "\n".join(out)


# ---------------------------------------------------------------- files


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
    lines += ["", "| target | figure | |", "|---|---|---|"]
    for t in targets:
        lines.append(f"| {t['target']} | {target_figure(t)} | {t['status']} |")
    return "\n".join(lines) + "\n"


def write_json(path: Path, document: dict) -> None:
    path.write_text(json.dumps(document, indent=1))


def write_csv(path: Path, records: list[dict], thread_rows: list[dict]) -> None:
    with open(path, "w", newline="") as f:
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
                "switch_interval_s",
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
                    sys.getswitchinterval(),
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
                    r["switch_interval_s"],
                ]
            )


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


# ---------------------------------------------------------------- publishing


def page_with_table(page: str, table: str) -> str:
    """The page's text with `table` between the markers; refuses unless each marker is there once, in order."""
    if page.count(PAGE_BEGIN) != 1 or page.count(PAGE_END) != 1 or page.index(PAGE_BEGIN) > page.index(PAGE_END):
        raise ValueError(f"the page must hold the line {PAGE_BEGIN!r} once and, after it, {PAGE_END!r} once")
    head, rest = page.split(PAGE_BEGIN)
    _, tail = rest.split(PAGE_END)
    return f"{head}{PAGE_BEGIN}\n\n{table}\n{PAGE_END}{tail}"


def publish(out: Path, written: list[str], published: Path, page: Path) -> None:
    """Copies the files this run wrote into `out` to the tracked results, and its table into the
    performance page.

    Everything is checked first, so a refusal changes no file."""
    missing = [name for name in FILES if name not in written]
    if missing:
        raise ValueError(f"this run wrote no {', '.join(missing)}")
    text = page_with_table(page.read_text(), (out / "table.md").read_text())
    published.mkdir(parents=True, exist_ok=True)
    if out.resolve() != published.resolve():
        for name in FILES:
            shutil.copyfile(out / name, published / name)
    staged = page.with_name(page.name + ".new")
    staged.write_text(text)
    os.replace(staged, page)
