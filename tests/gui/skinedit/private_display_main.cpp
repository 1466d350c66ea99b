// main() of the real-window tests: an X server of this test program alone, so that no other
// test's windows, pointer or focus get in the way, and one recording application on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFont>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/qt/app.h"
#include "recording_app.h"

namespace {

// Xvfb picks a free display itself and writes its number to the pipe once it takes clients.
class PrivateDisplay {
  public:
    PrivateDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // no stray server when the tests crash
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The number and its line feed come in two writes; the server dies if the pipe is
        // closed between them.
        std::string number;
        char c = 0;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (c == '\n' && !number.empty()) display_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    PrivateDisplay x;
    if (x.display().empty()) {
        std::fprintf(stderr, "cannot start a private Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", x.display().c_str(), 1);  // for this program and what it starts
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    int result = 0;
    {
        RecordingApp app(argc, argv);
        ui_font();
        result = RUN_ALL_TESTS();
    }
    return result;
}
