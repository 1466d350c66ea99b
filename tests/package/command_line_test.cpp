// The three programs on the command line, as real processes without any display: --help and
// --version print and end with 0; a missing display ends with one line and a non-zero code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

// Runs a program of the build with display set (nullptr: no DISPLAY at all) and no Wayland.
CommandResult run(const std::string& program, const std::vector<std::string>& args,
                  const char* display) {
    const fs::path dir = fs::temp_directory_path() / ("quillo-cli-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::vector<std::string> argv{(fs::path(PROGRAM_DIR) / program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const CommandResult r = run_command(
        argv, {.env = {display ? std::string("DISPLAY=") + display : "DISPLAY", "WAYLAND_DISPLAY",
                       "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR=" + dir.string()},
               .cwd = dir});
    fs::remove_all(dir);
    return r;
}

const char* const kPrograms[] = {"quillo", "QuilloSkinCreate", "addrpeek"};

TEST(CommandLine, HelpAndVersionPrintAndEndWithoutADisplay) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        const CommandResult version = run(program, {"--version"}, nullptr);
        EXPECT_EQ(version.code, 0);
        EXPECT_EQ(version.out, std::string(program) + " " + QUILLO_VERSION + "\n");
        EXPECT_EQ(version.err, "");

        const CommandResult help = run(program, {"--help"}, nullptr);
        EXPECT_EQ(help.code, 0);
        EXPECT_EQ(help.out.rfind(std::string("Usage: ") + program + " ", 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
    }
    EXPECT_NE(run("quillo", {"--help"}, nullptr).out.find("--in-settings-folder"),
              std::string::npos);
}

TEST(CommandLine, NoDisplayEndsWithOneLine) {
    struct Case {
        const char* display;
        const char* says;
    };
    // A display number nobody serves: no socket, no lock file.
    int n = 900;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    const std::string unserved = ":" + std::to_string(n);
    const Case cases[] = {{nullptr, "no display to open a window on (DISPLAY is not set)"},
                          {unserved.c_str(), "cannot open a window on the display"}};
    for (const char* program : kPrograms) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(program) + " " + (c.display ? c.display : "unset"));
            const CommandResult r = run(program, {}, c.display);
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.err.rfind(std::string(program) + ": " + c.says, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
