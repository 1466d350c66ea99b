#pragma once
#include <cstdint>

namespace net {

// DirectPlay-style results: negative means failure.
using HResult = int32_t;
constexpr HResult DP_OK = 0;
constexpr HResult DPERR_GENERIC = static_cast<HResult>(0x80004005);
constexpr HResult DPERR_INVALIDPARAMS = static_cast<HResult>(0x80070057);
constexpr HResult DPERR_BUFFERTOOSMALL = static_cast<HResult>(0x8877001E);
// The host turns joins from this address away for a while; trying again later works.
constexpr HResult DPERR_BUSY = static_cast<HResult>(0x8877000A);
constexpr HResult DPERR_CANTADDPLAYER = static_cast<HResult>(0x88770028);  // session full
constexpr HResult DPERR_INVALIDPLAYER = static_cast<HResult>(0x88770096);
constexpr HResult DPERR_NOCONNECTION = static_cast<HResult>(0x887700AA);
constexpr HResult DPERR_NOMESSAGES = static_cast<HResult>(0x887700BE);
constexpr HResult DPERR_NOSESSIONS = static_cast<HResult>(0x887700C8);
constexpr HResult DPERR_TIMEOUT = static_cast<HResult>(0x887700D2);
constexpr HResult DPERR_UNINITIALIZED = static_cast<HResult>(0x887700F0);
constexpr HResult DPERR_ALREADYINITIALIZED = static_cast<HResult>(0x88770005);
constexpr HResult DPERR_USERCANCEL = static_cast<HResult>(0x88770118);

// Zero and positive values both count as success.
constexpr bool failed(HResult r) { return r < 0; }

}  // namespace net
