#!/usr/bin/env python3
"""Times pagefix against the commands a user would reach for instead.

Builds a Release pagefix (unless --binary is given), makes the benchmark
folders with a fixed seed, and runs pagefix, pagefix without flushing (under
eatmydata: the floor for replacing pages by rename), `sed -i`, `perl -pi`
and `cp -r` side by side: alternating, several runs each, on a fresh copy of
the folder before every run. Prints a Markdown table of medians, ratios and
peak resident memory per workload and place.

Places: tmpfs (/dev/shm), the disk under build/bench, and, as root,
file-system images on that disk, loop-mounted: ext4 with its journal, XFS
and btrfs.

  bench/run.py                                   every workload on every place
  bench/run.py --workload many --place shm,xfs --runs 7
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
    "mid": ("1,000 pages of 256 KiB", lambda d: generate.many(d, 1000, 256 << 10)),
    "one": ("one page of 256 MiB", lambda d: generate.one(d, 256)),
}
BENCH = os.path.join(ROOT, "build", "bench")
PLACES = {
    "shm": ("tmpfs (/dev/shm)", "/dev/shm/pagefix-bench", None),
    "disk": ("this machine's disk", os.path.join(BENCH, "disk"), None),
    "ext4": ("ext4 with its journal, an image on the disk", os.path.join(BENCH, "mnt", "ext4"), ["mkfs.ext4", "-q", "-F"]),
    "xfs": ("XFS, an image on the disk", os.path.join(BENCH, "mnt", "xfs"), ["mkfs.xfs", "-q", "-f"]),
    "btrfs": ("btrfs, an image on the disk", os.path.join(BENCH, "mnt", "btrfs"), ["mkfs.btrfs", "-q", "-f"]),
}
TOOLS = ["pagefix", "no flush", "sed -i", "perl -pi", "cp -r"]


def pages(folder):
    return sorted(glob.glob(os.path.join(folder, "*.htm")))


def commands(binary, work, floor, src):
    return {
        "pagefix": [binary],
        "no flush": ["eatmydata", binary],
        "sed -i": ["sed", "-i", "-e", SED_MARKERS, "-e", SED_STYLE] + pages(work),
        "perl -pi": ["perl", "-pi", "-e", PERL] + pages(work),
        "cp -r": ["cp", "-r", src, floor],
    }


def mount_place(place):
    """Makes and mounts the place's file-system image, if it has one."""
    _, folder, mkfs = PLACES[place]
    if mkfs is None:
        os.makedirs(folder, exist_ok=True)
        return
    if os.path.ismount(folder):
        return
    image = os.path.join(BENCH, "images", place + ".img")
    os.makedirs(os.path.dirname(image), exist_ok=True)
    os.makedirs(folder, exist_ok=True)
    with open(image, "wb") as f:
        f.truncate(4 << 30)
    subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["mount", "-o", "loop", image, folder], check=True)


def unmount_place(place):
    _, folder, mkfs = PLACES[place]
    if mkfs is not None and os.path.ismount(folder):
        subprocess.run(["umount", folder], check=True)
        os.remove(os.path.join(BENCH, "images", place + ".img"))


def settle(place):
    """Writes everything out before a timed run, so that no run pays for the last."""
    if place != "shm":
        subprocess.run(["sync"], check=True)


def fresh_copy(src, work, place):
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["cp", "-r", src, work], check=True)
    settle(place)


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


def flush_calls(binary, src, work, place):
    """The flushes pagefix makes: syncfs and fsync calls, and the time in them."""
    if not shutil.which("strace"):
        return None
    fresh_copy(src, work, place)
    out = subprocess.run(["strace", "-f", "-c", "-w", "-e", "trace=fsync,syncfs", binary], cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True).stderr
    calls = {}
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[-1] in ("fsync", "syncfs"):
            calls[parts[-1]] = (float(parts[1]), int(parts[3]))
    return calls


def bench(binary, workload, place, runs, tools):
    base = os.path.join(PLACES[place][1], workload)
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

    results = {name: [] for name in TOOLS if name in tools}
    for _ in range(runs):
        for name in results:
            fresh_copy(src, work, place)
            shutil.rmtree(floor, ignore_errors=True)
            settle(place)
            results[name].append(timed(commands(binary, work, floor, src)[name], work))
    flush = flush_calls(binary, src, work, place) if place != "shm" else None
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(floor, ignore_errors=True)
    return results, agree, flush


def report(workload, place, results, agree, flush, runs):
    median = {name: statistics.median(w for w, _ in r) for name, r in results.items()}
    load = os.getloadavg()[0]
    print(f"\n#### {WORKLOADS[workload][0]}, {PLACES[place][0]}, {runs} runs each "
          f"(load average {load:.2f} before)\n")
    print("| command | median wall | fastest | peak RSS | pagefix ÷ command |")
    print("|---|---:|---:|---:|---:|")
    for name, r in results.items():
        ratio = median["pagefix"] / median[name] if "pagefix" in median else float("nan")
        rss = max(m for _, m in r) / 1024
        label = "pagefix without flushing (eatmydata)" if name == "no flush" else f"`{name}`"
        print(f"| {label} | {median[name]:.3f} s | {min(w for w, _ in r):.3f} s | {rss:.1f} MiB | {ratio:.2f} |")
    print(f"\npagefix and `sed -i` made {'the same' if agree else 'DIFFERENT'} bytes of every page.")
    if flush:
        print("Flushes: " + ", ".join(f"{calls} {name} calls in {seconds:.3f} s"
                                      for name, (seconds, calls) in sorted(flush.items())) + ".")


def build():
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "default", "--target", "pagefix"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(ROOT, "build", "default", "pagefix")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--workload", default="all", help="many, mid, one, comma-separated, or all")
    parser.add_argument("--place", default="all", help="shm, disk, ext4, xfs, btrfs, comma-separated, or all")
    parser.add_argument("--binary", help="a pagefix to time instead of building one")
    parser.add_argument("--tools", default=",".join(TOOLS),
                        help="which commands to time, comma-separated (default: all)")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary) if args.binary else build()
    workloads = list(WORKLOADS) if args.workload == "all" else args.workload.split(",")
    places = list(PLACES) if args.place == "all" else args.place.split(",")
    tools = args.tools.split(",")
    if "no flush" in tools and not shutil.which("eatmydata"):
        sys.exit("bench/run.py: the no-flush floor needs eatmydata (apt-get install eatmydata)")
    print(f"pagefix benchmark: {os.uname().machine}, {os.cpu_count()} cores, "
          f"{time.strftime('%Y-%m-%d')}, binary {binary}")
    try:
        for place in places:
            mount_place(place)
            for workload in workloads:
                results, agree, flush = bench(binary, workload, place, args.runs, tools)
                report(workload, place, results, agree, flush, args.runs)
            unmount_place(place)
    finally:
        for place in places:
            try:
                unmount_place(place)
            except subprocess.CalledProcessError:
                pass


if __name__ == "__main__":
    main()
