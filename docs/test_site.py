"""The built site as a reader sees it: pages rendered by headless Chromium show their headings and
text, their screenshots are pictures and not blank, and every internal link of the HTML leads to a
file, and an anchor in it, that exist. Run by the docs session (`make docs`) after the HTML build,
with KESTRINE_SITE naming the build directory (default build/docs)."""

from __future__ import annotations

import os
import struct
import subprocess
import zlib
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

import pytest

SITE = Path(os.environ.get("KESTRINE_SITE") or Path(__file__).parents[1] / "build" / "docs").resolve()
HTML = SITE / "html"
RENDERED = SITE / "rendered"
WIDTH, HEIGHT = 1280, 1000

# The pages rendered, each with text the reader must see: its title, headings, and a line of its body.
PAGES = {
    "index": ["kestrine", "Where to start", "confidentiality only", "Using kestrine", "Development"],
    "guide/concurrency": [
        "Threads, asyncio and free-threaded Python",
        "Stream objects: one per thread",
        "asyncio.to_thread",
        "Ctrl-C during a long call",
    ],
    "reference": [
        "API reference",
        "Signatures, and what help() shows",
        "ige256_encrypt",
        "State must be exactly 1 bytes",
        "Ige256",
        "Already borrowed",
    ],
}


def chromium(*arguments: str) -> str:
    profile = SITE / "chromium-profile"
    command = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}"]
    done = subprocess.run(command + list(arguments), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module", params=sorted(PAGES))
def rendered(request) -> tuple[str, str, Path]:
    """A page rendered: its name, its DOM after the scripts ran, and its screenshot (both kept in
    build/docs/rendered)."""
    page = request.param
    url = (HTML / f"{page}.html").as_uri()
    RENDERED.mkdir(parents=True, exist_ok=True)
    name = page.replace("/", "-")
    screenshot = RENDERED / f"{name}.png"
    screenshot.unlink(missing_ok=True)
    chromium("--hide-scrollbars", f"--window-size={WIDTH},{HEIGHT}", f"--screenshot={screenshot}", url)
    dom = chromium("--dump-dom", url)
    (RENDERED / f"{name}.html").write_text(dom)
    return page, dom, screenshot


class Text(HTMLParser):
    """The text of a page as a reader sees it (scripts and styles left out), and its h1."""

    def __init__(self) -> None:
        super().__init__()
        self.parts: list[str] = []
        self.h1: list[str] = []
        self.open: list[str] = []

    def handle_starttag(self, tag, attrs):
        self.open.append(tag)

    def handle_endtag(self, tag):
        while self.open and self.open.pop() != tag:
            pass

    def handle_data(self, data):
        if not {"script", "style"} & set(self.open):
            self.parts.append(data)
            if "h1" in self.open:
                self.h1.append(data)


def test_rendered_page_shows_its_content(rendered):
    page, dom, _ = rendered
    text = Text()
    text.feed(dom)
    shown = " ".join(" ".join(text.parts).split())
    missing = [wanted for wanted in PAGES[page] if wanted not in shown]
    assert not missing, f"{page}: not shown: {missing}"
    assert "".join(text.h1).strip().rstrip("¶#").strip() == PAGES[page][0]


def png_pixels(path: Path) -> tuple[int, int, bytes]:
    """A PNG's width, height and filtered pixel rows (its IDAT chunks inflated)."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is no PNG"
    position, width, height, idat = 8, 0, 0, b""
    while position < len(data):
        (length,) = struct.unpack(">I", data[position : position + 4])
        kind, body = data[position + 4 : position + 8], data[position + 8 : position + 8 + length]
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    return width, height, zlib.decompress(idat)


def test_screenshot_is_a_picture_of_the_page(rendered):
    page, _, screenshot = rendered
    width, height, pixels = png_pixels(screenshot)
    assert (width, height) == (WIDTH, HEIGHT)
    # A blank or single-colour page compresses to a handful of byte values; text and a sidebar to many.
    assert len(set(pixels)) > 32, f"{page}: the screenshot looks blank"


class Links(HTMLParser):
    """The ids of a page, and the targets of its links, images, scripts and style sheets."""

    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.targets: list[str] = []

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        if attributes.get("id"):
            self.ids.add(attributes["id"])
        if tag == "a" and attributes.get("name"):
            self.ids.add(attributes["name"])
        for name in ("href", "src"):
            if attributes.get(name):
                self.targets.append(attributes[name])


def parsed(path: Path) -> Links:
    links = Links()
    links.feed(path.read_text())
    return links


def test_every_internal_link_resolves():
    pages = {path: parsed(path) for path in HTML.rglob("*.html")}
    assert HTML / "index.html" in pages
    broken = []
    for path, links in pages.items():
        for target in links.targets:
            parts = urlsplit(target)
            if parts.scheme or parts.netloc:
                continue  # a link out of the site
            file = (path.parent / unquote(parts.path)).resolve() if parts.path else path
            if file.is_dir():
                file = file / "index.html"
            if not file.is_file() or HTML.resolve() not in file.parents:
                broken.append(f"{path.relative_to(HTML)}: {target} (no such file)")
            elif parts.fragment and file.suffix == ".html":
                ids = pages[file].ids if file in pages else parsed(file).ids
                if unquote(parts.fragment) not in ids:
                    broken.append(f"{path.relative_to(HTML)}: {target} (no such anchor)")
    assert not broken, "\n".join(broken)
