#!/usr/bin/env python3
"""Power-cut test: does a crash at any moment of a run ever cost a page?

For each file system, a small image is made and put on a loop device whose
backing file is served by blocklog, a FUSE file system that logs every write
and every flush reaching the "disk". The image is filled with pages, the
program under test runs in the page folder while another program keeps
flushing a file of its own, that one flushes once more after the run, and
the image is unmounted. Then the log is replayed: at every flush point, and for sampled states between
two flush points in which any subset of the writes since the last flush
never made it, the image is rebuilt, mounted (so the journal is recovered as
after a real power cut; file systems without a journal are first repaired
by fsck, as after a real power cut) and checked: every page is byte for byte
its old or its new content, no page is missing, links are still links, and
nothing new is there but hidden .pagefix-*.tmp and .pagefix-*.old files (and
whatever fsck put in lost+found).

    crash_test.py --program PATH --logger PATH [--fs ext4 --fs xfs ...]
                  [--samples N] [--seed S]

--samples (or PAGEFIX_CRASH_SAMPLES) is the number of subsets tried between
two flush points; an interval with few writes is tried in every subset.
Exit status: 0 all states good, 1 a state lost a page (or the harness broke),
77 nothing could be tested here (not root, no loop devices or FUSE, ...).
"""

import argparse
import ctypes
import errno
import fcntl
import fnmatch
import os
import random
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
WORK_PREFIX = "pagefix-crash-"

# Sizes: each near its file system's minimum (XFS refuses less than 300 MiB,
# btrfs 114 MiB). The images are sparse files in memory.
# ext4 is mounted with noauto_da_alloc: by default it starts writing a
# file's data by itself when the file is renamed over another, which would
# hide a program that renames before it flushes.
FILESYSTEMS = {
    "ext4": {"size": 64 << 20, "mkfs": ["mkfs.ext4", "-q", "-F"], "options": "noauto_da_alloc"},
    # No journal: metadata reaches the disk in any order, and fsck repairs.
    "ext4-nojournal": {"size": 64 << 20, "mkfs": ["mkfs.ext4", "-q", "-F", "-O", "^has_journal"], "type": "ext4",
                       "options": "noauto_da_alloc", "fsck": True},
    "ext2": {"size": 64 << 20, "mkfs": ["mkfs.ext2", "-q", "-F"], "fsck": True},
    "xfs": {"size": 300 << 20, "mkfs": ["mkfs.xfs", "-q", "-f"]},
    "btrfs": {"size": 128 << 20, "mkfs": ["mkfs.btrfs", "-q", "-f"]},
}

PAGE_FOLDER = "site"
# Another program's corner of the same file system: not checked.
BYSTANDER_FOLDER = "busy"
# New files not yet in place, and replaced files that keep a second name
# until their folder is flushed.
TEMP_PATTERNS = (".pagefix-*.tmp", ".pagefix-*.old")
# Where fsck puts files it found without a name: not the pages' business.
FSCK_FOLDER = "lost+found"


class Skip(Exception):
    """This machine cannot run the test; not a failure."""


class HarnessError(Exception):
    """The test's own machinery failed: the result would mean nothing."""


class Interrupted(Exception):
    pass


def on_signal(signum, frame):
    raise Interrupted(f"stopped by signal {signum}")


def run(cmd, check=True, timeout=120, **kwargs):
    result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=timeout, **kwargs)
    if check and result.returncode != 0:
        raise HarnessError(f"{' '.join(map(str, cmd))} failed ({result.returncode}): "
                           f"{(result.stderr or result.stdout).strip()}")
    return result


# ---------------------------------------------------------------- cleanup

class Cleanup:
    """Undo steps, run last-in first-out whatever happens."""

    def __init__(self):
        self.steps = []

    def push(self, description, action):
        self.steps.append((description, action))
        return len(self.steps) - 1

    def pop_run(self, token):
        """Runs the step now; once it has worked, it is not run again."""
        description, action = self.steps[token]
        if action is not None:
            action()
        self.steps[token] = (description, None)

    def run_all(self):
        # A second Ctrl-C must not cut the undoing short.
        blocked = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
        try:
            self._run_all()
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, blocked)

    def _run_all(self):
        problems = []
        while self.steps:
            description, action = self.steps.pop()
            if action is None:
                continue
            try:
                action()
            except Exception as e:  # keep undoing the rest
                problems.append(f"cleanup: {description}: {e}")
        for p in problems:
            print(p, file=sys.stderr)


# ---------------------------------------------------------------- system calls
# Mounting and loop devices go straight to the kernel: a state costs a few
# milliseconds of kernel time, and starting mount(8) and losetup(8) for each
# would cost more than that.

libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.syncfs.argtypes = [ctypes.c_int]
libc.unshare.argtypes = [ctypes.c_int]
FALLOC_FL_KEEP_SIZE = 0x01
FALLOC_FL_PUNCH_HOLE = 0x02
MNT_DETACH = 2
CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18
LOOP_CLR_FD = 0x4C01
LOOP_CONFIGURE = 0x4C0A
LOOP_CTL_GET_FREE = 0x4C82
BTRFS_IOC_FORGET_DEV = 0x50009405


def last_error(what):
    code = ctypes.get_errno()
    return OSError(code, f"{what}: {os.strerror(code)}")


def mount(source, target, fstype, options=None):
    data = options.encode() if options else None
    if libc.mount(source.encode(), target.encode(), fstype.encode(), 0, data) != 0:
        raise last_error(f"cannot mount {source} ({fstype}) on {target}")


def own_mount_namespace():
    """The file systems this test mounts live in a mount namespace of its
    own. A process that makes a namespace of its own (an end-to-end test
    running beside this one) copies every mount of the namespace it is in;
    a copy of one of these would keep its file system alive after this test
    unmounted it, and XFS refuses to mount the next replayed state, which
    has the same UUID, while one is alive. Private: nothing mounted here is
    seen outside, and it all goes when this test's processes end."""
    if libc.unshare(CLONE_NEWNS) != 0:
        raise last_error("cannot make a mount namespace")
    if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise last_error("cannot make the mount namespace private")


def unmount(path):
    """Unmounts, waiting briefly while the kernel still holds it busy."""
    for attempt in range(100):
        if libc.umount2(path.encode(), 0) == 0:
            return
        code = ctypes.get_errno()
        if code == errno.EINVAL or code == errno.ENOENT:
            return  # not mounted
        if code != errno.EBUSY:
            break
        time.sleep(0.05)
    if libc.umount2(path.encode(), MNT_DETACH) != 0 and ctypes.get_errno() != errno.EINVAL:
        raise last_error(f"cannot unmount {path}")


def syncfs(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.syncfs(fd) != 0:
            raise last_error(f"cannot flush {path}")
    finally:
        os.close(fd)


def attach_loop(path):
    """A new loop device on the file PATH."""
    backing = os.open(path, os.O_RDWR)
    control = os.open("/dev/loop-control", os.O_RDWR)
    try:
        for attempt in range(50):
            device = f"/dev/loop{fcntl.ioctl(control, LOOP_CTL_GET_FREE)}"
            fd = os.open(device, os.O_RDWR)
            try:
                # struct loop_config: the file, the block size (0: default),
                # a zeroed loop_info64 and reserved space.
                fcntl.ioctl(fd, LOOP_CONFIGURE, struct.pack("<II232x64x", backing, 0))
                return device
            except OSError as e:
                if e.errno != errno.EBUSY:  # another process took it first
                    raise
            finally:
                os.close(fd)
        raise HarnessError("no free loop device")
    finally:
        os.close(control)
        os.close(backing)


def detach_loop(device):
    fd = os.open(device, os.O_RDWR)
    try:
        for attempt in range(100):
            try:
                # Still open elsewhere (udev probing it), the kernel detaches
                # it when the last user closes it.
                fcntl.ioctl(fd, LOOP_CLR_FD)
                return
            except OSError as e:
                if e.errno == errno.ENXIO:
                    return  # not attached
                if e.errno != errno.EBUSY:
                    raise
            time.sleep(0.05)
        raise HarnessError(f"cannot detach {device}")
    finally:
        os.close(fd)


def forget_btrfs_device(device):
    """Replayed images share one file system id; the kernel is told to forget
    a device before the next one with that id turns up."""
    try:
        fd = os.open("/dev/btrfs-control", os.O_RDWR)
    except OSError:
        return
    try:
        args = bytearray(4096)  # struct btrfs_ioctl_vol_args: fd, then the name
        name = device.encode()
        args[8:8 + len(name)] = name
        fcntl.ioctl(fd, BTRFS_IOC_FORGET_DEV, args)
    except OSError:
        pass  # an old kernel: it finds the new device all the same
    finally:
        os.close(fd)


def mounts_below(folder):
    points = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].replace("\\040", " ")
            if point == folder or point.startswith(folder + "/"):
                points.append(point)
    return sorted(points, key=len, reverse=True)


def loops_backed_below(folder):
    devices = []
    for entry in os.listdir("/sys/block"):
        try:
            with open(f"/sys/block/{entry}/loop/backing_file") as f:
                backing = f.read().strip()
        except OSError:
            continue
        if backing.startswith(folder + "/"):
            devices.append("/dev/" + entry)
    return devices


def clear_work_folder(folder):
    """Whatever still hangs on a work folder, found from the kernel's own
    tables: the file systems first, then their loop devices, then the FUSE
    mount that served one of them."""
    for point in mounts_below(folder):
        if not point.endswith("/fuse"):
            unmount(point)
    for device in loops_backed_below(folder):
        detach_loop(device)
    # A FUSE daemon that died unmounted itself lazily: the loop device on its
    # disk then names the file "/disk", no longer a path below the folder.
    try:
        with open(os.path.join(folder, "recorded-loop")) as f:
            device = f.read().strip()
        with open(f"/sys/block/{os.path.basename(device)}/loop/backing_file") as f:
            if f.read().strip() == "/disk":
                detach_loop(device)
    except OSError:
        pass
    for point in mounts_below(folder):
        unmount(point)
    shutil.rmtree(folder, ignore_errors=True)


def remove_stale_work():
    """A run killed outright (a test timeout) cannot clean up; its work
    folder names its process, so the next run clears what it left."""
    for entry in os.listdir("/dev/shm"):
        m = re.fullmatch(re.escape(WORK_PREFIX) + r"(\d+)-.*", entry)
        if m and not os.path.exists(f"/proc/{m.group(1)}"):
            clear_work_folder(os.path.join("/dev/shm", entry))


# ---------------------------------------------------------------- environment

def check_machine():
    if not sys.platform.startswith("linux"):
        raise Skip("needs Linux (loop devices, FUSE)")
    if os.geteuid() != 0:
        raise Skip("needs root: it makes file systems and mounts them on loop devices")
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        raise Skip(f"FUSE is not available here (/dev/fuse: {e.strerror})")
    try:
        control = os.open("/dev/loop-control", os.O_RDWR)
        try:
            fcntl.ioctl(control, LOOP_CTL_GET_FREE)
        finally:
            os.close(control)
    except OSError as e:
        raise Skip(f"loop devices are not available here (/dev/loop-control: {e.strerror})")
    probe = tempfile.mkdtemp(prefix=WORK_PREFIX + f"{os.getpid()}-probe-", dir="/dev/shm")
    try:
        try:
            mount("probe", probe, "tmpfs")
        except OSError as e:
            raise Skip(f"this process may not mount file systems ({e.strerror})")
        unmount(probe)
    finally:
        os.rmdir(probe)


def check_filesystem(name):
    """Why this machine cannot test NAME, or None."""
    mkfs = FILESYSTEMS[name]["mkfs"][0]
    if shutil.which(mkfs) is None:
        return f"{mkfs} is not installed"
    if FILESYSTEMS[name].get("fsck") and shutil.which("e2fsck") is None:
        return "e2fsck is not installed"
    fstype = mount_type(name)
    def known():
        with open("/proc/filesystems") as f:
            return any(line.split()[-1] == fstype for line in f if line.strip())
    if not known():
        run(["modprobe", fstype], check=False)
        if not known():
            return f"the kernel has no {fstype} support"
    return None


def mount_type(name):
    return FILESYSTEMS[name].get("type", name)


def mount_options(name):
    return FILESYSTEMS[name].get("options")


# ---------------------------------------------------------------- images

def punch_hole(fd, offset, length):
    if libc.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0:
        raise last_error("cannot punch a hole")


def copy_sparse(source, target):
    """Copies only the parts of SOURCE that hold data; the rest stays a hole.
    The target is a new file, so no loop device can still be reading it."""
    if os.path.exists(target):
        os.unlink(target)
    src = os.open(source, os.O_RDONLY)
    dst = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        size = os.fstat(src).st_size
        os.ftruncate(dst, size)
        offset = 0
        while offset < size:
            try:
                data = os.lseek(src, offset, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    break
                raise
            hole = os.lseek(src, data, os.SEEK_HOLE)
            position = data
            while position < hole:
                n = os.copy_file_range(src, dst, hole - position, position, position)
                if n <= 0:
                    raise HarnessError(f"short copy of {source}")
                position += n
            offset = hole
    finally:
        os.close(src)
        os.close(dst)


def dig_holes(path, chunk=64 << 10):
    """mkfs writes long runs of zeros (XFS its whole log); as holes they
    cost nothing to copy for every state."""
    zero = bytes(chunk)
    fd = os.open(path, os.O_RDWR)
    try:
        size = os.fstat(fd).st_size
        offset = 0
        while offset < size:
            block = os.pread(fd, chunk, offset)
            if block == zero[:len(block)]:
                punch_hole(fd, offset, len(block))
            offset += chunk
    finally:
        os.close(fd)


# ---------------------------------------------------------------- the log

# A disk keeps no promise about a write until the next flush: it may have
# stored any of its sectors. Large writes are therefore replayed in pieces of
# this size, each of which may be missing on its own.
PIECE = 4096


class Record:
    __slots__ = ("index", "kind", "offset", "length", "data", "label", "phase", "name")

    def __init__(self, index, kind, offset, length, data=None, label=None, name=None):
        self.index, self.kind, self.offset, self.length = index, kind, offset, length
        self.data, self.label, self.phase = data, label, None
        self.name = name or f"#{index}"

    def pieces(self):
        """The write cut at PIECE boundaries of the disk."""
        if self.kind != "W" or self.offset // PIECE == (self.offset + self.length - 1) // PIECE:
            return [self]
        out, start = [], self.offset
        while start < self.offset + self.length:
            end = min((start // PIECE + 1) * PIECE, self.offset + self.length)
            part = Record(self.index, "W", start, end - start, self.data[start - self.offset:end - self.offset],
                          name=f"#{self.index}.{len(out)}")
            part.phase = self.phase
            out.append(part)
            start = end
        return out


def read_log(path):
    with open(path, "rb") as f:
        log = f.read()
    if log[:8] != b"BLKLOG1\n":
        raise HarnessError(f"{path} is not a blocklog log")
    records, p = [], 8
    while p < len(log):
        if p + 24 > len(log):
            raise HarnessError("the log ends inside a record")
        kind, label_length, offset, length = struct.unpack_from("<IIQQ", log, p)
        p += 24
        kind = chr(kind)
        data = label = None
        if kind == "W":
            data = memoryview(log)[p:p + length]
            p += length
        elif kind == "M":
            label = log[p:p + label_length].decode()
            p += label_length
        elif kind not in "ZFC":
            raise HarnessError(f"unknown log record {kind!r}")
        records.append(Record(len(records), kind, offset, length, data, label))
    return records


def apply(fd, record):
    if record.kind == "W":
        os.pwrite(fd, record.data, record.offset)
    elif record.kind == "Z":
        punch_hole(fd, record.offset, record.length)


# ---------------------------------------------------------------- pages

def words(rng, count, markers):
    vocabulary = ["lorem", "ipsum", "dolor", "sit", "amet", "page", "table", "link", "text", "<b>bold</b>",
                  "<td>cell</td>", "&nbsp;"]
    out = []
    for i in range(count):
        out.append(rng.choice(markers) if markers and rng.random() < 0.15 else rng.choice(vocabulary))
    return " ".join(out)


def make_pages(rng):
    """The folder as a user would have it: name -> bytes, or ("link", target),
    or ("dir",). Sizes span one block to many, so that a page's data takes
    several writes that a crash can tear apart."""
    markers = ["ILBRK", "GTSS", "LTSS"]
    def page(title, anchor, size, eol=b"\n", marked=True):
        head = f"<html><head><title>{title}</title></head>" if anchor == "lower" else (
            f"<HTML><HEAD><TITLE>{title}</TITLE></HEAD>" if anchor == "upper" else "<html><body>")
        body = b""
        while len(body) < size:
            body += words(rng, 12, markers if marked else None).encode() + eol
        return head.encode() + eol + body + b"</html>" + eol
    return {
        "site": ("dir",),
        "site/index.htm": page("Start", "lower", 3000, b"\r\n"),
        "site/LARGE.HTM": page("Large", "upper", 300_000),
        "site/plain.htm": page("Plain", None, 1500, marked=False),
        "site/empty.htm": b"",
        # Someone else's page, readable by its group only: the new file must
        # never be durable under the page's name without these.
        "site/owned.htm": ("file", page("Owned", "lower", 2500), 0o640, 1000, 1000),
        "site/far.htm": ("link", "../shared/far.htm"),
        "site/deep.htm": ("link", "../via/deep.htm"),
        "site/notes.txt": b"not a page\n",
        "site/inner": ("dir",),
        "site/inner/skip.htm": page("Not entered", "lower", 800),
        "shared": ("dir",),
        "shared/far.htm": page("Far", "lower", 6000),
        "shared/sub": ("dir",),
        "shared/sub/deep.htm": page("Deep", "lower", 9000),
        "via": ("link", "shared/sub"),
        "busy": ("dir",),
    }


def populate(root, pages):
    for path, content in pages.items():
        full = os.path.join(root, path)
        if isinstance(content, bytes):
            with open(full, "wb") as f:
                f.write(content)
        elif content[0] == "file":
            with open(full, "wb") as f:
                f.write(content[1])
            os.chown(full, content[3], content[4])
            os.chmod(full, content[2])
        elif content[0] == "dir":
            os.mkdir(full)
        else:
            os.symlink(content[1], full)


def snapshot(root):
    """Every entry below ROOT but the bystander's folder: files with their
    bytes, permissions and owner; links with their targets; folders."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder in (BYSTANDER_FOLDER, FSCK_FOLDER):
            dirs[:] = []
            continue
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.normpath(os.path.join(rel_folder, name))
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("dir",)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    entries[rel] = ("file", f.read(), (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid))
            else:
                entries[rel] = ("other", stat.S_IFMT(st.st_mode))
    return entries


def describe(entry):
    if entry[0] == "file":
        data, (mode, uid, gid) = entry[1], entry[2]
        what = f"{len(data)} zero bytes" if data and data.count(0) == len(data) else f"{len(data)} bytes"
        return f"{what}, mode {mode:04o}, owner {uid}:{gid}"
    if entry[0] == "link":
        return f"a link to {entry[1]}"
    return f"a {entry[0]}"


def check_state(state, before, after):
    """What this state lost or broke, as lines; empty when every page is its
    old or its new self."""
    problems = []
    for path, old in sorted(before.items()):
        now = state.get(path)
        new = after.get(path, old)
        if now is None:
            problems.append(f"{path}: missing")
        elif now[0] != old[0]:
            problems.append(f"{path}: was {describe(old)}, is {describe(now)}")
        elif now != old and now != new:
            problems.append(f"{path}: {describe(now)}, neither the old ({describe(old)}) "
                            f"nor the new content ({describe(new)})")
    for path in sorted(state.keys() - before.keys()):
        if not any(fnmatch.fnmatchcase(os.path.basename(path), p) for p in TEMP_PATTERNS):
            problems.append(f"{path}: unexpected {describe(state[path])}")
    return problems


# ---------------------------------------------------------------- one file system

class Bystander(threading.Thread):
    """Another program on the same file system, flushing its own file over
    and over while the program under test runs: each of its fsyncs commits
    the journal at a moment the program did not choose."""

    def __init__(self, path, once=False):
        super().__init__(daemon=True)
        self.path, self.once = path, once
        self.stop = threading.Event()
        self.flushes = 0
        self.error = None

    def run(self):
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            try:
                while True:
                    os.write(fd, b"another program's line\n")
                    os.fsync(fd)
                    self.flushes += 1
                    if self.once or self.stop.wait(0.002):
                        break
            finally:
                os.close(fd)
        except OSError as e:
            self.error = e

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.join()
        if self.error and not exc[0]:
            raise HarnessError(f"the bystander's writes failed: {self.error}")


class Crashes:
    def __init__(self, args, fs):
        self.args, self.fs = args, fs
        self.cleanup = Cleanup()
        self.rng = random.Random(f"{args.seed}-{fs}")

    # -- the recorded run

    def record_run(self):
        args, fs, recipe = self.args, self.fs, FILESYSTEMS[self.fs]
        self.work = tempfile.mkdtemp(prefix=f"{WORK_PREFIX}{os.getpid()}-{fs}-", dir="/dev/shm")
        # Run last: also catches what an interrupt left between two steps.
        self.cleanup.push("clear the work folder", lambda: clear_work_folder(self.work))
        w = lambda name: os.path.join(self.work, name)
        for d in ("fuse", "mnt", "check"):
            os.mkdir(w(d))
        backing = w("backing.img")
        with open(backing, "wb") as f:
            f.truncate(recipe["size"])
        run(recipe["mkfs"] + [backing])
        copy_sparse(backing, w("base.img"))

        # The logger serves the disk; the loop device puts a block device on it.
        logger_err = open(w("blocklog.err"), "w")
        logger = subprocess.Popen([args.logger, backing, w("disk.log"), w("fuse")],
                                  stdin=subprocess.DEVNULL, stdout=logger_err, stderr=logger_err)
        def stop_logger():
            # Unmounted, the daemon sees its connection end and exits.
            unmount(w("fuse"))
            try:
                logger.wait(timeout=10)
            except subprocess.TimeoutExpired:
                logger.kill()
                logger.wait()
            logger_err.close()
        logger_done = self.cleanup.push("stop blocklog", stop_logger)
        for attempt in range(100):
            if os.path.exists(w("fuse/disk")):
                break
            if logger.poll() is not None:
                break
            time.sleep(0.05)
        if not os.path.exists(w("fuse/disk")):
            with open(w("blocklog.err")) as f:
                raise HarnessError(f"blocklog did not come up: {f.read().strip()}")

        loop = attach_loop(w("fuse/disk"))
        loop_done = self.cleanup.push(f"detach {loop}", lambda: detach_loop(loop))
        with open(w("recorded-loop"), "w") as f:
            f.write(loop + "\n")
        self.check_loop(loop)
        mount(loop, w("mnt"), mount_type(fs), mount_options(fs))
        mounted = self.cleanup.push("unmount the recorded file system", lambda: unmount(w("mnt")))
        root = w("mnt")

        pages = make_pages(random.Random(f"{args.seed}-pages"))
        populate(root, pages)
        syncfs(root)
        self.check_flushes_reach_log(root)
        self.before = snapshot(root)
        syncfs(root)

        self.mark("run")
        started = time.monotonic()
        with Bystander(os.path.join(root, BYSTANDER_FOLDER, "log.txt")) as bystander:
            result = subprocess.run([args.program], cwd=os.path.join(root, PAGE_FOLDER), stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=300)
        self.run_seconds = time.monotonic() - started
        self.bystander_flushes = bystander.flushes
        if result.returncode != 0:
            raise HarnessError(f"{args.program} exited with {result.returncode}:\n"
                               f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")

        # The machine does not stop when the program does: another program's
        # fsync commits the journal with whatever metadata the run left in
        # it (ext4 and XFS also do so on a timer). A crash after that must
        # find no page whose new name was made durable before its content.
        self.mark("after")
        with Bystander(os.path.join(root, BYSTANDER_FOLDER, "log.txt"), once=True):
            pass
        self.after = snapshot(root)
        self.check_run_changed_pages()

        self.mark("unmount")
        self.cleanup.pop_run(mounted)
        if fs == "btrfs":
            forget_btrfs_device(loop)
        self.cleanup.pop_run(loop_done)
        self.mark("end")
        self.cleanup.pop_run(logger_done)

    def check_loop(self, loop):
        """The loop driver must pass flushes on: with its queue in write-back
        mode the block layer sends each flush, and each FUA write as a write
        and a flush (when the queue has no FUA), and loop turns every flush
        into fsync of its backing file. In write-through mode they would be
        dropped and no state in the log would mean anything."""
        queue = f"/sys/block/{os.path.basename(loop)}/queue"
        with open(f"{queue}/write_cache") as f:
            mode = f.read().strip()
        if mode != "write back":
            raise HarnessError(f"{loop} is in {mode!r} mode: flushes would never reach the log")
        with open(f"{queue}/fua") as f:
            if f.read().strip() != "0":
                # A FUA write would be made durable by the loop driver
                # without a flush of its own in the log.
                raise HarnessError(f"{loop} takes FUA writes itself: they would not show as flushes in the log")

    def check_flushes_reach_log(self, root):
        """An fsync on the mounted file system must show up as a flush in the
        log, after the write it made durable."""
        self.mark("probe")
        probe = os.path.join(root, BYSTANDER_FOLDER, "probe")
        content = b"durable " * 512
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, content)
            os.fsync(fd)
        finally:
            os.close(fd)
        self.mark("probe done")
        records = read_log(os.path.join(self.work, "disk.log"))
        start = max(r.index for r in records if r.kind == "M" and r.label == "probe")
        tail = records[start:]
        written = [r for r in tail if r.kind == "W" and bytes(r.data).find(content[:512]) >= 0]
        if not written:
            raise HarnessError("a file's fsync wrote nothing to the log")
        if not any(r.kind == "F" and r.index > written[0].index for r in tail):
            raise HarnessError("a file's fsync did not reach the log as a flush")

    def check_run_changed_pages(self):
        """A run that changed nothing would pass vacuously; one that left or
        lost names makes "old or new" meaningless."""
        if self.after.keys() != self.before.keys():
            raise HarnessError(f"the run left {sorted(self.after.keys() - self.before.keys())} behind "
                               f"and took {sorted(self.before.keys() - self.after.keys())} away")
        changed = [p for p in self.before if self.before[p][0] == "file" and self.after[p] != self.before[p]]
        if not changed:
            raise HarnessError("the run changed no file: there is nothing to lose")
        self.changed = changed

    def mark(self, label):
        with open(os.path.join(self.work, "fuse/mark"), "w") as f:
            f.write(label + "\n")

    # -- the states

    def plan_states(self, records):
        """Splits the run's records into flush intervals and picks the subsets
        of each interval to try."""
        start = max(r.index for r in records if r.kind == "M" and r.label == "run")
        phase = "run"
        for r in records[start:]:
            if r.kind == "M":
                phase = r.label
            r.phase = phase
        self.prefix = [r for r in records[:start] if r.kind in "WZ"]
        intervals, current, flushes = [], [], []
        for r in records[start:]:
            if r.kind in "WZ":
                current.extend(r.pieces())
            elif r.kind == "F":
                intervals.append(current)
                flushes.append(r)
                current = []
        intervals.append(current)  # after the last flush: nothing made these durable
        self.flushes = flushes
        plan = []
        for j, writes in enumerate(intervals):
            # Every write before this interval durable; two flushes in a row
            # leave the same state twice.
            if j == 0 or intervals[j - 1]:
                plan.append((j, ()))
            for subset, how in self.subsets(len(writes)):
                plan.append((j, tuple(subset), how))
        if intervals[-1]:
            plan.append((len(intervals) - 1, tuple(range(len(intervals[-1]))), "all written"))
        return intervals, plan

    def subsets(self, n):
        """Subsets of the n writes of one interval: all of them when they are
        few, else a seeded sample of random subsets, random prefixes (the
        disk wrote in order and stopped), all but one and just one."""
        samples = self.args.samples
        if n < 2:
            return []
        if (1 << n) - 2 <= samples:
            return [([i for i in range(n) if mask >> i & 1], "exhaustive") for mask in range(1, (1 << n) - 1)]
        seen, out = set(), []
        kinds = ["random", "prefix", "all but one", "just one"]
        attempts = 0
        while len(out) < samples and attempts < samples * 20:
            how = kinds[attempts % len(kinds)]
            attempts += 1
            if how == "random":
                subset = [i for i in range(n) if self.rng.random() < 0.5]
            elif how == "prefix":
                subset = list(range(self.rng.randrange(1, n)))
            elif how == "all but one":
                drop = self.rng.randrange(n)
                subset = [i for i in range(n) if i != drop]
            else:
                subset = [self.rng.randrange(n)]
            key = tuple(subset)
            if 0 < len(subset) < n and key not in seen:
                seen.add(key)
                out.append((subset, how))
        return out

    def replay(self):
        w = lambda name: os.path.join(self.work, name)
        records = read_log(w("disk.log"))
        intervals, plan = self.plan_states(records)

        # The durable image: the image as it stood when the run began, then
        # each interval's writes once its flush is passed.
        durable = w("durable.img")
        copy_sparse(w("base.img"), durable)
        fd = os.open(durable, os.O_RDWR)
        try:
            for r in self.prefix:
                apply(fd, r)
        finally:
            os.close(fd)
        dig_holes(durable)

        self.failures, self.checked = [], 0
        applied = 0  # intervals already in the durable image
        for entry in plan:
            j, subset = entry[0], entry[1]
            how = entry[2] if len(entry) > 2 else None
            while applied < j:
                fd = os.open(durable, os.O_RDWR)
                try:
                    for r in intervals[applied]:
                        apply(fd, r)
                finally:
                    os.close(fd)
                applied += 1
            state = w("state.img")
            copy_sparse(durable, state)
            if subset:
                fd = os.open(state, os.O_RDWR)
                try:
                    for i in subset:
                        apply(fd, intervals[j][i])
                finally:
                    os.close(fd)
            name = self.state_name(j, subset, how, intervals)
            problems = self.check_image(state, first=(j == 0 and not subset), last=(entry is plan[-1]))
            self.checked += 1
            if problems:
                self.failures.append((name, problems))
                if self.args.keep_failing and len(self.failures) == 1:
                    copy_sparse(state, self.args.keep_failing)
            if self.failures and not self.args.all_failures and len(self.failures) >= 5:
                break
        self.intervals = intervals
        if self.args.verbose:
            for j, writes in enumerate(intervals):
                phase = self.flushes[j - 1].phase if j > 0 else "run"
                size = sum(r.length for r in writes)
                print(f"{self.fs}: interval {j} ({phase}): {len(writes)} pieces, {size} bytes")

    def state_name(self, j, subset, how, intervals):
        writes = intervals[j]
        where = "at the start of the run" if j == 0 else f"after flush {j} of {len(self.flushes)}"
        phase = self.flushes[j - 1].phase if j > 0 else "run"
        name = f"{where} (during '{phase}')"
        if subset:
            kept = ", ".join(writes[i].name for i in subset[:8]) + (", ..." if len(subset) > 8 else "")
            name += f" + {len(subset)} of the {len(writes)} pieces written after it ({how}: log records {kept})"
        return name

    def check_image(self, image, first, last):
        """Mounts a rebuilt image, recovering its journal, and checks it."""
        mnt = os.path.join(self.work, "check")
        if FILESYSTEMS[self.fs].get("fsck"):
            # 0: clean, 1: errors fixed, 2: fixed, reboot; more: not repaired.
            fsck = subprocess.run(["e2fsck", "-fy", image], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if fsck.returncode > 2:
                return [f"fsck could not repair the file system (status {fsck.returncode})"]
        loop = attach_loop(image)
        loop_done = self.cleanup.push(f"detach {loop}", lambda: detach_loop(loop))
        try:
            try:
                mount(loop, mnt, mount_type(self.fs), mount_options(self.fs))
            except OSError as e:
                return [f"the file system does not mount ({e.strerror}; the kernel log says why)"]
            mounted = self.cleanup.push("unmount a replayed state", lambda: unmount(mnt))
            state = snapshot(mnt)
            self.cleanup.pop_run(mounted)
        finally:
            if self.fs == "btrfs":
                forget_btrfs_device(loop)
            self.cleanup.pop_run(loop_done)
        problems = check_state(state, self.before, self.after)
        # The two ends must be exact, else the log is not the disk's story.
        if first and state != self.before:
            problems.append("the replayed start is not the folder as it was before the run")
        if last and state != self.after:
            problems.append("the replay of the whole log is not the folder as the run left it")
        return problems

    def report(self, seconds):
        writes = sum(len(i) for i in self.intervals)
        print(f"{self.fs}: {self.checked} states checked: {len(self.flushes) + 1} flush points, "
              f"{writes} pieces written after the run began; program ran {self.run_seconds:.2f} s "
              f"(the bystander flushed {self.bystander_flushes} times meanwhile); "
              f"{len(self.changed)} files changed; {seconds:.1f} s in all")
        for name, problems in self.failures:
            print(f"{self.fs}: FAILED state {name}:")
            for p in problems:
                print(f"    {p}")
        if self.failures and not self.args.all_failures:
            print(f"{self.fs}: (stopped at the first failures; --all-failures checks every state)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the program to run in the page folder")
    parser.add_argument("--logger", required=True, help="the blocklog FUSE daemon")
    parser.add_argument("--fs", action="append", choices=sorted(FILESYSTEMS),
                        help="file system to test (repeatable; default all)")
    parser.add_argument("--samples", type=int, default=int(os.environ.get("PAGEFIX_CRASH_SAMPLES", "40")),
                        help="subsets tried between two flush points (default 40, or PAGEFIX_CRASH_SAMPLES)")
    parser.add_argument("--seed", default=os.environ.get("PAGEFIX_CRASH_SEED", "1"),
                        help="seed of the subsets and the pages (default 1, or PAGEFIX_CRASH_SEED)")
    parser.add_argument("--all-failures", action="store_true", help="check every state even after failures")
    parser.add_argument("--verbose", action="store_true", help="show the writes between flush points")
    parser.add_argument("--keep-failing", metavar="FILE", help="save the first failing state's image here")
    args = parser.parse_args()
    args.program = os.path.abspath(args.program)
    args.logger = os.path.abspath(args.logger)
    os.environ["PATH"] = os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin"
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)

    try:
        check_machine()
        remove_stale_work()
        try:
            own_mount_namespace()
        except OSError as e:
            raise Skip(f"this process may not make a mount namespace of its own ({e.strerror})")
    except Skip as e:
        print(f"SKIPPED: {e}")
        return SKIP

    passed = failed = skipped = 0
    for fs in args.fs or sorted(FILESYSTEMS):
        why_not = check_filesystem(fs)
        if why_not:
            print(f"{fs}: SKIPPED: {why_not}")
            skipped += 1
            continue
        started = time.monotonic()
        crashes = Crashes(args, fs)
        try:
            crashes.record_run()
            crashes.replay()
            crashes.report(time.monotonic() - started)
            if crashes.failures:
                failed += 1
            else:
                passed += 1
        except (HarnessError, subprocess.TimeoutExpired, OSError) as e:
            print(f"{fs}: ERROR: {e}")
            failed += 1
        except Interrupted as e:
            print(f"{fs}: {e}")
            return 1
        finally:
            crashes.cleanup.run_all()
    print(f"file systems passed: {passed}, failed: {failed}, skipped: {skipped}")
    if failed:
        return 1
    return 0 if passed else SKIP


if __name__ == "__main__":
    sys.exit(main())
