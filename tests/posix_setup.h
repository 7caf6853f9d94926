// What POSIX end-to-end cases need to set up: other users, fewer rights,
// and a copy of the tool that any user may run.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

bool running_as_root();

// For a child: drops the right to override file permissions, so that a
// test running as root meets permission bits as a user would.
void drop_permission_override();

// For a child: drops the right to take a lease on files of others, so that
// a run as root on pages given to another user has no lease and meets the
// change watch and the file states alone, as it would where leases are
// refused.
void drop_lease_right();

// For a child: becomes the user `uid` with group `gid` and the extra groups.
std::function<void()> as_user(uid_t uid, gid_t gid, std::vector<gid_t> groups = {});

// The tool, copied once per test process to a place any user may run it
// from (the build tree may lie under folders others cannot enter).
std::string binary_for_any_user();

// The user and group that stand for "someone else" in these cases.
inline constexpr uid_t other_user = 65534;
inline constexpr gid_t other_group = 65534;

// The strace program, or empty where there is none.
std::string strace_program();

// For a child that runs under strace: LeakSanitizer cannot work under a
// tracer, and the sanitizer build's tool must not fail for that.
void untraced_leaks_off();

// For a child: the tool may hold `count` descriptors; what the test runner
// itself left open does not count.
std::function<void()> descriptor_limit(rlim_t count);

// How many of the run's hidden files (".pagefix-*") a folder holds.
std::size_t temporary_files(const std::filesystem::path& folder);
