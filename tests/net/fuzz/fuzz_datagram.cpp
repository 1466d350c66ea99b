// Fuzzes what arrives on the discovery port (search requests, requests passed on by another
// copy, and replies from anybody on the network) and the host text the user types. Whatever decodes
// must encode again into the same.
#include <cstdlib>
#include <string_view>

#include "net/discovery.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);

    if (auto request = net::decode_request(in)) {
        auto again = net::decode_request(net::encode_request(*request));
        require(again && again->application == request->application &&
                again->nonce == request->nonce);
    }
    if (auto forwarded = net::decode_forwarded(in)) {
        auto again = net::decode_forwarded(net::encode_forwarded(*forwarded));
        require(again && again->searcher == forwarded->searcher &&
                again->request_bytes == forwarded->request_bytes &&
                again->request.nonce == forwarded->request.nonce);
    }
    if (auto reply = net::decode_reply(in)) {
        auto bytes = net::encode_reply(*reply);
        require(bytes.size() <= net::kMaxDatagramBytes);
        auto again = net::decode_reply(bytes);
        require(again && again->instance == reply->instance && again->name == reply->name &&
                again->port == reply->port && again->external == reply->external &&
                again->external_port == reply->external_port);
    }

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto hp = net::parse_host_port(text)) require(!hp->host.empty());
    return 0;
}
