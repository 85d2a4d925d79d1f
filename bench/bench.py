#!/usr/bin/env python3
"""Times bresk against bsdtar and unzip on equivalent archives.

Each workload is made by the project's archive writer (make_archive workload),
which also leaves every entry's content as a file; Python's zipfile packs the
same files at the same deflate level into an equivalent .zip. Every tool's
output is checked against those files before anything is timed. Runs are
interleaved (one run of each tool per round, in shuffled order), each into a
fresh folder on disk, after one warm-up round; the table gives the median and
the min-max of the wall time and the peak resident memory.

bresk itself is timed on 1, 2 and 4 cores (taskset -c 0, 0,1, 0-3) and on
every core the machine has, and so is the same source built to inflate with
zlib (build-zlib/, the `zlib` preset) on 1 and 2 cores and on all, unless
--no-zlib; other builds given with --variant run unpinned, those given with
--variant-one-core on core 0. Where libdeflate is installed (libdeflate-dev),
the libdeflate probe (bench/libdeflate_probe.cpp, built in build-bench/) is
timed too, on 1 and 2 cores and on all with as many threads: the plainest
parallel unpacker, lenient and holding whole entries, as a yardstick; once
creating each file at its name, once making it safely (nameless, then
linked to its name), as bresk's whole-file guarantee needs.

Two workloads are left out of the default run, whose time they would more
than double: gib, one compressed entry of 1 GiB of the machine's own files,
and gib-split, the same bytes as 32 entries of 32 MiB; --workloads gib,gib-split
times them. Their bytes follow the machine's files under /usr/lib and /usr/share.
The workloads stored-blocks and one-block are one entry of 64 MiB each whose
stream gives helpers nothing to start at: stored blocks, and one block.

Beside each workload of one entry (gib, stored-blocks, one-block), the write
probe (bench/write_probe.cpp) writes the entry's bytes into one new file on as
many threads as cores, with no inflating: its write limit. Where rapidgzip is
installed, it unpacks a .gz of the same entry on as many threads.

With --pack large,gib (optional rows, none by default), bresk-pack is timed
too: the workload unpacked by bresk, every file changed (its first byte
turned over), then repacked into a new archive on one core and on all, with
its peak resident memory; the new archive is checked by unpacking it again.
--workloads '' times those rows alone.

Usage: bench/bench.py [--runs N] [--workloads small,large,stored,stored-blocks,one-block,gib,gib-split]
                      [--label TEXT]
                      [--bresk PATH] [--variant LABEL=PATH]...
                      [--variant-one-core LABEL=PATH]... [--no-zlib] [--no-probe]
                      [--no-docs] [--pack large,gib]
"""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
import zipfile

from page_section import put_section, section

INFLATERS_SECTION = "The inflaters alone"

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
DATA = os.path.join(BUILD, "bench")
DOCS = os.path.join(ROOT, "docs")

WORKLOADS = {
    # name: (description, stored)
    "small": ("20,000 compressed entries of 1-16 KB, about 2.5:1", False),
    "large": ("40 compressed entries of 4-16 MB, about 3.3:1", False),
    "stored": ("300 stored entries of 0.5-2 MB, incompressible", True),
    "gib": ("one compressed entry of 1 GiB of the machine's files", False),
    "gib-split": ("the same 1 GiB as 32 compressed entries of 32 MiB", False),
    "stored-blocks": ("one compressed entry of 64 MiB of random bytes, zlib's stored blocks", False),
    "one-block": ("one compressed entry of 64 MiB in a single block of the fixed codes", False),
}
DEFAULT_WORKLOADS = "small,large,stored,stored-blocks,one-block"
LEVEL = 6


def run(command, **kwargs):
    subprocess.run(command, check=True, **kwargs)


ZLIB_BUILD = os.path.join(ROOT, "build-zlib")
ZLIB_ROWS = "bresk with zlib"


def build(with_zlib):
    run(["cmake", "--preset", "release"], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(["cmake", "--build", "build", "--target", "bresk", "bresk-pack", "make_archive", "-j", str(os.cpu_count())],
        cwd=ROOT, stdout=subprocess.DEVNULL)
    if with_zlib:
        run(["cmake", "--preset", "zlib"], cwd=ROOT, stdout=subprocess.DEVNULL)
        run(["cmake", "--build", "build-zlib", "--target", "bresk", "-j", str(os.cpu_count())],
            cwd=ROOT, stdout=subprocess.DEVNULL)


PROBE = os.path.join(ROOT, "build-bench", "bench", "libdeflate_probe")
PROBE_ROWS = "libdeflate probe"
# The same probe making each file as bresk's whole-file guarantee needs at the
# least (nameless, written, then linked to its name): its rows beside the
# plain ones tell the guarantee's cost apart from bresk's own.
SAFE_PROBE_ROWS = PROBE_ROWS + ", safe files"


def build_probe():
    """Builds the libdeflate probe; None where libdeflate is not installed."""
    run(["cmake", "-S", ".", "-B", "build-bench", "-DCMAKE_BUILD_TYPE=Release", "-DBRESK_BENCH=ON",
         "-DBUILD_TESTING=OFF"], cwd=ROOT, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "build-bench", "--target", "write_probe", "-j", str(os.cpu_count())],
                   cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    built = subprocess.run(["cmake", "--build", "build-bench", "--target", "libdeflate_probe", "-j",
                            str(os.cpu_count())], cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if built.returncode != 0 or not os.path.exists(PROBE):
        print("libdeflate not found (Debian package libdeflate-dev): no probe rows", file=sys.stderr)
        return None
    return PROBE


def prepare(name):
    """Makes the workload's archive, its files and the equivalent zip, once."""
    directory = os.path.join(DATA, name)
    archive = os.path.join(directory, name + ".bresk")
    zip_path = os.path.join(directory, name + ".zip")
    if not os.path.exists(zip_path):
        shutil.rmtree(directory, ignore_errors=True)
        start = time.perf_counter()
        run([os.path.join(BUILD, "make_archive"), "workload", name, directory])
        made = time.perf_counter()
        with open(os.path.join(directory, "list.txt")) as listing:
            files = [line.strip() for line in listing if line.strip()]
        stored = WORKLOADS[name][1]
        partial = zip_path + ".part"
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED,
                             compresslevel=None if stored else LEVEL) as out:
            for relative in files:
                out.write(os.path.join(directory, relative), relative)
        os.replace(partial, zip_path)
        print("made %s in %.1f s, its zip in %.1f s more" % (name, made - start, time.perf_counter() - made),
              file=sys.stderr)
    with open(os.path.join(directory, "list.txt")) as listing:
        files = [line.strip() for line in listing if line.strip()]
    return directory, archive, zip_path, files


def digest(path):
    # In pieces: an entry may be 1 GiB.
    hashed = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(1 << 20), b""):
            hashed.update(piece)
    return hashed.hexdigest()


def bresk_names(count):
    return ["out_b%d_%d.raw" % (n // 100, n % 100) for n in range(count)]


CORES = [("1 core", "0"), ("2 cores", "0,1"), ("4 cores", "0-3")]

# Workloads of one large entry: their write limit is timed beside them.
ONE_ENTRY = ("gib", "stored-blocks", "one-block")
SHORT_SECONDS = 0.2
SHORT_ROUNDS = 4
WRITE_PROBE = os.path.join(ROOT, "build-bench", "bench", "write_probe")
WRITE_PROBE_ROWS = "write probe"
RAPIDGZIP_ROWS = "rapidgzip"
# gzip compresses an entry's bytes anew, at -6: for gib and stored-blocks
# (random bytes, which it stores) that is a stream of the archive's own
# shape, for one-block (one block of 64 MiB in the archive) an ordinary one
# of dynamic blocks, which its helpers can start in.
RAPIDGZIP_LEAD_JUDGED = ("gib", "stored-blocks")


OVER_ITS_OWN_FILES = ", over its own files"


def tools(bresk, variants, archive, zip_path, rerun, zlib_bresk, probe=None, content=None, gzip_path=None):
    """name -> (command run in the output folder, how its output is named).

    variants: (label, path, pinned); a pinned one runs on core 0, as
    `bresk, 1 core` does, so that one-core rows compare like with like.
    rerun: also time bresk on one core and on all unpacking a second time
    into a folder that holds its own files, which it then replaces.
    content: the one entry's file, for the write probe on as many cores
    (one-entry workloads); gzip_path: the same as a .gz, for rapidgzip."""
    candidates = {}
    for label, cpus in CORES:
        if shutil.which("taskset") and int(cpus[-1]) < os.cpu_count():
            candidates["bresk, " + label] = (["taskset", "-c", cpus, bresk, archive, "out"], "bresk")
    candidates["bresk"] = ([bresk, archive, "out"], "bresk")
    if rerun:
        if shutil.which("taskset"):
            candidates["bresk, 1 core" + OVER_ITS_OWN_FILES] = (["taskset", "-c", "0", bresk, archive, "out"], "bresk")
        candidates["bresk" + OVER_ITS_OWN_FILES] = ([bresk, archive, "out"], "bresk")
    if zlib_bresk:
        for label, cpus in CORES[:2]:
            if shutil.which("taskset") and int(cpus[-1]) < os.cpu_count():
                candidates[ZLIB_ROWS + ", " + label] = (["taskset", "-c", cpus, zlib_bresk, archive, "out"], "bresk")
        candidates[ZLIB_ROWS] = ([zlib_bresk, archive, "out"], "bresk")
    if probe:
        for label, cpus in CORES[:2]:
            if shutil.which("taskset") and int(cpus[-1]) < os.cpu_count():
                threads = str(len(cpus.split(",")))
                candidates[PROBE_ROWS + ", " + label] = (["taskset", "-c", cpus, probe, threads, archive, "out"],
                                                         "bresk")
        candidates[PROBE_ROWS] = ([probe, str(os.cpu_count()), archive, "out"], "bresk")
        for label, cpus in CORES[:2]:
            if shutil.which("taskset") and int(cpus[-1]) < os.cpu_count():
                threads = str(len(cpus.split(",")))
                candidates[SAFE_PROBE_ROWS + ", " + label] = (
                    ["taskset", "-c", cpus, probe, "--files=safe", threads, archive, "out"], "bresk")
        candidates[SAFE_PROBE_ROWS] = ([probe, "--files=safe", str(os.cpu_count()), archive, "out"], "bresk")
    if content and os.path.exists(WRITE_PROBE):
        for label, cpus in CORES:
            if shutil.which("taskset") and int(cpus[-1]) < os.cpu_count():
                threads = str(len(range(int(cpus[0]), int(cpus[-1]) + 1)))
                candidates[WRITE_PROBE_ROWS + ", " + label] = (
                    ["taskset", "-c", cpus, WRITE_PROBE, threads, content, "out"], None)
        candidates[WRITE_PROBE_ROWS] = ([WRITE_PROBE, str(os.cpu_count()), content, "out"], None)
    if gzip_path:
        for label, cpus in CORES:
            if shutil.which("taskset") and int(cpus[-1]) < os.cpu_count():
                threads = str(len(range(int(cpus[0]), int(cpus[-1]) + 1)))
                candidates[RAPIDGZIP_ROWS + ", " + label] = (
                    ["taskset", "-c", cpus, "rapidgzip", "-d", "-f", "-P", threads, "-o", "out", gzip_path], None)
        candidates[RAPIDGZIP_ROWS] = (["rapidgzip", "-d", "-f", "-P", str(os.cpu_count()), "-o", "out", gzip_path],
                                      None)
    for label, path, pinned in variants:
        prefix = ["taskset", "-c", "0"] if pinned and shutil.which("taskset") else []
        candidates[label] = (prefix + [path, archive, "out"], "bresk")
    candidates["bsdtar"] = (["bsdtar", "-xf", zip_path], "zip")
    candidates["unzip"] = (["unzip", "-o", "-qq", zip_path], "zip")
    return candidates


TIME = "/usr/bin/time"


def timed_run(command, folder, over_own_files=False):
    """Runs command in a fresh folder (where it first ran once untimed, when
    over_own_files); returns (seconds, peak RSS in MiB).

    The peak is read by GNU time, whose child is the tool itself: a child
    forked from this script would count the script's own pages from before
    its exec (ru_maxrss is the peak over the whole process)."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    if over_own_files:
        run(command, cwd=folder, stdout=subprocess.DEVNULL)
    os.sync()
    peak_file = os.path.join(DATA, "peak-rss.txt")
    start = time.perf_counter()
    child = subprocess.Popen([TIME, "-f", "%M", "-o", peak_file] + command, cwd=folder,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, _ = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    errors = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit("%s failed with %d: %s" % (command[0], child.returncode, errors))
    with open(peak_file) as peak:
        return seconds, int(peak.read().split()[-1]) / 1024.0


def check(name, folder, naming, directory, files, expected):
    if naming is None:
        # The probes' and rapidgzip's one file of the one entry.
        outputs = ["out"]
    else:
        outputs = bresk_names(len(files)) if naming == "bresk" else files
    for produced, source in zip(outputs, files):
        if digest(os.path.join(folder, produced)) != expected[source]:
            sys.exit("%s wrote %s unlike %s" % (name, produced, source))


def measure(name, bresk, variants, runs, zlib_bresk, probe):
    directory, archive, zip_path, files = prepare(name)
    expected = {relative: digest(os.path.join(directory, relative)) for relative in files}
    content = os.path.join(directory, files[0]) if name in ONE_ENTRY else None
    gzip_path = None
    if content and shutil.which("rapidgzip"):
        gzip_path = os.path.join(directory, name + ".gz")
        if not os.path.exists(gzip_path):
            run(["sh", "-c", "gzip -6 -c '%s' > '%s.part' && mv '%s.part' '%s'" % (content, gzip_path, gzip_path,
                                                                                   gzip_path)])
    candidates = tools(bresk, variants, archive, zip_path, rerun=name == "small", zlib_bresk=zlib_bresk,
                       probe=probe, content=content, gzip_path=gzip_path)
    scratch = os.path.join(DATA, "out")
    warm_up = {}
    for tool, (command, naming) in candidates.items():
        # also the warm-up round
        warm_up[tool], _ = timed_run(command, scratch, tool.endswith(OVER_ITS_OWN_FILES))
        check(tool, scratch, naming, directory, files, expected)
    # A workload that bresk on one core unpacked in under SHORT_SECONDS
    # takes SHORT_ROUNDS times the rounds: its runs of tens of milliseconds
    # vary by a fifth on this shared machine, and five of them cannot tell
    # a difference of 5 % between its rows.
    one_core = warm_up.get("bresk, 1 core", warm_up["bresk"])
    rounds = runs * SHORT_ROUNDS if one_core < SHORT_SECONDS else runs
    seconds = {tool: [] for tool in candidates}
    memory = {tool: [] for tool in candidates}
    # A run is slowed by the memory state the run before it leaves (a tool
    # that wrote 400 MB just before, say), so each round takes the tools in a
    # shuffled order, the same on every invocation.
    shuffler = random.Random(2026)
    for _ in range(rounds):
        order = list(candidates)
        shuffler.shuffle(order)
        for tool in order:
            elapsed, rss = timed_run(candidates[tool][0], scratch, tool.endswith(OVER_ITS_OWN_FILES))
            seconds[tool].append(elapsed)
            memory[tool].append(rss)
    shutil.rmtree(scratch, ignore_errors=True)
    stored_bytes = os.path.getsize(archive)
    largest = max(os.path.getsize(os.path.join(directory, f)) for f in files)
    return {"seconds": seconds, "memory": memory, "stored": stored_bytes, "largest": largest, "entries": len(files),
            "out": sum(os.path.getsize(os.path.join(directory, f)) for f in files)}


def table(results):
    lines = ["| workload | tool | median s | min-max s | vs bsdtar | vs unzip | peak RSS MiB |",
             "|---|---|---|---|---|---|---|"]
    for name, result in results.items():
        medians = {tool: statistics.median(values) for tool, values in result["seconds"].items()}
        for tool, values in result["seconds"].items():
            lines.append("| %s | %s | %.3f | %.3f-%.3f | %.2f | %.2f | %.0f |" % (
                name, tool, medians[tool], min(values), max(values),
                medians[tool] / medians["bsdtar"], medians[tool] / medians["unzip"],
                max(result["memory"][tool])))
    return "\n".join(lines)


def noise(results):
    spreads = []
    for result in results.values():
        for values in result["seconds"].values():
            median = statistics.median(values)
            spreads.append((max(values) - min(values)) / median * 100)
    return max(spreads)


# Peak resident memory allowed at any core count: it must not follow the archive.
MEMORY_BOUND_MIB = {"small": 64, "large": 320, "stored": 64, "gib": 128}
# Largest ratio of medians allowed against bresk on one core.
SPEEDUP_TARGETS = {"small": 0.31, "large": 0.1, "stored": 0.21, "gib": 0.25}
# Largest ratio of medians on all cores allowed against the same bytes cut
# into many entries: workload -> (its twin, bound). One large entry must
# spread over the cores nearly as well as 32 entries do.
TWIN_TARGETS = {"gib": ("gib-split", 1.5)}
TWO_CORE_TARGET = 0.55
# One large entry on two cores, a lone helper beside its thread.
TWO_CORE_TARGETS = {"gib": 0.65}
# One large entry on all cores against the write probe on as many.
WRITE_PROBE_TARGETS = {"gib": 1.2}
# Streams whose chunks come to nothing: no core count slower than one.
SHAPE_TARGETS = {"stored-blocks": 1.05, "one-block": 1.05}
# Largest ratio of medians allowed for the own inflater's build against the
# zlib build on the same cores: (workload, cores) -> bound; on all cores it
# must be no slower.
INFLATER_TARGETS = {("small", "1 core"): 0.8, ("large", "1 core"): 0.55, ("large", "2 cores"): 0.6}
# Largest ratio of medians allowed against the libdeflate probe on the same
# cores: (workload, cores) -> bound.
PROBE_TARGETS = {("small", "1 core"): 1.1, ("large", "1 core"): 0.95, ("small", "2 cores"): 1.1,
                 ("small", None): 1.05}
# The same against the probe that makes its files safely, as bresk does.
SAFE_PROBE_TARGETS = {("small", "1 core"): 1.1, ("small", "2 cores"): 1.1, ("small", None): 1.1}


def core_rows(measured):
    """(cores, row) of the program's own rows present in measured, fewest cores first."""
    return [(label, row) for label, row in [(label, "bresk, " + label) for label, _ in CORES] +
            [("all cores", "bresk")] if row in measured]


def memory_budget(results):
    lines = []
    for name, result in results.items():
        rows = [tool for tool in result["memory"] if tool.startswith("bresk")]
        peak = max(max(result["memory"][tool]) for tool in rows)
        bound = MEMORY_BOUND_MIB.get(name)
        verdict = "no bound" if bound is None else "bound %d MiB: %s" % (bound, "met" if peak <= bound else "MISSED")
        per_core = ", ".join("%.0f on %s" % (max(result["memory"][row]), label)
                             for label, row in core_rows(result["memory"]))
        lines.append("- %s: bresk peaked at %.0f MiB at any core count (%s); %s; the archive is %.0f MiB"
                     % (name, peak, verdict, per_core, result["stored"] / 2**20))
    return "\n".join(lines)


def targets(results):
    lines = []
    for name, result in results.items():
        medians = {tool: statistics.median(values) for tool, values in result["seconds"].items()}
        one = medians.get("bresk, 1 core")
        if one is None:
            continue
        shape = SHAPE_TARGETS.get(name)
        checks = [("all cores", medians["bresk"], shape or SPEEDUP_TARGETS.get(name))]
        if "bresk, 2 cores" in medians:
            checks.append(("2 cores", medians["bresk, 2 cores"], shape or TWO_CORE_TARGETS.get(name, TWO_CORE_TARGET)))
        if "bresk, 4 cores" in medians:
            checks.append(("4 cores", medians["bresk, 4 cores"], shape))
        for label, median, bound in checks:
            ratio = median / one
            verdict = "" if bound is None else (" (target %.2f: %s)" % (bound, "met" if ratio <= bound else "MISSED"))
            lines.append("- %s: %s %.3f s, %.2fx one core%s" % (name, label, median, ratio, verdict))
        twin, twin_bound = TWIN_TARGETS.get(name, (None, None))
        if twin in results:
            twin_median = statistics.median(results[twin]["seconds"]["bresk"])
            ratio = medians["bresk"] / twin_median
            lines.append("- %s: all cores %.3f s, %.2fx %s on all cores, %.3f s (target %.2f: %s)"
                         % (name, medians["bresk"], ratio, twin, twin_median, twin_bound,
                            "met" if ratio <= twin_bound else "MISSED"))
        for first in ("bresk, 1 core", "bresk"):
            again = medians.get(first + OVER_ITS_OWN_FILES)
            if again is not None:
                lines.append("- %s: %s, unpacked again over its own files %.3f s, %.2fx the first unpack"
                             % (name, first, again, again / medians[first]))
        for tool, median in medians.items():
            if tool in ("bsdtar", "unzip"):
                lines.append("- %s: bresk on one core %.2fx %s" % (name, one / median, tool))
        for label in [label for label, _ in CORES] + [None]:
            own = medians.get("bresk, " + label if label else "bresk")
            limit = medians.get(WRITE_PROBE_ROWS + ", " + label if label else WRITE_PROBE_ROWS)
            if own is None or limit is None:
                continue
            bound = WRITE_PROBE_TARGETS.get(name) if label is None else None
            verdict = "" if bound is None else (" (target %.2f: %s)" % (bound, "met" if own / limit <= bound else "MISSED"))
            lines.append("- %s: on %s %.2fx the write probe's time%s" % (name, label or "all cores", own / limit, verdict))
        for label in [label for label, _ in CORES] + [None]:
            own = medians.get("bresk, " + label if label else "bresk")
            other = medians.get(RAPIDGZIP_ROWS + ", " + label if label else RAPIDGZIP_ROWS)
            if own is not None and other is not None:
                judged = name in RAPIDGZIP_LEAD_JUDGED
                lines.append("- %s: on %s rapidgzip takes %.2fx bresk's time%s"
                             % (name, label or "all cores", other / own,
                                " (bresk MISSED the lead)" if judged and other < own else ""))
        for label in ("1 core", "2 cores", None):
            own = medians.get("bresk, " + label if label else "bresk")
            probe = medians.get(PROBE_ROWS + ", " + label if label else PROBE_ROWS)
            if own is None or probe is None:
                continue
            bound = PROBE_TARGETS.get((name, label))
            verdict = "" if bound is None else (" (target %.2f: %s)" % (bound, "met" if own / probe <= bound else "MISSED"))
            lines.append("- %s: on %s %.2fx the libdeflate probe's time%s"
                         % (name, label or "all cores", own / probe, verdict))
        for label in ("1 core", "2 cores", None):
            own = medians.get("bresk, " + label if label else "bresk")
            safe = medians.get(SAFE_PROBE_ROWS + ", " + label if label else SAFE_PROBE_ROWS)
            plain = medians.get(PROBE_ROWS + ", " + label if label else PROBE_ROWS)
            if own is None or safe is None:
                continue
            bound = SAFE_PROBE_TARGETS.get((name, label))
            verdict = "" if bound is None else (" (target %.2f: %s)" % (bound, "met" if own / safe <= bound else "MISSED"))
            cost = "" if plain is None else "; safe files cost the probe %.2fx its plain time" % (safe / plain)
            lines.append("- %s: on %s %.2fx the safe-files probe's time%s%s"
                         % (name, label or "all cores", own / safe, verdict, cost))
        for label in ("1 core", "2 cores", None):
            own = medians.get("bresk, " + label if label else "bresk")
            zlib = medians.get(ZLIB_ROWS + ", " + label if label else ZLIB_ROWS)
            if own is None or zlib is None:
                continue
            # Stored entries are never inflated: no target there.
            compressed = not WORKLOADS.get(name, ("", False))[1]
            bound = INFLATER_TARGETS.get((name, label), 1.0 if label is None and compressed else None)
            verdict = "" if bound is None else (" (target %.2f: %s)" % (bound, "met" if own / zlib <= bound else "MISSED"))
            lines.append("- %s: own inflater on %s %.2fx the zlib build%s"
                         % (name, label or "all cores", own / zlib, verdict))
    return "\n".join(lines)


def chart(results, png):
    data = os.path.join(DATA, "chart.dat")
    with open(data, "w") as out:
        out.write("# workload bresk-1-core bresk bsdtar unzip\n")
        for name, result in results.items():
            one = "bresk, 1 core" if "bresk, 1 core" in result["seconds"] else "bresk"
            medians = [statistics.median(result["seconds"][tool]) for tool in (one, "bresk", "bsdtar", "unzip")]
            out.write("%s %s\n" % (name, " ".join("%.4f" % m for m in medians)))
    script = """
set terminal pngcairo size 800,480 font ",11"
set output '%s'
set title 'Unpacking time, median of runs (lower is better)'
set ylabel 'seconds'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set key outside below horizontal
set xrange [-0.7:%.1f]
set yrange [0:*]
set grid ytics
plot '%s' using 2:xtic(1) title 'bresk, one core', '' using 3 title 'bresk, all cores', \\
     '' using 4 title 'bsdtar', '' using 5 title 'unzip'
""" % (png, len(results) - 0.3, data)
    run(["gnuplot"], input=script.encode())


WORKLOAD_TABLE = """| workload | entries | unpacked | archive |
|---|---|---|---|
| small | 20,000 compressed entries of 1-16 KB of text-table-like data | 174 MB | 70 MB (2.5:1) |
| large | 40 compressed entries of 4-16 MB | 392 MB | 121 MB (3.2:1) |
| stored | 300 stored entries of 0.5-2 MB of random bytes | 394 MB | 394 MB |
| gib | one compressed entry of 1 GiB: this machine's files under `/usr/lib` and `/usr/share`, in path order | 1074 MB | %(gib)s |
| gib-split | the same 1 GiB as 32 compressed entries of 32 MiB each | 1074 MB | %(gib-split)s |
| stored-blocks | one compressed entry of 64 MiB of random bytes, which zlib writes as stored blocks of 16 KiB | 67 MB | 67 MB |
| one-block | one compressed entry of 64 MiB like the large workload's, in a single block of the fixed codes (no block boundary for helpers to start at) | 67 MB | 32 MB (2.1:1) |"""


def workload_table(results):
    """WORKLOAD_TABLE, with the size of the archives made of the machine's
    files as this run found them."""
    cells = {}
    for name in ("gib", "gib-split"):
        if name in results:
            cells[name] = "%.0f MB (%.1f:1) on this machine" % (results[name]["stored"] / 1e6,
                                                                 results[name]["out"] / results[name]["stored"])
        else:
            cells[name] = "not in this run"
    return WORKLOAD_TABLE % cells


def summary(results):
    """Plain comparisons, each between runs on the same number of cores."""
    lines = []
    for name, result in results.items():
        medians = {tool: statistics.median(values) for tool, values in result["seconds"].items()}
        one = medians.get("bresk, 1 core")
        parts = []
        if one is not None:
            parts.append("on one core, like the zip tools, bresk takes %.2fx bsdtar's time and %.2fx unzip's"
                         % (one / medians["bsdtar"], one / medians["unzip"]))
            for label in ("2 cores", "4 cores"):
                if "bresk, " + label in medians:
                    parts.append("on %s %.2fx its one-core time" % (label, medians["bresk, " + label] / one))
            parts.append("on all %d cores %.2fx" % (os.cpu_count(), medians["bresk"] / one))
        again = medians.get("bresk" + OVER_ITS_OWN_FILES)
        if again is not None:
            parts.append("unpacking again over its own files, which it replaces, takes %.2fx the first unpack "
                         "on all cores" % (again / medians["bresk"]))
            one_again = medians.get("bresk, 1 core" + OVER_ITS_OWN_FILES)
            if one_again is not None and one is not None:
                parts[-1] += " and %.2fx on one" % (one_again / one)
        against_zlib = []
        for label in ("1 core", "2 cores", None):
            own = medians.get("bresk, " + label if label else "bresk")
            zlib = medians.get(ZLIB_ROWS + ", " + label if label else ZLIB_ROWS)
            if own is not None and zlib is not None:
                against_zlib.append("%.2fx on %s" % (own / zlib, label or "all cores"))
        if against_zlib:
            parts.append("against the same source built to inflate with zlib, " + ", ".join(against_zlib))
        against_safe = []
        for label in ("1 core", "2 cores", None):
            own = medians.get("bresk, " + label if label else "bresk")
            safe = medians.get(SAFE_PROBE_ROWS + ", " + label if label else SAFE_PROBE_ROWS)
            plain = medians.get(PROBE_ROWS + ", " + label if label else PROBE_ROWS)
            if own is not None and safe is not None and plain is not None:
                against_safe.append("%.2fx on %s (the safe files %.2fx the plain probe's time)"
                                    % (own / safe, label or "all cores", safe / plain))
        if against_safe:
            parts.append("against the libdeflate probe making its files safely, " + ", ".join(against_safe))
        twin = TWIN_TARGETS.get(name, (None,))[0]
        if twin in results:
            parts.append("on all cores %.2fx the time of %s, the same bytes in %d entries"
                         % (medians["bresk"] / statistics.median(results[twin]["seconds"]["bresk"]), twin,
                            results[twin]["entries"]))
        lines.append("- %s: %s." % (name, "; ".join(parts)))
    return "\n".join(lines)


def peak_memory(results):
    lines = []
    for name, result in results.items():
        rows = [tool for tool in result["memory"] if tool.startswith("bresk")]
        peak = max(max(result["memory"][tool]) for tool in rows)
        lines.append("- %s: at most %.0f MiB at any core count, for an archive of %.0f MiB"
                     % (name, peak, result["stored"] / 2**20))
    return "\n".join(lines)


def kinds(count):
    words = {1: "one kind", 2: "two kinds", 3: "three kinds", 4: "four kinds", 5: "five kinds", 6: "six kinds",
             7: "seven kinds"}
    return words.get(count, "%d kinds" % count)


def performance_page(results, args):
    return ("# Performance\n\n"
            "How long `bresk` takes to unpack %s of archive, on 1, 2 and 4 cores and on every core "
            "of the machine, against `bsdtar` and `unzip` unpacking the same files from an equivalent `.zip` "
            "(both use one core). Measured %s on a virtual machine with %d cores%s, with `bash bench/run.sh`; "
            "each tool ran %d times, interleaved with the others, after a warm-up (%d times on a workload that "
            "`bresk` on one core unpacked in under %.1f s in the warm-up), each time into a fresh "
            "folder on the same disk, and every tool's output was checked against the source files first.\n\n"
            "## The workloads\n\n%s\n\n"
            "Made by the project's archive writer (`make_archive workload NAME DIR`), the same bytes every time "
            "but for `gib` and `gib-split`, which hold the files of the machine they are made on and so differ "
            "from one machine to another; "
            "the `.zip` files hold the same deflate streams at the same level (6), and the stored workload is "
            "stored in its `.zip` too. bresk's report goes to `/dev/null`.\n\n"
            "## Results\n\n"
            "Wall-clock seconds, the median and the range of the runs; \"vs\" columns are ratios of medians; "
            "peak memory is the largest resident size GNU `time` saw in any run. The `bresk with zlib` rows are "
            "the same source built to inflate entries with zlib instead of the program's own inflater "
            "(`cmake --preset zlib`, `-DBRESK_INFLATE_WITH_ZLIB=ON`), on the same cores. The `libdeflate probe` "
            "rows are a yardstick, not a tool: `bench/libdeflate_probe.cpp` inflates whole entries with "
            "libdeflate on as many threads as cores, each from a mapping of the archive into a buffer of its "
            "full size, and creates each file at its name at once; it checks nothing, reports nothing, and a "
            "kill leaves its files cut short. The `libdeflate probe, safe files` rows are the same probe making "
            "each file as bresk's whole-file guarantee needs at the least: opened nameless in its folder, "
            "written, then linked to its name, so that no cut-short file stands at a name; between the two "
            "probes stands the cost of that guarantee, between the safe probe and bresk bresk's own. The "
            "`write probe` rows, beside the workloads of one entry, are that entry's write limit: "
            "`bench/write_probe.cpp` writes the entry's unpacked bytes, from a mapping of its source file, into "
            "one new file on as many threads as cores, each taking the next piece of 1536 KiB and writing it at "
            "its offset, with no inflating; the threads share the file's lock in the kernel as bresk's do. "
            "Where `rapidgzip` is installed, its rows unpack a `.gz` of the same entry (`gzip -6`) on as many "
            "threads; gzip compresses the bytes anew, so that for one-block its stream is an ordinary one of "
            "dynamic blocks, not the archive's one block, and the two compare on like streams for gib and "
            "stored-blocks alone."
            "\n\n%s\n\n"
            "![Median unpacking times](performance.png)\n\n%s\n\n"
            "Peak memory: bresk holds the headers (about 50 bytes an entry) and, for each thread, two windows "
            "and an inflater, whatever the size of the archive or its entries.\n\n%s\n\n"
            "The machine is shared with other work: the same command varies from one minute to the next, by "
            "up to %.0f %% of the median between the fastest and the slowest run of one row here, so read the "
            "ranges as well as the medians.\n\n"
            "## Rerun it\n\n"
            "`bash bench/run.sh` (it installs `libarchive-tools`, `unzip`, `gnuplot-nox`, `time` and "
            "`libdeflate-dev` where missing, builds the release program and the libdeflate probe, makes the "
            "workloads in `build/bench/` once, and rewrites this page and its chart, all but the section on the "
            "inflaters alone); `--runs N` sets the number of runs, `--workloads small,large` a subset, "
            "`--workloads gib,gib-split` the two workloads of 1 GiB, which the default run leaves out as they "
            "would more than double its time (`--workloads small,large,stored,stored-blocks,one-block,gib,gib-split` "
            "puts all seven on this page), `--no-docs` prints the table without touching this page. `bash bench/inflate.sh --docs` "
            "reruns the inflaters alone and rewrites their section. How these figures were reached, the earlier "
            "builds and the profiles are in [bench/notes.md](../bench/notes.md).\n"
            % (kinds(len(results)), time.strftime("%Y-%m-%d"), os.cpu_count(),
               " (" + args.label + ")" if args.label else "", args.runs, args.runs * SHORT_ROUNDS, SHORT_SECONDS,
               workload_table(results), table(results),
               summary(results), peak_memory(results), noise(results)))


PACK = os.path.join(BUILD, "bresk-pack")


def measure_pack(name, runs):
    """bresk-pack over the workload with every entry's file changed, on one
    core and on all: {row: (seconds, peak MiB)}."""
    directory, archive, _, files = prepare(name)
    changed = os.path.join(DATA, "pack-" + name)
    shutil.rmtree(changed, ignore_errors=True)
    os.makedirs(changed)
    run([BUILD + "/bresk", archive, "out"], cwd=changed, stdout=subprocess.DEVNULL)
    expected = {}
    for produced in bresk_names(len(files)):
        path = os.path.join(changed, produced)
        with open(path, "r+b") as file:
            first = file.read(1)
            if first:
                file.seek(0)
                file.write(bytes([first[0] ^ 0xff]))
        expected[produced] = digest(path)
    rows = {}
    if shutil.which("taskset"):
        rows["bresk-pack, 1 core"] = ["taskset", "-c", "0", PACK]
    rows["bresk-pack"] = [PACK]
    seconds = {row: [] for row in rows}
    memory = {row: [] for row in rows}
    new = os.path.join(changed, "new.bresk")
    for round_number in range(runs + 1):  # the first is the warm-up
        for row, command in rows.items():
            if os.path.exists(new):
                os.remove(new)
            os.sync()
            peak_file = os.path.join(DATA, "peak-rss.txt")
            start = time.perf_counter()
            run([TIME, "-f", "%M", "-o", peak_file] + command + [archive, new, "out"], cwd=changed,
                stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            with open(peak_file) as peak:
                rss = int(peak.read().split()[-1]) / 1024.0
            if round_number == 0:
                check_folder = os.path.join(changed, "check")
                shutil.rmtree(check_folder, ignore_errors=True)
                os.makedirs(check_folder)
                run([BUILD + "/bresk", new, "out"], cwd=check_folder, stdout=subprocess.DEVNULL)
                for produced, wanted in expected.items():
                    if digest(os.path.join(check_folder, produced)) != wanted:
                        sys.exit("%s: %s of the new archive is not the changed file" % (row, produced))
                shutil.rmtree(check_folder)
                continue
            seconds[row].append(elapsed)
            memory[row].append(rss)
    shutil.rmtree(changed, ignore_errors=True)
    return {row: (seconds[row], memory[row]) for row in rows}


def pack_table(measured):
    lines = ["| workload | tool | median s | min-max s | peak RSS MiB |", "|---|---|---|---|---|"]
    for name, rows in measured.items():
        for row, (seconds, memory) in rows.items():
            lines.append("| %s, every entry changed | %s | %.3f | %.3f-%.3f | %.0f |" % (
                name, row, statistics.median(seconds), min(seconds), max(seconds), max(memory)))
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workloads", default=DEFAULT_WORKLOADS)
    parser.add_argument("--label", default="")
    parser.add_argument("--bresk", default=os.path.join(BUILD, "bresk"))
    parser.add_argument("--no-docs", action="store_true")
    parser.add_argument("--no-zlib", action="store_true", help="do not time the build that inflates with zlib")
    parser.add_argument("--no-probe", action="store_true", help="do not time the libdeflate probe")
    parser.add_argument("--variant", action="append", default=[], metavar="LABEL=PATH",
                        help="also time another bresk binary, side by side, on every core")
    parser.add_argument("--variant-one-core", action="append", default=[], metavar="LABEL=PATH",
                        help="also time another bresk binary on core 0 alone")
    parser.add_argument("--pack", default="", metavar="WORKLOADS",
                        help="also time bresk-pack on these workloads (large,gib) with every entry changed")
    args = parser.parse_args()

    build(not args.no_zlib)
    zlib_bresk = None if args.no_zlib else os.path.join(ZLIB_BUILD, "bresk")
    probe = None if args.no_probe else build_probe()
    results = {}
    for name in filter(None, args.workloads.split(",")):
        print("measuring %s ..." % name, file=sys.stderr)
        variants = [tuple(v.split("=", 1)) + (False,) for v in args.variant]
        variants += [tuple(v.split("=", 1)) + (True,) for v in args.variant_one_core]
        variants = [(label, os.path.abspath(path), pinned) for label, path, pinned in variants]
        results[name] = measure(name, os.path.abspath(args.bresk), variants, args.runs, zlib_bresk, probe)
    if args.pack:
        packed = {}
        for name in args.pack.split(","):
            print("measuring bresk-pack on %s ..." % name, file=sys.stderr)
            packed[name] = measure_pack(name, args.runs)
        print(pack_table(packed))
    if not results:
        return
    text = table(results)
    print(text)
    print("largest spread (max-min)/median: %.1f%%" % noise(results))
    print(memory_budget(results))
    print(targets(results))
    if args.no_docs:
        return
    os.makedirs(DOCS, exist_ok=True)
    chart(results, os.path.join(DOCS, "performance.png"))
    page = os.path.join(DOCS, "performance.md")
    # The section bench/inflate.sh writes stays as it was.
    kept = ""
    if os.path.exists(page):
        with open(page) as old:
            kept = section(old.read(), INFLATERS_SECTION)
    with open(page, "w") as out:
        out.write(put_section(performance_page(results, args), INFLATERS_SECTION, kept))
    print("wrote docs/performance.md and docs/performance.png", file=sys.stderr)


if __name__ == "__main__":
    main()
