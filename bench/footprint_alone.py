#!/usr/bin/env python3
"""The proportional memory of a group of processes as if nothing else ran on the machine.

The kernel's PSS shares each page among every process that maps it, so another program using
the same libraries (another copy of WebKit, say) lowers it. Here a page is shared only among
the processes named, from the physical pages their page tables point at (/proc/PID/pagemap,
which gives them to root only). Prints one line per process, "name pss anon file shmem" in
KiB, the first pid named "core"; exits 3 when the physical pages cannot be read.

usage: footprint_alone.py [--detail] PID...   (--detail: each process's largest mappings, on stderr)
"""
import re
import struct
import sys

PAGE = 4096
PRESENT = 1 << 63
FILE_OR_SHARED = 1 << 61
PFN_MASK = (1 << 55) - 1
SHMEM_NAMES = re.compile(r"^(/SYSV|/memfd:|/dev/shm/|/dev/zero)")
# What the pages of a mapping belong to, for the summary of --detail: the first pattern that
# the mapping's name matches.
PARTS = [
    ("GL driver and its compiler (Mesa, LLVM)", re.compile(r"libLLVM|/dri/|libz3|libgallium|libEGL_mesa|libglapi")),
    ("WebKit", re.compile(r"libwebkit2gtk|libwebkitgtk")),
    ("JavaScriptCore", re.compile(r"libjavascriptcoregtk")),
    ("speech synthesis voices (flite)", re.compile(r"libflite")),
    ("GStreamer", re.compile(r"libgst|/gstreamer-1\.0/|liborc")),
    ("ICU", re.compile(r"libicu")),
    ("ONNX runtime", re.compile(r"libonnxruntime")),
    ("GTK, GLib, Cairo, Pango", re.compile(r"libgtk|libgdk|libglib|libgio|libgobject|libcairo|libpango|libharfbuzz|libfreetype|libfontconfig")),
    ("X shared memory", re.compile(r"^/SYSV")),
    ("malloc heap", re.compile(r"^\[heap\]$")),
    ("stacks", re.compile(r"^\[stack")),
    ("other anonymous memory (JS heap, WebKit's allocator, thread arenas)", re.compile(r"^\[anonymous\]$")),
    ("the program itself", re.compile(r"/parlova[^/]*$")),
]


def mappings(pid):
    """(start, end, name) of each mapping that has pages in memory."""
    found, current = [], None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+$", head[0]):
                start, end = (int(x, 16) for x in head[0].split("-"))
                current = [start, end, head[5] if len(head) >= 6 else ""]
            elif head[0] == "Rss:" and current and int(head[1]) > 0:
                found.append(tuple(current))
    return found


def pages(pid):
    """(frame, kind, mapping) of each page in memory, kind being anon, file or shmem."""
    result = []
    with open(f"/proc/{pid}/pagemap", "rb") as pagemap:
        for start, end, name in mappings(pid):
            pagemap.seek(start // PAGE * 8)
            raw = pagemap.read((end - start) // PAGE * 8)
            for (entry,) in struct.iter_unpack("<Q", raw):
                if not entry & PRESENT:
                    continue
                if entry & FILE_OR_SHARED:
                    kind = "shmem" if SHMEM_NAMES.match(name) else "file"
                else:
                    kind = "anon"
                result.append((entry & PFN_MASK, kind, name or "[anonymous]"))
    return result


def main():
    detail = sys.argv[1:2] == ["--detail"]
    pids = sys.argv[2:] if detail else sys.argv[1:]
    per_process, users = {}, {}
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as comm:
                name = comm.read().strip().replace(" ", "")
            found = pages(pid)
        except OSError:
            continue
        per_process[pid] = (name, found)
        for frame in {page[0] for page in found}:
            users[frame] = users.get(frame, 0) + 1
    if per_process and all(page[0] == 0 for _, found in per_process.values() for page in found):
        sys.exit(3)
    parts = {}
    for pid in pids:
        if pid not in per_process:
            continue
        name, found = per_process[pid]
        total = {"anon": 0.0, "file": 0.0, "shmem": 0.0}
        by_mapping = {}
        seen = set()
        for frame, kind, mapping in found:
            if frame in seen:  # a page mapped twice in one process counts once there
                continue
            seen.add(frame)
            total[kind] += PAGE / 1024 / users[frame]
            key = mapping if kind != "anon" or mapping.startswith("[") else mapping + " (private copy)"
            by_mapping[key] = by_mapping.get(key, 0) + PAGE / 1024 / users[frame]
            part = next((label for label, pattern in PARTS if pattern.search(mapping)), "other libraries and files")
            parts[part] = parts.get(part, 0) + PAGE / 1024 / users[frame]
        pss = sum(total.values())
        print("core" if pid == pids[0] else name, round(pss), round(total["anon"]), round(total["file"]),
              round(total["shmem"]))
        if detail:
            print(f"#    {'core' if pid == pids[0] else name} ({pid}):", file=sys.stderr)
            largest = sorted(by_mapping.items(), key=lambda item: -item[1])[:15]
            for mapping, kib in largest:
                print(f"#      {kib / 1024:8.1f}  {mapping}", file=sys.stderr)
    if detail:
        print("#    all processes together, by what the pages belong to:", file=sys.stderr)
        for label, kib in sorted(parts.items(), key=lambda item: -item[1]):
            print(f"#      {kib / 1024:8.1f}  {label}", file=sys.stderr)


main()
