// The three programs on the command line, as real processes without any display: --help and
// --version print and end with 0; a missing display ends with one line and a non-zero code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Ran {
    int code = -1;
    std::string out, err;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a program of the build with display set (nullptr: no DISPLAY at all) and no Wayland.
Ran run(const std::string& program, const std::vector<std::string>& args, const char* display) {
    const fs::path dir = fs::temp_directory_path() / ("quillo-cli-" + std::to_string(getpid()));
    fs::create_directories(dir);
    pid_t pid = fork();
    if (pid == 0) {
        const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        display ? setenv("DISPLAY", display, 1) : unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        const std::string path = (fs::path(PROGRAM_DIR) / program).string();
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Ran r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_file(dir / "out");
    r.err = read_file(dir / "err");
    fs::remove_all(dir);
    return r;
}

const char* const kPrograms[] = {"quillo", "QuilloSkinCreate", "addrpeek"};

TEST(CommandLine, HelpAndVersionPrintAndEndWithoutADisplay) {
    for (const char* program : kPrograms) {
        SCOPED_TRACE(program);
        const Ran version = run(program, {"--version"}, nullptr);
        EXPECT_EQ(version.code, 0);
        EXPECT_EQ(version.out, std::string(program) + " " + QUILLO_VERSION + "\n");
        EXPECT_EQ(version.err, "");

        const Ran help = run(program, {"--help"}, nullptr);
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
            const Ran r = run(program, {}, c.display);
            EXPECT_EQ(r.code, 2);
            EXPECT_EQ(r.err.rfind(std::string(program) + ": " + c.says, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
}

}  // namespace
