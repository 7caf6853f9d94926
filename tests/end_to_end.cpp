#include "end_to_end.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

unsigned long process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

#ifdef _WIN32

bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Wine starts a Unix program without a process to wait on, so the command
// leaves its status in a mark when it is done, failed or not. The mark is
// waited for as long as a loaded machine may take to start a Windows
// program from the command (under qemu, for the 32-bit build); the wait
// ends as soon as it is there.
bool run_unix(const fs::path& folder, const std::wstring& command) {
    if (!under_wine()) return false;
    std::wstring line = L"Z:\\bin\\sh -c \"" + command + L"; echo $? > .unix-status && mv .unix-status .unix-done\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.wstring().c_str(),
                        &startup, &process)) {
        return false;
    }
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    fs::path mark = folder / ".unix-done";
    auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string status;
    std::ifstream(mark) >> status;
    std::error_code ignored;
    return fs::remove(mark, ignored) && status == "0";
}

bool temporary_file_in(const fs::path& folder) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((folder / ".pagefix-*").wstring().c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return true;
}

#endif

std::string lines(const std::vector<std::string>& each) {
    std::string text;
    for (const std::string& line : each) text += line + line_end;
    return text;
}

std::string processing(const std::string& name) { return "Processing " + name + "..."; }

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> result;
    std::string::size_type start = 0, end;
    std::string eol = line_end;
    while ((end = text.find(eol, start)) != std::string::npos) {
        result.push_back(text.substr(start, end - start));
        start = end + eol.size();
    }
    if (start < text.size()) result.push_back(text.substr(start));
    return result;
}

void expect_lines(const std::string& actual, std::vector<std::string> expected) {
#ifdef _WIN32
    std::vector<std::string> got = split_lines(actual);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(actual, lines(split_lines(actual))) << "every line ends in CR LF";
#else
    EXPECT_EQ(actual, lines(expected));
#endif
}

// A new folder, never one that another run of the tests (another preset at
// the same time) may be using: the process id is in the name, and a name
// that exists already is never taken over.
void EndToEnd::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    for (int attempt = 0;; ++attempt) {
        root = fs::temp_directory_path() / ("pagefix-e2e-" + std::to_string(process_id()) + "-" +
                                            std::to_string(attempt) + "-" + info->name());
        if (fs::create_directory(root)) break;
    }
}

namespace {

// Every right back to the owner, a folder's before looking inside it: a case
// that took some away, and ended before it gave them back, must still leave
// nothing behind.
void give_rights_back(const fs::path& folder) {
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (fs::directory_iterator entry(folder, ignored), end; entry != end; entry.increment(ignored)) {
        if (entry->is_symlink(ignored)) continue;
        if (entry->is_directory(ignored)) {
            give_rights_back(entry->path());
        } else {
            fs::permissions(entry->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
}

}  // namespace

void EndToEnd::TearDown() {
    give_rights_back(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

void EndToEnd::write(const std::string& name, const std::string& bytes) const {
    fs::create_directories(path(name).parent_path());
    std::ofstream(path(name), std::ios::binary) << bytes;
}

Snapshot EndToEnd::snapshot() const {
    Snapshot result;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).generic_u8string();
        if (entry.is_symlink()) {
            result[name] = "link to " + fs::read_symlink(entry.path()).generic_u8string();
        } else if (entry.is_directory()) {
            result[name] = "folder";
        } else if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            result[name] = std::string(std::istreambuf_iterator<char>(in), {});
        } else {
            result[name] = "special";
        }
    }
    return result;
}

ToolResult EndToEnd::run_with(std::vector<std::string> args) const {
    ToolOptions options;
    options.args = std::move(args);
    return run(options);
}

std::size_t rewritten_prefix(const Snapshot& after, std::size_t pages) {
    EXPECT_EQ(after.size(), pages) << "no file is added";
    std::size_t rewritten = 0, position = 0;
    for (const auto& [name, bytes] : after) {
        EXPECT_TRUE(bytes == "ILBRK" || bytes == "<br> ") << name << ": " << bytes;
        if (bytes == "<br> ") {
            EXPECT_EQ(rewritten++, position) << name << " is rewritten out of order";
        }
        ++position;
    }
    return rewritten;
}
