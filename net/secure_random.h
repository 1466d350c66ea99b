#pragma once
// Randomness that a stranger must not guess (tokens, player ids, session instances, search
// nonces): the system's own, through libsodium.
#include <cstdint>
#include <limits>
#include <span>

namespace net {

void secure_random(std::span<uint8_t> out);

// The same as a random bit generator, for what draws numbers from one (Roster::new_id).
struct SecureRandom {
    using result_type = uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
    result_type operator()();
};

}  // namespace net
