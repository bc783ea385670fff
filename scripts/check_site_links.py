"""Checks that the built site works from disk: every local link and resource
of every page (href and src, anchors and queries stripped) names a file of the
site; the server's 404.html, whose links start at the site's root, aside. A link to a folder shows a folder listing from file://, so it fails too.

Usage: python scripts/check_site_links.py SITE_DIR
"""

from __future__ import annotations

import html.parser
import pathlib
import sys
import urllib.parse


class _Links(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.targets: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        for name, value in attrs:
            if name in ("href", "src") and value:
                self.targets.append(value)


def broken_links(site: pathlib.Path) -> list[str]:
    broken = []
    for page in sorted(site.rglob("*.html")):
        if page.name == "404.html" and page.parent == site:
            continue  # a server's error page, with links from the site's root
        parser = _Links()
        parser.feed(page.read_text(encoding="utf-8"))
        for target in parser.targets:
            parts = urllib.parse.urlsplit(target)
            if parts.scheme or parts.netloc or not parts.path:
                continue  # another site, mailto:, or an anchor of this page
            path = (page.parent / urllib.parse.unquote(parts.path)).resolve()
            if not path.is_file():
                broken.append(f"{page.relative_to(site)}: {target}")
    return broken


def main() -> None:
    site = pathlib.Path(sys.argv[1]).resolve()
    broken = broken_links(site)
    if broken:
        print("links that do not name a file of the site (from file:// they fail):",
              *broken[:20], sep="\n  ", file=sys.stderr)
        sys.exit(1)
    print(f"site links: every local link of {sum(1 for _ in site.rglob('*.html'))} pages names a file")


if __name__ == "__main__":
    main()
