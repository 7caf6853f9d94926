#include "run_tool.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_process_posix.h"
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
unsigned long process_id() { return GetCurrentProcessId(); }
#else
unsigned long process_id() { return static_cast<unsigned long>(getpid()); }
#endif

std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Captured streams live outside the folder under test, whose every file is
// checked afterwards.
struct CaptureFiles {
    fs::path dir;
    CaptureFiles() {
        static int counter = 0;
        dir = fs::temp_directory_path() /
              ("pagefix-capture-" + std::to_string(process_id()) + "-" + std::to_string(++counter));
        fs::create_directories(dir);
    }
    ~CaptureFiles() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    fs::path out() const { return dir / "out"; }
    fs::path err() const { return dir / "err"; }
};

}  // namespace

#ifdef _WIN32

const char* const line_end = "\r\n";

namespace {

// The binary's path as the build wrote it: a Unix path when cross-built,
// which Wine reaches through drive Z:.
std::wstring binary_path(std::string path) {
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    return fs::u8path(path).make_preferred().wstring();
}

HANDLE open_capture(const fs::path& file) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE h = CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create capture file");
    return h;
}

// The writing end of a pipe whose reading end is already closed.
HANDLE pipe_without_reader() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE reader = nullptr, writer = nullptr;
    if (!CreatePipe(&reader, &writer, &inherit, 0)) throw std::runtime_error("cannot create a pipe");
    CloseHandle(reader);
    return writer;
}

}  // namespace

ToolResult run_tool(const fs::path& folder, const ToolOptions& options) {
    CaptureFiles capture;
    std::wstring command = L"\"" + binary_path(options.binary) + L"\"";
    for (const std::string& arg : options.args) command += L" " + fs::u8path(arg).wstring();
    HANDLE out = options.output_reader_gone ? pipe_without_reader()
                                            : open_capture(options.out_file.empty() ? capture.out() : options.out_file);
    HANDLE err = options.merge_streams ? out : open_capture(capture.err());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                  folder.wstring().c_str(), &startup, &process);
    CloseHandle(out);
    if (err != out) CloseHandle(err);
    if (!started) throw std::runtime_error("cannot start pagefix");
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    ToolResult result;
    result.status = static_cast<int>(code);
    if (!options.output_reader_gone && options.out_file.empty()) result.out = slurp(capture.out());
    if (!options.merge_streams) result.err = slurp(capture.err());
    return result;
}

#else

const char* const line_end = "\n";

namespace {

// A pseudo-terminal for the tool's streams; what it shows is read back
// after the run (it is small, and the terminal holds it meanwhile).
class Terminal {
public:
    Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            throw std::runtime_error("cannot open a pseudo-terminal");
        }
        slave_ = ptsname(master_);
    }
    ~Terminal() { close(master_); }
    const std::string& slave() const { return slave_; }
    std::string shown() const {
        std::string text;
        char buffer[4096];
        fcntl(master_, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        return text;
    }

private:
    int master_;
    std::string slave_;
};

// In the child: standard output and error as the options ask.
void redirect_streams(const ToolOptions& options, const CaptureFiles& capture, const Terminal* terminal) {
    int out = -1, err = -1;
    if (terminal != nullptr) {
        out = err = open(terminal->slave().c_str(), O_RDWR);
    } else {
        fs::path out_path = options.out_file.empty() ? capture.out() : options.out_file;
        out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        err = options.merge_streams ? out : open(capture.err().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    // The tool gets the standard streams and nothing more: a descriptor
    // limit in a case means what it says.
    if (out > 2) close(out);
    if (err > 2 && err != out) close(err);
}

}  // namespace

ToolResult run_tool(const fs::path& folder, const ToolOptions& options) {
    CaptureFiles capture;
    std::unique_ptr<Terminal> terminal(options.terminal ? new Terminal : nullptr);
    std::vector<std::string> args{options.binary};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // In a group of its own, so that a tracer and the tool it started go
    // together if the case ends early.
    pid_t pid = fork_in_own_group();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        default_signals();
        redirect_streams(options, capture, terminal.get());
        if (chdir(folder.c_str()) != 0) _exit(126);
        if (options.child_setup) options.child_setup();
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    StartedChild child(pid);
    if (options.while_running) options.while_running(pid, options.out_file.empty() ? capture.out() : options.out_file);
    int wait_status = child.wait();
    ToolResult result;
    // Kept apart: a tool that exits with 141 did not die of SIGPIPE.
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
    if (terminal) {
        result.out = terminal->shown();
        return result;
    }
    if (options.out_file.empty()) result.out = slurp(capture.out());
    if (!options.merge_streams) result.err = slurp(capture.err());
    return result;
}

#endif
