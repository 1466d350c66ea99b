#pragma once
// What the benchmarks of real windows share: a key sent to a window, a window's pixels read back
// from the X server, and the CPU time of every thread of a process. Include it last: Xlib
// defines macros such as None and Bool.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// A press and a release of the key, sent straight to the window.
inline void send_key(Display* d, Window w, KeySym sym) {
    XKeyEvent e{};
    e.display = d;
    e.window = w;
    e.root = DefaultRootWindow(d);
    e.time = CurrentTime;
    e.same_screen = True;
    e.keycode = XKeysymToKeycode(d, sym);
    e.type = KeyPress;
    XSendEvent(d, w, True, KeyPressMask, reinterpret_cast<XEvent*>(&e));
    e.type = KeyRelease;
    XSendEvent(d, w, True, KeyReleaseMask, reinterpret_cast<XEvent*>(&e));
}

// The bytes of a rectangle of the window as the X server holds them; ends the program when
// they cannot be read.
inline std::string window_pixels(Display* d, Window w, int x, int y, int width, int height) {
    XImage* image = XGetImage(d, w, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) {
        std::fprintf(stderr, "cannot read the pixels of window %lu\n", w);
        std::exit(1);
    }
    std::string bytes(image->data, std::size_t(image->bytes_per_line) * std::size_t(height));
    XDestroyImage(image);
    return bytes;
}

// Time on a CPU of every thread of the process so far, in seconds (finer than clock ticks).
inline double cpu_seconds_of(pid_t pid) {
    double seconds = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = ::opendir(dir.c_str());
    if (!tasks) return 0;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        double ns = 0;
        if (in >> ns) seconds += ns / 1e9;
    }
    ::closedir(tasks);
    return seconds;
}
