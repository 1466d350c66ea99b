// The window benchmark's baseline: the smallest Qt Widgets chat of two processes. Each shows an
// input line and the last ten lines of the conversation in one label, in the chat's font;
// Enter sends the line over a loopback TCP connection, adds it to the own history and clears
// the input line; a line that arrives is added to the history. `minimal_pair listen` prints
// "port N" and waits for one peer; `minimal_pair N` connects to it. Both print "window WID"
// and "line X Y W H" (where the newest line stands in the window) once shown.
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
#include <deque>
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
    window.resize(320, 200);
    auto* edit = new QLineEdit(&window);
    edit->setGeometry(4, 4, 312, 22);
    auto* history = new QLabel(&window);
    QFont font(QStringLiteral("IPAPGothic"));
    font.setPixelSize(12);
    history->setFont(font);
    history->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    history->setGeometry(4, 30, 312, 160);
    std::deque<QString> lines;
    auto add = [&](const QString& line) {
        lines.push_back(line);
        if (lines.size() > 10) lines.pop_front();
        QStringList shown(lines.begin(), lines.end());
        history->setText(shown.join(QLatin1Char('\n')));
    };

    QObject::connect(edit, &QLineEdit::returnPressed, [&] {
        const QString line = QStringLiteral("minimal >") + edit->text();
        const std::string bytes = line.toStdString() + "\n";
        if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::exit(1);
        add(line);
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
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            add(QString::fromStdString(pending.substr(0, end)));
            pending.erase(0, end + 1);
        }
    });

    window.show();
    edit->setFocus();
    std::printf("window %llu\nline %d %d %d %d\n", static_cast<unsigned long long>(window.winId()),
                history->x(), history->y() + history->height() - 16, history->width(), 16);
    std::fflush(stdout);
    return app.exec();
}
