#!/usr/bin/env python3
"""Fails when a source under src/ includes a header of a higher layer.

The layers run from the error type up to the program's start-up; a file may
include its own layer and the ones below it. A folder that is not listed
fails the check too, so a new one has to take its place here.
"""
import pathlib
import re
import sys

# Most specific prefix first wins.
LAYERS = [
    ("error/", 0),
    ("util/", 1),
    ("runtime/", 2),
    ("content/", 3),
    ("platform/", 4),
    ("database/records.", 5),
    ("database/", 6),
    ("llm/", 7),
    ("state/settings_record.", 8),
    ("state/app_state.", 16),
    ("state/", 9),
    ("rag/", 10),
    ("ingestion/chunking/", 11),
    ("ingestion/pdf/", 12),
    ("ingestion/media/", 12),
    ("ingestion/pipeline/", 13),
    ("ingestion/watch/", 14),
    ("capture/", 15),
    ("config/", 17),
    ("framework/", 18),
    ("notifications/", 19),
    ("commands/", 20),
    ("app/", 21),
    ("main.cpp", 22),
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
    problems = []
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
