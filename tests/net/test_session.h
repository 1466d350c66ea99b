#pragma once
// What an application gives the engine, as the engine's own tests give it.
#include <cstdint>

#include "net/discovery.h"
#include "net/guid.h"

namespace net::testing {

inline const Guid kTestApplication = *Guid::parse("{5A1E0C3B-7D42-4F1A-9B6E-2C8D4E7F0A13}");
constexpr uint32_t kTestMaxPlayers = 50;

// A searcher's keys for tests that search by hand, and a request whose replies they open.
inline const SearchKeys& test_search_keys() {
    static const SearchKeys keys = SearchKeys::fresh();
    return keys;
}
inline SearchRequest test_request(uint32_t nonce, bool direct = false) {
    return {kTestApplication, nonce, direct, test_search_keys().public_key, {}};
}

}  // namespace net::testing
