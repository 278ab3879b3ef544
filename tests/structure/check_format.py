#!/usr/bin/env python3
"""Every C++ source of the tree follows .clang-format; prints the ones that don't."""
import os
import subprocess
import sys

clang_format, root = sys.argv[1], sys.argv[2]
files = []
for top in ("src", "tests", "bench", "tools"):
    for folder, dirs, names in os.walk(os.path.join(root, top)):
        # Generated tables are written by a script, not by hand.
        dirs[:] = [d for d in dirs if d != "generated"]
        files += [os.path.join(folder, n) for n in names if n.endswith((".cpp", ".h"))]

bad = []
for path in sorted(files):
    r = subprocess.run([clang_format, "--dry-run", "--Werror", path], capture_output=True, text=True)
    if r.returncode != 0:
        bad.append(os.path.relpath(path, root))
for path in bad:
    print(f"not formatted: {path} (run clang-format -i {path})")
print(f"{len(files)} sources checked, {len(bad)} not formatted")
sys.exit(1 if bad else 0)
