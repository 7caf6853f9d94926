// What each file system that holds pages is, asked once for all its files.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>

#include "batch.h"
#include "call_rules.h"

namespace pagefix {

// What the file system of `fd` is, for the calls its files need.
FileSystemFacts facts_of(int fd);

// What a file system has shown of itself so far: asked once for all its files.
struct FileSystemKnown {
    FileSystemFacts facts;
    Generations generations = Generations::unknown;
    std::optional<FlushFacts> flush;  // how it takes a batch's flush, once one is committed there
};

// The file systems met so far, by device.
class FileSystems {
public:
    // The file system of `fd`, on `device`: asked the first time only.
    FileSystemKnown& of(int fd, dev_t device);

private:
    std::map<dev_t, FileSystemKnown> known_;
};

}  // namespace pagefix
