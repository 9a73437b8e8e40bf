"""The differential fuzz target's seeds and every input it once failed on, run as tests: each
is a case checked against pyca/cryptography (fuzz/module_fuzz.py)."""

import importlib.util
from pathlib import Path

import pytest

FUZZ = Path(__file__).resolve().parent.parent / "fuzz"
_spec = importlib.util.spec_from_file_location("module_fuzz", FUZZ / "module_fuzz.py")
module_fuzz = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(module_fuzz)

INPUTS = sorted(path for folder in ("corpus", "regressions") for path in (FUZZ / folder).glob("*") if path.is_file())


@pytest.mark.needs_pyca
@pytest.mark.parametrize("path", INPUTS, ids=lambda path: f"{path.parent.name}/{path.name}")
def test_fuzz_input(path):
    module_fuzz.check(path.read_bytes())
