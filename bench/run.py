"""Times kestrine against pyca/cryptography and pycryptodome and writes a table, JSON, CSV and a plot.

    .venv/bin/python bench/run.py [--quick] [--sizes 64,1K,1M] [--modes ige,ctr,cbc]
                                  [--rounds N] [--no-threads] [--no-core] [--out DIR] [--publish]

Results go to build/bench/ (ignored by git); --publish then copies them into bench/results/ and
puts the table into docs/performance.md. The method is described in harness.py; the targets are the table
in targets.py; candidates.py holds what is timed, report.py what is written, cpp.py the C++ part.
"""

from __future__ import annotations

import argparse
import datetime
import os
import sys
import time
from pathlib import Path

import candidates
import harness
import kestrine
import report
import targets
from cpp import core_bench
from harness import BIG, KiB, MiB, Progress, size_label

ROOT = Path(__file__).resolve().parent.parent
SIZES = [16, 64, 256, KiB, 4 * KiB, 64 * KiB, 256 * KiB, MiB, 4 * MiB, 16 * MiB]
QUICK_SIZES = [64, KiB, 64 * KiB, MiB, 16 * MiB]
THREAD_SIZES = [KiB, MiB]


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


def record(c: harness.Candidate, page_fault_bound: bool) -> dict:
    return {
        "lib": c.lib,
        "op": c.op,
        "kind": c.kind,
        "size": c.size,
        "page_fault_bound": page_fault_bound,
        "calls_per_sample": c.calls,
        "samples_MBps": c.samples,
        **harness.summary(c.samples),
        "ns_per_call": c.ns_per_call,
        "ns_per_call_median": harness.summary(c.ns_per_call)["median"],
    }


def shown(path: Path) -> Path:
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer sizes, 3 short rounds, no 64 MiB, no core bench")
    ap.add_argument(
        "--sizes",
        type=lambda s: [parse_size(t) for t in s.split(",") if t.strip()],
        help="comma list, e.g. 64,1K,1M,16M,64M (64M is the page-fault-bound size)",
    )
    ap.add_argument(
        "--modes",
        type=lambda s: [m.strip() for m in s.split(",") if m.strip()],
        help="comma list of ige, ctr, cbc",
    )
    ap.add_argument(
        "--rounds",
        type=int,
        help="measured rounds per size (default 9, 3 with --quick); the concurrency section uses at most 7",
    )
    ap.add_argument("--no-threads", action="store_true", help="skip the concurrency section")
    ap.add_argument("--no-core", action="store_true", help="skip the C++ core benchmarks")
    ap.add_argument("--out", type=Path, default=ROOT / "build" / "bench", help="results directory")
    ap.add_argument(
        "--publish",
        action="store_true",
        help="then copy the results into bench/results and their table into docs/performance.md",
    )
    args = ap.parse_args()
    published, page = ROOT / "bench" / "results", ROOT / "docs" / "performance.md"
    if args.publish:
        try:  # checked before the run, so that a page which cannot take the table costs no run
            report.page_with_table(page.read_text(), "")
        except ValueError as exc:
            ap.error(f"cannot publish: {exc}")

    modes_sel = args.modes or list(candidates.MODE_OPS)
    bad = [m for m in modes_sel if m not in candidates.MODE_OPS]
    if bad:
        ap.error(f"unknown mode(s) {bad}; choose from {list(candidates.MODE_OPS)}")
    ops = [op for m in candidates.MODE_OPS for op in candidates.MODE_OPS[m] if m in modes_sel]
    if args.sizes:
        sizes = sorted({s for s in args.sizes if s != BIG})
        big = BIG in args.sizes
    else:
        sizes = QUICK_SIZES if args.quick else SIZES
        big = not args.quick
    rounds = args.rounds or (3 if args.quick else 9)
    # Shorter samples and more rounds: a burst of outside load then spoils fewer of the medians.
    sample_target = 0.010 if args.quick else 0.025
    thread_duration = 0.020 if args.quick else 0.040
    progress = Progress()
    notes: list[str] = []

    meta = {
        **harness.machine_info(),
        "kestrine": kestrine.runtime_info(),
        "python": sys.version,
        "gil_enabled": getattr(sys, "_is_gil_enabled", lambda: True)(),
        "switch_interval_s": sys.getswitchinterval(),
        **candidates.peer_versions(),
        "date": datetime.datetime.now(datetime.UTC).strftime("%Y-%m-%d %H:%M UTC"),
        "rounds": rounds,
        "sample_target_s": sample_target,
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
    if candidates.peers_missing():
        notes.append("a peer library is missing: run through `make bench` to install both")
    candidates.cross_check(notes)

    opset = set(ops)
    records: list[dict] = []
    groups = [(s, False) for s in sizes] + ([(BIG, True)] if big else [])
    for gi, (size, is_big) in enumerate(groups, 1):
        data = os.urandom(size)
        copy = size >= candidates.COPY_FROM
        cands = harness.probe(candidates.build_candidates(size, opset, data, copy), notes, progress)
        harness.measure_group(cands, rounds, sample_target, progress, f"[{gi}/{len(groups)}] {size_label(size)}")
        records += [record(c, is_big) for c in cands]
        del cands, data

    # What the interleaved targets compare, timed together in one group of its own.
    target_records = []
    if cases := targets.interleaved_cases(opset):
        cands = harness.probe(candidates.keyed_candidates(cases), notes, progress)
        harness.measure_group(cands, rounds, sample_target, progress, "[targets] calls of several sizes")
        target_records = [record(c, False) for c in cands]
        del cands

    thread_rows = []
    if not args.no_threads:
        cands = [
            cand
            for size in THREAD_SIZES
            for cand in harness.probe(candidates.thread_candidates(size, opset), notes, progress)
        ]
        thread_rows = harness.measure_threads(cands, min(rounds, 7), thread_duration, progress)
        del cands

    if args.no_core or args.quick:
        core = [{"target": None, "status": "skipped", "note": "--quick" if args.quick else "--no-core"}]
    else:
        core = core_bench(ROOT, progress, timeout=240)
    progress.done()

    res = report.Results(records)
    # The targets read the interleaved group where it measured a call, the table of sizes elsewhere.
    checked = targets.evaluate(report.Results(records + target_records))
    print()
    print(report.render_tables(res, ops, sizes, rounds, big))
    print()
    print(report.render_targets(checked))
    if thread_rows:
        print()
        print(report.render_threads(thread_rows))
    print()
    print(report.render_core(core))
    if notes:
        print()
        print("Notes:")
        for n in notes:
            print("  " + n)

    out = args.out
    out.mkdir(parents=True, exist_ok=True)
    document = {
        "meta": meta,
        "single_thread": records,
        "target_cases": target_records,
        "concurrency": thread_rows,
        "targets": checked,
        "core_bench": core,
        "notes": notes,
    }
    report.write_json(out / "results.json", document)
    report.write_csv(out / "results.csv", records, thread_rows)
    (out / "table.md").write_text(report.render_markdown(res, ops, sizes, meta, checked, rounds))
    written = ["results.json", "results.csv", "table.md"]
    try:
        report.plot(res, ops, sizes, meta, rounds, out / "throughput.png")
        written.append("throughput.png")
        plotted = "throughput.png, "
    except ImportError:
        plotted = ""
        print("matplotlib is missing: no plot written (run through `make bench`)")
    print(
        f"\nWrote {shown(out)}/{{results.json, results.csv, {plotted}table.md}} "
        f"in {time.perf_counter() - progress.start:.0f} s"
    )
    if args.publish:
        try:
            report.publish(out, written, published, page)
        except ValueError as exc:
            print(f"Not published: {exc}", file=sys.stderr)
            return 1
        print(f"Published: {shown(published)}/{{{', '.join(report.FILES)}}} and the table in {shown(page)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
