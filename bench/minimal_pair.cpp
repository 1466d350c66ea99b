// The window benchmark's baseline: the smallest Qt Widgets chat of two processes. Each shows an
// input line and one line of history; Enter sends the line over a loopback TCP connection,
// shows it in the own history and clears the input line; a line that arrives replaces the
// history. `minimal_pair listen` prints "port N" and waits for one peer; `minimal_pair N`
// connects to it. Both print "window WID" and "line X Y W H" (the history line in the
// window) once shown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connected_socket(const char* arg) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (std::strcmp(arg, "listen") != 0) {
        a.sin_port = htons(uint16_t(std::atoi(arg)));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::exit(1);
    } else {
        socklen_t n = sizeof a;
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            std::exit(1);
        std::printf("port %d\n", ntohs(a.sin_port));
        std::fflush(stdout);
        const int peer = accept(s, nullptr, nullptr);
        close(s);
        if (peer < 0) std::exit(1);
        return peer;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int fd = connected_socket(argv[1]);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    QApplication app(argc, argv);
    QWidget window;
    window.resize(320, 60);
    auto* edit = new QLineEdit(&window);
    edit->setGeometry(4, 4, 312, 22);
    auto* line = new QLabel(&window);
    line->setGeometry(4, 34, 312, 16);

    QObject::connect(edit, &QLineEdit::returnPressed, [&] {
        const std::string text = edit->text().toStdString() + "\n";
        if (write(fd, text.data(), text.size()) != ssize_t(text.size())) std::exit(1);
        line->setText(edit->text());
        edit->clear();
    });
    std::string pending;
    QSocketNotifier readable(fd, QSocketNotifier::Read);
    QObject::connect(&readable, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) QApplication::quit();
        if (n <= 0) return;
        pending.append(buf, std::size_t(n));
        const auto end = pending.rfind('\n');
        if (end == std::string::npos) return;
        const auto begin = pending.rfind('\n', end == 0 ? 0 : end - 1);
        const auto from = begin == std::string::npos || begin == end ? 0 : begin + 1;
        line->setText(QString::fromStdString(pending.substr(from, end - from)));
        pending.erase(0, end + 1);
    });

    window.show();
    edit->setFocus();
    std::printf("window %llu\nline %d %d %d %d\n", static_cast<unsigned long long>(window.winId()),
                line->x(), line->y(), line->width(), line->height());
    std::fflush(stdout);
    return app.exec();
}
