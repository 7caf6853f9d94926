/*
 * Carries a page's Windows metadata onto the new file that will replace it: integrity label, DACL,
 * owner and group, named data streams, compression, creation time and attributes.
 * NewFileSecurity::prepare builds, once, a descriptor whose protected DACL admits only the running
 * user, for creating a private new file. new_file_plan hands the page's and the file's attributes
 * to plan_windows_carry, and carry_storage and carry_attributes apply the resulting plan. A file
 * system that keeps no security or no streams is taken as having nothing to carry. Other errors
 * come back as step_failed reasons.
 */
#include "carry_windows.h"

#include <winioctl.h>

#include <string_view>

#include "carry_rules.h"
#include "handle_windows.h"
#include "windows_text.h"

namespace pagefix {
namespace {

using Bytes = std::vector<unsigned char>;

// The core's names for the attributes, as Windows numbers them (pinned,
// unpinned and no-scrub are missing from older SDKs).
static_assert(win_attribute::hidden == FILE_ATTRIBUTE_HIDDEN && win_attribute::system == FILE_ATTRIBUTE_SYSTEM &&
              win_attribute::archive == FILE_ATTRIBUTE_ARCHIVE && win_attribute::temporary == FILE_ATTRIBUTE_TEMPORARY &&
              win_attribute::not_content_indexed == FILE_ATTRIBUTE_NOT_CONTENT_INDEXED &&
              win_attribute::encrypted == FILE_ATTRIBUTE_ENCRYPTED &&
              win_attribute::compressed == FILE_ATTRIBUTE_COMPRESSED);

// The file system keeps no security, or no streams, at all (FAT, some
// network shares): there is nothing of that kind to carry.
bool not_kept_here(DWORD error) { return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION; }

// Reads parts of a file's security descriptor; returns 0 or the error.
DWORD read_security(HANDLE file, SECURITY_INFORMATION what, Bytes& descriptor) {
    // Starts at 512 bytes and, on ERROR_INSUFFICIENT_BUFFER, grows to the size Windows asks for
    // and tries again. For example, 512 grows to a need of 1200 and the second call succeeds.
    descriptor.resize(512);
    for (;;) {
        DWORD need = 0;
        if (GetKernelObjectSecurity(file, what, descriptor.data(), static_cast<DWORD>(descriptor.size()), &need)) {
            return 0;
        }
        DWORD error = GetLastError();
        // A need no larger than the buffer already held returns the error, so the loop cannot run
        // forever.
        if (error != ERROR_INSUFFICIENT_BUFFER || need <= descriptor.size()) return error;
        descriptor.resize(need);
    }
}

// The mandatory label entries of a descriptor, as bytes, for comparison.
Bytes label_of(Bytes& descriptor) {
    Bytes label;
    BOOL present = FALSE, defaulted = FALSE;
    PACL sacl = nullptr;
    // A descriptor without a SACL yields an empty label, the same as a page that has none.
    if (!GetSecurityDescriptorSacl(descriptor.data(), &present, &sacl, &defaulted) || !present || !sacl) return label;
    for (DWORD i = 0; i < sacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(sacl, i, &ace)) break;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        // Whole ACEs, header included, are collected, so both the level and the policy take part
        // in the comparison.
        if (header->AceType != SYSTEM_MANDATORY_LABEL_ACE_TYPE) continue;
        const auto* bytes = static_cast<const unsigned char*>(ace);
        label.insert(label.end(), bytes, bytes + header->AceSize);
    }
    return label;
}

// Removes a label that the new file took from its folder while the page
// has none: a lower label would let lower-integrity programs write it.
DWORD remove_label(HANDLE file) {
    SECURITY_DESCRIPTOR descriptor{};
    ACL empty{};
    // An empty SACL written as label information clears the file's label. sizeof empty leaves the
    // ACL room for no entries.
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !InitializeAcl(&empty, sizeof empty, ACL_REVISION) ||
        !SetSecurityDescriptorSacl(&descriptor, TRUE, &empty, FALSE) ||
        !SetKernelObjectSecurity(file, LABEL_SECURITY_INFORMATION, &descriptor)) {
        return GetLastError();
    }
    return 0;
}

Failure carry_label(HANDLE page, HANDLE file) {
    Bytes page_label, file_label;
    DWORD error = read_security(page, LABEL_SECURITY_INFORMATION, page_label);
    if (error == 0) error = read_security(file, LABEL_SECURITY_INFORMATION, file_label);
    // If either file system keeps no labels there is nothing to carry, so this is not a failure.
    if (error != 0) return not_kept_here(error) ? Failure() : step_failed("cannot read the integrity label", error);
    Bytes wanted = label_of(page_label);
    // Equal bytes, two empty labels included, need no change.
    if (wanted == label_of(file_label)) return std::nullopt;
    if (wanted.empty()) {
        error = remove_label(file);
    } else if (!SetKernelObjectSecurity(file, LABEL_SECURITY_INFORMATION, page_label.data())) {
        error = GetLastError();
    }
    if (error != 0) return step_failed("cannot keep the integrity label", error);
    return std::nullopt;
}

// The page's DACL as it is, inherited entries included: the low-level call
// sets exactly what it is given and recomputes nothing from the folder.
Failure carry_rights(HANDLE file, Bytes& page) {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(page.data(), &control, &revision)) {
        return step_failed("cannot read the access rights", GetLastError());
    }
    // A protected page DACL stays protected, so folder changes do not flow into the new file. An
    // unprotected one stays open to inheritance, as on the page.
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED)
                                                                 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION);
    if (!SetKernelObjectSecurity(file, what, page.data())) {
        return step_failed("cannot keep the access rights", GetLastError());
    }
    return std::nullopt;
}

// An elevated administrator may give a file to anyone once the restore
// privilege is enabled; it is asked for once, when first needed.
bool enable_restore_privilege() {
    // -1 means not yet asked, 0 refused, 1 enabled. The state is set to 0 before trying, so a
    // refusal is not retried.
    static int state = -1;
    if (state >= 0) return state == 1;
    state = 0;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
    Handle closer(token);
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &wanted.Privileges[0].Luid) &&
        AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS) {
        state = 1;
    }
    return state == 1;
}

// Two null SIDs count as equal; a null one and a set one do not.
bool same_sid(PSID a, PSID b) { return a == b || (a && b && EqualSid(a, b)); }

// Whether the file already has the owner and group of the page.
bool same_owner(HANDLE file, Bytes& page) {
    Bytes now;
    // When the file's owner cannot be read, it counts as different, so that setting it is tried.
    if (read_security(file, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, now) != 0) return false;
    PSID page_owner = nullptr, page_group = nullptr, owner = nullptr, group = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(page.data(), &page_owner, &defaulted);
    GetSecurityDescriptorGroup(page.data(), &page_group, &defaulted);
    GetSecurityDescriptorOwner(now.data(), &owner, &defaulted);
    GetSecurityDescriptorGroup(now.data(), &group, &defaulted);
    return same_sid(page_owner, owner) && same_sid(page_group, group);
}

// Owner and group where the process may set them. Where it may not, the
// new file is the runner's, as on Linux; that is no failure of the page.
void carry_owner(HANDLE file, Bytes& page) {
    if (same_owner(file, page)) return;
    constexpr SECURITY_INFORMATION both = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    // A plain set is tried first, then one with the restore privilege. Last comes the group alone,
    // whose result is ignored.
    if (SetKernelObjectSecurity(file, both, page.data())) return;
    if (enable_restore_privilege() && SetKernelObjectSecurity(file, both, page.data())) return;
    SetKernelObjectSecurity(file, GROUP_SECURITY_INFORMATION, page.data());
}

// A stream as FindFirstStreamW names it: ":Zone.Identifier:$DATA".
bool is_named_data_stream(std::wstring_view name) {
    constexpr std::wstring_view data = L":$DATA";
    // ":Zone.Identifier:$DATA" passes. "::$DATA" is the main stream and is skipped, and the length
    // test demands a name of at least one character.
    return name.size() > data.size() + 1 && name.front() == L':' && name != L"::$DATA" &&
           name.substr(name.size() - data.size()) == data;
}

std::string stream_display(std::wstring_view name) {
    // Drops the leading ':' and the trailing ":$DATA": ":Zone.Identifier:$DATA" has 22 characters,
    // substr(1, 15) gives "Zone.Identifier".
    return to_utf8(name.substr(1, name.size() - 1 - std::wstring_view(L":$DATA").size()));
}

// Copies one stream; returns 0 or the error.
DWORD copy_stream(const std::wstring& from, const std::wstring& to) {
    Handle in(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) return GetLastError();
    // CREATE_NEW fails when the stream already exists, so no stream of the new file is written
    // over.
    Handle out(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    if (!out.valid()) return GetLastError();
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return GetLastError();
        if (got == 0) break;
        DWORD written = 0;
        if (!WriteFile(out.get(), buffer.data(), got, &written, nullptr)) return GetLastError();
        // A short write is reported as ERROR_WRITE_FAULT.
        if (written != got) return ERROR_WRITE_FAULT;
    }
    // The close is checked too, and its failure is returned as the copy's error.
    return out.close() ? 0 : GetLastError();
}

// Closes the stream search however carry_streams returns.
struct StreamSearch {
    HANDLE h;
    ~StreamSearch() { FindClose(h); }
};

}  // namespace

Failure NewFileSecurity::prepare() {
    // A non-empty user_ means the descriptor is already built; later calls reuse it.
    if (!user_.empty()) return std::nullopt;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return step_failed("cannot read the runner's identity", GetLastError());
    }
    Handle closer(token);
    DWORD need = 0;
    // This first call, with no buffer, only learns the size; its failure is expected.
    GetTokenInformation(token, TokenUser, nullptr, 0, &need);
    Bytes info(need);
    if (need == 0 || !GetTokenInformation(token, TokenUser, info.data(), need, &need)) {
        return step_failed("cannot read the runner's identity", GetLastError());
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    Bytes user(static_cast<const unsigned char*>(sid), static_cast<const unsigned char*>(sid) + GetLengthSid(sid));
    // Room for the ACL header and one allow entry that holds the runner's SID.
    acl_.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + user.size(), 0);
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user.data()) ||
        !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return step_failed("cannot prepare a private temporary file", GetLastError());
    }
    user_ = std::move(user);
    // attributes_ points at this object's own descriptor_, which in turn points into acl_. It is
    // therefore good only while this object stays where it is.
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return std::nullopt;
}

DWORD creation_attributes(DWORD page_attributes) { return new_file_attributes(page_attributes); }

Result<WindowsCarryPlan> new_file_plan(DWORD page_attributes, HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) return step_failed("cannot write", GetLastError());
    // A failure in the plan is the page's failure, before anything is carried.
    WindowsCarryPlan plan = plan_windows_carry(page_attributes, info.dwFileAttributes);
    if (plan.failure) return *plan.failure;
    return plan;
}

void carry_storage(const WindowsCarryPlan& plan, HANDLE file, std::vector<std::string>& warnings) {
    // Compression is set only when the plan asks for it. A refusal becomes a warning, and the page
    // is still replaced.
    if (!plan.compress) return;
    USHORT format = COMPRESSION_FORMAT_DEFAULT;
    DWORD returned = 0;
    if (!DeviceIoControl(file, FSCTL_SET_COMPRESSION, &format, sizeof format, nullptr, 0, &returned, nullptr)) {
        warnings.push_back(dropped_compression_note(system_message(GetLastError())));
    }
}

Failure carry_streams(const std::wstring& page, const std::wstring& file) {
    WIN32_FIND_STREAM_DATA found{};
    HANDLE search = FindFirstStreamW(page.c_str(), FindStreamInfoStandard, &found, 0);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // ERROR_HANDLE_EOF on the first search means the page has no streams.
        if (error == ERROR_HANDLE_EOF || not_kept_here(error)) return std::nullopt;
        return step_failed("cannot read the alternate data streams", error);
    }
    StreamSearch closer{search};
    do {
        std::wstring_view name = found.cStreamName;
        // The unnamed main stream is skipped; the new file's content is the rewritten page.
        if (!is_named_data_stream(name)) continue;
        // A stream's path is the file's path followed by its name, e.g.
        // a.htm:Zone.Identifier:$DATA.
        if (DWORD error = copy_stream(page + found.cStreamName, file + found.cStreamName)) {
            return step_failed("cannot keep the alternate data stream " + stream_display(name), error);
        }
    } while (FindNextStreamW(search, &found));
    // The search ends when FindNextStreamW fails. Only ERROR_HANDLE_EOF means the list ran out.
    DWORD error = GetLastError();
    if (error != ERROR_HANDLE_EOF) return step_failed("cannot read the alternate data streams", error);
    return std::nullopt;
}

Failure carry_security(HANDLE page, HANDLE file) {
    Bytes descriptor;
    DWORD error = read_security(page, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                          DACL_SECURITY_INFORMATION, descriptor);
    if (error != 0) return not_kept_here(error) ? Failure() : step_failed("cannot read the access rights", error);
    // The label is set first, then the DACL, then the owner.
    if (Failure failure = carry_label(page, file)) return failure;
    if (Failure failure = carry_rights(file, descriptor)) return failure;
    // Owner and group that cannot be set do not fail the page.
    carry_owner(file, descriptor);
    return std::nullopt;
}

Failure carry_attributes(const FILE_BASIC_INFO& page, const WindowsCarryPlan& plan, HANDLE file) {
    FILE_BASIC_INFO info{};
    // With FileBasicInfo, time fields left at zero are not changed. Only the creation time and the
    // planned attributes are set.
    info.CreationTime = page.CreationTime;
    info.FileAttributes = plan.attributes;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info)) {
        return step_failed("cannot keep the attributes", GetLastError());
    }
    return std::nullopt;
}

}  // namespace pagefix
