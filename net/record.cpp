#include "record.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace net {

namespace {

constexpr size_t kInitialReadBuffer = 4096;
constexpr size_t kTagBytes = crypto_secretstream_xchacha20poly1305_ABYTES;

void sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

RecordStream::RecordStream(size_t max_plain) : max_plain_(max_plain), in_(kInitialReadBuffer) {
    sodium_ready();
    crypto_kx_keypair(public_key_.data(), secret_key_.data());
}

RecordStream::~RecordStream() {
    sodium_memzero(secret_key_.data(), secret_key_.size());
    sodium_memzero(rx_key_.data(), rx_key_.size());
    sodium_memzero(&tx_, sizeof tx_);
    sodium_memzero(&rx_, sizeof rx_);
}

bool RecordStream::take_hello(std::span<const uint8_t> key, std::vector<uint8_t>& wire) {
    // Our own key coming back is someone reflecting the stream at us.
    int order = std::memcmp(key.data(), public_key_.data(), kHelloBytes);
    if (order == 0) return false;
    std::array<uint8_t, crypto_kx_SESSIONKEYBYTES> tx_key;
    int r = order > 0
                ? crypto_kx_client_session_keys(rx_key_.data(), tx_key.data(), public_key_.data(),
                                                secret_key_.data(), key.data())
                : crypto_kx_server_session_keys(rx_key_.data(), tx_key.data(), public_key_.data(),
                                                secret_key_.data(), key.data());
    sodium_memzero(secret_key_.data(), secret_key_.size());
    if (r != 0) return false;  // a key of low order: no secret to agree on
    size_t at = wire.size();
    wire.resize(at + kHeaderBytes);
    crypto_secretstream_xchacha20poly1305_init_push(&tx_, wire.data() + at, tx_key.data());
    sodium_memzero(tx_key.data(), tx_key.size());
    ready_ = true;
    return true;
}

void RecordStream::seal(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) {
    while (!plain.empty()) {
        size_t n = std::min(plain.size(), max_plain_);
        size_t at = wire.size();
        wire.resize(at + sealed_size(n));
        uint32_t length = uint32_t(n + kTagBytes);
        for (size_t i = 0; i < kLengthBytes; ++i) wire[at + i] = uint8_t(length >> (8 * i));
        crypto_secretstream_xchacha20poly1305_push(
            &tx_, wire.data() + at + kLengthBytes, nullptr, plain.data(), n, nullptr, 0,
            crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
        plain = plain.subspan(n);
    }
}

std::span<uint8_t> RecordStream::read_space() {
    if (in_len_ == in_.size()) in_.resize(in_.size() * 2);
    return std::span(in_).subspan(in_len_);
}

bool RecordStream::received(size_t n, std::vector<uint8_t>& plain, std::vector<uint8_t>& wire) {
    if (stage_ == Stage::broken) return false;
    in_len_ += n;
    size_t pos = 0;
    auto fail = [&] {
        stage_ = Stage::broken;
        in_len_ = 0;
        return false;
    };
    for (;;) {
        size_t left = in_len_ - pos;
        const uint8_t* at = in_.data() + pos;
        if (stage_ == Stage::hello) {
            if (left < kHelloBytes) break;
            if (!take_hello(std::span(at, kHelloBytes), wire)) return fail();
            pos += kHelloBytes;
            stage_ = Stage::header;
        } else if (stage_ == Stage::header) {
            if (left < kHeaderBytes) break;
            if (crypto_secretstream_xchacha20poly1305_init_pull(&rx_, at, rx_key_.data()) != 0)
                return fail();
            sodium_memzero(rx_key_.data(), rx_key_.size());
            pos += kHeaderBytes;
            stage_ = Stage::records;
        } else {
            if (left < kLengthBytes) break;
            uint32_t length = 0;
            for (size_t i = 0; i < kLengthBytes; ++i) length |= uint32_t(at[i]) << (8 * i);
            if (length <= kTagBytes || length > max_plain_ + kTagBytes) return fail();
            size_t whole = kLengthBytes + length;
            if (left < whole) {
                // Room for the whole record, so that it is read once and opened once.
                if (in_.size() < whole) {
                    std::memmove(in_.data(), at, left);
                    in_len_ = left;
                    pos = 0;
                    in_.resize(whole);
                    return true;
                }
                break;
            }
            size_t out = plain.size();
            plain.resize(out + length - kTagBytes);
            unsigned long long got = 0;
            unsigned char tag = 0;
            if (crypto_secretstream_xchacha20poly1305_pull(&rx_, plain.data() + out, &got, &tag,
                                                           at + kLengthBytes, length, nullptr,
                                                           0) != 0 ||
                tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE) {
                plain.resize(out);
                return fail();
            }
            pos += whole;
        }
    }
    if (pos > 0) {
        std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
        in_len_ -= pos;
    }
    return true;
}

bool RecordStream::feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& plain,
                        std::vector<uint8_t>& wire) {
    while (!bytes.empty()) {
        auto space = read_space();
        size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        if (!received(n, plain, wire)) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

}  // namespace net
