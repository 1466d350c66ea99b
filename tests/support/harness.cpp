#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// Last: Xlib defines macros such as None and Bool.
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace harness {

namespace {

// The portable layout the build made: quillo and skin/ side by side.
const fs::path bin_dir = QUILLO_RUNTIME_DIR;

// Makes one shell word of any text. Nothing is special inside single quotes except the quote
// itself, so each one closes the word, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

XServer::XServer(Wm wm) {
    // Xvfb picks a free display number itself and writes it to the pipe once it takes
    // clients: a number that another test takes at the same moment can never make this test
    // talk to that test's server.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no X server could be started";
        return;
    }
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp", "-br"},
        ChildProcess::Options{.out = ChildProcess::Stream::null(),
                              .err = ChildProcess::Stream::null(),
                              .keep_fd = fds[1],
                              .end_with_parent = true});  // no stray server after a crash
    close(fds[1]);
    // The number and its line feed come in two writes; the server dies if the pipe is closed
    // between them.
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (c == '\n' && !number.empty()) {
        display_ = screen_display_ = ":" + number;
        if (wm == Wm::openbox) start_openbox();
        if (wm == Wm::mutter) start_mutter();
        if (wm == Wm::weston) start_weston();
    } else {
        ADD_FAILURE() << "no X server could be started";
    }
}

bool XServer::wm_running() const { return !wm_ || wm_->running(); }

std::vector<std::string> XServer::client_env() const {
    return {"DISPLAY=" + display_,
            xauthority_.empty() ? std::string("XAUTHORITY") : "XAUTHORITY=" + xauthority_};
}

fs::path XServer::fresh_runtime(const std::string& compositor) {
    display_.clear();
    mutter_runtime_ =
        fs::temp_directory_path() /
        ("quillo-" + compositor + "-" + std::to_string(getpid()) + "-" + screen_display_.substr(1));
    fs::remove_all(mutter_runtime_);
    fs::create_directories(mutter_runtime_);
    fs::permissions(mutter_runtime_, fs::perms::owner_all);
    return mutter_runtime_ / (compositor + ".log");
}

std::string XServer::display_in_log(const fs::path& log, const std::string& key) const {
    std::string display;
    wait_until([&] {
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            if (const auto at = line.find(key); at != std::string::npos)
                display = line.substr(at + key.size(), line.find(',', at) - at - key.size());
        return !display.empty() || !wm_->running();
    });
    return display;
}

void XServer::start_mutter() {
    // Nested in the Xvfb, mutter starts an XWayland of its own, names its display in its log
    // and writes the display's key into its runtime folder; it manages windows once it has
    // set its check window on the root.
    const fs::path log = fresh_runtime("mutter");
    if (sh("command -v mutter && command -v dbus-run-session") != 0) return;
    wm_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-run-session", "--", "mutter", "--nested", "--wayland",
                                 "--sm-disable", "--wayland-display", "wayland-quillo"},
        ChildProcess::Options{
            .env = {"DISPLAY=" + screen_display_, "XDG_RUNTIME_DIR=" + mutter_runtime_.string(),
                    "WAYLAND_DISPLAY", "MUTTER_DEBUG_DUMMY_MODE_SPECS=1024x768"},
            .out = ChildProcess::Stream::null(),
            .err = ChildProcess::Stream::to(log)});
    const std::string display = display_in_log(log, "Using public X11 display ");
    if (display.empty()) return;
    for (const auto& f : fs::directory_iterator(mutter_runtime_))
        if (f.path().filename().string().starts_with(".mutter-Xwaylandauth."))
            xauthority_ = f.path().string();
    if (!wait_managing(display, xauthority_)) return;
    display_ = display;
    // Xlib in this process (close_window) finds the key there too.
    setenv("XAUTHORITY", xauthority_.c_str(), 1);
}

bool XServer::wait_managing(const std::string& display, const std::string& xauthority) const {
    const std::string env =
        "DISPLAY=" + display + (xauthority.empty() ? "" : " XAUTHORITY=" + xauthority) + " ";
    const bool managing = wait_until([&] {
        return !wm_->running() ||
               output_of(env + "xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                       .find("window id") != std::string::npos;
    });
    return managing && wm_->running();
}

void XServer::start_weston() {
    // weston's X11 backend opens its output as a window on the Xvfb; its XWayland takes the
    // first free display number, named in weston's log, and starts at the first client. Its
    // window manager takes no key (no XAUTHORITY) and manages once its check window is set.
    const fs::path log = fresh_runtime("weston");
    if (sh("command -v weston") != 0) return;
    wm_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"weston", "--backend=x11-backend.so", "--xwayland", "--no-config",
                                 "--socket=wayland-quillo", "--width=1024", "--height=768",
                                 "--log=" + log.string()},
        ChildProcess::Options{
            .env = {"DISPLAY=" + screen_display_, "XDG_RUNTIME_DIR=" + mutter_runtime_.string(),
                    "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XAUTHORITY"},
            .out = ChildProcess::Stream::null(),
            .err = ChildProcess::Stream::null()});
    const std::string display = display_in_log(log, "xserver listening on display ");
    if (display.empty() || !wait_managing(display, "")) return;
    // weston's seat follows the Xvfb's mouse by the steps it sees in its window, from where the
    // mouse last came in; a mouse already inside when the window opened is elsewhere for weston.
    // Out of the window and back in, both agree.
    output_of("DISPLAY=" + screen_display_ +
              " xdotool mousemove 1279 1023 sleep 0.2 mousemove 512 384");
    display_ = display;
}

void XServer::start_openbox() {
    // openbox claims the screen before it is ready, and a window mapped before it has finished
    // starting can stay unmapped for good. It runs its start-up command once it is ready.
    const fs::path ready =
        fs::temp_directory_path() /
        ("quillo-openbox-" + std::to_string(getpid()) + "-" + display_.substr(1));
    // A marker left by an earlier process with the same id would end the wait before openbox is
    // ready.
    fs::remove(ready);
    wm_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"openbox", "--sm-disable", "--startup", "touch " + ready.string()},
        ChildProcess::Options{.env = {"DISPLAY=" + display_},
                              .out = ChildProcess::Stream::null(),
                              .err = ChildProcess::Stream::null()});
    // The wait also ends when openbox exits, so a failed start is reported at once and not after
    // the full deadline. That is why running() is asked again below.
    const bool up = wait_until([&] { return fs::exists(ready) || !wm_->running(); });
    if (!up || !wm_->running()) ADD_FAILURE() << "openbox did not start on " << display_;
    fs::remove(ready);
}

XServer::~XServer() {
    if (wm_) wm_->kill_and_wait(SIGTERM);
    if (server_) server_->kill_and_wait(SIGTERM);
    if (!mutter_runtime_.empty()) {
        if (!xauthority_.empty()) unsetenv("XAUTHORITY");
        fs::remove_all(mutter_runtime_);
    }
}

std::string run(const XServer& x, const std::string& command) {
    std::string env;
    for (const std::string& v : x.client_env())
        if (v.find('=') != std::string::npos) env += v + " ";
    return output_of(env + command);
}

void xdo(const XServer& x, const std::string& args) { run(x, "xdotool " + args); }

void wait_viewable(const XServer& x, const std::string& window) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        // A window that does not exist yet only makes xwininfo print an error, which is dropped,
        // so the loop simply tries again.
        if (run(x, "xwininfo -id " + window + " 2>/dev/null").find("IsViewable") !=
            std::string::npos)
            return;
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "window " << window << " never shown; window manager "
                  << (x.wm_running() ? "running" : "gone");
}

// Asks the window to close and leaves the decision to the program, over a connection opened just
// for this message.
void close_window(const XServer& x, unsigned long window) {
    Display* d = XOpenDisplay(x.display().c_str());
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server delivers the event to the client that created the
    // window.
    XSendEvent(d, window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
}

Rect geometry(const XServer& x, unsigned long window) {
    // xwininfo gives the client area's place on the screen, also inside a window manager's
    // frame.
    Rect r;
    std::istringstream info(run(x, "xwininfo -id " + std::to_string(window)));
    for (std::string line; std::getline(info, line);) {
        // Leaves *v alone on lines without the key, so a window that xwininfo cannot find gives a
        // Rect of zeros. The search is case-sensitive: "Border width:" does not pass for "Width:".
        auto value = [&](const char* key, int* v) {
            const auto at = line.find(key);
            if (at != std::string::npos) *v = std::atoi(line.c_str() + at + std::strlen(key));
        };
        value("Absolute upper-left X:", &r.x);
        value("Absolute upper-left Y:", &r.y);
        value("Width:", &r.w);
        value("Height:", &r.h);
    }
    return r;
}

Rect outer_geometry(const XServer& x, unsigned long window) {
    const Rect r = geometry(x, window);
    // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"; no frame without it.
    const std::string extents =
        run(x, "xprop -id " + std::to_string(window) + " _NET_FRAME_EXTENTS");
    int left = 0, right = 0, top = 0, bottom = 0;
    const auto eq = extents.find('=');
    if (eq != std::string::npos)
        std::sscanf(extents.c_str() + eq + 1, "%d, %d, %d, %d", &left, &right, &top, &bottom);
    // The client area grows by the frame on each side: 400x300 at 101,124 with extents 1, 1, 24, 5
    // gives 402x329 at 100,100.
    return {r.x - left, r.y - top, r.w + left + right, r.h + top + bottom};
}

void screenshot(const XServer& x, const fs::path& png) {
    output_of("DISPLAY=" + x.screen_display() + " import -window root " + quoted(png.string()));
}

fs::path temp_folder(const std::string& name) {
    const fs::path dir =
        fs::temp_directory_path() / ("quillo-window-" + name + "-" + std::to_string(getpid()));
    // The name and process id alone make the path, so a second call with the same name in one
    // process empties the first caller's folder.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

fs::path shot_dir(const fs::path& fallback) {
    const char* dir = std::getenv("QUILLO_SCREENSHOT_DIR");
    return dir ? fs::path(dir) : fallback;
}

bool wait_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        // Asked before the first sleep, so a condition that already holds costs no delay. The
        // deadline is looked at only between calls; a slow done() can overrun it.
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// ---- Quillo ---------------------------------------------------------------------------------

Quillo::Quillo(const XServer& x, const fs::path& root, const std::string& port,
               std::optional<fs::path> runtime)
    : x_(x), root_(root), runtime_(runtime.value_or(root / "run")), port_(port) {
    fs::create_directories(prog());
    fs::create_directories(cwd());
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    // A new file renamed over the old one: the old one may still be running (a copy that is
    // only just ending, or a process forked from it), and a running program cannot be written.
    fs::copy_file(bin_dir / "quillo", prog() / "quillo.new", fs::copy_options::overwrite_existing);
    fs::rename(prog() / "quillo.new", prog() / "quillo");
    fs::copy(bin_dir / "skin", prog() / "skin",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

Quillo::~Quillo() = default;

void Quillo::start() {
    const fs::path trace_file = root_ / "trace.txt";
    fs::remove(trace_file);  // an earlier run's lines are not this one's
    std::vector<std::string> argv = prefix_;
    argv.push_back((program_.empty() ? prog() / "quillo" : program_).string());
    argv.insert(argv.end(), args_.begin(), args_.end());
    std::vector<std::string> env = x_.client_env();
    env.insert(env.end(),
               {"XDG_RUNTIME_DIR=" + runtime_.string(), "QUILLO_TRACE=1",
                "QUILLO_DISCOVERY_PORT=" + port_, "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY"});
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    process_ = std::make_unique<ChildProcess>(
        std::move(argv), ChildProcess::Options{.env = env,
                                               .cwd = cwd(),
                                               .out = ChildProcess::Stream::null(),
                                               .err = ChildProcess::Stream::to(trace_file)});
}

// Reads the whole file anew each time, so a line keeps its index while the file grows. A file that
// does not exist yet gives no lines.
std::vector<std::string> Quillo::trace() const {
    std::ifstream in(root_ / "trace.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Quillo::wait_line(const std::string& prefix, std::size_t from, std::size_t* at) const {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < end) {
        const auto lines = trace();
        for (std::size_t i = from; i < lines.size(); ++i) {
            // Matches at the start of the line only. To wait for a later line of the same kind,
            // pass the index after the one stored in *at.
            if (lines[i].rfind(prefix, 0) == 0) {
                if (at) *at = i;
                return lines[i];
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no trace line \"" << prefix << "\" in " << root_;
    return "";
}

std::optional<int> Quillo::wait_exit(std::chrono::seconds deadline) {
    if (!process_) return std::nullopt;
    return process_->wait_exit(deadline);
}

bool Quillo::running() { return process_ && process_->running(); }

void Quillo::click(int x, int y, int button) {
    // Copies open in the same place: bring this one to the top first. A window that has just
    // changed its border style is shown again and placed by the window manager in steps: click
    // only once it is viewable and has stayed where it is.
    xdo(x_, "windowraise " + std::to_string(window_));
    wait_viewable(x_, std::to_string(window_));
    Rect g = geometry(x_, window_);
    wait_until([&] {
        std::this_thread::sleep_for(100ms);
        const Rect now = geometry(x_, window_);
        const bool settled = now.x == g.x && now.y == g.y && now.w == g.w && now.h == g.h;
        g = now;
        return settled;
    });
    xdo(x_, "mousemove " + std::to_string(g.x + x * scale_) + " " +
                std::to_string(g.y + y * scale_) + " click " + std::to_string(button));
}

void Quillo::wait_ready() {
    const std::string ready = wait_line("ready ");
    if (ready.empty()) return;
    // The id follows the six characters of "ready " in decimal. Clicks and typing use it from here
    // on, so each new start() needs this call again.
    window_ = std::stoul(ready.substr(6));
    wait_viewable(x_, std::to_string(window_));
}

void Quillo::setup(const std::optional<std::string>& name, Provider provider,
                   const std::string& host) {
    wait_ready();
    // The provider that stays on this computer is the one that is not TCP/IP.
    const std::string providers = wait_line("providers ").substr(10);
    const bool tcp_first = providers.find("TCP") < providers.find('|');
    // The provider's place in the list, 0 or 1. With "TCP/IP|local", tcp_first is true: tcp gives
    // 0 and local gives 1; in the other order the results swap.
    const int index = (provider == Provider::tcp) != tcp_first ? 1 : 0;

    xdo(x_, "windowfocus " + std::to_string(window_));
    click(146, 55);  // Edit1
    if (name) {
        xdo(x_, "key ctrl+a");
        // Typing an empty text would leave the selected old name in place, so an empty name is
        // made by deleting it.
        if (!name->empty())
            xdo(x_, "type --delay 20 " + quoted(*name));
        else
            xdo(x_, "key BackSpace");
    }
    // Home selects the first entry whatever was chosen before, so a single Down is sure to reach
    // the second.
    xdo(x_, std::string("key Tab Home") + (index ? " Down" : ""));  // ComboBox1
    click(223, 175);                                                // Button1
    // Only TCP/IP brings up the address prompt, a window of its own whose id is in the trace. Its
    // field is cleared even for a blank host, so no earlier address stays in it.
    if (provider == Provider::tcp) {
        const std::string prompt = wait_line("prompt ");
        const std::string wid = prompt.substr(7);
        wait_viewable(x_, wid);
        xdo(x_, "windowfocus " + wid);
        xdo(x_, "key ctrl+a BackSpace");
        if (!host.empty()) xdo(x_, "type --delay 20 " + quoted(host));
        xdo(x_, "key Return");
    }
}

void Quillo::create(const std::string& skin_answer) {
    // The search must have reported its result before the controls below are used.
    wait_line("sessions ");
    click(190, 264);  // CheckBox1
    click(223, 314);  // Button2
    answer_skin_dialog(skin_answer);
    wait_chat();
}

void Quillo::join(const std::string& skin_answer) {
    wait_line("sessions ");
    click(56, 248);   // the first place in ListBox1
    click(223, 314);  // Button2
    answer_skin_dialog(skin_answer);
    wait_chat();
}

void Quillo::answer_skin_dialog(const std::string& file, std::size_t from) {
    const std::string dialog = wait_line("dialog ", from);
    // The id lies between the first and second space: in "dialog 4194400 skin" the second is at
    // 14, so 14 - 7 = 7 characters are taken.
    const std::string wid = dialog.substr(7, dialog.find(' ', 7) - 7);
    wait_viewable(x_, wid);
    xdo(x_, "windowfocus " + wid);
    if (file.empty()) {
        xdo(x_, "key Escape");
    } else {
        xdo(x_, "key ctrl+a");
        xdo(x_, "type --delay 10 " + quoted(file));
        xdo(x_, "key Return");
    }
}

void Quillo::wait_chat() {
    std::istringstream chat(wait_line("chat ").substr(5));
    char sep;
    unsigned long wid_main;
    // Any single character may separate the numbers: "7 10,20 300x200" gives x 10, y 20, w 300, h
    // 200. The id is read only to get past it; window_ stays as wait_ready() set it.
    chat >> wid_main >> chat_.x >> sep >> chat_.y >> chat_.w >> sep >> chat_.h;
}

// Does not wait for the line to show up in the chat; a test that needs this looks for it in the
// trace.
void Quillo::say(const std::string& text) {
    xdo(x_, "windowfocus " + std::to_string(window_));
    xdo(x_, "type --delay 20 " + quoted(text));
    xdo(x_, "key Return");
}

long count(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// Empty as long as no caption has been traced.
std::string last_caption(const Quillo& q) {
    std::string last;
    for (const auto& l : q.trace())
        if (l.rfind("caption ", 0) == 0) last = l;
    return last;
}

}  // namespace harness
