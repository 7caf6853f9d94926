/*
 * Reads two views of an open file's metadata and turns them into the core's identity, change state
 * and entry kind; read_facts must have filled FileFacts before file_state uses it.
 */
#include "file_state_windows.h"

namespace pagefix {

bool read_facts(HANDLE file, FileFacts& facts) {
    // Fails if either query fails; `facts` may then be partly filled.
    return GetFileInformationByHandle(file, &facts.info) &&
           GetFileInformationByHandleEx(file, FileBasicInfo, &facts.basic, sizeof facts.basic);
}

FileState file_state(const FileFacts& facts) {
    FileId id = file_id(facts.info);
    return windows_file_state({id.device, id.file, file_size(facts.info), facts.info.nNumberOfLinks,
                               static_cast<unsigned>(facts.basic.FileAttributes), facts.basic.LastWriteTime.QuadPart,
                               facts.basic.ChangeTime.QuadPart});
}

EntryKind entry_kind(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::directory;
    // A reparse point that is also a directory counts as a directory, since that bit is tested
    // first.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::link;
    return EntryKind::regular;
}

}  // namespace pagefix
