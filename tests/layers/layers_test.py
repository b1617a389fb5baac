#!/usr/bin/env python3
"""The library's includes follow its layers (cmake/ZkmLayers.cmake): a file in
one layer's folder includes project headers of its own folder, of the layers
below it and of include/ only, and never of a folder its layer may not use."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
cmake = (root / "cmake" / "ZkmLayers.cmake").read_text()
layers = re.search(r"set\(ZKM_LAYERS ([^)]*)\)", cmake).group(1).split()
forbidden = {m.group(1): m.group(2).split() for m in re.finditer(r"set\(ZKM_LAYER_FORBIDDEN_(\w+) ([^)]*)\)", cmake)}
project_dirs = {p.name for p in root.iterdir() if p.is_dir()}

problems = []
files = 0
for index, layer in enumerate(layers):
    below = set(layers[:index]) | {layer, "include"}
    for path in sorted((root / layer).rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c"):
            continue
        files += 1
        for number, line in enumerate(path.read_text().splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"/]+)/', line)
            if not m or m.group(1) not in project_dirs:
                continue
            used = m.group(1)
            where = f"{path.relative_to(root)}:{number}"
            if used not in below:
                problems.append(f"{where}: {layer} includes {used}/, a layer not below it")
            elif used in forbidden.get(layer, []):
                problems.append(f"{where}: {layer} may not use {used}/")

if files == 0:
    sys.exit("no library sources found under " + str(root))
for p in problems:
    print(p)
sys.exit(1 if problems else 0)
