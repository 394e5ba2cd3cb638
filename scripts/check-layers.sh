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
# Every file under the folder is read, whatever its ending (.inc and .ipp pieces are
# included too), and every include (and import of a header unit) is followed as the
# compiler finds it: "quoted" beside the including file first, then from src/ (the core's
# one include folder), <angled> from src/ only. Comments are read as the compiler reads
# them (a commented-out include does not count, one split by a comment or a line
# continuation does); conditions are not read, so an include under #if 0 counts. An include
# through a macro names no header this script can place, so it is a fault too, and so is a
# file that sits in no layer: a new folder is placed here on purpose.
# Usage: scripts/check-layers.sh [src-dir]   (the repository's src/ by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="${1:-$root/src}"
[ -d "$src" ] || { echo "check-layers: no such folder: $src" >&2; exit 2; }
exec python3 - "$src" <<'PY'
import os, re, sys

src = os.path.realpath(sys.argv[1])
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

CHAR_PREFIXES = {"", "L", "u", "U", "u8"}
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}

def token_before(text, i):
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "_."):
        j -= 1
    return text[j:i]

def preprocessed(text):
    """The text with lines spliced and each comment replaced by one space, as the compiler
    reads it before directives; string and character literals are kept whole, so that a
    comment marker inside one is not taken for a comment."""
    text = text.replace("\\\r\n", "").replace("\\\n", "")
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            out.append(" ")
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c == '"' and token_before(text, i) in RAW_PREFIXES:
            open_paren = text.find("(", i)
            delimiter = text[i + 1:open_paren] if open_paren >= 0 else ""
            close = text.find(")" + delimiter + '"', open_paren) if open_paren >= 0 else -1
            end = n if close < 0 else close + len(delimiter) + 2
            out.append(text[i:end])
            i = end
        elif c == '"' or (c == "'" and token_before(text, i) in CHAR_PREFIXES):
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)

DIRECTIVE = re.compile(r'^[ \t]*(?:#|%:)[ \t]*include(?:_next)?\b[ \t]*(.*)$', re.M)
HEADER_UNIT = re.compile(r'^[ \t]*(?:export[ \t]+)?import[ \t]*([<"][^>"\n]+[>"])[ \t]*;', re.M)
OPERAND = re.compile(r'^("([^"\n]+)"|<([^>\n]+)>)')

def resolve(header, quoted, here):
    """The header's path below src/ as the compiler finds it, or None when it lies outside."""
    for base in ([here] if quoted else []) + [src]:
        path = os.path.realpath(os.path.join(base, header))
        if os.path.isfile(path):
            inside = path.startswith(src + os.sep)
            return os.path.relpath(path, src) if inside else None
    return None  # generated or outside the core

faults = []
for dirpath, dirnames, filenames in os.walk(src):
    dirnames.sort()
    for name in sorted(filenames):
        path = os.path.join(dirpath, name)
        if not os.path.isfile(path):
            continue
        rel = os.path.relpath(path, src)
        mine = layer_of(rel)
        if mine is None:
            faults.append(f"src/{rel}: sits in no layer (place it in scripts/check-layers.sh)")
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = preprocessed(f.read())
        operands = [m.group(1).strip() for m in DIRECTIVE.finditer(text)]
        operands += [m.group(1) for m in HEADER_UNIT.finditer(text)]
        for operand in operands:
            m = OPERAND.match(operand)
            if not m:
                faults.append(f"src/{rel}: includes through a macro ({operand}); name the header itself")
                continue
            quoted = m.group(2) is not None
            target = resolve(m.group(2) if quoted else m.group(3), quoted, dirpath)
            theirs = layer_of(target) if target else None
            if theirs is not None and LAYERS.index(theirs) > LAYERS.index(mine):
                faults.append(f"src/{rel}: includes {m.group(1)} (layer {theirs} above layer {mine})")

for fault in faults:
    print(fault)
if faults:
    print(f"check-layers: {len(faults)} fault(s) against the layers", file=sys.stderr)
    sys.exit(1)
print("check-layers: every include runs downward")
PY
