#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a higher layer.

The layers run from the error type up to the program's start-up; a file may
include its own layer and the ones below it. A folder that is not listed
fails the check too, so a new one has to take its place here.
"""
import pathlib
import re
import sys

# One layer per folder; a file's deepest listed folder decides.
LAYERS = [
    ("error/", 0),
    ("util/", 1),
    ("runtime/", 2),
    ("content/", 3),
    ("platform/", 4),
    ("database/", 5),
    ("llm/", 6),
    ("settings/", 7),
    ("host/", 8),
    ("rag/", 9),
    ("ingestion/chunking/", 10),
    ("ingestion/pdf/", 11),
    ("ingestion/media/", 11),
    ("ingestion/pipeline/", 12),
    ("ingestion/watch/", 13),
    ("capture/", 14),
    ("app/state/", 15),
    ("config/", 16),
    ("framework/", 17),
    ("notifications/", 18),
    ("commands/", 19),
    ("app/", 20),
    ("main.cpp", 21),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel):
    best = None
    for prefix, layer in LAYERS:
        if rel.startswith(prefix) and (best is None or len(prefix) > len(best[0])):
            best = (prefix, layer)
    return best


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    # A layer is a folder: a file given a layer of its own would hide an
    # include that runs up inside its folder.
    problems = [f"{prefix}: a layer must be a folder" for prefix, _ in LAYERS
                if not prefix.endswith("/") and prefix != "main.cpp"]
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own is None:
            problems.append(f"{rel}: its folder has no layer in tests/structure/check_layers.py")
            continue
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            target = layer_of(inc)
            if target is None:
                if (path.parent / inc).exists() or (src / inc).exists():
                    problems.append(f"{rel}: includes {inc}, which has no layer")
                continue
            if target[1] > own[1]:
                problems.append(f"{rel} ({own[0]}) includes {inc} ({target[0]}), a higher layer")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
