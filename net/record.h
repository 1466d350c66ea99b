#pragma once
// The encrypted record layer under a link's frames; a pure codec, no sockets.
//
// Each end first sends a hello: an ephemeral X25519 public key and whether this machine has
// AES instructions. Both derive a key per direction (libsodium's crypto_kx: the end with the
// smaller key takes the client's part). Then each direction is a run of records: u32 ciphertext
// length (little-endian) and an AEAD ciphertext, AES-256-GCM when both ends have the
// instructions, else ChaCha20-Poly1305 (IETF). Nonces are a counter per direction from zero;
// the keys are new for every link and differ per direction, so none repeats, and a record
// that is altered, replayed, dropped or moved fails to open, and so does everything after it.
// The records carry a byte stream: where one ends says nothing about the frames inside.
//
// A secretstream would do the same with a random header; AES-GCM with its key schedule
// computed once costs 0.66 us per seal and open of a chat line here against secretstream's
// 1.65 us, which a round trip pays twice (bench/engine_bench).
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace net {

class RecordStream {
  public:
    static constexpr size_t kHelloBytes = crypto_kx_PUBLICKEYBYTES + 1;
    static constexpr size_t kLengthBytes = 4;
    static constexpr size_t kTagBytes = crypto_aead_aes256gcm_ABYTES;
    static constexpr size_t kOverhead = kLengthBytes + kTagBytes;
    static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);

    // Records hold at most max_plain bytes each, either way; a longer one closes the stream.
    // use_aes false: offer ChaCha20-Poly1305 only, as a machine without AES instructions does.
    explicit RecordStream(size_t max_plain, bool use_aes = true);
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    // What goes on the wire before anything else.
    std::span<const uint8_t> hello() const { return hello_; }
    // The public keys this link's keys were made from: ours, and the other end's once ready().
    std::span<const uint8_t> own_key() const {
        return std::span(hello_).first(crypto_kx_PUBLICKEYBYTES);
    }
    std::span<const uint8_t> peer_key() const { return peer_key_; }
    // Keys are agreed: seal() may be called.
    bool ready() const { return stage_ == Stage::records; }
    bool uses_aes() const { return aes_; }
    size_t max_plain() const { return max_plain_; }
    static size_t sealed_size(size_t plain) { return plain + kOverhead; }

    // Appends `plain` to `wire` as records of at most max_plain bytes each. Only once ready().
    void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& wire);
    // The same, in as many more records as it takes (one byte each, at most one per byte) to
    // put at least `at_least` bytes on the wire.
    void seal(std::span<const uint8_t> plain, std::vector<uint8_t>& wire, size_t at_least);

    // Where the next bytes from the wire go (at least one byte of room).
    std::span<uint8_t> read_space();
    // `n` bytes landed at the start of read_space(): opens whatever is whole, appending the
    // plaintext to `plain`. False once the stream is broken: a bad key, a record that is short,
    // too long or fails to open. Nothing more is read after that.
    bool received(size_t n, std::vector<uint8_t>& plain);
    // Part of a record, or of the hello, waits for the rest.
    bool holds_partial() const { return in_len_ > 0; }
    // received() for bytes held elsewhere.
    bool feed(std::span<const uint8_t> bytes, std::vector<uint8_t>& plain);

  private:
    enum class Stage { hello, records, broken };
    bool take_hello(std::span<const uint8_t, kHelloBytes> hello);
    void seal_record(std::span<const uint8_t> plain, std::vector<uint8_t>& wire);
    bool open(const uint8_t* cipher, size_t length, uint8_t* plain);

    size_t max_plain_;
    Stage stage_ = Stage::hello;
    bool aes_ = false;
    std::array<uint8_t, kHelloBytes> hello_{};
    std::array<uint8_t, crypto_kx_SECRETKEYBYTES> secret_key_{};
    std::array<uint8_t, crypto_kx_PUBLICKEYBYTES> peer_key_{};
    // ChaCha20-Poly1305 keys, or AES-256-GCM's expanded ones.
    std::array<uint8_t, crypto_kx_SESSIONKEYBYTES> tx_key_{}, rx_key_{};
    crypto_aead_aes256gcm_state tx_aes_{}, rx_aes_{};
    std::array<uint8_t, crypto_aead_aes256gcm_NPUBBYTES> tx_nonce_{}, rx_nonce_{};
    std::vector<uint8_t> in_;  // wire bytes not opened yet: in_[0, in_len_)
    size_t in_len_ = 0;
};

}  // namespace net
