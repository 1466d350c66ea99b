#include "search_responder.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "interfaces.h"
#include "timings.h"

namespace net {

using asio::ip::udp;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Datagrams read per wake-up before other work gets its turn.
constexpr int kReadsPerWake = 64;

union Control {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
};

// The address a datagram came to, from its control data: for IPv4 the local address the
// kernel would answer from (the interface's own for a broadcast), for IPv6 the destination
// unless it is a group.
asio::ip::address asked_address(msghdr& m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return asio::ip::address_v4(ntohl(info.ipi_spec_dst.s_addr));
        }
        if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &info.ipi6_addr, b.size());
            asio::ip::address_v6 a(b, info.ipi6_ifindex);
            if (a.is_multicast()) return {};
            if (!a.is_link_local()) a.scope_id(0);
            return a;
        }
    }
    return {};
}

}  // namespace

SearchResponder::SearchResponder(asio::io_context& io, Answer answer)
    : answer_(std::move(answer)),
      replies_(kReplyBurst, kReplyInterval, kMaxRateSources, kMaxRepliesPerSecond),
      forwards_(kReplyBurst, kReplyInterval, kMaxRateSources, kMaxRepliesPerSecond),
      v4_(io),
      v6_(io) {}

bool SearchResponder::open(uint16_t port, bool local_only, bool join_groups) {
    local_only_ = local_only;
    port_ = port;
    asio::error_code ec;
    const int on = 1;
    // The copies of this user on the machine share the port; broadcasts and groups reach them
    // all. Not SO_REUSEADDR, which would let any user's socket bind beside ours.
    v4_.socket.open(udp::v4(), ec);
    if (!ec) v4_.socket.set_option(ReusePort(true), ec);
    if (!ec) v4_.socket.set_option(asio::socket_base::broadcast(true), ec);
    if (!ec && ::setsockopt(v4_.socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on))
        ec = asio::error_code(errno, asio::error::get_system_category());
    if (!ec) v4_.socket.bind(udp::endpoint(udp::v4(), port), ec);
    if (ec) v4_.socket.close(ec);
    if (!local_only) {
        v6_.socket.open(udp::v6(), ec);
        if (!ec) v6_.socket.set_option(asio::ip::v6_only(true), ec);
        if (!ec) v6_.socket.set_option(ReusePort(true), ec);
        if (!ec && ::setsockopt(v6_.socket.native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on,
                                sizeof on))
            ec = asio::error_code(errno, asio::error::get_system_category());
        if (!ec) v6_.socket.bind(udp::endpoint(udp::v6(), port), ec);
        if (ec) {
            v6_.socket.close(ec);
        } else if (join_groups) {
            auto group = asio::ip::make_address_v6(kDiscoveryGroupV6);
            for (unsigned index : lan_interfaces().multicast_v6) {
                asio::error_code join_ec;
                v6_.socket.set_option(asio::ip::multicast::join_group(group, index), join_ec);
            }
        }
    }
    for (auto* s : {&v4_, &v6_}) {
        if (!s->socket.is_open()) continue;
        s->socket.non_blocking(true, ec);
        receive(*s);
    }
    return v4_.socket.is_open() || v6_.socket.is_open();
}

// Closing aborts the pending receives, which ends both loops.
void SearchResponder::close() {
    asio::error_code ec;
    v4_.socket.close(ec);
    v6_.socket.close(ec);
}

void SearchResponder::receive(Socket& s) {
    s.socket.async_wait(udp::socket::wait_read, [this, &s](asio::error_code ec) {
        if (ec == asio::error::operation_aborted || !s.socket.is_open()) return;
        if (!ec) read_all(s);
        if (s.socket.is_open()) receive(s);
    });
}

void SearchResponder::read_all(Socket& s) {
    for (int i = 0; i < kReadsPerWake && s.socket.is_open(); ++i) {
        sockaddr_storage from{};
        Control control{};
        iovec io{s.buffer.data(), s.buffer.size()};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control.bytes;
        m.msg_controllen = sizeof control.bytes;
        ssize_t n = ::recvmsg(s.socket.native_handle(), &m, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            continue;  // an error queued for an earlier send: nothing to read from it
        }
        // Cut short: no request is larger than the buffer.
        if (m.msg_flags & MSG_TRUNC) continue;
        udp::endpoint sender;
        if (m.msg_namelen > sender.capacity()) continue;
        std::memcpy(sender.data(), &from, m.msg_namelen);
        sender.resize(m.msg_namelen);
        on_datagram(std::span(s.buffer.data(), size_t(n)), sender, asked_address(m));
    }
}

void SearchResponder::on_datagram(std::span<const uint8_t> datagram, const udp::endpoint& from,
                                  const asio::ip::address& asked) {
    const bool from_here = from.address().is_loopback();
    const auto now = std::chrono::steady_clock::now();
    if (auto request = decode_request(datagram)) {
        if (local_only_ && !from_here) return;
        if (!request->direct || !v4_.socket.is_open())
            return reply(*request, from, datagram.size(), asked);
        // Only this copy got it: every copy here, this one too, answers what it passes on.
        if (!forwards_.allow(from.address().to_string(), now)) return;
        auto forwarded = encode_forwarded({*request, from, uint16_t(datagram.size()), asked});
        asio::error_code ec;
        v4_.socket.send_to(asio::buffer(forwarded),
                           udp::endpoint(asio::ip::make_address_v4(kLoopbackBroadcast), port_), 0,
                           ec);
        return;
    }
    // Passed on by a copy on this machine: nothing from outside may ask us to answer elsewhere.
    if (!from_here) return;
    if (auto forwarded = decode_forwarded(datagram)) {
        if (local_only_ && !forwarded->searcher.address().is_loopback()) return;
        reply(forwarded->request, forwarded->searcher, forwarded->request_bytes, forwarded->asked);
    }
}

void SearchResponder::reply(const SearchRequest& request, const udp::endpoint& to, size_t limit,
                            const asio::ip::address& asked) {
    auto& s = to.address().is_v4() ? v4_ : v6_;
    if (!s.socket.is_open()) return;
    auto answer = answer_(request);
    if (!answer) return;
    if (!request.lists_addresses) answer->addresses.clear();  // an older searcher's form
    // Heard already: this search has our answer from the address it goes from (known when the
    // request came to one of ours, or to a broadcast; not for a group).
    if (!asked.is_unspecified()) {
        const uint32_t tag = answer_tag(answer->instance, udp::endpoint(asked, port_));
        if (std::find(request.heard.begin(), request.heard.end(), tag) != request.heard.end())
            return;
    }
    // Counted before the sealing, which is what costs.
    if (!replies_.allow(to.address().to_string(), std::chrono::steady_clock::now())) return;
    auto bytes = encode_reply(*answer, request.reply_key);
    if (bytes.empty() || bytes.size() > limit) return;
    send_from(s, bytes, to, asked);
}

void SearchResponder::send_from(Socket& s, std::span<const uint8_t> bytes, const udp::endpoint& to,
                                const asio::ip::address& from) {
    if (!from.is_unspecified() && from.is_v4() == to.address().is_v4()) {
        Control control{};
        iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        msghdr m{};
        m.msg_name = const_cast<sockaddr*>(to.data());
        m.msg_namelen = static_cast<socklen_t>(to.size());
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control.bytes;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes);
        if (from.is_v4()) {
            in_pktinfo info{};
            info.ipi_spec_dst.s_addr = htonl(from.to_v4().to_uint());
            m.msg_controllen = CMSG_SPACE(sizeof info);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        } else {
            in6_pktinfo info{};
            auto b = from.to_v6().to_bytes();
            std::memcpy(&info.ipi6_addr, b.data(), b.size());
            info.ipi6_ifindex = static_cast<unsigned>(from.to_v6().scope_id());
            m.msg_controllen = CMSG_SPACE(sizeof info);
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        if (::sendmsg(s.socket.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
        // The address is no longer this machine's: as routing picks.
    }
    asio::error_code ec;
    s.socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
}

}  // namespace net
