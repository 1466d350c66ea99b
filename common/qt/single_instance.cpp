#include "common/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/user_folders.h"

namespace {

int listener = -1;  // the holder's socket that later starts connect to

// A folder that is this user's and that nobody else can write into. owner_only: nobody
// else may even look in (a folder we made ourselves in a shared place).
bool private_folder(int fd, bool owner_only) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & (owner_only ? 077 : 022)) == 0;
}

int open_folder(const std::string& path, int extra_flags) {
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
}

// The folder the lock lies in, open: $XDG_RUNTIME_DIR; without one, quillo-UID in the
// temporary folder, made here with mode 0700. Whatever another user put at that name first
// (a file, a link, a folder) is neither used nor touched: then the user's cache folder.
// -1 when there is no such folder at all.
int lock_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const int fd = open_folder(runtime, 0);
        if (fd >= 0 && private_folder(fd, false)) return fd;
        if (fd >= 0) ::close(fd);
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string own =
        std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/quillo-" + std::to_string(::geteuid());
    ::mkdir(own.c_str(), 0700);  // an existing one is checked below
    int fd = open_folder(own, O_NOFOLLOW);
    if (fd >= 0 && private_folder(fd, true)) return fd;
    if (fd >= 0) ::close(fd);

    const std::string cache = xdg_folder("XDG_CACHE_HOME", ".cache");
    ::mkdir(cache.c_str(), 0700);
    ::mkdir((cache + "/quillo").c_str(), 0700);
    fd = open_folder(cache + "/quillo", 0);
    if (fd >= 0 && private_folder(fd, false)) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// The socket's address through the open folder, however long the folder's own path is.
bool socket_address(int folder, const std::string& name, sockaddr_un* address) {
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/" + name + ".sock";
    if (path.size() >= sizeof address->sun_path) return false;
    *address = {};
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool same_user(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
           peer.uid == ::geteuid();
}

// Tells the holder that another start happened; never waits for it.
void knock(int folder, const std::string& name) {
    sockaddr_un address;
    if (!socket_address(folder, name, &address)) return;
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return;
    // The connection is the whole message.
    ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::close(s);
}

void listen_beside_lock(int folder, const std::string& name) {
    sockaddr_un address;
    if (!socket_address(folder, name, &address)) return;
    ::unlinkat(folder, (name + ".sock").c_str(), 0);  // a dead holder's; the folder is ours
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 8) != 0) {
        ::close(s);
        return;
    }
    listener = s;
}

void bring_to_front(QWidget* window) {
    if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->show();
    window->raise();
    window->activateWindow();
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != window) {
        modal->raise();
        modal->activateWindow();
    }
}

}  // namespace

bool acquire_single_instance(const std::string& name) {
    const int folder = lock_folder();
    // No folder of ours anywhere: better a second copy than a program that never starts.
    if (folder < 0) return true;
    // O_NOFOLLOW: even in a folder of our own, a link is not our lock. O_CLOEXEC: a program we
    // start must not keep our lock alive.
    const int fd =
        ::openat(folder, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        ::close(folder);
        return true;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) knock(folder, name);
        ::close(folder);
        return err != EWOULDBLOCK;  // held elsewhere; any other failure: run unlocked
    }
    // The lock's descriptor stays open for the life of the process: the system drops the
    // lock when the process ends, however it ends.
    listen_beside_lock(folder, name);
    ::close(folder);
    return true;
}

void raise_on_later_starts(QWidget* window) {
    if (listener < 0) return;
    auto* notifier = new QSocketNotifier(listener, QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        bool knocked = false;
        for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            knocked = knocked || same_user(c);  // another user's knock moves nothing
            ::close(c);
        }
        if (knocked) bring_to_front(window);
    });
}
