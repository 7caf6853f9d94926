// The run's own standard streams on any POSIX system: the files they go
// to are not pages, streams that the caller closed never become a page, and
// a terminal is shown names it cannot be driven by.
#include <fcntl.h>
#include <unistd.h>

#include "end_to_end.h"

namespace {

// `pagefix > log.htm`: the log is where the run writes, not a page.
TEST_F(EndToEnd, TheFileThatTheOutputGoesToIsLeftAlone) {
    write("a.htm", page_lower);
    ToolOptions logged;
    logged.out_file = path("log.htm");
    ToolResult result = run(logged);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, lines({"pagefix: warning: log.htm: this run's own output goes to this file; left as it is"}));
    EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"log.htm", lines({processing("a.htm"), processing("log.htm")})}}));
}

// `pagefix > log.htm` and `pagefix 2> log.htm`: the log is where the run
// writes, not a page.
TEST_F(EndToEnd, TheFileThatEitherStreamGoesToIsLeftAlone) {
    const std::string warning = "pagefix: warning: log.htm: this run's own output goes to this file; left as it is";
    for (int stream : {1, 2}) {
        SCOPED_TRACE(stream == 1 ? "standard output" : "standard error");
        write("a.htm", page_lower);
        write("log.htm", "");
        ToolOptions logged;
        fs::path log = path("log.htm");
        logged.child_setup = [stream, log] {
            int fd = open(log.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0 || dup2(fd, stream) < 0) _exit(125);
            close(fd);
        };
        ToolResult result = run(logged);
        EXPECT_EQ(result.status, 0);
        const std::string progress = lines({processing("a.htm"), processing("log.htm")});
        EXPECT_EQ(stream == 1 ? result.err : result.out, stream == 1 ? lines({warning}) : progress);
        const std::string log_bytes = stream == 1 ? progress : lines({warning});
        EXPECT_EQ(snapshot(), (Snapshot{{"a.htm", fixed_lower}, {"log.htm", log_bytes}}));
    }
}

// A parent may start the tool with its standard streams closed: what the
// tool would have printed must never land in a page.
TEST_F(EndToEnd, ClosedStandardStreamsNeverBecomeAPage) {
    write("x", "<title>a</title></head>");
    fs::create_symlink("x", path("a.htm"));
    fs::create_directories(path("b.htm"));
    write("c.htm", page_lower);
    ToolOptions closed;
    closed.child_setup = [] {
        close(0);
        close(1);
        close(2);
    };
    ToolResult result = run(closed);
    EXPECT_EQ(result.status, 1) << "b.htm is a folder";
    EXPECT_EQ(snapshot(), (Snapshot{{"x", "<title>a</title>" + block + "</head>"}, {"a.htm", "link to x"},
                                    {"b.htm", "folder"}, {"c.htm", fixed_lower}}));
}

// A name cannot forge lines or drive the terminal it is shown on; where the
// output is redirected, its bytes are kept as they are.
TEST_F(EndToEnd, ATerminalIsShownControlCharactersEscaped) {
    const std::string name = "evil\nProcessing x.htm...\x1b[2J.htm";
    write(name, "ILBRK");
    ToolOptions terminal;
    terminal.terminal = true;
    ToolResult shown = run(terminal);
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, "Processing evil\\nProcessing x.htm...\\x1b[2J.htm...\r\n");
    ToolResult redirected = run();
    EXPECT_EQ(redirected.out, lines({processing(name)}));
}

}  // namespace
