#!/usr/bin/env python3
"""Compares two builds of bresk, run against run, on the benchmark workloads.

bench.py times many tools in shuffled rounds, so each run of a build follows
a different one; on a shared host whose file-system writeback and neighbours
move the times by 10-25 %, that leaves differences of a few percent between
two builds unreadable. Here two builds alone take turns (A B, then B A, ...),
each run into a fresh folder on disk after a sync, and beside the wall time
the processor time the program itself spent (from the kernel's accounting
of the child), all of it and in user space alone: what the build costs,
whatever the disk did meanwhile. Two builds that differ in their own code
alone make the same system calls, and the kernel's time on them moves with
the file system's state from run to run; their user time is what differs.
Each build's output is checked against the workload's files before anything
is timed.

The table gives, per workload and core count, the medians and minimums of
each and the ratios NEW/BASE: of the median wall times, of the minimum wall
times, of the median processor times and of the median user times.

Usage: bench/compare.py [--runs N] [--workloads small,large,stored]
                        [--cores 1,all] BASE_LABEL=PATH NEW_LABEL=PATH
The workloads are those bench.py makes (it needs build/make_archive).
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import bench

# Core counts by name: "1" is core 0 alone, as bench.py's one-core rows;
# "all" runs unpinned.
CORE_SETS = {"1": ["taskset", "-c", "0"], "2": ["taskset", "-c", "0,1"], "all": []}


def timed(command, folder):
    """(wall seconds, user + system seconds, user seconds) of one run."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    os.sync()
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    errors = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed: %s" % (" ".join(command), errors))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_utime


def compare(name, builds, cores, runs):
    directory, archive, _, files = bench.prepare(name)
    expected = {relative: bench.digest(os.path.join(directory, relative)) for relative in files}
    scratch = os.path.join(bench.DATA, "compare-out")
    for label, path in builds:
        timed([path, archive, "out"], scratch)  # also the warm-up run
        bench.check(label, scratch, "bresk", directory, files, expected)
    rows = []
    for core in cores:
        walls = {label: [] for label, _ in builds}
        cpus = {label: [] for label, _ in builds}
        users = {label: [] for label, _ in builds}
        for round_ in range(runs):
            order = builds if round_ % 2 == 0 else builds[::-1]
            for label, path in order:
                wall, cpu, user = timed(CORE_SETS[core] + [path, archive, "out"], scratch)
                walls[label].append(wall)
                cpus[label].append(cpu)
                users[label].append(user)
        rows.append((name, core, walls, cpus, users))
    shutil.rmtree(scratch, ignore_errors=True)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--workloads", default="small,large,stored")
    parser.add_argument("--cores", default="1,all")
    parser.add_argument("builds", nargs=2, metavar="LABEL=PATH")
    options = parser.parse_args()
    builds = []
    for given in options.builds:
        label, separator, path = given.partition("=")
        if not separator or not os.access(path, os.X_OK):
            sys.exit("not LABEL=PATH of a program: %s" % given)
        builds.append((label, os.path.abspath(path)))
    cores = options.cores.split(",")
    for core in cores:
        if core not in CORE_SETS:
            sys.exit("unknown core count %s (1, 2 or all)" % core)
        if CORE_SETS[core] and shutil.which("taskset") is None:
            sys.exit("taskset is needed for %s core(s)" % core)
    (base, _), (new, _) = builds
    print("| workload | cores | %s median (min) s | %s median (min) s | wall, medians | wall, minimums "
          "| processor time, medians | user time, medians |" % (base, new))
    print("|---|---|---|---|---|---|---|---|")
    for name in options.workloads.split(","):
        for workload, core, walls, cpus, users in compare(name, builds, cores, options.runs):
            median = {label: statistics.median(values) for label, values in walls.items()}
            least = {label: min(values) for label, values in walls.items()}
            cpu = {label: statistics.median(values) for label, values in cpus.items()}
            user = {label: statistics.median(values) for label, values in users.items()}
            print("| %s | %s | %.3f (%.3f) | %.3f (%.3f) | %s | %s | %s | %s |" % (
                workload, core, median[base], least[base], median[new], least[new],
                ratio(median[new], median[base]), ratio(least[new], least[base]), ratio(cpu[new], cpu[base]),
                ratio(user[new], user[base])), flush=True)


def ratio(new, base):
    """new / base to three places; "-" where the base took no measurable time
    (the kernel counts processor time in ticks: a stored workload's user
    time can be 0)."""
    return "%.3f" % (new / base) if base > 0 else "-"


if __name__ == "__main__":
    main()
