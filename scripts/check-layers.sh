#!/usr/bin/env bash
# Fails when a file of the core includes a header of a higher layer. Layers, bottom to top:
#   base        src/util, src/platform and the shared root headers (errors, event_bus,
#               state_registry, app)
#   storage     src/storage and the recordings' folder tree (folders)
#   subsystems  audio, local_stt, cloud, kb, ai, net, updates, naming, rag, rag_folders;
#               peers, so they may include one another
#   commands    src/commands (adapters over the subsystems)
#   ipc         src/ipc (the bridge to the page)
#   start-up    src/lib.*, src/main.cpp
# A file that sits in no layer is a fault too, so a new folder is placed here on purpose.
# Usage: scripts/check-layers.sh [src-dir]   (the repository's src/ by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="${1:-$root/src}"
[ -d "$src" ] || { echo "check-layers: no such folder: $src" >&2; exit 2; }
exec python3 - "$src" <<'PY'
import os, re, sys

src = os.path.abspath(sys.argv[1])
LAYERS = ["base", "storage", "subsystems", "commands", "ipc", "start-up"]
# The first matching prefix (a folder ending in "/", or a file path without its extension) wins.
PLACES = [
    ("util/", "base"), ("platform/", "base"),
    ("errors", "base"), ("event_bus", "base"), ("state_registry", "base"), ("app", "base"),
    ("storage/", "storage"), ("folders", "storage"),
    ("audio/", "subsystems"), ("local_stt/", "subsystems"), ("cloud/", "subsystems"),
    ("kb/", "subsystems"), ("ai/", "subsystems"), ("net/", "subsystems"),
    ("updates/", "subsystems"), ("naming", "subsystems"), ("rag", "subsystems"),
    ("rag_folders", "subsystems"),
    ("commands/", "commands"),
    ("ipc/", "ipc"),
    ("lib", "start-up"), ("main", "start-up"),
]

def layer_of(rel):
    stem = os.path.splitext(rel)[0]
    for prefix, layer in PLACES:
        if prefix.endswith("/") and rel.startswith(prefix):
            return layer
        if not prefix.endswith("/") and stem == prefix:
            return layer
    return None

include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
faults = []
for dirpath, dirnames, filenames in os.walk(src):
    dirnames.sort()
    for name in sorted(filenames):
        if not name.endswith((".h", ".hpp", ".cpp", ".cc", ".c")):
            continue
        path = os.path.join(dirpath, name)
        rel = os.path.relpath(path, src)
        mine = layer_of(rel)
        if mine is None:
            faults.append(f"src/{rel}: sits in no layer (place it in scripts/check-layers.sh)")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = include.match(line)
                if not m:
                    continue
                header = m.group(1)
                # Headers are named from src/; one found beside the file is named from there.
                if os.path.isfile(os.path.join(src, header)):
                    target = os.path.normpath(header)
                elif os.path.isfile(os.path.join(dirpath, header)):
                    target = os.path.relpath(os.path.normpath(os.path.join(dirpath, header)), src)
                else:
                    continue  # generated or outside the core
                theirs = layer_of(target)
                if theirs is not None and LAYERS.index(theirs) > LAYERS.index(mine):
                    faults.append(f"src/{rel}: includes {header} (layer {theirs} above layer {mine})")

for fault in faults:
    print(fault)
if faults:
    print(f"check-layers: {len(faults)} fault(s) against the layers", file=sys.stderr)
    sys.exit(1)
print("check-layers: every include runs downward")
PY
