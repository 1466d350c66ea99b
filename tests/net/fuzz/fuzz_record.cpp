// Fuzzes the record reader: an honest peer's records, some altered, cut, replayed or mixed with
// raw bytes, reach a stream in pieces of any size. Whatever the reader opens must be exactly
// what the peer sealed, in order; an altered record must never open.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>

#include "net/record.h"

namespace {

constexpr size_t kMaxPlain = 2048;

// Hands the bytes to the reader in pieces; false once it refused them.
bool deliver(net::RecordStream& reader, std::span<const uint8_t> bytes, FuzzedDataProvider& in,
             std::vector<uint8_t>& plain) {
    while (!bytes.empty()) {
        auto space = reader.read_space();
        size_t n = std::min(
            {bytes.size(), space.size(), in.ConsumeIntegralInRange<size_t>(1, bytes.size())});
        std::memcpy(space.data(), bytes.data(), n);
        if (!reader.received(n, plain)) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Either cipher, as the two ends' machines have AES instructions or not.
    net::RecordStream reader(kMaxPlain, in.ConsumeBool()), peer(kMaxPlain, in.ConsumeBool());
    std::vector<uint8_t> opened, from_peer, sealed_plain, unused;
    // The peer's hello, or whatever the input says instead.
    if (in.ConsumeBool()) {
        auto hello = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
        deliver(reader, hello, in, opened);
        return 0;
    }
    if (!deliver(reader, peer.hello(), in, opened)) std::abort();
    if (!peer.feed(reader.hello(), unused) || !peer.ready()) std::abort();
    // What the peer made, beside what goes to the reader: while they are the same, the reader
    // must open all of it.
    std::vector<uint8_t> honest = from_peer, last_record;
    bool intact = true;
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange(0, 4)) {
            case 0:
            case 1: {  // the peer's next record, as sealed
                auto plain = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 3000));
                if (plain.empty()) break;
                last_record.clear();
                peer.seal(plain, last_record);
                from_peer.insert(from_peer.end(), last_record.begin(), last_record.end());
                honest.insert(honest.end(), last_record.begin(), last_record.end());
                sealed_plain.insert(sealed_plain.end(), plain.begin(), plain.end());
                break;
            }
            case 2: {  // one byte of what waits altered
                if (from_peer.empty()) break;
                size_t i = in.ConsumeIntegralInRange<size_t>(0, from_peer.size() - 1);
                from_peer[i] ^= uint8_t(in.ConsumeIntegralInRange(1, 255));
                break;
            }
            case 3:  // the last record again
                from_peer.insert(from_peer.end(), last_record.begin(), last_record.end());
                break;
            case 4: {  // raw bytes
                auto raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(1, 64));
                from_peer.insert(from_peer.end(), raw.begin(), raw.end());
                break;
            }
        }
        // What waits goes now, or stays to be altered or added to first.
        if (in.remaining_bytes() > 0 && in.ConsumeBool()) continue;
        intact = intact && from_peer == honest;
        bool ok = deliver(reader, from_peer, in, opened);
        from_peer.clear();
        honest.clear();
        if (intact && (!ok || opened != sealed_plain)) std::abort();
        // Nothing but what the peer sealed ever opens, in its order, and nothing twice.
        if (opened.size() > sealed_plain.size() ||
            !std::equal(opened.begin(), opened.end(), sealed_plain.begin()))
            std::abort();
        if (!ok) break;
    }
    return 0;
}
