// An allocator for the tests, preloaded into the tool (LD_PRELOAD): it fails
// the allocation numbered PAGEFIX_FAIL_ALLOCATION (from 1, counted from the
// process's start), and with PAGEFIX_FAIL_ALLOCATIONS_AFTER=1 every later
// one too, as memory that ran out stays out. So a case can sweep the place
// where memory runs out over every allocation of a run, which no limit on
// the address space does exactly: how much a build needs drifts. With
// PAGEFIX_FAIL_FIRST_ALLOCATION=1 the process's first allocation fails too:
// that is libstdc++'s emergency pool, from which it raises std::bad_alloc
// where memory has run out; without it, the error cannot be raised at all.
//
// It tells the case what happened by lines appended to the file
// PAGEFIX_ALLOCATION_LOG, with calls that take no memory: "failed" when the
// allocation was reached (a run that ends before it is past the sweep's
// end), and "terminate" when std::terminate's handler runs (memory too
// short to raise the error, or an error where none may leave).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* old, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

std::atomic<unsigned long> allocations{0};
thread_local bool exempt = false;  // inside this library's own calls

unsigned long number_from(const char* name) {
    const char* text = std::getenv(name);
    return text == nullptr ? 0 : std::strtoul(text, nullptr, 10);
}

void log_line(const char* line) {
    const char* file = std::getenv("PAGEFIX_ALLOCATION_LOG");
    if (file == nullptr) return;
    int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, line, std::strlen(line));
    ::close(fd);
}

// Whether this allocation is to fail.
bool fails() {
    if (exempt) return false;
    static const unsigned long failing = number_from("PAGEFIX_FAIL_ALLOCATION");
    static const bool after = number_from("PAGEFIX_FAIL_ALLOCATIONS_AFTER") != 0;
    static const bool first = number_from("PAGEFIX_FAIL_FIRST_ALLOCATION") != 0;
    if (failing == 0) return false;
    unsigned long number = ++allocations;
    if (number == 1 && first) {
        errno = ENOMEM;
        return true;
    }
    if (number == failing) log_line("failed\n");
    if (number == failing || (after && number > failing)) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

std::terminate_handler tools_handler = nullptr;

void noted_terminate() {
    log_line("terminate\n");
    if (tools_handler != nullptr) tools_handler();
    std::abort();
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return fails() ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return fails() ? nullptr : __libc_calloc(count, size); }
void* realloc(void* old, std::size_t size) { return fails() ? nullptr : __libc_realloc(old, size); }
void* memalign(std::size_t alignment, std::size_t size) {
    return fails() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    if (fails()) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

// The tool's handler runs behind one that notes it ran.
namespace std {
terminate_handler set_terminate(terminate_handler handler) noexcept {
    using SetTerminate = terminate_handler (*)(terminate_handler) noexcept;
    exempt = true;
    static const auto real = reinterpret_cast<SetTerminate>(dlsym(RTLD_NEXT, "_ZSt13set_terminatePFvvE"));
    exempt = false;
    terminate_handler before = tools_handler;
    tools_handler = handler;
    real(noted_terminate);
    return before;
}
}  // namespace std
