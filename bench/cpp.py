"""The core's C++ benchmarks: configured and built into build/core-bench, then run."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from harness import Progress


def core_bench(root: Path, progress: Progress, timeout: float) -> list[dict]:
    bindir = Path(sys.executable).parent
    cmake = bindir / "cmake" if (bindir / "cmake").exists() else shutil.which("cmake")
    if not cmake:
        return [{"target": None, "status": "skipped", "note": "cmake not found"}]
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ.get('PATH', '')}")  # ninja from the venv
    build = root / "build" / "core-bench"

    def step(args, limit):
        return subprocess.run([str(a) for a in args], cwd=root, env=env, capture_output=True, text=True, timeout=limit)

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
