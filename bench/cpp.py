"""The core's C++ benchmarks: built by `make core-bench` into build/core-bench, then run."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from harness import Progress

PROGRAMS = ("kestrine_core_bench", "kestrine_pool_bench")
BUILD_DIR = Path("build", "core-bench")  # where `make core-bench` builds them
BUILD_TIMEOUT = 900


def tail(text: str) -> str:
    lines = [line for line in text.strip().splitlines() if line.strip()]
    return " | ".join(lines[-3:])


def core_bench(root: Path, progress: Progress, timeout: float) -> list[dict]:
    make = shutil.which("make")
    if not make:
        return [{"target": None, "status": "skipped", "note": "make not found"}]
    bindir = Path(sys.executable).parent
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")  # ninja from the venv

    def step(args, limit):
        return subprocess.run([str(a) for a in args], cwd=root, env=env, capture_output=True, text=True, timeout=limit)

    progress("core benchmarks: make core-bench")
    try:
        built = step([make, "--no-print-directory", "core-bench"], BUILD_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return [{"target": None, "status": "skipped", "note": f"make core-bench failed: {exc}"}]
    if built.returncode != 0:
        return [
            {
                "target": None,
                "status": "skipped",
                "note": "make core-bench failed: " + tail(built.stderr or built.stdout),
            }
        ]
    results = []
    for program in PROGRAMS:
        progress(f"core benchmarks: running {program}")
        try:
            run = step([root / BUILD_DIR / program], timeout)
        except subprocess.TimeoutExpired:
            results.append({"target": program, "status": "skipped", "note": f"did not finish within {timeout:.0f} s"})
            continue
        results.append(
            {
                "target": program,
                "status": "ok" if run.returncode == 0 else f"exit {run.returncode}",
                "output": run.stdout + (run.stderr if run.returncode else ""),
            }
        )
    return results
