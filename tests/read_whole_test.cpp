// Reading a page whole, against files that end early, grow, or fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "read_whole.h"

namespace {

// A file as a read sees it: its bytes, handed out at most `chunk` at a
// time, and an error after `fail_after` bytes if that is set.
struct FakeFile {
    std::string bytes;
    std::size_t chunk;
    std::size_t fail_after = std::string::npos;
    std::size_t at = 0;

    std::optional<std::string> operator()(char* dest, std::size_t want, std::size_t& got) {
        if (at >= fail_after) return std::string("cannot read: Input/output error");
        got = std::min({want, chunk, bytes.size() - at});
        bytes.copy(dest, got, at);
        at += got;
        return std::nullopt;
    }
};

TEST(ReadWhole, TakesThePageWholeOrNotAtAll) {
    constexpr std::size_t never = std::string::npos;
    struct Case {
        const char* bytes;          // what the file holds while it is read
        std::size_t chunk;          // the most one read hands out
        std::size_t fail_after;     // bytes read before a read fails
        std::size_t size;           // the length the page had when it was opened
        const char* expected;       // the failure, or nullptr
        const char* why;
    };
    const Case cases[] = {
        {"", 4096, never, 0, nullptr, "an empty page"},
        {"abcdef", 4096, never, 6, nullptr, "one read, shorter than asked: the end"},
        {"abcdef", 2, never, 6, nullptr, "short reads are continued"},
        {"abcdefg", 4096, never, 6, "File grew while being read", "one byte too many"},
        {"abc", 4096, never, 6, "File shrank while being read", "the end comes early"},
        {"abcdef", 2, 4, 6, "cannot read: Input/output error", "a read error"},
    };
    for (const Case& c : cases) {
        FakeFile file{c.bytes, c.chunk, c.fail_after};
        std::vector<char> buffer(c.size + 1);
        std::optional<std::string> expected;
        if (c.expected) expected = c.expected;
        EXPECT_EQ(pagefix::read_whole(buffer.data(), c.size, file), expected) << c.why;
        if (!c.expected) {
            EXPECT_EQ(std::string(buffer.data(), c.size), c.bytes) << c.why;
        }
    }
}

}  // namespace
