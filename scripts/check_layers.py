#!/usr/bin/env python3
"""Fails on an include that goes against the layer order, so the areas stay a
one-way house: every folder stands only on the ones listed before it.

  check_layers.py <source root> <layers file> [<known file>]
  check_layers.py --graph <source root>     (the include edges, counted)
  check_layers.py --self-test

The layers file lists the library folders bottom up, one a line. A library
folder is a folder with an `include/` of its own (and `sidecar`); a source
belongs to the deepest one above it, counted at `core/<area>/<lib>` (a folder
nested deeper counts with that one). Its area is `core/<area>`, `app/<area>`,
`bridge`, `bin` or `sidecar`, and an area's folders stand together in the
list, so the areas are ordered too. An include of a folder listed later than
the including file's folder breaks the order at the folder grain; of a later
area, at the area grain as well. Tests, benchmarks and test helpers are left
out. The README's Layout table lists the areas in the same order. A line of
the known file names a site found when the check was added; the list may only
shrink, and a line whose site is gone fails the check too.
"""
import os
import re
import sys

TOPS = ("core", "app", "bridge", "bin", "sidecar")
SKIP_PARTS = {"tests", "bench", "benchmarks", "testing", "fixtures"}
EXTENSIONS = (".cpp", ".cc", ".c", ".h", ".hpp", ".inc", ".ipp", ".mm")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
MAX_FILE_BYTES = 4 << 20


def area_of(lib):
    parts = lib.split("/")
    return "/".join(parts[:2]) if parts[0] in ("core", "app") else parts[0]


def skipped(rel):
    return any(part in SKIP_PARTS for part in rel.split("/")[:-1])


def scan_tree(root):
    """The library folders, the product sources and the header map
    (`palavo/...` spelling to the file's path), all relative to root."""
    libs, sources, headers = set(), [], {}
    for top in TOPS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        if top == "sidecar":
            libs.add("sidecar")
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not os.path.islink(os.path.join(dirpath, d)))
            rel_dir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            if "include" in dirnames and not skipped(rel_dir + "/include/x"):
                libs.add(rel_dir)
            for name in filenames:
                rel = f"{rel_dir}/{name}"
                if not name.endswith(EXTENSIONS) or not os.path.isfile(os.path.join(dirpath, name)):
                    continue
                marker = "/include/"
                at = rel.find(marker)
                if at >= 0:
                    headers.setdefault(rel[at + len(marker):], rel)
                if not skipped(rel):
                    sources.append(rel)
    return libs, sorted(sources), headers


def lib_of(rel, libs):
    """The folder a file counts under: its library folder, or for one nested
    deeper than `core/<area>/<lib>` that folder."""
    parts = rel.split("/")
    for n in range(len(parts) - 1, 0, -1):
        candidate = "/".join(parts[:n])
        if candidate in libs:
            return "/".join(parts[:min(n, 3)])
    return None


def resolve(root, rel, spelling, headers, lib):
    """The included file's path, or None for a system or outside header."""
    if spelling.startswith("palavo/") and spelling in headers:
        return headers[spelling]
    here = os.path.dirname(rel)
    tries = [f"{here}/{spelling}"]
    folder = here
    while lib and (folder == lib or folder.startswith(lib + "/")):
        tries += [f"{folder}/src/{spelling}", f"{folder}/include/{spelling}"]
        folder = os.path.dirname(folder)
    for candidate in tries:
        norm = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, norm)):
            return norm
    return headers.get(spelling)


def read_text(path):
    with open(path, "rb") as handle:
        data = handle.read(MAX_FILE_BYTES + 1)
    if len(data) > MAX_FILE_BYTES:
        raise ValueError(f"{path}: larger than {MAX_FILE_BYTES} bytes")
    return data.decode("utf-8", errors="replace")


def edges(root):
    """The folders, and one (source, line number, included spelling, source's
    folder, included folder) per include between two folders."""
    libs, sources, headers = scan_tree(root)
    folders = {lib_of(lib + "/x", libs) for lib in libs}
    out = []
    for rel in sources:
        lib = lib_of(rel, libs)
        if lib is None:
            continue
        for number, line in enumerate(read_text(os.path.join(root, rel)).splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or (m.group(1) == "<" and not m.group(2).startswith("palavo/")):
                continue
            target = resolve(root, rel, m.group(2), headers, lib)
            target_lib = lib_of(target, libs) if target else None
            if target_lib and target_lib != lib:
                out.append((rel, number, m.group(2), lib, target_lib))
    return folders, out


def read_layers(path):
    order = []
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            line = line.split("#", 1)[0].strip()
            if line:
                order.append(line)
    return order


def layer_problems(order, libs):
    """Faults of the layers file itself: a folder listed twice, missing or
    gone, an area whose folders do not stand together."""
    problems = []
    seen, areas_done = set(), set()
    previous_area = None
    for lib in order:
        if lib in seen:
            problems.append(f"layers: {lib} is listed twice")
        seen.add(lib)
        area = area_of(lib)
        if area != previous_area:
            if area in areas_done:
                problems.append(f"layers: {lib} stands apart from the rest of {area}")
            areas_done.add(area)
            previous_area = area
    for lib in sorted(libs - seen):
        problems.append(f"layers: the folder {lib} is not listed")
    for lib in sorted(seen - libs):
        problems.append(f"layers: {lib} is listed but is no library folder")
    return problems


def readme_problems(root, order):
    """The README's Layout table lists the areas in the same order: each row's
    first folder is an area no lower than the row before's."""
    path = os.path.join(root, "README.md")
    if not os.path.isfile(path):
        return []
    area_rank = {}
    for lib in order:
        area_rank.setdefault(area_of(lib), len(area_rank))
    problems, previous, in_layout = [], None, False
    for line in read_text(path).splitlines():
        if line.startswith("## "):
            in_layout = line.strip() == "## Layout"
            continue
        m = re.match(r"\| `([^`]+)`", line) if in_layout else None
        if not m:
            continue
        area = area_of(m.group(1).rstrip("/*").rstrip("/"))
        if area not in area_rank:
            continue
        if previous and area_rank[area] < area_rank[previous]:
            problems.append(f"README.md: the Layout row of {area} stands after {previous}, which is above it")
        previous = area
    return problems


def violations(order, found):
    """One (key, message) per include against the order."""
    rank = {lib: i for i, lib in enumerate(order)}
    area_rank = {}
    for lib in order:
        area_rank.setdefault(area_of(lib), len(area_rank))
    out = []
    for rel, number, spelling, lib, target in found:
        if lib not in rank or target not in rank or rank[target] < rank[lib]:
            continue
        a, b = area_of(lib), area_of(target)
        grain = "area" if a != b and area_rank[b] > area_rank[a] else "folder"
        what = f"{a} includes {b}" if grain == "area" else f"{lib} includes {target}"
        key = f"{rel} | {spelling}"
        out.append((key, f"{rel}:{number}: {what}, which stands above it: #include {spelling}"))
    return out


def check(root, layers_path, known_path):
    libs, found = edges(root)
    order = read_layers(layers_path)
    report = layer_problems(order, libs) + readme_problems(root, order)
    known = set()
    if known_path:
        with open(known_path, encoding="utf-8") as handle:
            known = {line.rstrip("\n") for line in handle if line.strip() and not line.startswith("#")}
    seen = set()
    for key, message in violations(order, found):
        seen.add(key)
        if key not in known:
            report.append(message)
    for key in sorted(known - seen):
        report.append(f"{known_path}: no longer found, remove: {key}")
    return report


def graph(root):
    _, found = edges(root)
    counts = {}
    for _, _, _, lib, target in found:
        counts[(lib, target)] = counts.get((lib, target), 0) + 1
    for (lib, target), count in sorted(counts.items()):
        print(f"{count:4} {lib} -> {target}")
    return 0


def self_test():
    here = os.path.dirname(os.path.abspath(__file__))
    fixture = os.path.join(here, "tests", "layers_fixture")
    layers = os.path.join(fixture, "layers.txt")
    known = os.path.join(fixture, "known.txt")
    report = check(fixture, layers, known)
    expected = [
        "layers: core/gone is listed but is no library folder",
        "README.md: the Layout row of core/low stands after core/high, which is above it",
        "core/high/inner/src/inner.cpp:3: core/high/inner includes core/high, which stands above it: #include palavo/high/high.h",
        "core/low/src/low.cpp:2: core/low includes core/high, which stands above it: #include palavo/high/high.h",
        f"{known}: no longer found, remove: core/low/src/gone.cpp | palavo/high/high.h",
    ]
    failures = [f"missing: {line}" for line in expected if line not in report]
    failures += [f"unexpected: {line}" for line in report if line not in expected]
    for line in failures:
        print(line)
    return 1 if failures else 0


def main():
    args = sys.argv[1:]
    if args == ["--self-test"]:
        return self_test()
    if len(args) == 2 and args[0] == "--graph":
        return graph(args[1])
    if len(args) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    report = check(args[0], args[1], args[2] if len(args) == 3 else None)
    for line in report:
        print(line)
    return 1 if report else 0


if __name__ == "__main__":
    sys.exit(main())
