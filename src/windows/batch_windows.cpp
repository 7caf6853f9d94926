/*
 * Out-of-line members of WindowsBatchCalls. They flush a staged page's new file, record its id
 * once it has replaced the page, and word the page and folder for messages.
 */
#include "batch_windows.h"

#include "file_state_windows.h"
#include "folder_path_windows.h"
#include "windows_text.h"

namespace pagefix {

std::optional<std::string> WindowsBatchCalls::flush_file(const Staged& staged) {
    if (FlushFileBuffers(staged.new_file->handle())) return std::nullopt;
    return system_message(GetLastError());
}

void WindowsBatchCalls::placed(Staged& staged, PageOutcome& outcome) {
    BY_HANDLE_FILE_INFORMATION info{};
    // When the new file's information cannot be read, outcome.new_id stays as it was and replaced_
    // learns nothing.
    if (!GetFileInformationByHandle(staged.new_file->handle(), &info)) return;
    outcome.new_id = file_id(info);
    // Keyed by the new file's index, so a later lookup by that index finds the page's old file.
    replaced_[outcome.new_id.file] = file_id(staged.state().facts.info).file;
}

std::string WindowsBatchCalls::page_name(const Staged& staged) { return to_utf8(staged.state().path); }

std::string WindowsBatchCalls::folder_described(const Folder& folder) { return "the folder " + shown_folder(folder); }

std::string WindowsBatchCalls::folder_where(const Folder& folder) { return " in " + shown_folder(folder); }

}  // namespace pagefix
