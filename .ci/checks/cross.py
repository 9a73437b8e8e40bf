"""The core's C++ tests and the Python suite on other processors and systems, built with Debian's
cross compilers and zig's clang and run under emulation. The session's arguments name the runs:
  a processor of .ci/processors   its C++ tests built with the core's preset of that name, under
                                  qemu-user or natively; then the whole Python suite on Debian 12's
                                  CPython 3.11 for that processor, on a test build of the extension
                                  made with its toolchain file (s390x is big-endian);
  windows-core                    the C++ tests built with MinGW-w64 g++ (x86-64), under Wine on
                                  this machine's processor;
  zig-x86_64, zig-aarch64         the C++ tests built by zig's clang with the Linux wheels' toolchain
                                  files: natively, and under qemu-user (clang's spelling of the AES
                                  target and its intrinsics);
  aarch64-wheel                   the aarch64 wheel of make wheel, on Debian 13's CPython 3.13.
No name: all. `--turn N`: the processors marked `every`, one of those marked `turn`, and the others
but the aarch64 wheel, which the release session tests in its turn.
Where a processor chooses its AES instructions, its C++ tests and its Python suite run again forced
onto vperm (KESTRINE_IMPLEMENTATION), what a processor of the kind without them chooses: qemu
cannot take them away (no CPU model of qemu-aarch64 10.0 lacks them, and none can be turned off);
its C++ tests run forced onto portable too. A run that fails does not stop the others."""

from __future__ import annotations

import json
import os
import re
import shlex
import shutil
import sys
import traceback
import zipfile
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path

from checks import common, results
from checks.common import BUILD, ROOT, CheckFailed, output, run, tool, zig_environment

CROSS = BUILD / "cross"
CORE = ROOT / "core"
TOOLCHAINS = ROOT / "cmake" / "toolchains"
WINE = "/usr/lib/wine/wine64"
# The runs besides the processors'.
OTHERS = ["windows-core", "zig-x86_64", "zig-aarch64", "aarch64-wheel"]
# The implementations on the processor's AES instructions: runtime_info()["aesni"] is True for these.
HARDWARE = {"vaes", "aesni", "armv8_aes"}


def sysroot_packages() -> list[str]:
    """Debian's packages of the test group, and the C++ runtime the extension needs."""
    return [f"python3-{package}" for package in common.group("test")] + ["libstdc++6"]


def x86_must_run() -> list[str]:
    """The x86-64 builds run on this machine's processor: where it has AES-NI or SSSE3, they must
    find them too."""
    flags: set[str] = set()
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("flags"):
            flags.update(line.split(":", 1)[1].split())
    return [name for name, flag in (("aesni", "aes"), ("vperm", "ssse3")) if flag in flags] + ["portable"]


def preset_build(name: str) -> Path:
    """The build directory of a configure preset of core/CMakePresets.json."""
    presets = {
        preset["name"]: preset for preset in json.loads((CORE / "CMakePresets.json").read_text())["configurePresets"]
    }

    def binary_dir(preset: dict) -> str | None:
        if "binaryDir" in preset:
            return preset["binaryDir"]
        parents = preset.get("inherits", [])
        for parent in [parents] if isinstance(parents, str) else parents:
            if found := binary_dir(presets[parent]):
                return found
        return None

    directory = binary_dir(presets[name])
    if directory is None:
        raise CheckFailed(f"core/CMakePresets.json: the preset {name} has no binaryDir")
    directory = directory.replace("${sourceDir}", str(CORE)).replace("${presetName}", name)
    return (CORE / directory).resolve()


def compiler_line(build: Path) -> str:
    """The compiler of a build and its version, as CMake found them: a toolchain file does not put
    the compiler in the cache."""
    text = next(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake")).read_text()
    found = dict(re.findall(r'^set\((CMAKE_CXX_COMPILER\w*) "(.*)"\)$', text, re.MULTILINE))
    command = " ".join(filter(None, (found.get("CMAKE_CXX_COMPILER"), found.get("CMAKE_CXX_COMPILER_ARG1"))))
    return f"{command} ({found.get('CMAKE_CXX_COMPILER_ID')} {found.get('CMAKE_CXX_COMPILER_VERSION')})"


def python_wrapper(script: Path, sysroot: Path, python: str, runs: str, qemu: Path) -> Path:
    """An executable script that runs the sysroot's interpreter as if it were installed here: under
    qemu-user with the sysroot as the root of the guest's absolute paths, or, for a processor this
    one runs, through the sysroot's own dynamic loader and libraries. The script's own path is the
    interpreter's argv[0] (qemu's -0, the loader's --argv0), so that it is sys.executable and a test
    that starts sys.executable starts it again. A file the guest creates under an absolute path that
    the sysroot lacks would land in this machine's tree, so the guest writes no bytecode. The
    interpreter's home is given as the sysroot's real path: qemu-arm looks up a file's status
    (statx, which 32-bit ARM's C library uses) without the sysroot, so imports from /usr/lib would
    fail there."""
    interpreter = sysroot / "usr" / "bin" / python
    environment = {"PYTHONDONTWRITEBYTECODE": "1", "PYTHONHOME": str(sysroot / "usr")}
    if runs == "native":
        loader = next(sysroot.glob("lib/ld-linux*.so.*"))
        libraries = sorted(sysroot.glob("lib/*-linux-gnu*")) + sorted(sysroot.glob("usr/lib/*-linux-gnu*"))
        # OpenSSL's providers (cryptography loads the legacy one) from the sysroot, not from /usr.
        environment["OPENSSL_MODULES"] = str(next(sysroot.glob("usr/lib/*/ossl-modules")))
        command = [loader, "--argv0", '"$0"', "--library-path", ":".join(map(str, libraries)), interpreter]
    else:
        command = [qemu / runs, "-L", sysroot, "-0", '"$0"', interpreter]
    words = [word if word == '"$0"' else shlex.quote(str(word)) for word in command]
    exports = " ".join(f"{key}={shlex.quote(value)}" for key, value in environment.items())
    script.parent.mkdir(parents=True, exist_ok=True)
    script.write_text(f'#!/bin/sh\nexport {exports}\nexec {" ".join(words)} "$@"\n')
    script.chmod(0o755)
    return script


def package_version(sysroot: Path, package: str) -> str:
    """A package's version in a sysroot, from the list .ci/fetch writes ("Package: p Version: v")."""
    for line in (sysroot / "versions").read_text().splitlines():
        words = line.split()
        if words[1:2] == [package]:
            return words[3]
    return "unknown"


def install_module(build: Path, site: Path, log: Path) -> None:
    """Installs a built extension into `site` as its wheel would: the module, the stubs beside it,
    and the distribution's metadata listing them, which the stub tests read."""
    shutil.rmtree(site, ignore_errors=True)
    run(tool("cmake"), "--install", build, "--prefix", site, log=log)
    shutil.copytree(ROOT / "stubs" / "kestrine-stubs", site / "kestrine-stubs")
    info = site / f"kestrine-{common.version()}.dist-info"
    info.mkdir()
    (info / "METADATA").write_text(f"Metadata-Version: 2.4\nName: kestrine\nVersion: {common.version()}\n")
    files = [path.relative_to(site) for path in site.rglob("*") if path.is_file()]
    files = sorted(path.as_posix() for path in files if path.parts[0].startswith("kestrine"))
    files.append(f"{info.name}/RECORD")
    (info / "RECORD").write_text("".join(f"{name},,\n" for name in files))


class Runs:
    """The runs of a session, each passed or failed; a failure is told at once and the next run goes on."""

    def __init__(self) -> None:
        self.passed: list[str] = []
        self.failed: list[str] = []

    def __call__(self, title: str, function: Callable[[], object]) -> None:
        try:
            function()
        except Exception as failure:
            if not isinstance(failure, CheckFailed):
                traceback.print_exc()
            print(f"   FAILED: {failure}", file=sys.stderr, flush=True)
            self.failed.append(title)
        else:
            self.passed.append(title)

    def verdict(self) -> None:
        total = len(self.passed) + len(self.failed)
        if self.failed:
            for title in self.failed:
                print(f"   failed: {title}")
            raise CheckFailed(f"cross: {len(self.failed)} of {total} runs failed")
        print(f"cross: {'all ' if total > 1 else ''}{total} run{'s' if total > 1 else ''} passed", flush=True)


class Cross:
    """The builds and runs, on qemu-user from .ci/fetch; a build is made once for the runs on it."""

    def __init__(self, qemu: Path, qemu_version: str) -> None:
        self.qemu = qemu
        self.qemu_version = qemu_version
        self.runs = Runs()
        self.builds: dict[str, Path | Exception] = {}
        # The toolchain files name qemu's programs: this one's come first. qemu-user stops a child
        # forked after threads have started; the fork test skips on KESTRINE_TEST_EMULATOR.
        self.env: dict[str, str | None] = {
            **common.PARALLEL,
            "PATH": f"{qemu}{os.pathsep}{os.environ['PATH']}",
            "KESTRINE_TEST_EMULATOR": "qemu-user",
            "KESTRINE_IMPLEMENTATION": None,
            "ZIG_GLOBAL_CACHE_DIR": os.environ.get(
                "ZIG_GLOBAL_CACHE_DIR", str(Path.home() / ".cache" / "kestrine-zig")
            ),
        }

    def once(self, key: str, make: Callable[[], Path]) -> Path:
        """What `make` makes, made at the first call; a failure fails every later call too."""
        if key not in self.builds:
            try:
                self.builds[key] = make()
            except Exception as failure:
                self.builds[key] = failure
                raise
        made = self.builds[key]
        if isinstance(made, Exception):
            raise CheckFailed(f"no build: {made}")
        return made

    def zig(self) -> None:
        """KESTRINE_ZIG for the zig toolchain files, and zig's cache (the packaging tools' zig)."""
        if "KESTRINE_ZIG" not in self.env:
            self.env.update(zig_environment())

    def core(self, preset: str) -> Path:
        """The core's test programs built with a preset (warnings are errors, the test seam compiled in)."""

        def make() -> Path:
            if preset.startswith("zig-"):
                self.zig()
            build = preset_build(preset)
            log = build / "build.log"
            log.unlink(missing_ok=True)
            print(f"== {preset}: the core and its tests (cmake --preset {preset})", flush=True)
            run(tool("cmake"), "--preset", preset, cwd=CORE, env=self.env, log=log)
            run(tool("cmake"), "--build", build, "--target", "kestrine_tests", env=self.env, log=log)
            print(f"   built with {compiler_line(build)}", flush=True)
            return build

        return self.once(f"core {preset}", make)

    def core_runs(
        self,
        preset: str,
        title: str,
        runner: list[str],
        env: Mapping[str, str | None],
        chosen: str | None,
        must_run: list[str],
        forced: Sequence[str] = (),
    ) -> None:
        """The core's tests of a preset's build as it chooses, after what its program
        kestrine_implementations (run as the tests run) says it chooses and runs; then once forced
        onto each of `forced`."""
        env = {**self.env, **env}
        title_chosen = f"{title}: the implementation this processor gets"

        def as_chosen() -> None:
            build = self.core(preset)
            found = results.implementations(build, runner, env)
            print(f"== {title}: kestrine_implementations", flush=True)
            print(f"   known: {', '.join(found['known'])}; this processor runs: {', '.join(found['runs'])}")
            print(f"   chosen: {found['chosen']}")
            if chosen and found["chosen"] != chosen:
                raise CheckFailed(f"{title}: kestrine_implementations chooses {found['chosen']}, not {chosen}")
            missing = [name for name in must_run if name not in found["runs"]]
            if missing:
                raise CheckFailed(f"{title}: kestrine_implementations does not run {', '.join(missing)}")
            results.core_tests(build, title_chosen, env=env, chosen=chosen, must_run=must_run)

        self.runs(title_chosen, as_chosen)
        for name in forced:
            title_forced = f"{title}: forced onto {name} by KESTRINE_IMPLEMENTATION={name}"
            if name == "vperm":
                title_forced += ", as without the AES instructions"
            forced_env = {**env, "KESTRINE_IMPLEMENTATION": name}
            self.runs(
                title_forced,
                lambda title=title_forced, env=forced_env, name=name: results.core_tests(
                    self.core(preset), title, env=env, chosen=name, must_run=must_run
                ),
            )

    def python_run(
        self,
        title: str,
        python: Path,
        site: Callable[[], Path],
        chosen: str,
        directory: Path,
        env: Mapping[str, str | None],
        log: Path,
    ) -> None:
        """The Python suite from `directory` with the extension in `site` (made when first asked),
        and runtime_info()["aesni"] as `chosen` has it. pytest's output goes to `log`, its results
        beside it (.xml)."""

        def suite() -> None:
            environment = {**self.env, **env, "PYTHONPATH": str(site())}
            log.unlink(missing_ok=True)
            results.python_suite(python, title, junit=log.with_suffix(".xml"), env=environment, cwd=directory, log=log)
            aesni = output(python, "-c", "import kestrine; print(kestrine.runtime_info()['aesni'])", env=environment)
            print(f"   implementation: {chosen} expected, runtime_info()['aesni'] is {aesni}")
            if aesni != str(chosen in HARDWARE):
                raise CheckFailed(f"{title}: expected {chosen} to run")

        self.runs(title, suite)

    def processor_core(self, row: dict[str, str]) -> None:
        """A processor of .ci/processors: the C++ tests of its preset, natively through the cross
        toolchain's loader and libraries where this processor runs it."""
        processor, compiler, runs, chosen = row["processor"], row["compiler"], row["runs"], row["chosen"]
        if runs == "native":
            how = "natively"
            runner = [f"/usr/{compiler}/lib/ld-linux.so.2", "--library-path", f"/usr/{compiler}/lib"]
        else:
            how = runs
            runner = [str(self.qemu / runs), "-L", f"/usr/{compiler}"]
        if processor == "s390x":
            how = f"big-endian, {how}"
        hardware = chosen in HARDWARE
        must_run = [chosen, "vperm", "portable"] if hardware else [chosen, "portable"]
        self.core_runs(
            processor,
            f"{processor} (g++, {how})",
            runner,
            native_env(runs),
            chosen,
            list(dict.fromkeys(must_run)),
            forced=["portable", "vperm"] if hardware else [],
        )

    def processor_python(self, row: dict[str, str]) -> None:
        """The Python suite on Debian 12's CPython 3.11 for a processor of .ci/processors, in a
        sysroot, and one build of the extension: the test build (KESTRINE_IMPLEMENTATION_FROM_ENV),
        which differs from the released build in that variable's name alone; the released builds'
        suites run natively (the test session) and on the aarch64 wheel. The implementation it
        chooses is the core's, which kestrine_implementations of the processor's C++ run names. The
        portable implementation's Python run is the implementation session's, natively; its C++
        tests run on every processor here."""
        processor, compiler, runs, chosen = row["processor"], row["compiler"], row["runs"], row["chosen"]
        directory = CROSS / processor
        python = directory / "python3.11"

        def site() -> Path:
            def make() -> Path:
                print(
                    f"== {processor}: Debian's CPython 3.11, test build of the extension ({compiler}-g++)", flush=True
                )
                sysroot = Path(
                    common.fetch(
                        "sysroot", "bookworm", row["debian"], "python3.11", "libpython3.11-dev", *sysroot_packages()
                    )
                )
                python_wrapper(python, sysroot, "python3.11", runs, self.qemu)
                print(f"   python: {sysroot} ({package_version(sysroot, 'python3.11')})")
                # CMake asks the sysroot's CPython for its configuration, under emulation.
                build, log = directory / "module-seam", directory / "module-seam.log"
                log.unlink(missing_ok=True)
                toolchain = TOOLCHAINS / f"{compiler}.cmake"
                run(
                    tool("cmake"),
                    "-S",
                    ROOT,
                    "-B",
                    build,
                    "-G",
                    "Ninja",
                    f"-DCMAKE_TOOLCHAIN_FILE={toolchain}",
                    "-DKESTRINE_WERROR=ON",
                    "-DKESTRINE_IMPLEMENTATION_FROM_ENV=ON",
                    f"-DPython_EXECUTABLE={python}",
                    f"-DPython_INCLUDE_DIR={sysroot}/usr/include/python3.11",
                    f"-DCMAKE_CXX_FLAGS=-isystem {sysroot}/usr/include",
                    env=self.env,
                    log=log,
                )
                run("nice", "-n", "10", tool("cmake"), "--build", build, env=self.env, log=log)
                install_module(build, directory / "site-seam", log)
                return directory / "site-seam"

            return self.once(f"module {processor}", make)

        # Under emulation the suite's probe of free() is compiled for the target.
        env = {**native_env(runs), "KESTRINE_TEST_CC": f"{compiler}-gcc"}
        how = "natively" if runs == "native" else f"{runs} {self.qemu_version}"
        if processor == "s390x":
            how = f"big-endian, {how}"
        self.python_run(
            f"{processor} (g++, {how}): the Python suite, KESTRINE_IMPLEMENTATION unset",
            python,
            site,
            chosen,
            ROOT,
            env,
            directory / "python-tests.log",
        )
        if chosen in HARDWARE:
            self.python_run(
                f"{processor} (g++, {how}): the Python suite, forced onto vperm by KESTRINE_IMPLEMENTATION=vperm, "
                "as without the AES instructions",
                python,
                site,
                "vperm",
                ROOT,
                {**env, "KESTRINE_IMPLEMENTATION": "vperm"},
                directory / "python-tests-vperm.log",
            )

    def windows_core(self) -> None:
        # Wine keeps its prefix (a Windows directory tree, made at the first run) in the build tree.
        env = {**native_env("native"), "WINEPREFIX": str(preset_build("windows") / "wine"), "WINEDEBUG": "-all"}
        self.core_runs("windows", "Windows x86-64 (MinGW-w64 g++, Wine)", [WINE], env, None, x86_must_run())

    def zig_core(self, target: str) -> None:
        """The compiler of the Linux wheels with their toolchain files: the searches for key material
        left behind run on the code users install."""
        if target == "x86_64":
            self.core_runs(
                "zig-x86_64", "x86-64 (zig's clang, natively)", [], native_env("native"), None, x86_must_run()
            )
        else:
            runner = [str(self.qemu / "qemu-aarch64"), "-L", "/usr/aarch64-linux-gnu"]
            self.core_runs(
                "zig-aarch64",
                "aarch64 (zig's clang, qemu-aarch64)",
                runner,
                {},
                "armv8_aes",
                ["armv8_aes", "vperm", "portable"],
            )

    def aarch64_wheel(self) -> None:
        """The aarch64 wheel users install (cp313, manylinux_2_28), on Debian 13's CPython 3.13 for
        aarch64 in a sysroot of its own, unpacked into a directory as an installer would and tested
        from a copy of the suite, away from the sources. The wheel has no test seam:
        KESTRINE_IMPLEMENTATION names no implementation, which a test build would refuse."""
        directory = CROSS / "aarch64" / "wheel"
        python = CROSS / "aarch64" / "python3.13"

        def site() -> Path:
            print("== aarch64: the wheel (make wheel WHEEL_ARCH=aarch64, zig's clang)", flush=True)
            shutil.rmtree(directory, ignore_errors=True)
            log = CROSS / "aarch64" / "wheel.log"
            log.unlink(missing_ok=True)
            run(
                "make",
                "--no-print-directory",
                "wheel",
                "WHEEL_ARCH=aarch64",
                f"DIST={directory / 'dist'}",
                cwd=ROOT,
                env=self.env,
                log=log,
            )
            wheel = next((directory / "dist").glob("*.whl"))
            print(f"   {wheel.name}")
            sysroot = Path(common.fetch("sysroot", "trixie", "arm64", "python3.13", "", *sysroot_packages()))
            python_wrapper(python, sysroot, "python3.13", "qemu-aarch64", self.qemu)
            print(f"   python: {sysroot} ({package_version(sysroot, 'python3.13')})")
            with zipfile.ZipFile(wheel) as archive:
                archive.extractall(directory / "site")
            for name in ("tests", "fuzz"):
                shutil.copytree(ROOT / name, directory / "suite" / name)
            shutil.copy(ROOT / "pyproject.toml", directory / "suite")
            return directory / "site"

        env = {"KESTRINE_IMPLEMENTATION": "no-such-implementation", "KESTRINE_TEST_CC": "aarch64-linux-gnu-gcc"}
        self.python_run(
            f"aarch64 (the wheel, qemu-aarch64 {self.qemu_version}): the Python suite on CPython 3.13",
            python,
            site,
            "armv8_aes",
            directory / "suite",
            env,
            CROSS / "aarch64" / "wheel-python-tests.log",
        )


def native_env(runs: str) -> dict[str, str | None]:
    """What a run on this machine's processor (`runs` native) is told: that no emulator runs it."""
    return {"KESTRINE_TEST_EMULATOR": None} if runs == "native" else {}


def selection(names: list[str], turn: int | None, processors: list[dict[str, str]]) -> list[str]:
    """The runs named, all by default; with a turn, those of every CI run and the processor in turn."""
    known = [row["processor"] for row in processors] + OTHERS
    unknown = [name for name in names if name not in known]
    if unknown:
        raise CheckFailed(f"unknown: {', '.join(unknown)}; the runs are {', '.join(known)}")
    if turn is None:
        return [name for name in known if name in names] if names else known
    in_turn = [row["processor"] for row in processors if row["when"] == "turn"]
    now = {row["processor"] for row in processors if row["when"] == "every"}
    # The aarch64 wheel is the release session's to test, in its turn.
    now |= {common.in_turn(in_turn, turn), *(other for other in OTHERS if other != "aarch64-wheel"), *names}
    print(f"== the processors, turn {turn}")
    for row in processors:
        state = "runs now" if row["processor"] in now else "another turn"
        print(f"   {row['processor']:<9} {row['runs']:<13} {row['chosen']:<10} {state}")
    return [name for name in known if name in now]


def main(posargs: list[str]) -> None:
    names, turn = common.split_turn(posargs)
    processors = common.processors()
    selected = selection(names, turn, processors)
    steps = common.Steps()
    with steps("tools: Debian's cross compilers, googletest's sources, Wine, qemu-user"):
        common.apt_install(
            *[f"g++-{row['compiler']}" for row in processors], "googletest", "g++-mingw-w64-x86-64", "wine64"
        )
        common.pip(common.project_venv(), "cmake", "ninja")
        cross = Cross(Path(common.fetch("qemu")), common.fetch("qemu-version"))
    for row in processors:
        if row["processor"] in selected:
            with steps(f"{row['processor']}: C++ tests"):
                cross.processor_core(row)
            with steps(f"{row['processor']}: CPython 3.11, test build, Python suite"):
                cross.processor_python(row)
    if "windows-core" in selected:
        with steps("Windows x86-64: C++ tests"):
            cross.windows_core()
    for target in ("x86_64", "aarch64"):
        if f"zig-{target}" in selected:
            with steps(f"{target}: C++ tests built by zig's clang"):
                cross.zig_core(target)
    if "aarch64-wheel" in selected:
        with steps("aarch64: the wheel, CPython 3.13, Python suite"):
            cross.aarch64_wheel()
    steps.summary()
    cross.runs.verdict()
