/*
 * Records raw Ethernet frames inside a network namespace and searches the bytes afterwards. The
 * constructor opens and binds the socket, then starts a thread that appends to one buffer. That
 * buffer has no lock, so it may be read only after stop() has joined the thread.
 */
#include "capture.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "lan.h"

namespace {
constexpr size_t kMaxCaptured = 64u << 20;
}

PacketCapture::PacketCapture(const std::string& ns, const std::string& interface) {
    {
        // The socket belongs to the namespace it was made in, wherever it is read.
        InNamespace in(ns);
        if (!in.ok()) return;
        unsigned index = interface.empty() ? 0 : ::if_nametoindex(interface.c_str());
        int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = int(index);
        // Index 0 would bind to every interface, so a name that was not found has to fail here
        // instead of widening the capture.
        bool bound = (interface.empty() || index != 0) &&
                     ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        if (fd >= 0 && !bound) {
            ::close(fd);
            fd = -1;
        }
        fd_ = fd;
    }
    if (fd_ < 0) return;
    reader_ = std::thread([this] {
        std::array<uint8_t, 65536> frame;
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout lets the loop notice stopping_ on a silent network.
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(fd_, frame.data(), frame.size(), 0);
            if (n <= 0) continue;
            ++frames_;
            // At the cap this becomes 0: nothing more is stored, but frames are still counted.
            size_t keep = std::min(size_t(n), kMaxCaptured - seen_.size());
            seen_.insert(seen_.end(), frame.begin(), frame.begin() + ptrdiff_t(keep));
        }
    });
}

PacketCapture::~PacketCapture() {
    stop();
    if (fd_ >= 0) ::close(fd_);
}

const std::vector<uint8_t>& PacketCapture::stop() {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    return seen_;
}

bool PacketCapture::contains(const std::string& text) const {
    return std::search(seen_.begin(), seen_.end(), text.begin(), text.end()) != seen_.end();
}
