#pragma once
// What an application gives the engine, as the engine's own tests give it.
#include <cstdint>

#include "net/guid.h"

namespace net::testing {

inline const Guid kTestApplication = *Guid::parse("{5A1E0C3B-7D42-4F1A-9B6E-2C8D4E7F0A13}");
constexpr uint32_t kTestMaxPlayers = 50;

}  // namespace net::testing
