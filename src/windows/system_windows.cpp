#include "system.h"

#include <windows.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "file_state_windows.h"
#include "folder_path_windows.h"
#include "handle_windows.h"
#include "open_page_windows.h"
#include "report.h"
#include "run_output.h"
#include "safe_point_windows.h"
#include "terminal_text.h"
#include "waiting_rules.h"
#include "windows_paths.h"
#include "windows_text.h"

namespace pagefix {
namespace {

// Why the run stops between two pages; the first cause is kept.
enum StopCause : LONG { no_stop = 0, interrupted, output_closed, session_ending };

volatile LONG stop_cause = no_stop;
volatile LONG abandon_flag = 0;   // the page being written is to be given up
HANDLE between_pages = nullptr;   // set once the run will start no other page
HANDLE no_page_write = nullptr;   // set while no temporary file of the run exists
HANDLE main_thread = nullptr;     // for cancelling a write that blocks it

void request_stop(StopCause cause) { InterlockedCompareExchange(&stop_cause, cause, no_stop); }

StopCause current_cause() { return static_cast<StopCause>(InterlockedCompareExchange(&stop_cause, no_stop, no_stop)); }

// A write that failed because the reader has gone, as after `pagefix | more`
// when more quits. Linux stops the run on SIGPIPE; this is that stop.
bool reader_gone(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

// A standard stream, or nullptr where the caller closed it: its lines are
// then dropped, as on Linux, where such a stream is /dev/null. A handle that
// the parent closed can fail to be asked at all; where Wine started the
// program with a Unix descriptor closed, the handle is whatever Wine opened
// under that number first, the current folder, which takes no lines.
HANDLE standard_handle(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    SetLastError(NO_ERROR);
    DWORD type = GetFileType(handle);
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return nullptr;
    FILE_BASIC_INFO basic{};
    if (type == FILE_TYPE_DISK && GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return nullptr;
    }
    return handle;
}

// Console lines: UTF-16 on a console, so that every name shows as it is;
// UTF-8 with CR LF line ends when the stream is redirected.
class WindowsStream {
public:
    explicit WindowsStream(DWORD which) : handle_(standard_handle(which)) {
        DWORD mode = 0;
        console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
    }

    void line(std::string_view text, bool buffered, bool escape) {
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return;
        if (console_) {
            flush();
            std::wstring wide = to_wide(escape ? escaped_for_terminal(text) : std::string(text)) + L"\r\n";
            DWORD written = 0;
            if (!WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
                note_error();
            }
            return;
        }
        pending_.append(text.data(), text.size());
        pending_ += "\r\n";
        if (write_output_now(buffered, false, pending_.size())) flush();  // a console's lines went out above
    }

    void flush() {
        std::size_t done = 0;
        while (done < pending_.size()) {
            DWORD written = 0;
            if (!WriteFile(handle_, pending_.data() + done, static_cast<DWORD>(pending_.size() - done), &written,
                           nullptr) || written == 0) {
                note_error();
                break;
            }
            done += written;
        }
        pending_.clear();
    }

    DWORD error() const { return error_; }
    HANDLE handle() const { return handle_; }

private:
    void note_error() {
        DWORD error = GetLastError();
        if (error == ERROR_INVALID_HANDLE) {
            // The stream was closed after all: its lines are dropped, as
            // where the caller closed it.
            handle_ = nullptr;
            return;
        }
        if (error_ == 0) error_ = error;
        if (reader_gone(error)) request_stop(output_closed);
    }

    HANDLE handle_;
    bool console_ = false;
    std::string pending_;
    DWORD error_ = 0;  // the first error, kept for the end of the run
};

WindowsStream& stream(Stream which) {
    static WindowsStream out(STD_OUTPUT_HANDLE);
    static WindowsStream err(STD_ERROR_HANDLE);
    return which == Stream::out ? out : err;
}

// Windows ends the process a few seconds after a close, logoff or shutdown
// event reaches it. The page in hand gets its share of that time to be
// finished; then it is given up, its temporary file removed, and a write
// that blocks the run is cancelled.
void wait_for_safe_point() {
    const SessionEndBudget budget = session_end_budget(console_closing_ms);
    if (between_pages == nullptr || WaitForSingleObject(between_pages, budget.finish_ms) == WAIT_OBJECT_0) return;
    InterlockedExchange(&abandon_flag, 1);
    if (main_thread != nullptr) CancelSynchronousIo(main_thread);
    if (no_page_write != nullptr) WaitForSingleObject(no_page_write, budget.give_up_ms);
}

// Runs on a thread of its own. Ctrl-C and Ctrl-Break stop the run after the
// page in hand. A closing console, a logoff or a shutdown ends the process
// as soon as this returns, so it returns only at a safe point.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            request_stop(interrupted);
            return TRUE;
        case CTRL_LOGOFF_EVENT: {
            // Every console program hears of every logoff; one that runs
            // outside any user's session (a scheduled task) is not ended.
            DWORD session = 0;
            if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0) return TRUE;
            [[fallthrough]];
        }
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            request_stop(session_ending);
            wait_for_safe_point();
            return TRUE;
        default:
            return FALSE;
    }
}

// The exit status of a run that a stop ended.
[[noreturn]] void end_stopped_run() {
    if (current_cause() == output_closed) {
        if (DWORD error = stream(Stream::out).error()) report("standard output: " + system_message(error));
        ExitProcess(exit_failure);
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// Errors that say the name leads nowhere, or not to a folder.
bool no_such_folder(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return true;
        default:
            return false;
    }
}

NameAnswer answer_for(DWORD attributes) {
    return {attributes & FILE_ATTRIBUTE_DIRECTORY ? NameAnswer::folder : NameAnswer::not_a_folder, {}};
}

NameAnswer answer_for_error(DWORD error, const std::wstring& name) {
    if (error == ERROR_BAD_DEV_TYPE) {
        // A device is there, as NUL is under Wine; a share is not (Wine has no network).
        return {network_path(name) ? NameAnswer::nothing_there : NameAnswer::not_a_folder, {}};
    }
    if (no_such_folder(error)) return {NameAnswer::nothing_there, {}};
    return {NameAnswer::unknown, system_message(error)};
}

}  // namespace

std::vector<Argument> arguments(int argc, wchar_t** argv) {
    std::vector<Argument> args;
    for (int i = 1; i < argc; ++i) args.push_back({argv[i], to_utf8(argv[i])});
    return args;
}

// A name that Windows' path rules read otherwise than it is written (a
// trailing dot or space, a device's name) cannot reach the folder it names,
// whether or not another folder answers to what Windows reads: the run must
// not go on in that other folder, or in the current one. The attributes
// answer at once, without opening anything (a name may be a device, which
// an open could disturb); a link is opened, to ask what it leads to.
NameAnswer ask_about(const std::wstring& name) {
    if (std::optional<Misreading> misread = misread_name(name)) {
        return {NameAnswer::unknown, misread_reason(misread->kind, to_utf8(misread->written), to_utf8(misread->read))};
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        return answer_for_error(GetLastError(), name);
    }
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return answer_for(data.dwFileAttributes);
    Handle target = open_to_ask(name, true);
    if (!target.valid()) return answer_for_error(GetLastError(), name);
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(target.get(), FileBasicInfo, &basic, sizeof basic)) {
        return {NameAnswer::unknown, system_message(GetLastError())};
    }
    return answer_for(basic.FileAttributes);
}

// The folder is opened and held for the run's store, which lists it
// through that handle; the current folder does not change.
Failure enter_folder(const std::wstring& folder) {
    Result<RunFolder> opened = open_run_folder(folder);
    if (!opened) return opened.reason();
    keep_entered_folder(std::move(*opened));
    return std::nullopt;
}

void write_line(Stream which, std::string_view text, Text kind) {
    stream(which).line(text, which == Stream::out, kind == Text::with_names);
}

Failure flush_output() {
    stream(Stream::out).flush();
    if (DWORD error = stream(Stream::out).error()) return system_message(error);
    return std::nullopt;
}

bool guard_process() {
    // The streams are taken now, before any file is opened.
    stream(Stream::out);
    stream(Stream::err);
    between_pages = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    no_page_write = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    main_thread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    SetConsoleCtrlHandler(on_console_event, TRUE);
    return true;
}

// Called between pages: once it says so, the run starts no other page,
// which is the point that a closing session waits for.
bool stop_requested() {
    if (current_cause() == no_stop) return false;
    if (between_pages != nullptr) SetEvent(between_pages);
    return true;
}

void stop_now() {
    if (between_pages != nullptr) SetEvent(between_pages);
    flush_output();
    end_stopped_run();
}

bool begin_page_write() {
    // Cleared before the flag is read, so that the handler either sees this
    // write coming or this write sees the run ending.
    if (no_page_write != nullptr) ResetEvent(no_page_write);
    if (InterlockedCompareExchange(&abandon_flag, 0, 0) == 0) return true;
    end_page_write();
    return false;
}

void end_page_write() {
    if (no_page_write != nullptr) SetEvent(no_page_write);
}

bool page_write_abandoned() { return InterlockedCompareExchange(&abandon_flag, 0, 0) != 0; }

// FileIdInfo of Windows 8, which the headers for Windows 7 do not name.
constexpr auto file_id_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct IdInfo {
    ULONGLONG volume;
    unsigned char file[16];
};

// A file's identity as the page store tells it (volume serial and file
// index). Wine cannot say it for a standard stream that it made from a Unix
// descriptor, which has no name for it; the file's number (the Unix inode)
// is still told as its ID (Windows 8 and later), with no volume.
std::vector<FileId> output_files() {
    std::vector<FileId> files;
    for (Stream which : {Stream::out, Stream::err}) {
        HANDLE handle = stream(which).handle();
        if (handle == nullptr || GetFileType(handle) != FILE_TYPE_DISK) continue;
        BY_HANDLE_FILE_INFORMATION info{};
        IdInfo id{};
        if (GetFileInformationByHandle(handle, &info)) {
            files.push_back(file_id(info));
        } else if (GetFileInformationByHandleEx(handle, file_id_info, &id, sizeof id)) {
            std::uint64_t low = 0, high = 0;
            std::memcpy(&low, id.file, sizeof low);
            std::memcpy(&high, id.file + sizeof low, sizeof high);
            std::uint64_t volume = id.volume & 0xffffffffu;  // the part that the page store's serial has
            if (high == 0) files.push_back({id.volume == 0 ? unknown_device : volume, low});
        }
    }
    return files;
}

}  // namespace pagefix
