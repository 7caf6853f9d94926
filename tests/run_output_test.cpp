// Which files are the run's own output, and when its buffered lines go out:
// tables.
#include <gtest/gtest.h>

#include <vector>

#include "run_output.h"

namespace {

TEST(RunOutput, IsTheSameFileOrTheSameNumberWhereItsVolumeIsUnknown) {
    using pagefix::FileId;
    // One output has a known device, 7; the other has an unknown device, so only its file number,
    // 200, can match.
    const std::vector<FileId> outputs = {{7, 100}, {pagefix::unknown_device, 200}};
    struct Case {
        FileId file;
        bool output;
    } cases[] = {
        {{7, 100}, true}, {{8, 100}, false}, {{7, 101}, false}, {{7, 200}, true}, {{9, 200}, true}, {{9, 201}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagefix::is_run_output(outputs, c.file), c.output) << c.file.device << ":" << c.file.file;
    }
    // An empty list of outputs matches no file.
    EXPECT_FALSE(pagefix::is_run_output({}, {7, 100}));
}

TEST(RunOutput, GoesOutUnbufferedOnATerminalOrOnceEnoughIsHeld) {
    // A buffered line waits until exactly this many bytes are held: held - 1 waits, held goes out.
    constexpr std::size_t held = pagefix::output_buffer_bytes;
    struct Case {
        bool buffered, terminal;
        std::size_t pending;
        bool now;
        const char* why;
    } cases[] = {
        {false, false, 1, true, "an unbuffered line goes out at once"},
        {true, false, 1, false, "a buffered line waits"},
        {true, false, held - 1, false, "one byte short"},
        {true, false, held, true, "enough held"},
        {true, false, 3 * held, true, "more than enough"},
        {true, true, 1, true, "a person watching a terminal sees each line as it comes"},
        {false, true, 1, true, "an unbuffered line on a terminal"},
    };
    // On a terminal a line goes out at once, whether or not it is buffered and however little is
    // held.
    for (const Case& c : cases) EXPECT_EQ(pagefix::write_output_now(c.buffered, c.terminal, c.pending), c.now) << c.why;
}

}  // namespace
