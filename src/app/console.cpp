#include "console.h"

#include "system.h"

namespace pagefix {
namespace {

class ProcessConsole final : public Console {
public:
    void line(Stream stream, std::string_view text) override {
        // Standard output goes first, so that the lines of both streams
        // keep their order when they end up in one file.
        if (stream == Stream::err) flush_output();
        write_line(stream, text);
    }
    bool stop_requested() override { return pagefix::stop_requested(); }
    std::vector<FileId> output_files() override { return pagefix::output_files(); }
};

}  // namespace

Console& process_console() {
    static ProcessConsole console;
    return console;
}

}  // namespace pagefix
