#!/usr/bin/env python3
"""The README's map matches the tree, and the pages link only to what is there.

    check-readme-map.py SOURCE_DIR

Every folder at the top of the tree (and machine/dos) has a row in the map of
README.md, every row names a folder that exists, and every relative link of
README.md and docs/*.md leads to a file or folder that exists. Prints one line
per failure; exits 1 if any.
"""
import glob
import os
import re
import sys

source = sys.argv[1]
failed = []

with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
    readme = f.read()

# The map's rows: | `folder/` | job | may include |
mapped = set(re.findall(r"^\| `([a-z/]+)/` \|", readme, re.M))
folders = {
    entry for entry in os.listdir(source)
    if os.path.isdir(os.path.join(source, entry)) and not entry.startswith(".") and entry != "build"
}
folders.add("machine/dos")
for folder in sorted(folders - mapped):
    failed.append(f"README.md's map has no row for {folder}/")
for folder in sorted(mapped - folders):
    failed.append(f"README.md's map names {folder}/, which is not in the tree")

for page in [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md"))):
    with open(page, encoding="utf-8") as f:
        text = f.read()
    for target in re.findall(r"\]\(([^)#:]+)(?:#[^)]*)?\)", text):
        if not os.path.exists(os.path.join(os.path.dirname(page), target)):
            failed.append(f"{os.path.relpath(page, source)} links to {target}, which is not there")

for line in failed:
    print(f"FAIL: {line}")
if not failed:
    print(f"README.md's map names the {len(folders)} folders of the tree; every link leads somewhere")
sys.exit(1 if failed else 0)
