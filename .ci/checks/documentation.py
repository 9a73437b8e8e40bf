"""The documentation site in docs/: built by Sphinx with every warning an error, its examples run
by the doctest builder, and some of its pages rendered by headless Chromium and checked
(docs/test_site.py); the README's examples and links too (docs/test_readme.py)."""

from __future__ import annotations

from checks import results
from checks.builds import install
from checks.common import BUILD, ROOT, Steps, apt_install, group, pip, run

SITE = BUILD / "docs"


def main() -> None:
    steps = Steps()
    with steps("kestrine and the documentation tools"):
        python = install("g++")
        pip(python, *group("docs"))
    sphinx = [python, "-m", "sphinx", "-n", "-W", "--keep-going", "-q"]
    with steps("the HTML"):
        run(*sphinx, "-b", "html", ROOT / "docs", SITE / "html")
    with steps("the examples"):
        run(*sphinx, "-b", "doctest", ROOT / "docs", SITE / "doctest")
        summary = (SITE / "doctest" / "output.txt").read_text().splitlines()[-5:]
        print("\n".join(summary), flush=True)
    with steps("the rendered pages"):
        apt_install("chromium")
        results.python_suite(
            python,
            "the rendered pages, the site's links, the README's examples and links",
            junit=SITE / "site-tests.xml",
            arguments=[ROOT / "docs" / "test_site.py", ROOT / "docs" / "test_readme.py"],
            env={"KESTRINE_SITE": str(SITE)},
            cwd=ROOT,
        )
    print(f"== the site: {SITE / 'html' / 'index.html'}; the screenshots: {SITE / 'rendered'}")
    steps.summary()
