/*
 * Matches a page's file against the run's output streams, and decides when held output is written
 * out.
 */
#include "run_output.h"

#include <algorithm>

namespace pagefix {

bool is_run_output(const std::vector<FileId>& outputs, FileId file) {
    return std::any_of(outputs.begin(), outputs.end(), [&file](const FileId& output) {
        // An output with an unknown device matches on file number alone, so a file with that
        // number on any volume counts as run output.
        return output == file || (output.device == unknown_device && output.file == file.file);
    });
}

bool write_output_now(bool buffered, bool terminal, std::size_t pending) {
    return !buffered || terminal || pending >= output_buffer_bytes;
}

}  // namespace pagefix
