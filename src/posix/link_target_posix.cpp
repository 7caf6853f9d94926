#include "link_target_posix.h"

#include <sys/stat.h>

#include <deque>
#include <vector>

#include "link_rules.h"

namespace pagefix {
namespace {

Failure read_link(int folder, const std::string& name, std::size_t hint, std::string& target) {
    std::vector<char> buffer(hint + 2);
    for (;;) {
        ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return step_failed("cannot follow the link", errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The walk: the folder reached so far, its path, and what is left to go.
class Walk {
public:
    Walk(Fd start, std::string path, const std::string& name, uid_t runner)
        : folder_(std::move(start)), path_(std::move(path)), rest_{name}, runner_(runner) {}

    Result<LinkTarget> run();

private:
    Failure splice_link(const std::string& part, const struct stat& link);
    Failure enter(const char* name, std::string path);

    Fd folder_;
    std::string path_;
    std::deque<std::string> rest_;
    uid_t runner_;
    int links_ = 0;
};

Result<LinkTarget> Walk::run() {
    while (!rest_.empty()) {
        std::string part = std::move(rest_.front());
        rest_.pop_front();
        bool last = rest_.empty();
        if (part == "." || part == "..") {
            if (Failure failure = enter(part.c_str(), part == "." ? path_ : parent_path(path_))) return *failure;
            if (last) return std::string("Is a directory");
            continue;
        }
        struct stat st {};
        if (::fstatat(folder_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return std::string("Broken symbolic link");
            return step_failed("cannot follow the link", errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (Failure failure = splice_link(part, st)) return *failure;
        } else if (last) {
            return LinkTarget{std::move(folder_), path_, part};
        } else if (!S_ISDIR(st.st_mode)) {
            return step_failed("cannot follow the link", ENOTDIR);
        } else if (Failure failure = enter(part.c_str(), joined_path(path_, part))) {
            return *failure;
        }
    }
    return std::string("Is a directory");
}

// Puts what the link says in its place, if the link may be followed.
Failure Walk::splice_link(const std::string& part, const struct stat& link) {
    if (++links_ > most_links) return step_failed("cannot follow the link", ELOOP);
    struct stat holder {};
    if (::fstat(folder_.get(), &holder) != 0) return step_failed("cannot follow the link", errno);
    if (Failure refused = link_refusal(link.st_uid, runner_, holder.st_uid, links_, joined_path(path_, part))) {
        return refused;
    }
    std::string target;
    if (Failure failure = read_link(folder_.get(), part, static_cast<std::size_t>(link.st_size), target)) {
        return failure;
    }
    if (target.empty()) return std::string("Broken symbolic link");
    if (target[0] == '/') {
        if (Failure failure = enter("/", "/")) return failure;
    }
    std::deque<std::string> parts = path_components(target);
    rest_.insert(rest_.begin(), parts.begin(), parts.end());
    return std::nullopt;
}

Failure Walk::enter(const char* name, std::string path) {
    Fd next(::openat(folder_.get(), name, walk_flags | O_NOFOLLOW));
    if (!next.valid()) return step_failed("cannot follow the link", errno);
    folder_ = std::move(next);
    path_ = std::move(path);
    return std::nullopt;
}

}  // namespace

Result<LinkTarget> follow_link(int folder, const std::string& folder_path, const std::string& name,
                               uid_t runner) {
    Fd start(::openat(folder, ".", walk_flags));
    if (!start.valid()) return step_failed("cannot follow the link", errno);
    return Walk(std::move(start), folder_path, name, runner).run();
}

}  // namespace pagefix
