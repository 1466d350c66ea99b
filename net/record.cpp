/*
 * Turns a byte stream into encrypted records and back. Each side's hello carries a fresh public
 * key and a cipher flag; the peer's hello yields one key for each direction, and from then on a
 * record is a length, then ciphertext with its tag. Incoming bytes collect in one buffer, from
 * which received() takes the hello and then whole records. Sealing needs the session keys, so the
 * peer's hello must be received first.
 */
#include "record.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace net {

namespace {

constexpr size_t kInitialReadBuffer = 4096;
constexpr uint8_t kOffersAes = 1;  // hello flag

void sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

RecordStream::RecordStream(size_t max_plain, bool use_aes)
    : max_plain_(max_plain), in_(kInitialReadBuffer) {
    sodium_ready();
    crypto_kx_keypair(hello_.data(), secret_key_.data());
    hello_[crypto_kx_PUBLICKEYBYTES] =
        use_aes && crypto_aead_aes256gcm_is_available() ? kOffersAes : 0;
}

RecordStream::~RecordStream() {
    sodium_memzero(secret_key_.data(), secret_key_.size());
    sodium_memzero(tx_key_.data(), tx_key_.size());
    sodium_memzero(rx_key_.data(), rx_key_.size());
    sodium_memzero(&tx_aes_, sizeof tx_aes_);
    sodium_memzero(&rx_aes_, sizeof rx_aes_);
}

bool RecordStream::take_hello(std::span<const uint8_t, kHelloBytes> hello) {
    const uint8_t* key = hello.data();
    // Our own key coming back is someone reflecting the stream at us.
    int order = std::memcmp(key, hello_.data(), crypto_kx_PUBLICKEYBYTES);
    if (order == 0) return false;
    // Both ends compare the same two public keys and get opposite results, so one takes the
    // client's part and the other the server's without agreeing beforehand, and one's sending key
    // is the other's receiving key.
    int r = order > 0 ? crypto_kx_client_session_keys(rx_key_.data(), tx_key_.data(), hello_.data(),
                                                      secret_key_.data(), key)
                      : crypto_kx_server_session_keys(rx_key_.data(), tx_key_.data(), hello_.data(),
                                                      secret_key_.data(), key);
    sodium_memzero(secret_key_.data(), secret_key_.size());
    if (r != 0) return false;  // a key of low order: no secret to agree on
    std::copy(key, key + crypto_kx_PUBLICKEYBYTES, peer_key_.begin());
    // AES is used only when both flags are set, so the two ends reach the same choice; otherwise
    // the records use ChaCha20-Poly1305.
    aes_ = (hello_.back() & hello.back() & kOffersAes) != 0;
    if (aes_) {
        crypto_aead_aes256gcm_beforenm(&tx_aes_, tx_key_.data());
        crypto_aead_aes256gcm_beforenm(&rx_aes_, rx_key_.data());
        sodium_memzero(tx_key_.data(), tx_key_.size());
        sodium_memzero(rx_key_.data(), rx_key_.size());
    }
    return true;
}

void RecordStream::seal(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) {
    while (!plain.empty()) {
        size_t n = std::min(plain.size(), max_plain_);
        seal_record(plain.first(n), wire);
        plain = plain.subspan(n);
    }
}

void RecordStream::seal(std::span<const uint8_t> plain, std::vector<uint8_t>& wire,
                        size_t at_least) {
    const size_t start = wire.size();
    // Each one-byte record split off adds another length and tag, so the wire grows while the
    // plaintext stays the same. The loop stops when the rest, sealed as one record, would reach
    // at_least, or when one byte is left, in which case the total may fall short.
    while (plain.size() > 1 && wire.size() - start + sealed_size(plain.size()) < at_least) {
        seal_record(plain.first(1), wire);
        plain = plain.subspan(1);
    }
    seal(plain, wire);
}

void RecordStream::seal_record(std::span<const uint8_t> plain, std::vector<uint8_t>& wire) {
    const size_t n = plain.size();
    size_t at = wire.size();
    wire.resize(at + sealed_size(n));
    uint32_t length = uint32_t(n + kTagBytes);
    // Low byte first, so a length of 300 starts with 0x2c, 0x01.
    for (size_t i = 0; i < kLengthBytes; ++i) wire[at + i] = uint8_t(length >> (8 * i));
    uint8_t* cipher = wire.data() + at + kLengthBytes;
    if (aes_)
        crypto_aead_aes256gcm_encrypt_afternm(cipher, nullptr, plain.data(), n, nullptr, 0, nullptr,
                                              tx_nonce_.data(), &tx_aes_);
    else
        crypto_aead_chacha20poly1305_ietf_encrypt(cipher, nullptr, plain.data(), n, nullptr, 0,
                                                  nullptr, tx_nonce_.data(), tx_key_.data());
    // The nonce is not sent: both ends count records, so these must be opened in the order they
    // were sealed. Without this step two records would share a nonce under one key.
    sodium_increment(tx_nonce_.data(), tx_nonce_.size());
}

bool RecordStream::open(const uint8_t* cipher, size_t length, uint8_t* plain) {
    int r = aes_ ? crypto_aead_aes256gcm_decrypt_afternm(plain, nullptr, nullptr, cipher, length,
                                                         nullptr, 0, rx_nonce_.data(), &rx_aes_)
                 : crypto_aead_chacha20poly1305_ietf_decrypt(plain, nullptr, nullptr, cipher,
                                                             length, nullptr, 0, rx_nonce_.data(),
                                                             rx_key_.data());
    sodium_increment(rx_nonce_.data(), rx_nonce_.size());
    return r == 0;
}

std::span<uint8_t> RecordStream::read_space() {
    // Doubling when full means the returned space is never empty. Growth may move the buffer, so a
    // span from an earlier call is then no longer valid.
    if (in_len_ == in_.size()) in_.resize(in_.size() * 2);
    return std::span(in_).subspan(in_len_);
}

bool RecordStream::received(size_t n, std::vector<uint8_t>& plain) {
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
            if (!take_hello(std::span<const uint8_t, kHelloBytes>(at, kHelloBytes))) return fail();
            pos += kHelloBytes;
            stage_ = Stage::records;
            continue;
        }
        if (left < kLengthBytes) break;
        uint32_t length = 0;
        for (size_t i = 0; i < kLengthBytes; ++i) length |= uint32_t(at[i]) << (8 * i);
        // Checked before waiting for the body, so that a peer's length cannot make the resize
        // below ask for more than one full record. Empty records are refused too; seal() makes
        // none.
        if (length <= kTagBytes || length > max_plain_ + kTagBytes) return fail();
        size_t whole = kLengthBytes + length;
        if (left < whole) {
            // Room for the whole record, so that it is read once and opened once.
            if (in_.size() < whole) {
                // The consumed bytes are dropped here and `at` may dangle after the resize, so
                // this returns instead of going on to the move at the end.
                std::memmove(in_.data(), at, left);
                in_len_ = left;
                in_.resize(whole);
                return true;
            }
            break;
        }
        size_t out = plain.size();
        plain.resize(out + length - kTagBytes);
        if (!open(at + kLengthBytes, length, plain.data() + out)) {
            // Takes back the room made for this record; those opened earlier in the same call stay
            // in plain.
            plain.resize(out);
            return fail();
        }
        pos += whole;
    }
    if (pos > 0) {
        std::memmove(in_.data(), in_.data() + pos, in_len_ - pos);
        in_len_ -= pos;
    }
    return true;
}

bool RecordStream::feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& plain) {
    while (!bytes.empty()) {
        auto space = read_space();
        size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        if (!received(n, plain)) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

}  // namespace net
