#!/usr/bin/env python3
"""Sums a log of scripts/step-cpu-launcher.sh: CPU seconds (user + system)
by kind of step and by target, and the slowest steps.

Usage: scripts/step-cpu-summary.py LOG [COUNT]   (COUNT rows per table, default 30)
"""
import collections
import re
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    by_target = collections.defaultdict(lambda: [0.0, 0.0, 0])
    by_kind = collections.defaultdict(lambda: [0.0, 0.0, 0])
    steps = []
    with open(sys.argv[1]) as log:
        for line in log:
            fields = line.rstrip("\n").split("\t")
            # /usr/bin/time writes a "Command exited" line before a failed step's figures.
            if len(fields) < 5 or not re.match(r"^[0-9.]+$", fields[0]):
                continue
            wall, user, system, rss, output = float(fields[0]), float(fields[1]), float(fields[2]), int(fields[3]), fields[4]
            cpu = user + system
            match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
            if match:
                target = match.group(1)
                kind = "precompiled header" if output.endswith(".pch") else "compile"
            else:
                target = output.split("/")[-1]
                kind = "link"
            for table, key in ((by_target, target), (by_kind, kind)):
                table[key][0] += cpu
                table[key][1] += wall
                table[key][2] += 1
            steps.append((cpu, wall, rss, output))
    total = sum(row[0] for row in by_kind.values()) or 1.0
    print(f"{total:.0f} s of CPU over {len(steps)} steps")
    for kind, (cpu, wall, n) in sorted(by_kind.items(), key=lambda item: -item[1][0]):
        print(f"  {cpu:8.0f} s CPU {wall:8.0f} s wall {n:5d} steps  {kind}")
    print("by target: CPU s, share, wall s, steps")
    for target, (cpu, wall, n) in sorted(by_target.items(), key=lambda item: -item[1][0])[:count]:
        print(f"  {cpu:8.0f} {100 * cpu / total:5.1f}% {wall:8.0f} {n:4d}  {target}")
    print("slowest steps: CPU s, wall s, largest resident MiB")
    for cpu, wall, rss, output in sorted(steps, reverse=True)[:count]:
        print(f"  {cpu:7.1f} {wall:7.1f} {rss // 1024:6d}  {output}")


if __name__ == "__main__":
    main()
