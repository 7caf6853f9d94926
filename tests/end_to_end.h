// The end-to-end fixture: the built tool, run in a fresh scratch folder per
// case, with its output, its exit status and every file of the folder
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "page_fix.h"
#include "run_tool.h"

namespace fs = std::filesystem;

inline const std::string block(pagefix::style_block);

// Pages as a user would have them, with what the tool must make of them.
inline const std::string page_lower = "<html><head><title>A</title></head>\r\n<body>ILBRK GTSS LTSS</body>";
inline const std::string fixed_lower =
    "<html><head><title>A</title>" + block + "</head>\r\n<body><br>  >       <</body>";
inline const std::string page_upper = "<HTML><HEAD><TITLE>B</TITLE></HEAD>ILBRK</HTML>\n";
inline const std::string fixed_upper = "<HTML><HEAD><TITLE>B</TITLE>" + block + "</HEAD><br> </HTML>\n";

// Text lines as the tool ends them on this platform.
std::string lines(const std::vector<std::string>& each);
std::vector<std::string> split_lines(const std::string& text);
std::string processing(const std::string& name);

// Linux sorts the names; Windows hands them over in its search's order,
// which the tests do not fix.
void expect_lines(const std::string& actual, std::vector<std::string> expected);

#ifdef _WIN32
bool under_wine();

// Runs a Unix shell command in `folder` (Wine only) and waits for it;
// returns whether it ran and succeeded.
bool run_unix(const fs::path& folder, const std::wstring& command);

// Whether a folder holds any of the run's hidden files (".pagefix-*").
bool temporary_file_in(const fs::path& folder);
#endif

// Everything in a folder: files with their bytes, folders, links with their
// targets, and "special" for anything else. Hidden files are included, so a
// temporary file left behind shows.
using Snapshot = std::map<std::string, std::string>;

// For a folder of pages that each hold "ILBRK": every page is either as it
// was or fully rewritten, in the order the run handles them, and nothing was
// added; returns how many were rewritten.
std::size_t rewritten_prefix(const Snapshot& after, std::size_t pages);

class EndToEnd : public ::testing::Test {
protected:
    fs::path root;  // made for this case alone, and removed after it

    void SetUp() override;
    void TearDown() override;

    fs::path path(const std::string& name) const { return root / fs::u8path(name); }
    void write(const std::string& name, const std::string& bytes) const;
    Snapshot snapshot() const;
    ToolResult run(const ToolOptions& options = {}) const { return run_tool(root, options); }
    ToolResult run_with(std::vector<std::string> args) const;
};
