"""The platforms nothing here can run, compiled and linked with zig's clang and warnings as errors,
so that a break in their paths shows before a hosted build meets it (`nox -s compile -- NAME ...`,
all by default). No wheel is made from these builds. Each is checked for what can be read from the
file: the export table and the AES instructions of its processor.
  macos-x86_64   macOS 10.13 on x86-64; CPython's headers of this machine's 3.13 (a compile check:
                 the interpreter's configuration differs only in what the module does not use)
  macos-arm64    macOS 11 on Apple silicon, the same headers
  windows-arm64  Windows on ARM64 (MinGW-style, as zig targets it): the Windows headers of the Windows
                 session and an ARM64 import library of the embeddable CPython's python313.dll
zig's Mach-O linker takes neither -bind_at_load nor an exported-symbols list: the macOS builds here
bind lazily, and export the operator new and delete of zig's libc++ beside PyInit_kestrine. Apple's
linker, which the hosted builds use, takes both (module/CMakeLists.txt)."""

from __future__ import annotations

import re
import shlex
import shutil
from collections.abc import Sequence
from pathlib import Path

from checks import windows
from checks.common import (
    BUILD,
    PARALLEL,
    ROOT,
    CheckFailed,
    Steps,
    apt_install,
    host_python,
    output,
    run,
    zig_environment,
)

TOOLCHAINS = ROOT / "cmake" / "toolchains"
TARGETS = {
    "macos-x86_64": {"toolchain": "zig-x86_64-macos.cmake", "format": "mach-o", "aes": "aesenc"},
    "macos-arm64": {"toolchain": "zig-aarch64-macos.cmake", "format": "mach-o", "aes": "aese"},
    "windows-arm64": {"toolchain": "zig-aarch64-windows-gnu.cmake", "format": "pe", "aes": "aese"},
}
# What zig's static libc++ brings into a Mach-O library, exported whatever the linker is told.
ZIG_MACHO_EXTRAS = re.compile(r"_Z(nw|na|dl|da)\w*|__dso_handle|_mh_dylib_header")


def windows_arm64_python(steps: Steps, zig: str) -> list[str]:
    """The Windows headers and an ARM64 import library of the verified python313.dll."""
    include = windows.inputs(steps)
    python = windows.CP313
    library = BUILD / "compile" / f"{python.library}-arm64" / f"lib{python.library}.dll.a"
    definitions = python.embed / "mingw" / f"{python.library}.def"
    if not library.exists() or library.stat().st_mtime < definitions.stat().st_mtime:
        library.parent.mkdir(parents=True, exist_ok=True)
        run(zig, "dlltool", "-m", "arm64", "-d", definitions, "-D", python.dll, "-l", library)
    return [f"-DPython_INCLUDE_DIR={include}", f"-DPython_LIBRARY={library}"]


def host_python_include() -> list[str]:
    python = host_python()
    include = output(python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])")
    return [f"-DPython_INCLUDE_DIR={include}"]


def exports(library: Path, file_format: str) -> list[str]:
    if file_format == "pe":
        return windows.pe_tables(library)["exports"]
    listing = output("llvm-nm", "-gU", "--format=just-symbols", library)
    return [symbol.removeprefix("_") for symbol in listing.split()]


def check(name: str, steps: Steps) -> None:
    target = TARGETS[name]
    env = zig_environment()
    build = BUILD / "compile" / name
    with steps(f"{name}: configure and build (warnings as errors)"):
        python = windows_arm64_python(steps, env["KESTRINE_ZIG"]) if name == "windows-arm64" else host_python_include()
        run(
            "cmake",
            "-S",
            ROOT,
            "-B",
            build,
            "-G",
            "Ninja",
            f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAINS / target['toolchain']}",
            "-DKESTRINE_WERROR=ON",
            f"-DPython_EXECUTABLE={host_python()}",
            *python,
            env=env,
            log=build.parent / f"{name}.log",
        )
        run("cmake", "--build", build, "--target", "kestrine", env=env | PARALLEL, log=build.parent / f"{name}.log")
    (library,) = [path for path in (build / "module").iterdir() if path.suffix in (".so", ".pyd")]
    with steps(f"{name}: exports and AES instructions"):
        exported = exports(library, target["format"])
        extras = [symbol for symbol in exported if ZIG_MACHO_EXTRAS.fullmatch(symbol)]
        own = [symbol for symbol in exported if symbol not in extras]
        print(
            f"   {library.relative_to(ROOT)}: exports {' '.join(own)}"
            + (f" (and zig's libc++: {len(extras)})" if extras else "")
        )
        if own != ["PyInit_kestrine"]:
            raise CheckFailed(f"{name}: expected PyInit_kestrine as the only export, not {own}")
        # The ARM crypto extension is optional: the disassembler decodes it only when told.
        features = ["--mattr=+aes"] if target["aes"] == "aese" else []
        disassembly = output("llvm-objdump", "-d", "--no-show-raw-insn", *features, library)
        count = len(re.findall(rf"\b{target['aes']}\b", disassembly))
        print(f"   {count} {target['aes']} instructions")
        if not count:
            raise CheckFailed(f"{name}: no {target['aes']} instruction: the AES kernels of this processor are missing")


def main(posargs: Sequence[str]) -> None:
    names = list(posargs) or list(TARGETS)
    unknown = [name for name in names if name not in TARGETS]
    if unknown:
        raise CheckFailed(f"usage: nox -s compile [-- {' | '.join(TARGETS)} ...]; not {shlex.join(unknown)}")
    apt_install("llvm")
    if shutil.which("llvm-nm") is None:
        raise CheckFailed("llvm-nm is missing after installing llvm")
    steps = Steps()
    for name in names:
        check(name, steps)
    steps.summary()
