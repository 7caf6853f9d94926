// Which files are the run's own output, and when its buffered lines go out:
// tables.
#include <gtest/gtest.h>

#include <vector>

#include "run_output.h"

namespace {

TEST(RunOutput, IsTheSameFileOrTheSameNumberWhereItsVolumeIsUnknown) {
    using pagefix::FileId;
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
    EXPECT_FALSE(pagefix::is_run_output({}, {7, 100}));
}

TEST(RunOutput, GoesOutUnbufferedOrOnceEnoughIsHeld) {
    constexpr std::size_t held = pagefix::output_buffer_bytes;
    struct Case {
        bool buffered;
        std::size_t pending;
        bool now;
        const char* why;
    } cases[] = {
        {false, 1, true, "an unbuffered line goes out at once"},
        {true, 1, false, "a buffered line waits"},
        {true, held - 1, false, "one byte short"},
        {true, held, true, "enough held"},
        {true, 3 * held, true, "more than enough"},
    };
    for (const Case& c : cases) EXPECT_EQ(pagefix::write_output_now(c.buffered, c.pending), c.now) << c.why;
}

}  // namespace
