// What Windows says of an open file, in the core's terms: its identity, its
// kind and its state.
#pragma once

#include <windows.h>

#include <cstdint>

#include "change_rules.h"
#include "file_identity.h"

namespace pagefix {

// What the page was when it was opened, to tell whether anyone changed it
// before its replacement.
struct FileFacts {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
};

bool read_facts(HANDLE file, FileFacts& facts);

// A file's identity: its volume's serial number and its file index.
inline FileId file_id(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A file's length in bytes.
inline std::uint64_t file_size(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// What the core compares to tell a change (windows_file_state).
FileState file_state(const FileFacts& facts);

// What a listing's attributes say the entry is.
EntryKind entry_kind(DWORD attributes);

}  // namespace pagefix
