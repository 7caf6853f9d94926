/*
 * blocklog: a FUSE file system with one file, "disk", that stands in for a
 * disk. Its bytes live in a backing file; every change that reaches it and
 * every request to make changes durable is appended, in arrival order, to a
 * log, so that the crash test can rebuild any state a power cut could have
 * left behind.
 *
 *   blocklog BACKING LOG MOUNTPOINT
 *
 * Put a loop device on MOUNTPOINT/disk: the loop driver turns the block
 * layer's flushes into fsync of its backing file, and those arrive here.
 * Writing a short text to MOUNTPOINT/mark puts a labelled mark in the log,
 * in order with the disk's own traffic.
 *
 * The log begins with the 8 bytes "BLKLOG1\n"; then records of a 24-byte
 * header (kind, label length or 0, offset, length; little-endian) with a
 * payload for 'W' (the written bytes) and 'M' (the label):
 *   'W' write      offset, length, bytes
 *   'Z' zeroing    offset, length     (a discard or zero range: reads as 0)
 *   'F' fsync      offset = 1 for fdatasync
 *   'C' close      FUSE's flush, sent on every close(); not a durability point
 *   'M' mark       the label written to MOUNTPOINT/mark
 *
 * The daemon runs single-threaded, so the log order is the order in which
 * requests were served; a write is logged before it is answered, so a write
 * that the disk's user saw completed precedes any flush it then asked for.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

static int backing_fd = -1;
static int log_fd = -1;
static off_t disk_size;
static struct timespec started;

struct record {
    uint32_t kind;
    uint32_t label_length;
    uint64_t offset;
    uint64_t length;
};

/* A log that lost a record would make every replayed state a lie, so a
 * failed log write stops the daemon; the disk then fails loudly. */
static void log_write(const void *data, size_t size) {
    const char *p = data;
    while (size > 0) {
        ssize_t n = write(log_fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            perror("blocklog: cannot write the log");
            _exit(2);
        }
        p += n;
        size -= (size_t)n;
    }
}

static void log_record(char kind, uint64_t offset, uint64_t length, const void *payload, size_t payload_size,
                       uint32_t label_length) {
    struct record r = {(uint32_t)kind, label_length, offset, length};
    log_write(&r, sizeof r);
    if (payload_size > 0) log_write(payload, payload_size);
}

static int is_disk(const char *path) { return strcmp(path, "/disk") == 0; }
static int is_mark(const char *path) { return strcmp(path, "/mark") == 0; }

static void *bl_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    /* With a write-back cache the kernel would hold writes back and send
     * them later in its own order; written through, each one arrives when
     * the loop driver issues it. */
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    cfg->use_ino = 1;
    return NULL;
}

static int bl_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    /* A fixed time: a changing mtime would make the kernel drop its cached
     * pages of the disk on every attribute lookup. */
    st->st_mtim = st->st_ctim = st->st_atim = started;
    if (strcmp(path, "/") == 0) {
        st->st_ino = 1;
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (is_disk(path)) {
        st->st_ino = 2;
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = disk_size;
        st->st_blocks = disk_size / 512;
    } else if (is_mark(path)) {
        st->st_ino = 3;
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

static int bl_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, "disk", NULL, 0, 0);
    fill(buf, "mark", NULL, 0, 0);
    return 0;
}

static int bl_open(const char *path, struct fuse_file_info *fi) {
    if (is_disk(path)) return 0;
    if (is_mark(path)) return (fi->flags & O_ACCMODE) == O_RDONLY ? -EACCES : 0;
    return -ENOENT;
}

static int bl_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
    (void)fi;
    if (is_mark(path)) return 0; /* "echo label > mark" truncates first */
    if (is_disk(path)) return size == disk_size ? 0 : -EPERM;
    return -ENOENT;
}

static int bl_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)fi;
    if (!is_disk(path)) return -EACCES;
    if (offset >= disk_size) return 0;
    if ((off_t)size > disk_size - offset) size = (size_t)(disk_size - offset);
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(backing_fd, buf + done, size - done, offset + (off_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        done += (size_t)n;
    }
    return (int)done;
}

static int bl_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
    (void)fi;
    if (is_mark(path)) {
        size_t n = size;
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) --n;
        log_record('M', 0, 0, buf, n, (uint32_t)n);
        return (int)size;
    }
    if (!is_disk(path)) return -ENOENT;
    /* The disk has a fixed size, as a real one does. */
    if (offset < 0 || offset > disk_size || (off_t)size > disk_size - offset) return -ENOSPC;
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(backing_fd, buf + done, size - done, offset + (off_t)done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        done += (size_t)n;
    }
    log_record('W', (uint64_t)offset, size, buf, size, 0);
    return (int)size;
}

static int bl_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
    (void)fi;
    if (is_disk(path)) log_record('F', datasync ? 1 : 0, 0, NULL, 0, 0);
    return 0;
}

static int bl_flush(const char *path, struct fuse_file_info *fi) {
    (void)fi;
    if (is_disk(path)) log_record('C', 0, 0, NULL, 0, 0);
    return 0;
}

/* The loop driver sends discards as hole punches and zeroing writes as zero
 * ranges; both leave zeros behind, which is all a replay needs to know. */
static int bl_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
    (void)fi;
    if (!is_disk(path)) return -EOPNOTSUPP;
    if (offset < 0 || length < 0 || offset > disk_size || length > disk_size - offset) return -EINVAL;
    if (mode == 0) return 0; /* allocation only: the content stays */
    int zeroing = mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE);
    if (!zeroing || (mode & ~(FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE))) return -EOPNOTSUPP;
    /* The backing file may not know zero ranges (tmpfs does not); a hole
     * reads as zeros just the same. */
    if (fallocate(backing_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) return -errno;
    log_record('Z', (uint64_t)offset, (uint64_t)length, NULL, 0, 0);
    return 0;
}

static const struct fuse_operations operations = {
    .init = bl_init,
    .getattr = bl_getattr,
    .readdir = bl_readdir,
    .open = bl_open,
    .truncate = bl_truncate,
    .read = bl_read,
    .write = bl_write,
    .fsync = bl_fsync,
    .flush = bl_flush,
    .fallocate = bl_fallocate,
};

int main(int argc, char *argv[]) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s BACKING LOG MOUNTPOINT\n", argv[0]);
        return 2;
    }
    /* A test that dies outright must not leave its disk served forever. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    clock_gettime(CLOCK_REALTIME, &started);
    backing_fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (backing_fd < 0) {
        perror(argv[1]);
        return 2;
    }
    struct stat st;
    if (fstat(backing_fd, &st) != 0) {
        perror(argv[1]);
        return 2;
    }
    disk_size = st.st_size;
    log_fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
        perror(argv[2]);
        return 2;
    }
    log_write("BLKLOG1\n", 8);

    /* Foreground and single-threaded: one request at a time, logged in the
     * order it is served. */
    char *fuse_argv[] = {argv[0], "-f", "-s", "-o", "fsname=blocklog,subtype=blocklog", argv[3], NULL};
    return fuse_main(6, fuse_argv, &operations, NULL);
}
