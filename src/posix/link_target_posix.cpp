#include "link_target_posix.h"

#include <sys/stat.h>

#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

#include "link_rules.h"

namespace pagefix {
namespace {

// Reads a link's target; returns the system's error, or 0.
int read_link(int folder, const std::string& name, std::size_t hint, std::string& target) {
    std::vector<char> buffer(hint + 2);
    for (;;) {
        ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return errno;
        if (static_cast<std::size_t>(n) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(n));
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Where a walk stopped short of its end, and why.
struct Stop {
    enum Kind {
        missing,            // a name on the way, or a link's target, is not there
        not_a_folder,       // a name on the way is neither a folder nor a link
        last_not_a_folder,  // the folder sought is something else
        last_a_folder,      // the file sought is a folder
        refused,            // a link the rule does not follow: `refusal`
        failed,             // a step failed: `error`
    };
    explicit Stop(Kind why, int system_error = 0, std::string refused_by = {})
        : kind(why), error(system_error), refusal(std::move(refused_by)) {}
    Kind kind;
    int error;            // for `failed`
    std::string refusal;  // for `refused`
};

// The walk: the folder reached so far, its path, and what is left to go.
// It ends at the file that the last name leads to, not opened (`name`), or
// inside the folder that it names.
class Walk {
public:
    enum class Goal { file, folder };

    Walk(Fd start, std::string start_path, std::deque<std::string> rest, uid_t runner, Goal goal)
        : folder(std::move(start)), path(std::move(start_path)), rest_(std::move(rest)), runner_(runner), goal_(goal) {}

    std::optional<Stop> run();

    Fd folder;         // where the walk is
    std::string path;  // its path, for messages
    std::string name;  // the file sought, in `folder`

private:
    std::optional<Stop> splice_link(const std::string& part, const struct stat& link);
    std::optional<Stop> enter(const char* next_name, std::string next_path);

    std::deque<std::string> rest_;
    uid_t runner_;
    Goal goal_;
    int links_ = 0;
};

std::optional<Stop> Walk::run() {
    while (!rest_.empty()) {
        std::string part = std::move(rest_.front());
        rest_.pop_front();
        bool last = rest_.empty();
        if (part == "." || part == "..") {
            if (auto stop = enter(part.c_str(), part == "." ? path : parent_path(path))) return stop;
            if (last && goal_ == Goal::file) return Stop{Stop::last_a_folder};
            continue;
        }
        struct stat st {};
        if (::fstatat(folder.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Stop{errno == ENOENT ? Stop::missing : Stop::failed, errno};
        }
        if (S_ISLNK(st.st_mode)) {
            if (auto stop = splice_link(part, st)) return stop;
        } else if (last && goal_ == Goal::file) {
            name = part;
            return std::nullopt;
        } else if (!S_ISDIR(st.st_mode)) {
            return Stop{last ? Stop::last_not_a_folder : Stop::not_a_folder};
        } else if (auto stop = enter(part.c_str(), joined_path(path, part))) {
            return stop;
        }
    }
    if (goal_ == Goal::file) return Stop{Stop::last_a_folder};
    return std::nullopt;
}

// Puts what the link says in its place, if the link may be followed.
std::optional<Stop> Walk::splice_link(const std::string& part, const struct stat& link) {
    if (++links_ > most_links) return Stop{Stop::failed, ELOOP};
    struct stat holder {};
    if (::fstat(folder.get(), &holder) != 0) return Stop{Stop::failed, errno};
    bool the_page = goal_ == Goal::file && links_ == 1;
    if (Failure refused = link_refusal(link.st_uid, runner_, holder.st_uid, the_page, joined_path(path, part))) {
        return Stop{Stop::refused, 0, *refused};
    }
    std::string target;
    if (int error = read_link(folder.get(), part, static_cast<std::size_t>(link.st_size), target)) {
        return Stop{Stop::failed, error};
    }
    if (target.empty()) return Stop{Stop::missing};
    if (target[0] == '/') {
        if (auto stop = enter("/", "/")) return stop;
    }
    std::deque<std::string> parts = path_components(target);
    rest_.insert(rest_.begin(), parts.begin(), parts.end());
    return std::nullopt;
}

std::optional<Stop> Walk::enter(const char* next_name, std::string next_path) {
    Fd next(::openat(folder.get(), next_name, walk_flags | O_NOFOLLOW));
    if (!next.valid()) return Stop{Stop::failed, errno};
    folder = std::move(next);
    path = std::move(next_path);
    return std::nullopt;
}

}  // namespace

Result<LinkTarget> follow_link(int folder, const std::string& folder_path, const std::string& name,
                               uid_t runner) {
    Fd start(::openat(folder, ".", walk_flags));
    if (!start.valid()) return step_failed("cannot follow the link", errno);
    Walk walk(std::move(start), folder_path, {name}, runner, Walk::Goal::file);
    std::optional<Stop> stop = walk.run();
    if (!stop) return LinkTarget{std::move(walk.folder), walk.path, walk.name};
    switch (stop->kind) {
        case Stop::missing: return std::string("Broken symbolic link");
        case Stop::last_a_folder: return std::string("Is a directory");
        case Stop::refused: return stop->refusal;
        case Stop::not_a_folder:
        case Stop::last_not_a_folder: return step_failed("cannot follow the link", ENOTDIR);
        case Stop::failed: break;
    }
    return step_failed("cannot follow the link", stop->error);
}

FoundFolder find_folder(const std::string& path, uid_t runner) {
    bool absolute = !path.empty() && path[0] == '/';
    std::string start_path = "/";
    if (!absolute) {
        char* cwd = ::getcwd(nullptr, 0);
        start_path = cwd != nullptr ? cwd : ".";
        std::free(cwd);
    }
    FoundFolder found;
    Fd start(::open(absolute ? "/" : ".", walk_flags));
    if (!start.valid()) {
        found.answer = {NameAnswer::unknown, system_reason(errno)};
        return found;
    }
    Walk walk(std::move(start), start_path, path_components(path), runner, Walk::Goal::folder);
    std::optional<Stop> stop = walk.run();
    if (!stop) {
        found.answer = {NameAnswer::folder, {}};
        found.folder = std::move(walk.folder);
        return found;
    }
    switch (stop->kind) {
        case Stop::missing:
        case Stop::not_a_folder: found.answer = {NameAnswer::nothing_there, {}}; break;
        case Stop::last_not_a_folder:
        case Stop::last_a_folder: found.answer = {NameAnswer::not_a_folder, {}}; break;
        case Stop::refused: found.answer = {NameAnswer::unknown, stop->refusal}; break;
        case Stop::failed:
            // Gone, or turned into a file, between two steps: as if it had never been there.
            if (stop->error == ENOENT || stop->error == ENOTDIR) {
                found.answer = {NameAnswer::nothing_there, {}};
            } else {
                found.answer = {NameAnswer::unknown, system_reason(stop->error)};
            }
            break;
    }
    return found;
}

}  // namespace pagefix
