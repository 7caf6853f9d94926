// Runs a program on a real console and hands back what the console shows.
// The tests start this host with a console of its own and no window
// (CREATE_NO_WINDOW, which Wine supports without a display); the host runs
// the rest of its command line with the console as its standard streams,
// then writes the screen's lines, UTF-8, each ended by '\n', to its own
// standard output, and exits with the program's exit status.
//
//     console_host.exe "C:\path\pagefix.exe" --help
#include <windows.h>

#include <string>

namespace {

constexpr int host_failed = 250;

std::string to_utf8(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

void say(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

int fail(const char* what) {
    say(std::string("console_host: ") + what + " (error " + std::to_string(GetLastError()) + ")\n");
    return host_failed;
}

// The command line after the host's own name, as it was given.
std::wstring rest_of_command_line() {
    const wchar_t* line = GetCommandLineW();
    bool quoted = false;
    for (; *line != L'\0'; ++line) {
        if (*line == L'"') quoted = !quoted;
        if (!quoted && (*line == L' ' || *line == L'\t')) break;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

}  // namespace

int wmain() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    HANDLE keyboard = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (screen == INVALID_HANDLE_VALUE || keyboard == INVALID_HANDLE_VALUE || !GetConsoleMode(screen, &mode)) {
        return fail("no console");
    }
    // Wide enough that no line of the program wraps.
    constexpr SHORT width = 250, height = 400;
    if (!SetConsoleScreenBufferSize(screen, COORD{width, height})) return fail("cannot size the screen");

    std::wstring command = rest_of_command_line();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = keyboard;
    startup.hStdOutput = screen;
    startup.hStdError = screen;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return fail("cannot start the program");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen, &info)) return fail("cannot ask the screen");
    SHORT rows = info.dwCursorPosition.Y + (info.dwCursorPosition.X > 0 ? 1 : 0);
    std::string shown;
    for (SHORT row = 0; row < rows; ++row) {
        std::wstring cells(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD got = 0;
        if (!ReadConsoleOutputCharacterW(screen, cells.data(), info.dwSize.X, COORD{0, row}, &got)) {
            return fail("cannot read the screen");
        }
        cells.resize(got);
        cells.erase(cells.find_last_not_of(L' ') + 1);
        shown += to_utf8(cells) + "\n";
    }
    say(shown);
    return static_cast<int>(status);
}
