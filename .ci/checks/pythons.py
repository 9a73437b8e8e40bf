"""The Python suite on the interpreters Debian 12 cannot install as packages, made once into the
cache by `.ci/fetch pythons`: CPython 3.14 and 3.15, a free-threaded CPython, and its
ThreadSanitizer twin. The extension is built for each in a venv of its own under build/pythons.
pyca/cryptography is installed only as a wheel: where it has none for the interpreter, the tests
that need it skip and say so."""

from __future__ import annotations

import os
from collections.abc import Sequence
from pathlib import Path

from checks import results
from checks.common import (
    BUILD,
    ROOT,
    CheckFailed,
    Steps,
    apt_install,
    fetch,
    group,
    host_python,
    in_turn,
    install_extension,
    output,
    packaging_tools,
    pip,
    run,
    split_turn,
)

# Every CI run: the free-threaded build (plain, under pytest-run-parallel, and its ThreadSanitizer
# twin); 3.14 and 3.15 in turn.
EVERY = ["ft", "ft-parallel", "ft-tsan"]
IN_TURN = ["314", "315"]
# What building the free-threaded interpreters needs on the host: patchelf, and the headers of
# what their ssl, ctypes and compression modules link.
HOST_PACKAGES = ["patchelf", "libssl-dev", "libffi-dev", "zlib1g-dev", "libbz2-dev", "liblzma-dev"]
PARALLEL_THREADS = int(os.environ.get("PARALLEL_THREADS", "4"))


def main(posargs: Sequence[str]) -> None:
    names, turn = split_turn(posargs)
    if turn is not None:
        chosen = in_turn(IN_TURN, turn)
        print(f"== turn {turn}: {' '.join(EVERY)} every run, and {chosen} of {' '.join(IN_TURN)}")
        names = [*names, *EVERY, chosen]
    names = names or [*IN_TURN, *EVERY]
    unknown = [name for name in names if name not in IN_TURN + EVERY]
    if unknown:
        raise CheckFailed(f"unknown interpreters: {' '.join(unknown)} (known: {' '.join(IN_TURN + EVERY)})")
    steps = Steps()
    with steps("the interpreters (.ci/fetch pythons)"):
        apt_install(*HOST_PACKAGES)
        run("bash", ROOT / ".ci" / "fetch", "pythons")
    for name in names:
        with steps(f"the Python suite on {name}"):
            suite(name)
    steps.summary()


def interpreter_venv(base: Path, environment: Path, env: dict[str, str] | None = None) -> Path:
    """A venv of the interpreter `base` with pip, made again when it is another interpreter's;
    returns its python."""
    python = environment / "bin" / "python"
    if not python.exists() or python.resolve() != base.resolve():
        run("rm", "-rf", environment)
        run(base, "-m", "venv", "--without-pip", environment)
        # Debian's ensurepip takes the host's pip wheel, too old for a newer Python: the sysroot's own.
        wheels = sorted((base.parent.parent / "share" / "python-wheels").glob("pip-*.whl"))
        if wheels:
            run(python, f"{wheels[0]}/pip", "install", "--quiet", "--no-index", wheels[0], env=env)
        else:
            run(python, "-m", "ensurepip", "--default-pip", env=env)
    return python


def interpreter(minor: str) -> Path:
    """This machine's CPython of a version: 3.11 to 3.13 installed here, 3.14 and 3.15 from Debian's
    binary packages (.ci/fetch pythons binary, made once)."""
    if minor in ("3.14", "3.15"):
        run("bash", ROOT / ".ci" / "fetch", "pythons", "binary")
        return Path(fetch("python-path", minor.replace(".", "")))
    return Path(host_python(minor))


def frontend(minor: str) -> Path:
    """The wheel builder (the packaging tools' `build`) on CPython `minor`: the packaging tools' venv
    for 3.13, a venv of its own for another version, made once."""
    if minor == "3.13":
        return packaging_tools()
    builder = next(tool for tool in group("packaging-tools") if tool.startswith("build=="))
    python = interpreter_venv(interpreter(minor), BUILD / "packaging" / f"frontend-{minor}")
    pip(python, builder)
    return python


def header_environment(python: Path) -> dict[str, str]:
    """Debian's pyconfig.h includes the multiarch one from the include root, which for an
    interpreter unpacked from Debian's packages is its own, not this machine's."""
    prefix = Path(python).resolve().parent.parent
    if (prefix / "include" / "x86_64-linux-gnu").is_dir():
        return {"CXXFLAGS": f"{os.environ.get('CXXFLAGS', '')} -idirafter {prefix / 'include'}".strip()}
    return {}


def wheel_only(python: Path, package: str, env: dict[str, str] | None = None) -> bool:
    """Installs a package from a wheel only; False where it has none for the interpreter."""
    arguments = ["-m", "pip", "install", "--quiet", "--disable-pip-version-check", "--only-binary=:all:", package]
    return run(python, *arguments, check=False, env=env) == 0


def suite(name: str) -> None:
    """The extension built and installed for one interpreter, and the Python suite run there."""
    interpreter = name.removesuffix("-parallel")
    base = Path(fetch("python-path", interpreter))
    directory = BUILD / "pythons" / interpreter
    environment = directory / "venv"
    python = environment / "bin" / "python"
    tsan = interpreter == "ft-tsan"
    # The tools run on the sanitized interpreter too; only the tests are its subject.
    quiet_tsan = {"TSAN_OPTIONS": "report_bugs=0"} if tsan else {}
    interpreter_venv(base, environment, env=quiet_tsan)
    free_threaded = (
        output(
            python, "-c", "import sysconfig; print(sysconfig.get_config_var('Py_GIL_DISABLED') or 0)", env=quiet_tsan
        )
        == "1"
    )
    # The sanitized interpreter runs only the threads-sharing test, which needs pytest alone.
    packages = ["pytest"] if tsan else [dep for dep in group("test") if dep != "cryptography"]
    if free_threaded and not tsan:
        packages.append("pytest-run-parallel")
    # Where a package has no wheel for the interpreter, an older release with one (hypothesis: the
    # last pure-Python one) rather than a build from its sources.
    pip(python, "--prefer-binary", "scikit-build-core", "cmake", "ninja", *packages, env=quiet_tsan)
    if not tsan and not wheel_only(python, "cryptography", env=quiet_tsan):
        print(f"== pyca/cryptography has no wheel for {interpreter}; the tests that need it skip")
    env: dict[str, str | None] = {**quiet_tsan, **header_environment(python)}
    settings = ["-Ccmake.build-type=RelWithDebInfo"] if tsan else []
    install_extension(
        python,
        f"{directory}/module",
        defines={"KESTRINE_SANITIZE": "thread"} if tsan else {},
        settings=settings,
        env=env,
    )
    arguments: list[str] = []
    if name == "ft-parallel":
        arguments = [f"--parallel-threads={PARALLEL_THREADS}"]
    if tsan:
        arguments = ["-s", "tests/test_threads_sharing.py"]
        # Any report fails the run (exit code 66), after all of them are shown; the interpreter's
        # own reports are suppressed, each with its reason, in .ci/tsan-python.supp.
        env["TSAN_OPTIONS"] = f"exitcode=66 second_deadlock_stack=1 suppressions={ROOT / '.ci' / 'tsan-python.supp'}"
    describe = (
        "import sys, sysconfig; print(sys.version.split()[0] + 't' * bool(sysconfig.get_config_var('Py_GIL_DISABLED')))"
    )
    version = output(python, "-c", describe, env=quiet_tsan)
    results.python_suite(
        python,
        f"the Python suite on {version} ({name})",
        junit=directory / f"{name}.xml",
        cwd=ROOT,
        arguments=arguments,
        env=env,
    )
    # The stubs against the module as this interpreter loads it, on a plain run of the whole suite.
    if name in IN_TURN or name == "ft":
        typing = group("typing")
        if not wheel_only(python, typing[0]):
            print("== stubtest skipped: mypy or a package it needs has no wheel for this interpreter")
        else:
            run(python, "-m", "mypy.stubtest", "kestrine", cwd=ROOT)
