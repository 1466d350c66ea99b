#pragma once
// A home router of the test's own, for what a port mapper must not believe. On one LAN side
// (a network namespace with the gateway's address and a stranger's beside it) it answers SSDP
// searches with an IGD description that it serves over HTTP, every SOAP call with one external
// address, and NAT-PMP requests: honestly, or as the script says. Its sockets are made in that
// namespace; its threads are this process's.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class FakeGateway {
  public:
    enum class Body { normal, huge, trickle };   // huge: 600 MB; trickle: a byte every 4 s
    enum class NatPmp { none, silent, honest };  // none: the port is closed
    struct Script {
        // Who answers SSDP and serves the description; "" for no UPnP at all.
        std::string ssdp_address;
        // The host its control URLs name.
        std::string control_address;
        // What every SOAP call says the external address is.
        std::string external = "25.17.0.1";
        Body description = Body::normal;
        // Every port mapping asked over UPnP is refused (606, not authorised).
        bool refuse_mappings = false;
        // NAT-PMP on the gateway's address: an honest one grants the ports asked, 150 ms late.
        NatPmp natpmp = NatPmp::none;
        std::string natpmp_external = "25.17.0.1";
        // An address that answers every NAT-PMP request first, with 11.22.33.44 and port 40000.
        std::string natpmp_forger;
    };
    static constexpr uint16_t kHttpPort = 5000;

    // gateway: the address the LAN's machines route through.
    FakeGateway(const std::string& ns, const std::string& gateway, Script script);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    bool ok() const { return ok_; }
    // HTTP requests (description fetches and SOAP calls) that reached `address`.
    int requests_to(const std::string& address) const;
    int forged_answers() const { return forged_; }

  private:
    struct Http {
        std::string address;
        int fd = -1;
        std::atomic<int> requests{0};
    };
    void serve();
    void answer_ssdp();
    void answer_natpmp();
    void answer_http(Http& on, int client);

    std::string gateway_;
    Script script_;
    int ssdp_ = -1, natpmp_ = -1, forger_ = -1;
    std::vector<std::unique_ptr<Http>> http_;
    int stop_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<int> forged_{0};
    std::vector<std::thread> clients_;  // served only by serve()'s thread until it ends
    std::thread thread_;
    bool ok_ = false;
};
