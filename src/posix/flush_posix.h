// Making a batch of new files durable before any of them replaces a page.
#pragma once

#include <cstddef>
#include <vector>

#include "report.h"

namespace pagefix {

// Flushes the content and metadata of `files`, all on one file system, to
// stable storage. Returns, per file, why it could not be flushed. Where the
// file system is known to write everything out in one flush of the whole
// file system (syncfs), that is used; it is narrowed down to the file with
// one fsync each where it fails, and not used at all where the system holds
// much unrelated unwritten data, which that one flush would wait for.
std::vector<Failure> flush_files(const std::vector<int>& files, std::size_t bytes);

// Flushes the whole file system that `fd` is on (Linux: syncfs, twice where
// one is not enough).
bool flush_file_system(int fd);

// Whether the file system of `folder` writes its metadata to disk in no
// fixed order (ext2, ext4 without a journal). There a power cut after a
// rename can find the replaced file freed on disk while the folder's entry
// still names it, and fsck then drops the page's name; so the old file keeps
// a name until the folder itself has been flushed.
bool metadata_in_any_order(int folder);

}  // namespace pagefix
