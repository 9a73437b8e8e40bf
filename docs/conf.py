"""The documentation site, built by `make docs` (nox -s docs): Sphinx with MyST's Markdown, the
examples run by the doctest builder, every warning an error."""

import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
with open(ROOT / "pyproject.toml", "rb") as file:
    release = version = tomllib.load(file)["project"]["version"]

project = "kestrine"
author = "the kestrine developers"
copyright = "the kestrine developers"

extensions = ["myst_parser", "sphinx.ext.doctest"]
myst_enable_extensions = ["colon_fence", "fieldlist"]
# Links to a section of another page (`page.md#a-heading`) resolve against its heading's anchor.
myst_heading_anchors = 3
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]

html_theme = "furo"
html_title = f"kestrine {release}"
html_static_path = []

# Broken references are errors (the build runs with -n -W). The build reaches no network, so
# Python's own inventory is not fetched: the built-in types and exceptions the reference names
# stay plain text.
nitpicky = True
nitpick_ignore = [
    ("py:class", name)
    for name in ("bytes", "bool", "dict", "str", "int", "object", "BaseException", "kestrine.RuntimeInfo")
] + [
    ("py:exc", name)
    for name in ("TypeError", "ValueError", "RuntimeError", "MemoryError", "OverflowError", "AttributeError")
]

# Every example page starts from the same names.
doctest_global_setup = """
import os
import kestrine
key = bytes(range(32))
"""
