#include "temp_name.h"

#include <algorithm>

namespace pagefix {

bool is_temporary_name(std::string_view name) {
    constexpr std::string_view start = ".pagefix-";
    constexpr std::size_t letters = 12;
    if (name.size() != start.size() + letters + 4 || name.substr(0, start.size()) != start) return false;
    std::string_view ending = name.substr(start.size() + letters);
    if (ending != ".tmp" && ending != ".old") return false;
    std::string_view random = name.substr(start.size(), letters);
    return std::all_of(random.begin(), random.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

bool is_left_new_file(std::string_view name) {
    return is_temporary_name(name) && name.substr(name.size() - 4) == ".tmp";
}

bool held_by_running_run(ErrorKind refusal) { return refusal == ErrorKind::in_use; }

}  // namespace pagefix
