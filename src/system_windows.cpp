/*
 * Windows side of the console and interrupt calls. Each standard stream is a WindowsStream built
 * on first use. On a console it writes each line at once as UTF-16; on a redirected handle it
 * gathers UTF-8 lines and writes them out with WriteFile. The first write error of a stream is
 * kept for flush_output. Ctrl+C and Ctrl+Break only set a flag that the run checks between pages,
 * and stop_now flushes standard output and ends the process.
 */
#include "system.h"

#include <windows.h>

#include <string>

#include "windows_text.h"

namespace pagefix {
namespace {

// Console lines: UTF-16 on a console, so that every name shows as it is;
// UTF-8 with CR LF line ends when the stream is redirected.
class WindowsStream {
public:
    explicit WindowsStream(DWORD which) : handle_(GetStdHandle(which)) {
        DWORD mode = 0;
        // GetConsoleMode succeeds only for a console handle, so a file or pipe takes the buffered
        // path.
        console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE &&
                   GetConsoleMode(handle_, &mode);
    }

    void line(std::string_view text, bool buffered) {
        // Without a standard handle the line is dropped, and no error is recorded.
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) return;
        if (console_) {
            flush();
            // Escaped so that control characters in page names cannot act on the console.
            std::wstring wide = to_wide(escaped_for_terminal(text)) + L"\r\n";
            DWORD written = 0;
            if (!WriteConsoleW(handle_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
                note_error();
            }
            return;
        }
        pending_.append(text.data(), text.size());
        pending_ += "\r\n";
        // Standard output is written once 64 KiB pend; standard error is written on every line.
        if (!buffered || pending_.size() >= 64 * 1024) flush();
    }

    void flush() {
        std::size_t done = 0;
        // WriteFile may take less than asked, hence the loop. Zero bytes written counts as an
        // error, so the loop cannot spin, and what stays unwritten is dropped with the rest of
        // pending_.
        while (done < pending_.size()) {
            DWORD written = 0;
            if (!WriteFile(handle_, pending_.data() + done, static_cast<DWORD>(pending_.size() - done),
                           &written, nullptr) || written == 0) {
                note_error();
                break;
            }
            done += written;
        }
        pending_.clear();
    }

    DWORD error() const { return error_; }

private:
    void note_error() {
        // Only the first error is kept; later ones do not replace it.
        if (error_ == 0) error_ = GetLastError();
    }

    HANDLE handle_;
    bool console_ = false;
    std::string pending_;
    DWORD error_ = 0;
};

WindowsStream& stream(Stream which) {
    static WindowsStream out(STD_OUTPUT_HANDLE);
    static WindowsStream err(STD_ERROR_HANDLE);
    return which == Stream::out ? out : err;
}

volatile LONG stop_flag = 0;

// Windows runs this on its own thread. Returning TRUE keeps Ctrl+C and Ctrl+Break from ending the
// process. Other events return FALSE and go on to the default handling.
BOOL WINAPI hold_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    InterlockedExchange(&stop_flag, 1);
    return TRUE;
}

}  // namespace

void write_line(Stream which, std::string_view text) {
    stream(which).line(text, which == Stream::out);
}

Failure flush_output() {
    stream(Stream::out).flush();
    if (DWORD error = stream(Stream::out).error()) return system_message(error);
    return std::nullopt;
}

void guard_process() { SetConsoleCtrlHandler(hold_interrupt, TRUE); }

bool stop_requested() { return stop_flag != 0; }

// Only disk files count. Their id is the volume serial and the 64-bit file index, e.g.
// nFileIndexHigh 1 and nFileIndexLow 5 give 0x100000005.
std::vector<FileId> output_files() {
    std::vector<FileId> files;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE handle = GetStdHandle(which);
        BY_HANDLE_FILE_INFORMATION info{};
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK &&
            GetFileInformationByHandle(handle, &info)) {
            files.push_back({info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow});
        }
    }
    return files;
}

void stop_now() {
    flush_output();
    // The status a process ended by Ctrl+C reports.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace pagefix
