#include "file_state_windows.h"

namespace pagefix {

bool read_facts(HANDLE file, FileFacts& facts) {
    return GetFileInformationByHandle(file, &facts.info) &&
           GetFileInformationByHandleEx(file, FileBasicInfo, &facts.basic, sizeof facts.basic);
}

FileState file_state(const FileFacts& facts) {
    auto time = [](const LARGE_INTEGER& t) {
        return FileTime{t.QuadPart / 10'000'000, (t.QuadPart % 10'000'000) * 100};
    };
    FileState state;
    FileId id = file_id(facts.info);
    state.device = id.device;
    state.file = id.file;
    state.size = file_size(facts.info);
    state.mode = facts.basic.FileAttributes;
    state.modified = time(facts.basic.LastWriteTime);
    state.changed = time(facts.basic.ChangeTime);
    return state;
}

EntryKind entry_kind(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    return EntryKind::regular;
}

}  // namespace pagefix
