#!/usr/bin/env python3
"""Samples a running program's memory at a fixed interval, one line each.

Usage: memsample.py PID [--every S] [--out FILE] [--once]

Each line: seconds since the first sample, VmRSS, RssAnon, the heap's Rss
(the [heap] mapping) and, of the anonymous mappings outside the heap, their
Rss and count in all and split into malloc arenas (mappings that start on a
64 MB boundary, as the allocator's per-thread heaps do, with the reserved
rest after them), thread stacks (a writable mapping right above a guard
page) and the rest; then the open descriptors and the threads. Sizes in kB.
The first line names the columns. Ends when the process does.
"""
import argparse
import os
import sys
import time

ARENA_ALIGN = 64 << 20

COLUMNS = ("t_s", "rss_kb", "rss_anon_kb", "heap_kb", "anon_kb", "anon_maps",
           "arena_kb", "arenas", "stack_kb", "stacks", "other_kb", "others", "fds", "threads")


def status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def mappings(pid):
    """(start, end, perms, path, rss_kb) of every mapping."""
    maps = []
    cur = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split(None, 5)
            if "-" in first[0] and len(first) >= 5 and not first[0].endswith(":"):
                lo, hi = (int(x, 16) for x in first[0].split("-"))
                path = first[5].strip() if len(first) > 5 else ""
                cur = [lo, hi, first[1], path, 0]
                maps.append(cur)
            elif line.startswith("Rss:") and cur is not None:
                cur[4] = int(line.split()[1])
    return maps


def classify(maps):
    """Sums Rss and counts of the heap and the anonymous mappings outside it."""
    r = dict(heap_kb=0, anon_kb=0, anon_maps=0, arena_kb=0, arenas=0, stack_kb=0, stacks=0,
             other_kb=0, others=0)
    prev = None
    for m in maps:
        lo, hi, perms, path, rss = m
        if path == "[heap]":
            r["heap_kb"] += rss
        elif path == "" and perms.startswith("rw"):
            r["anon_kb"] += rss
            r["anon_maps"] += 1
            guard_below = prev is not None and prev[1] == lo and prev[2].startswith("---") and prev[3] == ""
            if lo % ARENA_ALIGN == 0 and hi - lo <= ARENA_ALIGN:
                r["arena_kb"] += rss
                r["arenas"] += 1
            elif guard_below and hi - lo >= (1 << 20):
                r["stack_kb"] += rss
                r["stacks"] += 1
            else:
                r["other_kb"] += rss
                r["others"] += 1
        prev = m
    return r


def sample(pid):
    st = status(pid)
    r = classify(mappings(pid))
    r["rss_kb"] = int(st["VmRSS"].split()[0])
    r["rss_anon_kb"] = int(st["RssAnon"].split()[0])
    r["threads"] = int(st["Threads"])
    r["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pid", type=int)
    ap.add_argument("--every", type=float, default=60.0)
    ap.add_argument("--out")
    ap.add_argument("--once", action="store_true")
    a = ap.parse_args()
    out = open(a.out, "a", buffering=1) if a.out else sys.stdout
    if not a.once:
        print(" ".join(COLUMNS), file=out, flush=True)
    t0 = time.monotonic()
    while True:
        try:
            r = sample(a.pid)
        except (FileNotFoundError, ProcessLookupError, KeyError):
            return 0
        r["t_s"] = int(time.monotonic() - t0)
        print(" ".join(str(r[c]) for c in COLUMNS), file=out, flush=True)
        if a.once:
            return 0
        next_at = t0 + a.every * (r["t_s"] // a.every + 1)
        time.sleep(max(0.0, next_at - time.monotonic()))


if __name__ == "__main__":
    sys.exit(main())
