// A window sized by its outside whose border style flips, framed and frameless in turn, at
// each line on its standard input; it says "window <id>" once shown and "border <style>" after
// each flip.
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>

#include "common/qt/outer_frame.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    const Qt::WindowFlags framed = Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;
    window.setWindowFlags(framed);
    auto* outer = new OuterFrame(&window, true);
    outer->set_size(QSize(400, 300));
    window.show();
    std::printf("window %lu\n", static_cast<unsigned long>(window.winId()));
    std::fflush(stdout);

    bool frameless = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            app.quit();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') continue;
            frameless = !frameless;
            outer->set_flags(frameless ? framed | Qt::FramelessWindowHint : framed);
            std::printf("border %s\n", frameless ? "frameless" : "framed");
        }
        std::fflush(stdout);
    });
    return app.exec();
}
