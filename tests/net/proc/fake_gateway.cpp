/*
 * Plays a router inside a network namespace: it answers SSDP searches, serves a UPnP description
 * and SOAP replies over HTTP, and speaks NAT-PMP, well or badly as its script says. The
 * constructor opens the sockets and starts one thread that polls them; each HTTP connection then
 * gets a thread of its own. Shutdown goes through a flag that loops check and a pipe that wakes
 * the poll, and descriptors are closed only after the threads have been joined.
 */
#include "fake_gateway.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "lan.h"

namespace {

sockaddr_in endpoint(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Returns a bound socket, listening if it is a stream, or -1 with nothing left open. SOCK_CLOEXEC
// is added only in the socket call, so the later comparison of type with SOCK_STREAM still holds.
int bound(int type, const std::string& address, uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = endpoint(address, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (type != SOCK_STREAM || listen(fd, 16) == 0))
        return fd;
    if (fd >= 0) close(fd);
    return -1;
}

// True only if all n bytes went out. Client sockets have a one-second send timeout, which shows up
// as EAGAIN, so a peer that stops reading cannot keep this loop from seeing the stop flag.
bool send_all(int fd, const char* p, size_t n, const std::atomic<bool>& stopping) {
    while (n > 0 && !stopping) {
        // Without MSG_NOSIGNAL a client that hangs up early would raise SIGPIPE and end the whole
        // process.
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent <= 0) return false;
        p += sent;
        n -= size_t(sent);
    }
    return n == 0;
}

// Nests the connection service two devices below the root, so a client has to walk the tree to
// find it. The control URLs are absolute and name the given host, which may differ from the one
// that served the description.
std::string description(const std::string& control) {
    auto service = [&](const char* type, const char* id, const char* path) {
        return std::string("<serviceList><service><serviceType>urn:schemas-upnp-org:service:") +
               type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
               "</serviceId><controlURL>http://" + control + ":" +
               std::to_string(FakeGateway::kHttpPort) + "/ctl/" + path +
               "</controlURL><eventSubURL>/evt/" + path + "</eventSubURL><SCPDURL>/" + path +
               ".xml</SCPDURL></service></serviceList>";
    };
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
           "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
           "<friendlyName>router</friendlyName><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>" +
           service("WANCommonInterfaceConfig:1", "WANCommonIFC1", "CmnIfCfg") +
           "<deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>" +
           service("WANIPConnection:1", "WANIPConn1", "IPConn") +
           "</device></deviceList></device></deviceList></device></root>\r\n";
}

// One body serves whatever action is asked, carrying both the external address and the connection
// status.
std::string soap_answer(const std::string& external) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:Response xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
           "<NewExternalIPAddress>" +
           external +
           "</NewExternalIPAddress><NewConnectionStatus>Connected</NewConnectionStatus>"
           "</u:Response></s:Body></s:Envelope>\r\n";
}

}  // namespace

FakeGateway::FakeGateway(const std::string& ns, const std::string& gateway, Script script)
    : gateway_(gateway), script_(std::move(script)) {
    InNamespace in(ns);
    // The pipe comes first because the serving thread waits on its read end; on this early return
    // ok_ is not set and no thread starts.
    if (!in.ok() || pipe2(stop_, O_CLOEXEC) != 0) return;
    bool ok = true;
    if (!script_.ssdp_address.empty()) {
        // Bound to the wildcard address, since on Linux a socket bound to a unicast address does
        // not receive datagrams sent to the multicast group. The membership below picks the
        // interface by its address.
        ssdp_ = bound(SOCK_DGRAM, "0.0.0.0", 1900);
        ip_mreq join{};
        inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
        inet_pton(AF_INET, script_.ssdp_address.c_str(), &join.imr_interface);
        ok =
            ssdp_ >= 0 && setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
        // One listener per distinct address: an empty control address is skipped, and one equal to
        // the SSDP address shares its listener, so requests are counted once.
        for (const auto& a : {script_.ssdp_address, script_.control_address}) {
            if (a.empty() || (!http_.empty() && http_[0]->address == a)) continue;
            auto h = std::make_unique<Http>();
            h->address = a;
            h->fd = bound(SOCK_STREAM, a, kHttpPort);
            ok = ok && h->fd >= 0;
            http_.push_back(std::move(h));
        }
    }
    if (script_.natpmp != NatPmp::none) {
        natpmp_ = bound(SOCK_DGRAM, gateway_, 5351);
        ok = ok && natpmp_ >= 0;
    }
    // Same port as the real service but another address, so the sender's address is what tells a
    // forged answer from an honest one. This socket only sends, and only when a request reaches
    // natpmp_.
    if (!script_.natpmp_forger.empty()) {
        forger_ = bound(SOCK_DGRAM, script_.natpmp_forger, 5351);
        ok = ok && forger_ >= 0;
    }
    ok_ = ok;
    // Started last, because serve() builds its poll set once from the finished list of listeners.
    if (ok_) thread_ = std::thread([this] { serve(); });
}

FakeGateway::~FakeGateway() {
    // The flag is set before the byte is written, so client threads are already winding down when
    // serve() wakes and joins them. Joining thread_ therefore waits for the clients too.
    stopping_ = true;
    if (stop_[1] >= 0) (void)!write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {ssdp_, natpmp_, forger_, stop_[0], stop_[1]})
        if (fd >= 0) close(fd);
    for (auto& h : http_)
        if (h->fd >= 0) close(h->fd);
}

// An address without a listener gives 0, the same as one that was never asked.
int FakeGateway::requests_to(const std::string& address) const {
    for (const auto& h : http_)
        if (h->address == address) return h->requests;
    return 0;
}

void FakeGateway::serve() {
    std::vector<pollfd> fds;
    // Positions are fixed: 0 is the stop pipe, 1 SSDP, 2 NAT-PMP, and 3 + i belongs to http_[i]. A
    // service the script leaves out stays in the set as a negative descriptor, which poll skips
    // with revents 0.
    for (int fd : {stop_[0], ssdp_, natpmp_}) fds.push_back({fd, POLLIN, 0});
    for (auto& h : http_) fds.push_back({h->fd, POLLIN, 0});
    while (::poll(fds.data(), fds.size(), -1) >= 0 && !fds[0].revents) {
        if (fds[1].revents) answer_ssdp();
        if (fds[2].revents) answer_natpmp();
        for (size_t i = 0; i < http_.size(); ++i) {
            if (!fds[3 + i].revents) continue;
            int client = accept4(http_[i]->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // With these timeouts a blocked recv or send returns after a second, so the client
            // thread can check stopping_.
            timeval second{1, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
            setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
            // Each Http lives behind its own pointer, so the reference stays good for the client's
            // thread.
            Http& on = *http_[i];
            clients_.emplace_back([this, &on, client] { answer_http(on, client); });
        }
    }
    for (auto& t : clients_) t.join();
}

void FakeGateway::answer_ssdp() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // One byte is held back for the terminator written below.
    ssize_t n = recvfrom(ssdp_, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    buf[n] = '\0';
    std::string request(buf);
    if (request.find("M-SEARCH") == std::string::npos) return;
    std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    // The answer repeats the search target it was asked for: "\nST: ssdp:all\r" yields "ssdp:all".
    // The offset 4 passes the newline and "ST:". Without such a header the gateway device type is
    // used.
    if (auto at = request.find("\nST:"); at != std::string::npos) {
        auto begin = request.find_first_not_of(' ', at + 4);
        st = request.substr(begin, request.find('\r', begin) - begin);
    }
    std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                         "\r\nUSN: uuid:3d3cec3a-8cf0-11e0-98ee-001a6b5d2f4d::" + st +
                         "\r\nEXT:\r\nSERVER: Linux UPnP/1.1 router/1.0\r\nLOCATION: http://" +
                         script_.ssdp_address + ":" + std::to_string(kHttpPort) +
                         "/rootDesc.xml\r\n\r\n";
    sendto(ssdp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void FakeGateway::answer_natpmp() {
    unsigned char req[16];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(natpmp_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Takes version 0 and opcodes 0 to 2 only; the mapping opcodes 1 and 2 need 12 bytes, because
    // ports and lifetime are copied from the request.
    if (n < 2 || req[0] != 0 || req[1] > 2 || (req[1] != 0 && n < 12)) return;
    // An answer: version, opcode + 128, result 0, epoch; then the address, or the ports and the
    // lifetime.
    auto answer = [&](uint32_t address, uint16_t public_port) {
        // Opcode 1 gives 129 in the second byte, and the last four bytes are an epoch of 256. An
        // address answer ends up 12 bytes long, a mapping answer 16.
        std::vector<unsigned char> a = {0, static_cast<unsigned char>(128 + req[1]), 0, 0, 0, 0, 1,
                                        0};
        if (req[1] == 0) {
            for (int shift : {24, 16, 8, 0})
                a.push_back(static_cast<unsigned char>(address >> shift));
        } else {
            a.insert(a.end(), req + 4, req + 6);  // the private port, echoed
            a.push_back(static_cast<unsigned char>(public_port >> 8));
            a.push_back(static_cast<unsigned char>(public_port));
            a.insert(a.end(), req + 8, req + 12);  // the lifetime asked
        }
        return a;
    };
    // The forgery leaves first, and the honest answer follows at least 150 ms later, so a client
    // that believes the first datagram gets the wrong address. Only forgeries actually sent are
    // counted.
    if (forger_ >= 0) {
        auto forged = answer(0x0B16212C, 40000);  // 11.22.33.44
        if (sendto(forger_, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   len) > 0)
            ++forged_;
    }
    if (script_.natpmp != NatPmp::honest) return;
    // This sleeps on the serving thread, so SSDP and new HTTP connections wait as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    in_addr external{};
    inet_pton(AF_INET, script_.natpmp_external.c_str(), &external);
    // Grants the very public port that was suggested: bytes 0x1F 0x90 give 8080. For opcode 0 the
    // port is ignored.
    auto real = answer(ntohl(external.s_addr), uint16_t(req[6] << 8 | req[7]));
    sendto(natpmp_, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

void FakeGateway::answer_http(Http& on, int client) {
    // The request: its headers, then as many bytes as its Content-Length says.
    std::string request;
    char buf[4096];
    size_t body = std::string::npos, length = 0;
    while (!stopping_) {
        ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        request.append(buf, size_t(n));
        // Searches everything received so far, so a blank line split across two reads is still
        // found.
        if (body == std::string::npos && (body = request.find("\r\n\r\n")) != std::string::npos) {
            body += 4;
            for (const char* name : {"Content-Length:", "CONTENT-LENGTH:", "content-length:"})
                if (auto at = request.find(name); at != std::string::npos && at < body)
                    length = std::strtoul(request.c_str() + at + std::strlen(name), nullptr, 10);
        }
        // With the body starting at 200 and a length of 50, reading stops once 250 bytes are in.
        if (body != std::string::npos && request.size() >= body + length) break;
    }
    if (body == std::string::npos || stopping_) {
        close(client);
        return;
    }
    // Counted before any reply is sent, so a client that has its answer is already in the total.
    ++on.requests;
    bool soap = request.rfind("POST", 0) == 0;
    if (!soap && script_.description == Body::trickle) {
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
        for (size_t i = 0; !stopping_; ++i) {
            if (!send_all(client, i < head.size() ? &head[i] : " ", 1, stopping_)) break;
            // One byte every four seconds: the 43-byte head alone takes nearly three minutes, then
            // spaces follow until the client leaves or the gateway stops. Sleeping in 100 ms
            // slices keeps shutdown quick.
            for (int t = 0; t < 40 && !stopping_; ++t)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    } else if (!soap && script_.description == Body::huge) {
        constexpr size_t kBody = size_t(600) << 20;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                           std::to_string(kBody) + "\r\n\r\n";
        static const std::string spaces(64 * 1024, ' ');
        bool sent = send_all(client, head.data(), head.size(), stopping_);
        // 600 MiB is exactly 9600 chunks of 64 KiB, so a full run matches the announced length
        // without holding the body in memory.
        for (size_t done = 0; sent && done < kBody && !stopping_; done += spaces.size())
            sent = send_all(client, spaces.data(), spaces.size(), stopping_);
    } else if (soap && script_.refuse_mappings &&
               request.find("PortMapping\"") != std::string::npos) {
        std::string content =
            "<?xml version=\"1.0\"?>\r\n<s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
            "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
            "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>606</errorCode>"
            "<errorDescription>Action not authorized</errorDescription></UPnPError></detail>"
            "</s:Fault></s:Body></s:Envelope>\r\n";
        std::string answer =
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(content.size()) + "\r\n\r\n" + content;
        send_all(client, answer.data(), answer.size(), stopping_);
    } else {
        std::string content =
            soap ? soap_answer(script_.external)
                 : description(script_.control_address.empty() ? script_.ssdp_address
                                                               : script_.control_address);
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
            "Connection: close\r\nContent-Length: " +
            std::to_string(content.size()) + "\r\n\r\n" + content;
        send_all(client, answer.data(), answer.size(), stopping_);
    }
    close(client);
}
