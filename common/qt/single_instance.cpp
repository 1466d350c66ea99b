#include "common/qt/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

std::string lock_path(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/" + name + ".lock";
    return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

}  // namespace

bool acquire_single_instance(const std::string& name) {
    std::string path = lock_path(name);
    // O_NOFOLLOW: in /tmp a link planted by someone else must not make us create or lock
    // their file. O_CLOEXEC: a program we start must not keep our lock alive.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // No lock file we could use: better a second copy than a program that never starts.
        return true;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid()) {
        // A file of another user in /tmp is not our lock; do not let it keep us out.
        ::close(fd);
        return true;
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        int err = errno;
        ::close(fd);
        return err != EWOULDBLOCK;  // held elsewhere; any other failure: run unlocked
    }
    // The descriptor stays open for the life of the process: the system drops the lock
    // when the process ends, however it ends.
    return true;
}
