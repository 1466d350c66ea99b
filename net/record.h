#pragma once
// The encrypted record layer under a link's frames; a pure codec, no sockets.
//
// Each end sends an ephemeral X25519 public key first. Both derive a key per direction
// (libsodium's crypto_kx: the end with the smaller key takes the client's part), and each
// direction becomes one crypto_secretstream_xchacha20poly1305 stream: its 24-byte header, then
// records of u32 ciphertext length (little-endian) and ciphertext. The stream's own counter
// makes every record's nonce, so a record that is altered, replayed, dropped or moved fails to
// open, and so does everything after it. The records carry a byte stream: where one ends says
// nothing about the frames inside.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace net {

class RecordStream {
  public:
    static constexpr size_t kHelloBytes = crypto_kx_PUBLICKEYBYTES;
    static constexpr size_t kHeaderBytes = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
    static constexpr size_t kLengthBytes = 4;
    static constexpr size_t kOverhead = kLengthBytes + crypto_secretstream_xchacha20poly1305_ABYTES;

    // Records hold at most max_plain bytes each, either way; a longer one closes the stream.
    explicit RecordStream(size_t max_plain);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // What goes on the wire before anything else.
    std::span<const uint8_t> hello() const { return public_key_; }
    // Keys are agreed: seal() may be called.
    bool ready() const { return ready_; }
    size_t max_plain() const { return max_plain_; }
    static size_t sealed_size(size_t plain) { return plain + kOverhead; }

    // Appends `plain` to `wire` as records of at most max_plain bytes each. Only once ready().
    void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& wire);

    // Where the next bytes from the wire go (at least one byte of room).
    std::span<uint8_t> read_space();
    // `n` bytes landed at the start of read_space(): opens whatever is whole, appending the
    // plaintext to `plain`, and what this end owes the other (its stream header, once the keys
    // are agreed) to `wire`. False once the stream is broken: a bad key, a record that is short,
    // too long or fails to open. Nothing more is read after that.
    bool received(size_t n, std::vector<uint8_t>& plain, std::vector<uint8_t>& wire);
    // received() for bytes held elsewhere.
    bool feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& plain,
              std::vector<uint8_t>& wire);

  private:
    enum class Stage { hello, header, records, broken };
    bool take_hello(std::span<const uint8_t> key, std::vector<uint8_t>& wire);

    size_t max_plain_;
    Stage stage_ = Stage::hello;
    bool ready_ = false;
    std::array<uint8_t, crypto_kx_PUBLICKEYBYTES> public_key_{};
    std::array<uint8_t, crypto_kx_SECRETKEYBYTES> secret_key_{};
    std::array<uint8_t, crypto_kx_SESSIONKEYBYTES> rx_key_{};
    crypto_secretstream_xchacha20poly1305_state tx_{}, rx_{};
    std::vector<uint8_t> in_;  // wire bytes not opened yet: in_[0, in_len_)
    size_t in_len_ = 0;
};

}  // namespace net
