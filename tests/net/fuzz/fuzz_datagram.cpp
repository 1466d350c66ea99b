// Fuzzes what arrives on the discovery port (search requests, requests passed on by another
// copy, and replies from anybody on the network) and the host text the user types. Whatever decodes
// must encode again into the same. Replies are sealed to the searcher, so the input is also sealed
// as a reply's body, for the reader behind the seal.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/discovery.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

const net::SearchKeys& keys() {
    static const net::SearchKeys k = net::SearchKeys::fresh();
    return k;
}

void check_reply(std::span<const uint8_t> datagram) {
    auto reply = net::decode_reply(datagram, keys());
    if (!reply) return;
    auto bytes = net::encode_reply(*reply, keys().public_key);
    require(bytes.size() <= net::kMaxReplyBytes);
    auto again = net::decode_reply(bytes, keys());
    require(again && again->instance == reply->instance && again->name == reply->name &&
            again->port == reply->port && again->external == reply->external &&
            again->external_port == reply->external_port);
    // The addresses that fit in the bound come back, in order.
    require(again->addresses.size() <= reply->addresses.size() &&
            std::equal(again->addresses.begin(), again->addresses.end(), reply->addresses.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);

    if (auto request = net::decode_request(in)) {
        auto again = net::decode_request(net::encode_request(*request));
        require(again && again->application == request->application &&
                again->nonce == request->nonce && again->heard == request->heard);
    }
    if (auto forwarded = net::decode_forwarded(in)) {
        auto again = net::decode_forwarded(net::encode_forwarded(*forwarded));
        require(again && again->searcher == forwarded->searcher &&
                again->request_bytes == forwarded->request_bytes &&
                again->request.nonce == forwarded->request.nonce &&
                again->asked == forwarded->asked &&
                again->request.heard == forwarded->request.heard);
    }
    check_reply(in);
    if (size <= net::kMaxDatagramBytes) {
        // The reply header of version 3, then the input sealed to the searcher.
        std::vector<uint8_t> sealed{'Q', 'L', 'D', 'S', 3, 2};
        sealed.resize(sealed.size() + crypto_box_SEALBYTES + size);
        crypto_box_seal(sealed.data() + 6, data, size, keys().public_key.data());
        check_reply(sealed);
    }

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto hp = net::parse_host_port(text)) require(!hp->host.empty());
    return 0;
}
