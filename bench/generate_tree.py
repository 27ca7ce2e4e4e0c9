#!/usr/bin/env python3
"""Writes a project tree that looks like a web application's for timing the archive.

Source-like text files (JavaScript, TypeScript, Python, CSS, Markdown, JSON) of 1 to 50 KB
with a size distribution weighted towards small files, a few MB of binary assets (some
incompressible, some compressible), and a node_modules folder that the archive leaves out.
The same seed always gives the same bytes, so runs on different days compare.

    generate_tree.py DIR [--files N] [--seed S]
"""

from __future__ import annotations

import argparse
import os
import random
import sys
from pathlib import Path

KEYWORDS = {
    "js": ["const", "let", "function", "return", "if", "else", "for", "await", "async", "export",
           "import", "from", "new", "this", "null", "undefined", "true", "false", "throw", "class"],
    "py": ["def", "return", "if", "elif", "else", "for", "in", "import", "from", "class", "self",
           "None", "True", "False", "raise", "with", "as", "yield", "lambda", "not"],
}
SYLLABLES = ["get", "set", "user", "order", "item", "cart", "price", "load", "save", "render",
             "state", "props", "config", "handler", "event", "request", "response", "cache", "data",
             "list", "map", "value", "key", "index", "count", "total", "page", "route", "auth",
             "token", "session", "view", "model", "query", "filter", "sort", "format", "parse",
             "client", "server", "error", "result", "options", "context", "theme", "style"]


def identifiers(rng: random.Random, count: int) -> list[str]:
    names = set()
    while len(names) < count:
        parts = [rng.choice(SYLLABLES) for _ in range(rng.randint(1, 3))]
        names.add(parts[0] + "".join(p.capitalize() for p in parts[1:]))
    return sorted(names)


def code_line(rng: random.Random, lang: str, names: list[str]) -> str:
    kw = KEYWORDS["py" if lang == "py" else "js"]
    depth = rng.choice((0, 1, 1, 2, 2, 2, 3, 3, 4))
    indent = "    " * depth if lang == "py" else "  " * depth
    shape = rng.random()
    a, b, c = rng.choice(names), rng.choice(names), rng.choice(names)
    if shape < 0.12:
        return f"{indent}{'#' if lang == 'py' else '//'} {rng.choice(SYLLABLES)} the {a} before {b} is {c}"
    if shape < 0.35:
        return f"{indent}{rng.choice(kw)} {a} = {b}.{c}({rng.choice(names)}, {rng.randint(0, 999)})" + (
            "" if lang == "py" else ";")
    if shape < 0.5:
        return f"{indent}{rng.choice(kw)} ({a} {rng.choice(['===', '!==', '<', '>=', '&&'])} {b}) {{"
    if shape < 0.6:
        return f"{indent}}}"
    if shape < 0.75:
        return f"{indent}{a}.{b} = '{c}-{rng.randint(0, 99999):05d}';"
    if shape < 0.85:
        return f"{indent}{rng.choice(kw)} {a}({b}, {c}) {rng.choice(kw)} {rng.choice(names)}"
    return ""


def css_line(rng: random.Random, names: list[str]) -> str:
    prop = rng.choice(["margin", "padding", "color", "font-size", "display", "border", "width", "gap"])
    if rng.random() < 0.15:
        return f".{rng.choice(names)}-{rng.choice(names)} {{"
    if rng.random() < 0.1:
        return "}"
    return f"  {prop}: {rng.randint(0, 64)}px {rng.choice(['auto', 'solid', '#%06x' % rng.randrange(1 << 24)])};"


def prose_line(rng: random.Random, names: list[str]) -> str:
    words = [rng.choice(SYLLABLES + names) for _ in range(rng.randint(4, 16))]
    return " ".join(words) + "."


def text_file(rng: random.Random, lang: str, size: int, names: list[str]) -> bytes:
    lines: list[str] = []
    total = 0
    header = f"// {lang} module generated for the archive benchmark\n"
    lines.append(header)
    total += len(header)
    while total < size:
        if lang == "css":
            line = css_line(rng, names)
        elif lang in ("md", "txt"):
            line = prose_line(rng, names)
        elif lang == "json":
            line = f'  "{rng.choice(names)}": {{"{rng.choice(names)}": {rng.randint(0, 10**6)}}},'
        else:
            line = code_line(rng, lang, names)
        lines.append(line + "\n")
        total += len(line) + 1
    return "".join(lines).encode()[:size]


def binary_file(rng: random.Random, size: int, compressible: bool) -> bytes:
    if not compressible:
        return rng.randbytes(size)
    # Like a bitmap or a font: runs and repeated rows with some noise.
    row = rng.randbytes(256)
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.3:
            row = bytes((x + rng.randint(0, 3)) & 0xFF for x in row)
        out += row
    return bytes(out[:size])


def write(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", type=Path)
    parser.add_argument("--files", type=int, default=20000, help="source-like files (default 20000)")
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    root: Path = args.dir
    if root.exists() and any(root.iterdir()):
        print(f"{root} is not empty", file=sys.stderr)
        return 1
    root.mkdir(parents=True, exist_ok=True)

    names = identifiers(rng, 3000)
    areas = ["src/components", "src/pages", "src/lib", "src/api", "src/hooks", "src/styles",
             "server/routes", "server/models", "server/services", "scripts", "docs", "tests/unit",
             "tests/integration", "public/locales", "packages/ui/src", "packages/core/src"]
    kinds = ["js", "js", "ts", "ts", "ts", "py", "css", "md", "json"]
    total = 0
    for i in range(args.files):
        area = rng.choice(areas)
        folder = f"{area}/{rng.choice(names)}" if rng.random() < 0.7 else area
        lang = rng.choice(kinds)
        # 1 to 50 KB, most files small: about 15 KB on average.
        size = int(1024 + 49 * 1024 * rng.random() ** 2.5)
        file_names = rng.sample(names, 30)
        data = text_file(rng, lang, size, file_names + rng.sample(names, 60))
        write(root / folder / f"{rng.choice(names)}-{i}.{lang}", data)
        total += len(data)

    for i in range(12):
        size = rng.randint(100, 700) * 1024
        compressible = i % 3 == 0
        suffix = "bmp" if compressible else rng.choice(["png", "woff2", "jpg"])
        write(root / "public/assets" / f"asset-{i}.{suffix}", binary_file(rng, size, compressible))
        total += size

    modules = 0
    for i in range(3000):
        package = f"node_modules/{rng.choice(names)}-{i % 400}"
        data = text_file(rng, "js", rng.randint(1024, 20 * 1024), names[:200])
        write(root / package / f"lib/{rng.choice(names)}-{i}.js", data)
        modules += len(data)

    write(root / "package.json", b'{"name": "bench-app", "version": "1.0.0"}\n')
    write(root / ".env.production", b"API_URL=https://example.invalid\n")
    write(root / ".git/HEAD", b"ref: refs/heads/main\n")
    write(root / "server.log", b"excluded\n" * 1000)
    print(f"{root}: {total / 1e6:.0f} MB to archive in {args.files + 12} files, "
          f"{modules / 1e6:.0f} MB in node_modules")
    return 0


if __name__ == "__main__":
    sys.exit(main())
