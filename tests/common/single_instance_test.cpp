#include "common/qt/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "tests/support/child_process.h"

namespace {

// The descriptor of this process that has path open, or -1.
int open_descriptor(const std::string& path) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

bool close_on_exec(int fd) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) == 0) return std::stoul(line.substr(6), nullptr, 8) & 02000000;
    }
    return false;
}

// Another process of this user trying the lock: true when it got it. The child only calls
// the function and ends, so forking this process is enough.
bool other_process_gets(const std::string& name) {
    const int code = run_forked([&] { return acquire_single_instance(name) ? 0 : 1; });
    EXPECT_LT(code, 128) << "ended by a signal";
    return code == 0;
}

}  // namespace

TEST(SingleInstance, OneProcessOfTheUserHoldsTheLock) {
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    QTemporaryDir runtime;
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit().constData(), 1), 0);
    const std::string name = "QuilloTest" + std::to_string(getpid());

    EXPECT_TRUE(other_process_gets(name));  // it held the lock and ended: free again
    ASSERT_TRUE(acquire_single_instance(name));
    EXPECT_FALSE(other_process_gets(name));

    std::string file = runtime.path().toStdString() + "/" + name + ".lock";
    int fd = open_descriptor(file);
    ASSERT_GE(fd, 0) << file;
    EXPECT_TRUE(close_on_exec(fd));  // programs we start do not inherit it

    // Without a runtime folder the lock lies in /tmp, one per user.
    ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
    const std::string other = name + "b";
    EXPECT_TRUE(other_process_gets(other));
    ASSERT_TRUE(acquire_single_instance(other));
    EXPECT_FALSE(other_process_gets(other));
    std::string tmp_file = "/tmp/" + other + "-" + std::to_string(getuid()) + ".lock";
    EXPECT_GE(open_descriptor(tmp_file), 0) << tmp_file;
    std::filesystem::remove(tmp_file);

    if (saved) setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}
