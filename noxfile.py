"""Every check of kestrine, one session each. `nox -l` lists them; `nox -s NAME [-- ARGS]` runs one
alone, the same way locally and in CI (.ci/run runs them all). The sessions run on this machine's
tools: each build makes the venv it needs under build/, and the Makefile's targets are aliases of
these. The work is done by the modules of .ci/checks, one per kind of check."""

import sys
from pathlib import Path

import nox

sys.path.insert(0, str(Path(__file__).parent / ".ci"))

from checks import builds, common, compiled, cross, documentation, pythons, release, wheels, windows  # noqa: E402

nox.options.default_venv_backend = "none"
nox.options.sessions = ["test"]


def check(function):
    """A session whose check raises CheckFailed to fail it, with the message alone."""

    def session(session: nox.Session) -> None:
        try:
            function(session)
        except common.CheckFailed as failure:
            session.error(str(failure))

    session.__name__ = function.__name__
    session.__doc__ = function.__doc__
    return session


@nox.session(name="format")
@check
def format_check(session: nox.Session) -> None:
    """The sources in the project's style (clang-format, ruff); `-- fix` rewrites them.

    The sources in the project's style (clang-format, ruff); `-- fix` rewrites them."""
    builds.format_sources(fix="fix" in session.posargs)


@nox.session
@check
def test(session: nox.Session) -> None:
    """The core's C++ tests and the Python suite (what `make test` runs); `-- clang++`: built with clang.

    The core's C++ tests and the Python suite, with the compiler named (default $CXX or g++):
    `-- clang++`. What `make test` runs."""
    for compiler in session.posargs or [builds.default_compiler()]:
        builds.test(compiler)


@nox.session(name="core-bench")
@check
def core_bench(session: nox.Session) -> None:
    """Builds the core's C++ benchmarks (bench/run.py runs them)."""
    builds.core_bench()


@nox.session
@check
def bench(session: nox.Session) -> None:
    """kestrine against pyca/cryptography and pycryptodome; `-- --publish` updates bench/results."""
    builds.bench(session.posargs)


@nox.session(name="asan-core")
@check
def asan_core(session: nox.Session) -> None:
    """The core's C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer."""
    builds.sanitized_core("asan")


@nox.session(name="tsan-core")
@check
def tsan_core(session: nox.Session) -> None:
    """The core's tests of label `threads` (the pool and the modes on it) under ThreadSanitizer."""
    builds.sanitized_core("tsan", labels=["threads"])


@nox.session(name="key-material-lazy")
@check
def key_material_lazy(session: nox.Session) -> None:
    """The key-material searches (label key-material) on a lazily bound core, `-- N` processes (10).

    The searches for key material on the stack and in vector registers (label `key-material`) on a
    core bound lazily, in 10 processes (`-- N` for another number)."""
    builds.key_material_lazy(int(session.posargs[0]) if session.posargs else 10)


@nox.session
@check
def implementation(session: nox.Session) -> None:
    """The Python suite per AES implementation (`-- vperm`; default all, vaes emulated if missing).

    The Python suite on a test build once per AES implementation named (default: every one this
    processor runs, and vaes under qemu-x86_64 where the processor lacks VAES): `-- vperm`."""
    builds.implementations_suite(session.posargs)


@nox.session(name="seam-off")
@check
def seam_off(session: nox.Session) -> None:
    """A build directory of the test build, built again without the test seam, holds no seam."""
    builds.seam_off()


@nox.session(name="python")
@check
def python_session(session: nox.Session) -> None:
    """The Python suite on newer interpreters: `-- 314 315 ft ft-parallel ft-tsan` (default all), `--turn N`.

    The Python suite on the interpreters Debian 12 lacks (made once by .ci/fetch pythons): `-- 314`,
    `315`, `ft` (free-threaded), `ft-parallel` (under pytest-run-parallel), `ft-tsan` (the
    threads-sharing test under ThreadSanitizer). Default: all; `--turn N` runs ft, ft-parallel,
    ft-tsan and one of 314 and 315 in turn."""
    pythons.main(session.posargs)


@nox.session
@check
def asan(session: nox.Session) -> None:
    """The extension and the core under AddressSanitizer and UBSan, with the whole Python suite."""
    builds.asan_suite()


@nox.session
@check
def fuzz(session: nox.Session) -> None:
    """The module's differential fuzz target under libFuzzer for `-- SECONDS` (default 90)."""
    builds.fuzz(int(session.posargs[0]) if session.posargs else 90)


@nox.session(name="core-fuzz")
@check
def core_fuzz(session: nox.Session) -> None:
    """The core kernels' differential fuzz target under libFuzzer for `-- SECONDS` (default 50)."""
    builds.core_fuzz(int(session.posargs[0]) if session.posargs else 50)


@nox.session(name="constant-time")
@check
def constant_time(session: nox.Session) -> None:
    """The constant-time check under valgrind: `-- g++ clang++ zig i386` (the builds; default all), `--turn N`.

    Every constant-time implementation under valgrind's memcheck with key and data secret, built
    by each compiler named (default g++ clang++ zig, then i386 by Debian's cross g++). With a turn
    (CI): g++ and zig, the wheels' compiler, every run, and one of clang++ and i386 in turn."""
    names, turn = common.split_turn(session.posargs)
    if not names and turn is not None:
        names = ["g++", "zig", common.in_turn(["clang++", "i386"], turn)]
        print(f"== constant time, turn {turn}: {' '.join(names)}")
    builds.constant_time(names or ["g++", "clang++", "zig", "i386"])


@nox.session(name="cross")
@check
def cross_session(session: nox.Session) -> None:
    """Other processors under emulation: `-- s390x` (default all runs), `--turn N`.

    The C++ tests and the Python suite on other processors under emulation: `-- s390x`, names
    from .ci/processors or `windows-core`, `zig-x86_64`, `zig-aarch64`, `aarch64-wheel`. Default:
    all; `--turn N` runs those marked `every` and one of those marked `turn`."""
    cross.main(session.posargs)


@nox.session(name="windows")
@check
def windows_session(session: nox.Session) -> None:
    """The Windows x86-64 wheel (MinGW-w64) and its Python suite under Wine; `-- wheel`: build only.

    The Windows x86-64 wheel built with MinGW-w64, and its Python suite under Wine (`-- wheel`
    builds it only)."""
    windows.main(session.posargs)


@nox.session
@check
def packaging(session: nox.Session) -> None:
    """What users install: wheel, sdist, metadata, binding, hardening, types, reproducibility, sdist.

    What users install: the wheel and sdist, their metadata, binding, hardening, types,
    reproducibility, the sdist on CPython 3.11 and 3.12, the hosted build identifiers."""
    release.main(session.posargs)


@nox.session(name="compile")
@check
def compile_only(session: nox.Session) -> None:
    """macOS x86-64 and arm64, Windows ARM64: compiled and linked only; `-- NAME ...` picks some.

    The platforms nothing here runs, compiled and linked with warnings as errors and their exports
    and AES instructions checked: `-- macos-x86_64 macos-arm64 windows-arm64` (all by default)."""
    compiled.main(session.posargs)


@nox.session
@check
def docs(session: nox.Session) -> None:
    """The documentation site: Sphinx with warnings as errors, its examples run, pages rendered and checked.

    The documentation site in build/docs/html: built by Sphinx with every warning an error and every
    reference resolved, its examples run by the doctest builder, and the front page, a guide page and
    the API reference rendered by headless Chromium (screenshots in build/docs/rendered) and checked
    by docs/test_site.py with every internal link of the site."""
    documentation.main()


@nox.session(name="release")
@check
def release_session(session: nox.Session) -> None:
    """The release into dist/: the sdist, every wheel built and tested here, SHA256SUMS; `--turn N`.

    The sdist and every wheel that can be built here, each tested on its own interpreter (natively,
    under qemu-aarch64, on a musl CPython built here, under Wine), into dist/ with a SHA256SUMS and
    a table of what was tested where; `--turn N` (CI) builds and tests a slice only: the musllinux
    wheel and one other in turn."""
    wheels.main(session.posargs)
