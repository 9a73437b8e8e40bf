"""The module surface: names, documentation, metadata, classes and the exported symbols."""

import importlib
import importlib.util
import json
import os
import platform
import shutil
import struct
import subprocess
import sys
import weakref

import kestrine
import pytest

# The emulator the suite runs under, when the run says so (the cross session does), e.g. qemu-user.
EMULATOR = os.environ.get("KESTRINE_TEST_EMULATOR")

# Frozen: docs/compatibility.md ("Module").
NAMES = [
    "__version__",
    "ige256_encrypt",
    "ige256_decrypt",
    "ctr256_encrypt",
    "ctr256_decrypt",
    "cbc256_encrypt",
    "cbc256_decrypt",
    "runtime_info",
    "Ctr256",
    "Ige256",
]


def test_all_doc_and_version():
    assert kestrine.__all__ == NAMES
    assert kestrine.__doc__ == "Kestrine Python module."
    assert kestrine.__version__ == "1.1.2"


# Frozen: docs/compatibility.md ("runtime_info").
def test_runtime_info():
    first, second = kestrine.runtime_info(), kestrine.runtime_info()
    assert list(first) == ["version", "crate_version", "implementation", "aesni"]
    assert first["version"] == first["crate_version"] == "1.1.2"
    assert isinstance(first["implementation"], str) and first["implementation"].islower()
    assert isinstance(first["aesni"], bool)
    first["version"] = "changed"
    assert second["version"] == "1.1.2" and first is not second
    with pytest.raises(TypeError):
        kestrine.runtime_info(1)


def _cpu_flags():
    """The processor's flags from Linux: "flags" on x86-64, "Features" on aarch64."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith(("flags", "Features")):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return None


def _honours_implementation_variable():
    """Whether this is a test build in which KESTRINE_IMPLEMENTATION chooses the AES implementation."""
    with open(kestrine.__file__, "rb") as binary:
        return b"KESTRINE_IMPLEMENTATION" in binary.read()


def _has_hardware_implementation():
    """Whether the module has AES instructions to use on this kind of processor: 64-bit x86 and
    little-endian 64-bit ARM. A 32-bit program on such a processor (i386, armhf) has none."""
    machine = platform.machine().lower()
    return sys.maxsize > 2**32 and sys.byteorder == "little" and machine in ("x86_64", "amd64", "aarch64", "arm64")


# Frozen: docs/compatibility.md ("runtime_info").
def test_aesni_reports_the_processor():
    forced = os.environ.get("KESTRINE_IMPLEMENTATION") if _honours_implementation_variable() else None
    if forced is not None:
        # aesni stands for the AES instructions; vperm and portable run without them.
        assert kestrine.runtime_info()["aesni"] == (forced in ("vaes", "aesni", "armv8_aes"))
        return
    if not _has_hardware_implementation():
        assert kestrine.runtime_info()["aesni"] is False
        return
    if EMULATOR:
        pytest.skip(f"under {EMULATOR}, /proc/cpuinfo describes the host's processor, not the emulated one")
    flags = _cpu_flags()
    if flags is None:
        pytest.skip("no /proc/cpuinfo to compare with")
    assert kestrine.runtime_info()["aesni"] == ("aes" in flags)


_IMPORT_REPORT = """
try:
    import kestrine
except ImportError as error:
    print("ImportError", error)
else:
    print("aesni", kestrine.runtime_info()["aesni"])
"""


def _import_report(implementation):
    """How a fresh interpreter imports kestrine with KESTRINE_IMPLEMENTATION set (None: unset)."""
    env = {name: value for name, value in os.environ.items() if name != "KESTRINE_IMPLEMENTATION"}
    if implementation is not None:
        env["KESTRINE_IMPLEMENTATION"] = implementation
    result = subprocess.run([sys.executable, "-c", _IMPORT_REPORT], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


@pytest.mark.parametrize("implementation", ["portable", "no-such-implementation"])
def test_implementation_variable_counts_only_in_test_builds(implementation):
    report = _import_report(implementation)
    if not _honours_implementation_variable():
        assert report == _import_report(None)
    elif implementation == "portable":
        assert report == "aesni False"
    else:
        assert report.startswith(
            "ImportError KESTRINE_IMPLEMENTATION is 'no-such-implementation'; this processor runs: "
        )
        assert report.endswith("portable")


# Frozen: docs/compatibility.md ("Classes").
@pytest.mark.parametrize("cls, iv_size", [(kestrine.Ctr256, 16), (kestrine.Ige256, 32)])
def test_classes_are_closed(cls, iv_size):
    assert cls.__module__ == "kestrine"
    assert cls.__qualname__ == cls.__name__
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    instance = cls(bytes(32), bytes(iv_size))
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


# Frozen: docs/compatibility.md ("Classes").
@pytest.mark.thread_unsafe(reason="takes kestrine out of sys.modules for a while")
def test_fresh_import_shares_the_classes_but_not_the_functions():
    old = sys.modules.pop("kestrine")
    try:
        fresh = importlib.import_module("kestrine")
        assert fresh is not old
        assert fresh.Ctr256 is old.Ctr256 and fresh.Ige256 is old.Ige256
        assert fresh.ige256_encrypt is not old.ige256_encrypt
        assert fresh.ige256_encrypt.__self__ is fresh
        assert fresh.__all__ == NAMES
    finally:
        sys.modules["kestrine"] = old


# Frozen: docs/compatibility.md ("Module").
@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
@pytest.mark.skipif(sys.platform == "win32", reason="a DLL exports only what is marked dllexport")
def test_only_the_init_function_is_exported():
    # The dynamic symbol table of an ELF library; on macOS the external symbols, each named with
    # a leading underscore.
    options = ["-gU"] if sys.platform == "darwin" else ["-D", "--defined-only"]
    listing = subprocess.run(["nm", *options, kestrine.__file__], capture_output=True, text=True, check=True).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    if sys.platform == "darwin":
        symbols = [symbol.removeprefix("_") for symbol in symbols]
    assert symbols == ["PyInit_kestrine"]


def _elf_dynamic_flags(path):
    """DT_FLAGS of an ELF shared library's dynamic section, or None for another kind of file."""
    with open(path, "rb") as binary:
        data = binary.read()
    if data[:4] != b"\x7fELF":
        return None
    wide, order = data[4] == 2, "<" if data[5] == 1 else ">"
    header = struct.unpack_from(order + ("QQQIHHHH" if wide else "IIIIHHHH"), data, 24)
    program_headers, entry_size, count = header[1], header[5], header[6]
    for index in range(count):
        offset = program_headers + index * entry_size
        if wide:
            kind, _, file_offset, _, _, size, _, _ = struct.unpack_from(order + "IIQQQQQQ", data, offset)
        else:
            kind, file_offset, _, _, size, _, _, _ = struct.unpack_from(order + "IIIIIIII", data, offset)
        if kind != 2:  # PT_DYNAMIC
            continue
        pair = order + ("qQ" if wide else "iI")
        for tag, value in struct.iter_unpack(pair, data[file_offset : file_offset + size]):
            if tag == 30:  # DT_FLAGS
                return value
        return 0
    return 0


def test_any_loader_accepts_the_thread_local_storage():
    # An initial-exec thread-local variable marks the library STATIC_TLS; musl's loader refuses
    # such a library in dlopen, which is how the interpreter loads an extension.
    flags = _elf_dynamic_flags(kestrine.__file__)
    if flags is None:
        pytest.skip("not an ELF library")
    assert not flags & 0x10, "the extension needs static TLS (DF_STATIC_TLS)"


def _new_module_object():
    spec = importlib.util.find_spec("kestrine")
    return spec, importlib.util.module_from_spec(spec)


# Frozen: docs/compatibility.md ("Module").
def test_exec_step_refuses_an_all_that_is_not_a_list():
    spec, module = _new_module_object()
    module.__all__ = ("preset",)
    with pytest.raises(TypeError) as raised:
        spec.loader.exec_module(module)
    assert raised.value.args == ("'tuple' object is not an instance of 'list'",)


def test_exec_step_extends_an_existing_all():
    spec, module = _new_module_object()
    module.__all__ = ["preset"]
    spec.loader.exec_module(module)
    assert module.__all__ == ["preset", *NAMES]


# Runs the exec step on fresh module objects with the N-th memory allocation from there on failing,
# for N = first, first + 1, ... (_testcapi.set_nomemory), from inside an except block, and prints
# one JSON line per failed exec, then the N at which an exec succeeded. A failure the interpreter
# swallows lets that exec build the classes, which the process then keeps: the caller goes on
# from N + 1 in a new process.
_FAILING_ALLOCATIONS = """
import importlib.util, json, sys, _testcapi
spec = importlib.util.find_spec("kestrine")
start = int(sys.argv[1])
while True:
    module = importlib.util.module_from_spec(spec)
    try:
        raise KeyError("handled while importing")
    except KeyError:
        _testcapi.set_nomemory(start, start + 1)
        try:
            spec.loader.exec_module(module)
        except BaseException as error:
            _testcapi.remove_mem_hooks()
            print(json.dumps([type(error).__name__, error.args, type(error.__cause__).__name__,
                              error.__suppress_context__, repr(error.__context__)]))
        else:
            _testcapi.remove_mem_hooks()
            print(start)
            break
    start += 1
"""


# Frozen: docs/compatibility.md ("Messages").
@pytest.mark.skipif(
    importlib.util.find_spec("_testcapi") is None or not hasattr(importlib.import_module("_testcapi"), "set_nomemory"),
    reason="needs _testcapi.set_nomemory",
)
def test_class_creation_failure_keeps_the_interpreter_error_as_cause():
    """A failed PyType_FromSpec ends the import in RuntimeError caused by the interpreter's error:
    the chaining runs its own code on CPython 3.11, which lacks PyErr_GetRaisedException."""
    causes = {"Ctr256": set(), "Ige256": set()}
    first, runs = 0, 0
    while not all("MemoryError" in seen for seen in causes.values()):
        runs += 1
        assert runs <= 100 and first <= 5000, f"no class creation failed after {runs} runs: {causes}"
        result = subprocess.run(
            [sys.executable, "-c", _FAILING_ALLOCATIONS, str(first)], capture_output=True, text=True, timeout=120
        )
        assert result.returncode == 0, result.stderr
        *failures, succeeded_at = result.stdout.splitlines()
        for line in failures:
            name, args, cause, suppress_context, context = json.loads(line)
            if name != "RuntimeError":
                continue  # an allocation before or after the classes
            class_name = args[0].removeprefix("An error occurred while initializing class ")
            assert args == [f"An error occurred while initializing class {class_name}"]
            # The cause replaces the context, and nothing is chained to the error itself.
            assert suppress_context and context == "None"
            causes[class_name].add(cause)
        first = int(succeeded_at) + 1
