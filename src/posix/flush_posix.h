// What a file system offers a batch's flush, and the flushes themselves;
// which of them a batch takes, and when, is the batch's (batch.h).
#pragma once

#include <cstdint>

#include "batch.h"

namespace pagefix {

// How the file system of `fd` takes a flush of the whole (whole_flush_covers;
// in memory; twice where it has no journal).
FlushFacts flush_facts_of(int fd);

// Flushes the whole file system that `fd` is on, once (Linux: syncfs;
// elsewhere sync, which may return before the disk has it); false, with
// errno, where it failed.
bool flush_file_system(int fd);

// Unwritten data of the whole system, in bytes, which a flush of a whole
// file system would wait for too; the most there is where it cannot be asked.
std::uint64_t unwritten_bytes();

// Whether the file system of `folder` writes its metadata to disk in no
// fixed order (ext2, ext4 without a journal). There a power cut after a
// rename can find the replaced file freed on disk while the folder's entry
// still names it, and fsck then drops the page's name; so the old file keeps
// a name until the folder itself has been flushed.
bool metadata_in_any_order(int folder);

}  // namespace pagefix
