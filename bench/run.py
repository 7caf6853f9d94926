#!/usr/bin/env python3
"""Times pagefix against the commands a user would reach for instead.

Builds a Release pagefix (unless --binary is given), makes the benchmark
folders with a fixed seed, and runs pagefix, `sed -i`, `perl -pi` and
`cp -r` side by side: alternating, several runs each, on a fresh copy of the
folder before every run. Prints a Markdown table of medians, ratios and peak
resident memory.

  bench/run.py                      both workloads, on tmpfs and on disk
  bench/run.py --workload many --place shm --runs 7
"""
import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import generate  # noqa: E402

STYLE = ('<style type="text/css">\n<!--\n'
         'body         { font-family: Verdana; font-size: 10pt }\n'
         'td           { font-family: Verdana; font-size: 10pt }\n'
         'a            { font-weight: bold }\n'
         '-->\n</style>\n')
SED_MARKERS = "s/ILBRK/<br> /g; s/GTSS/>   /g; s/LTSS/   </g"
SED_STYLE = "0,/<\\/title><\\/head>/s||</title>" + STYLE.replace("\n", "\\n") + "</head>|"
PERL = ("s/ILBRK/<br> /g; s/GTSS/>   /g; s/LTSS/   </g; "
        "if (!$done && s{</title></head>}{</title>" + STYLE.replace("\n", "\\n") + "</head>}) { $done = 1 } "
        "$done = 0 if eof;")

WORKLOADS = {
    "many": ("20,000 pages of 4 KiB", lambda d: generate.many(d, 20000, 4096)),
    "one": ("one page of 256 MiB", lambda d: generate.one(d, 256)),
}
PLACES = {"shm": "/dev/shm/pagefix-bench", "disk": os.path.join(ROOT, "build", "bench")}


def pages(folder):
    return sorted(glob.glob(os.path.join(folder, "*.htm")))


def commands(binary, work, floor_target, src):
    return {
        "pagefix": [binary],
        "sed -i": ["sed", "-i", "-e", SED_MARKERS, "-e", SED_STYLE] + pages(work),
        "perl -pi": ["perl", "-pi", "-e", PERL] + pages(work),
        "cp -r": ["cp", "-r", src, floor_target],
    }


def fresh_copy(src, work, place):
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-r", src, work], check=True)
    if place == "disk":
        subprocess.run(["sync"], check=True)


def timed(command, cwd):
    """Wall time in seconds and peak resident memory in KiB."""
    with tempfile.NamedTemporaryFile("r") as rss:
        start = time.perf_counter()
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name] + command, cwd=cwd, check=True,
                       stdout=subprocess.DEVNULL)
        wall = time.perf_counter() - start
        return wall, int(rss.read().split()[-1])


def same_tree(a, b):
    names = sorted(os.listdir(a))
    if names != sorted(os.listdir(b)):
        return False
    return all(open(os.path.join(a, n), "rb").read() == open(os.path.join(b, n), "rb").read() for n in names)


def fsync_cost(binary, src, work, place):
    """What flushing costs per page: the time pagefix spends in fsync."""
    if not shutil.which("strace"):
        return None
    fresh_copy(src, work, place)
    out = subprocess.run(["strace", "-f", "-c", "-w", "-e", "trace=fsync", binary], cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[-1] == "fsync":
            return float(parts[1]), int(parts[3])
    return None


def bench(binary, workload, place, runs, tools):
    base = os.path.join(PLACES[place], workload)
    src, work, floor = base + "/src", base + "/work", base + "/floor"
    stamp = src + "/.complete"
    if not os.path.exists(stamp):
        shutil.rmtree(src, ignore_errors=True)
        WORKLOADS[workload][1](src)
        open(stamp, "w").close()
    # The tools must agree on what they make of the folder.
    fresh_copy(src, work, place)
    subprocess.run([binary], cwd=work, check=True, stdout=subprocess.DEVNULL)
    fresh_copy(src, floor, place)
    subprocess.run(commands(binary, floor, None, src)["sed -i"], cwd=floor, check=True)
    agree = same_tree(work, floor)

    results = {name: [] for name in commands(binary, work, floor, src) if name in tools}
    for _ in range(runs):
        for name in results:
            fresh_copy(src, work, place)
            shutil.rmtree(floor, ignore_errors=True)
            if place == "disk":
                subprocess.run(["sync"], check=True)
            results[name].append(timed(commands(binary, work, floor, src)[name], work))
    flush = fsync_cost(binary, src, work, place) if place == "disk" else None
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(floor, ignore_errors=True)
    return results, agree, flush


def report(workload, place, results, agree, flush, runs):
    median = {name: statistics.median(w for w, _ in r) for name, r in results.items()}
    print(f"\n### {WORKLOADS[workload][0]}, {'tmpfs (/dev/shm)' if place == 'shm' else 'disk'}, "
          f"{runs} runs each\n")
    print("| command | median wall | fastest | peak RSS | pagefix ÷ command |")
    print("|---|---:|---:|---:|---:|")
    for name, r in results.items():
        ratio = median["pagefix"] / median[name] if "pagefix" in median else float("nan")
        rss = max(m for _, m in r) / 1024
        print(f"| `{name}` | {median[name]:.3f} s | {min(w for w, _ in r):.3f} s | {rss:.1f} MiB | {ratio:.2f} |")
    print(f"\npagefix and `sed -i` made {'the same' if agree else 'DIFFERENT'} bytes of every page.")
    if flush:
        seconds, calls = flush
        print(f"Flushing: {calls} fsync calls (one per page, one for the folder) took {seconds:.3f} s, "
              f"{seconds / calls * 1e6:.0f} µs each.")


def build():
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "pagefix"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "default", "pagefix")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workload", choices=["many", "one", "all"], default="all")
    parser.add_argument("--place", choices=["shm", "disk", "all"], default="all")
    parser.add_argument("--binary", help="a pagefix to time instead of building one")
    parser.add_argument("--tools", default="pagefix,sed -i,perl -pi,cp -r",
                        help="which commands to time, comma-separated (default: all four)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary) if args.binary else build()
    workloads = list(WORKLOADS) if args.workload == "all" else [args.workload]
    places = list(PLACES) if args.place == "all" else [args.place]
    print(f"pagefix benchmark: {os.uname().machine}, {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d')}, binary {binary}")
    for workload in workloads:
        for place in places:
            results, agree, flush = bench(binary, workload, place, args.runs, args.tools.split(","))
            report(workload, place, results, agree, flush, args.runs)


if __name__ == "__main__":
    main()
