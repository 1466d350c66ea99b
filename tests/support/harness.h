#pragma once
// Real quillo processes on a private X server, driven as a user would: xdotool types and
// clicks, the window manager's close request comes from here. Each process runs from its own
// copy of the portable layout, with its own current directory and runtime directory, and
// writes what it shows to a trace file (QUILLO_TRACE).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace harness {

using namespace std::chrono_literals;
constexpr auto kDeadline = 60s;  // generous: a loaded machine runs many of these at once

// An Xvfb of this test process alone, so that focus and pointer belong to this test; with
// a window manager (openbox) on it when asked, for frames, positions and sizes as users get.
// Wm::mutter is GNOME's compositor as a Debian desktop runs it: mutter nested in the Xvfb as a
// Wayland compositor, the programs on its XWayland; it may be missing or fail to start here
// (started() says so, and the test skips). Wm::weston is Wayland's reference compositor in the
// same manner: weston on its X11 backend, a window on the Xvfb, the programs on its XWayland.
class XServer {
  public:
    enum class Wm { none, openbox, mutter, weston };
    // The window manager still runs (true without one); a window it never maps shows why.
    bool wm_running() const;
    explicit XServer(Wm wm = Wm::none);
    ~XServer();
    // The display the programs use, and where its screen is seen (they differ under mutter and
    // weston: XWayland's screen is drawn by the compositor into a window on the Xvfb, at 0,0).
    const std::string& display() const { return display_; }
    const std::string& screen_display() const { return screen_display_; }
    bool started() const { return !display_.empty(); }
    // What a program needs in its environment to open windows here.
    std::vector<std::string> client_env() const;
    // The window manager's process (-1 without one), for tests that make it answer late.
    pid_t wm_pid() const { return wm_ ? wm_->pid() : -1; }

  private:
    void start_openbox();
    void start_mutter();
    void start_weston();
    // An empty runtime folder of the compositor's own (display_ cleared meanwhile); its log's path.
    std::filesystem::path fresh_runtime(const std::string& compositor);
    // The display named after `key` in the compositor's log (up to a comma or the line's end),
    // once it is there; empty if the compositor ends first.
    std::string display_in_log(const std::filesystem::path& log, const std::string& key) const;
    // Waits until a window manager manages the display (its check window on the root).
    bool wait_managing(const std::string& display, const std::string& xauthority) const;

    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<ChildProcess> wm_;
    std::string display_;
    std::string screen_display_;
    std::string xauthority_;                // XWayland's, under mutter
    std::filesystem::path mutter_runtime_;  // the compositor's runtime folder (sockets, log)
};

// Runs xdotool (or any command) on the display; returns its standard output.
std::string run(const XServer& x, const std::string& command);
void xdo(const XServer& x, const std::string& args);
// Waits until the window is mapped and viewable, so that it can take focus and clicks.
void wait_viewable(const XServer& x, const std::string& window);
// The window manager's close request (WM_DELETE_WINDOW), as the title bar's close button.
void close_window(const XServer& x, unsigned long window);
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};
// The client area on the screen.
Rect geometry(const XServer& x, unsigned long window);
// The window with the frame a window manager put around it (_NET_FRAME_EXTENTS).
Rect outer_geometry(const XServer& x, unsigned long window);
// The whole screen as PNG file.
void screenshot(const XServer& x, const std::filesystem::path& png);

// A fresh folder for one test.
std::filesystem::path temp_folder(const std::string& name);
// Where screenshots for people go: QUILLO_SCREENSHOT_DIR, or the fallback (the test's folder).
std::filesystem::path shot_dir(const std::filesystem::path& fallback);
// Polls done() until it holds; false at the deadline.
bool wait_until(const std::function<bool()>& done);

class Quillo {
  public:
    // root holds the copy of the program (prog/), the current directory (cwd/) and the
    // runtime directory (run/). runtime: another copy's runtime directory to share.
    Quillo(const XServer& x, const std::filesystem::path& root, const std::string& port,
           std::optional<std::filesystem::path> runtime = std::nullopt);
    ~Quillo();

    // A command that start() puts before the program, e.g. {"ip", "netns", "exec", "<ns>"}.
    void run_in(std::vector<std::string> prefix) { prefix_ = std::move(prefix); }
    // Runs this program (an installed copy) instead of prog()/quillo, with these arguments.
    void run_program(std::filesystem::path program, std::vector<std::string> args) {
        program_ = std::move(program);
        args_ = std::move(args);
    }
    // More of the environment for start(): "NAME=value" sets, "NAME" removes.
    void add_env(std::string variable) { extra_env_.push_back(std::move(variable)); }
    // Runs it at QT_SCALE_FACTOR=factor; click() then takes the program's own coordinates.
    void scale_by(int factor) {
        add_env("QT_SCALE_FACTOR=" + std::to_string(factor));
        scale_ = factor;
    }
    void start();
    std::filesystem::path prog() const { return root_ / "prog"; }
    std::filesystem::path cwd() const { return root_ / "cwd"; }
    std::filesystem::path runtime() const { return runtime_; }

    std::vector<std::string> trace() const;
    // The first trace line at or after `from` that starts with prefix, waiting for it; its
    // index goes to *at. Fails the test (and returns "") at the deadline.
    std::string wait_line(const std::string& prefix, std::size_t from = 0,
                          std::size_t* at = nullptr) const;
    // Waits until the process has ended; its exit code, or nullopt at the deadline.
    std::optional<int> wait_exit(std::chrono::seconds deadline = kDeadline);
    bool running();

    // Waits until the setup screen is up and notes its window.
    void wait_ready();
    // The setup screen: name, a provider, search. TCP/IP is answered with `host`; blank
    // searches the LAN. Without a name, the one the screen shows (name.det's) is kept.
    enum class Provider { local, tcp };
    void setup(const std::optional<std::string>& name, Provider provider = Provider::local,
               const std::string& host = "");
    // Then create a place or join the first one found; the skin dialog gets skin_answer
    // ("" cancels). Waits until the chat has been entered.
    void create(const std::string& skin_answer = "");
    void join(const std::string& skin_answer = "");
    // Waits until the chat has been entered and notes the window's place.
    void wait_chat();
    // Answers the first skin dialog at or after trace line `from` ("" cancels).
    void answer_skin_dialog(const std::string& file, std::size_t from = 0);
    // Types a line into the input line and presses Enter.
    void say(const std::string& text);
    void click(int x, int y, int button = 1);  // client coordinates of the main window
    unsigned long window() const { return window_; }
    pid_t pid() const { return process_ ? process_->pid() : -1; }
    Rect chat_rect() const { return chat_; }

  private:
    const XServer& x_;
    std::filesystem::path root_;
    std::filesystem::path runtime_;
    std::string port_;
    std::vector<std::string> prefix_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
    std::vector<std::string> extra_env_;
    int scale_ = 1;
    std::unique_ptr<ChildProcess> process_;
    unsigned long window_ = 0;
    Rect chat_;
};

// The start of every caption trace line; the count and the host mark follow.
inline const std::string kPrefix = "caption ◆Rarezu◇　";
// How often line occurs in lines.
long count(const std::vector<std::string>& lines, const std::string& line);
// The last caption a copy showed, as its trace line.
std::string last_caption(const Quillo& q);

}  // namespace harness
