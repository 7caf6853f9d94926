// Giving a page's new file everything the page carries besides its bytes:
// attributes, creation time, alternate data streams (Zone.Identifier, the
// mark of a downloaded file, among them), owner, access rights and
// integrity label, compression and encryption.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "carry_plan.h"
#include "report.h"

namespace pagefix {

// What a page's new file is given while it is being written: it is hidden,
// and it is readable by the runner alone until it has the page's rights.
class NewFileSecurity {
public:
    // Fails only when the runner's own identity cannot be read.
    Failure prepare();
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    std::vector<unsigned char> user_;  // the runner's SID
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// The attributes that a page's new file is created with (new_file_attributes).
DWORD creation_attributes(DWORD page_attributes);

// What the new file, just made, keeps of the page's attributes
// (plan_windows_carry). A page whose encryption the new file did not take
// fails here, before any content is written.
Result<WindowsCarryPlan> new_file_plan(DWORD page_attributes, HANDLE file);

// Compression takes effect on an empty file, so this comes before the
// content. A compression that cannot be kept is a warning.
void carry_storage(const WindowsCarryPlan& plan, HANDLE file, std::vector<std::string>& warnings);

// Copies each named data stream of the file at `page` to the file at
// `file` (both full paths).
Failure carry_streams(const std::wstring& page, const std::wstring& file);

// The page's access rights (DACL, exactly as they are, protected or not)
// and integrity label; then its owner and group where the process may set
// them, as on Linux. Rights or a label that cannot be kept fail the page:
// the new file never falls back to the folder's inherited rights.
Failure carry_security(HANDLE page, HANDLE file);

// The attributes the plan keeps and the page's creation time; the
// last-write time is the new content's. The archive attribute is always
// set, as any write sets it, so that a backup takes the new content.
Failure carry_attributes(const FILE_BASIC_INFO& page, const WindowsCarryPlan& plan, HANDLE file);

}  // namespace pagefix
