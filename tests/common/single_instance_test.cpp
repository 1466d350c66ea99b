#include "common/qt/single_instance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

    if (saved) setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

// Without a runtime folder the lock lies in a folder of the user's own in the temporary
// folder. Whatever another user made there first neither lets a second copy start nor gets
// touched.
TEST(SingleInstance, WithoutARuntimeFolderAnotherUsersFileNeitherBreaksTheLockNorIsTouched) {
    namespace fs = std::filesystem;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    constexpr uid_t kOther = 65534;
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
    const char* was_tmp = std::getenv("TMPDIR");
    std::optional<std::string> saved_tmp =
        was_tmp ? std::optional<std::string>(was_tmp) : std::nullopt;
    const char* was_home = std::getenv("HOME");
    std::optional<std::string> saved_home =
        was_home ? std::optional<std::string>(was_home) : std::nullopt;
    ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
    QTemporaryDir base;
    const fs::path dir = base.path().toStdString();

    // What another user can leave where the lock folder goes.
    struct Case {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& theirs)> plant;
    };
    const auto own = [](const fs::path& p) { ASSERT_EQ(lchown(p.c_str(), kOther, kOther), 0); };
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}},
        {"a file",
         [&](const fs::path& at, const fs::path&) {
             std::ofstream(at) << "theirs";
             own(at);
         }},
        {"a link to their folder",
         [&](const fs::path& at, const fs::path& theirs) {
             fs::create_directory_symlink(theirs, at);
             own(at);
         }},
        {"a link to their file",
         [&](const fs::path& at, const fs::path& theirs) {
             std::ofstream(theirs / "file") << "theirs";
             own(theirs / "file");
             fs::create_symlink(theirs / "file", at);
             own(at);
         }},
        {"their open folder",
         [&](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             fs::permissions(at, fs::perms::all);
             own(at);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A /tmp of its own: world-writable and sticky, like the real one.
        const fs::path tmp = dir / ("tmp" + std::to_string(n)),
                       theirs = dir / ("theirs" + std::to_string(n));
        const fs::path home = dir / ("home" + std::to_string(n));
        ++n;
        fs::create_directories(tmp);
        fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(theirs);
        fs::create_directories(home);
        own(theirs);
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        const std::string name = "QuilloTest" + std::to_string(getpid()) + "-" + std::to_string(n);
        const fs::path at = tmp / ("quillo-" + std::to_string(geteuid()));
        c.plant(at, theirs);
        // Where the lock lay before it had a folder of its own.
        const fs::path old = "/tmp/" + name + "-" + std::to_string(geteuid()) + ".lock";
        const fs::path old_theirs = theirs / "old";
        fs::create_directory(old_theirs);
        own(old_theirs);
        c.plant(old, old_theirs);
        const auto listing = [&] {
            std::string all;
            for (const auto& e : fs::recursive_directory_iterator(theirs)) {
                struct stat st {};
                lstat(e.path().c_str(), &st);
                all += e.path().string() + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_mode) + " " + std::to_string(st.st_mtime) + "\n";
            }
            for (const fs::path& p : {at, old}) {
                struct stat st {};
                if (lstat(p.c_str(), &st) == 0 && st.st_uid == kOther)
                    all += std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                           std::to_string(st.st_size) + " " + std::to_string(st.st_mtime) + "\n";
            }
            return all;
        };
        const std::string before = listing();

        // The lock holder is a child that stays until told, so that every case starts free.
        int hold[2], held[2];
        ASSERT_EQ(pipe(hold), 0);
        ASSERT_EQ(pipe(held), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            const char got = acquire_single_instance(name) ? 'y' : 'n';
            (void)!write(held[1], &got, 1);
            char ignored;
            (void)!read(hold[0], &ignored, 1);
            _exit(0);
        }
        char got = 0;
        ASSERT_EQ(read(held[0], &got, 1), 1);
        EXPECT_EQ(got, 'y');
        EXPECT_FALSE(other_process_gets(name));
        (void)!write(hold[1], "x", 1);
        int status = 0;
        waitpid(holder, &status, 0);
        for (int fd : {hold[0], hold[1], held[0], held[1]}) close(fd);
        EXPECT_TRUE(other_process_gets(name));  // and free again once the holder has gone

        EXPECT_EQ(listing(), before);
        fs::remove(old);
    }

    const auto restore = [](const char* var, const std::optional<std::string>& v) {
        if (v)
            setenv(var, v->c_str(), 1);
        else
            unsetenv(var);
    };
    restore("XDG_RUNTIME_DIR", saved);
    restore("TMPDIR", saved_tmp);
    restore("HOME", saved_home);
}
