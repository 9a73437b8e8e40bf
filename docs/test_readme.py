"""The README's examples run as they are shown, and its links into the tree lead to files that exist
(the README is read in a checkout and in the sdist, where there is no site to link to)."""

from __future__ import annotations

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()


def test_python_examples_run(capsys):
    blocks = re.findall(r"^```python\n(.*?)^```", README, flags=re.DOTALL | re.MULTILINE)
    assert blocks
    for block in blocks:
        exec(compile(block, "README.md", "exec"), {})
    assert "'version'" in capsys.readouterr().out


def test_links_lead_to_files():
    targets = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README.replace("\n", " "))
    missing = [target for target in targets if "://" not in target and not (ROOT / target).is_file()]
    assert targets and not missing, missing
