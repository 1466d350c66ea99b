/*
 * Draws random bytes from libsodium, into buffers or as 64-bit numbers.
 */
#include "secure_random.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace net {

// sodium_init runs once and gives 1 if already started; after a negative result every call throws.
void secure_random(std::span<uint8_t> out) {
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw std::runtime_error("libsodium cannot start");
    randombytes_buf(out.data(), out.size());
}

// Throws too when libsodium cannot start.
SecureRandom::result_type SecureRandom::operator()() {
    uint8_t bytes[sizeof(result_type)];
    secure_random(bytes);
    result_type v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

}  // namespace net
