#pragma once
// Finds the one active dial-up link in an interface snapshot and the address it gave this
// computer. A dial-up link is a point-to-point interface (PPP, PPPoE, mobile broadband, the tun
// link of a VPN client) that is up and running; loopback never counts.
#include <optional>
#include <string>

#include "addrtool/link_entry.h"

// What the box shows before the first tick, and when no address can be had.
inline constexpr const char* searching_text = "検索中";
inline constexpr const char* failure_text = "Get失敗！検索中";

// The one active dial-up link; none when there is no such link or more than one.
std::optional<LinkEntry> find_ras_connection(const LinkSnapshot& snapshot);

// This computer's dotted-decimal address on the one active dial-up link, or empty.
std::string ppp_ip_address(const LinkSnapshot& snapshot);

// The text one tick puts into the box (UTF-8): the address, or failure_text.
std::string tick_text(const LinkSnapshot& snapshot);
