#pragma once
// Takes an interface snapshot from the system (getifaddrs).
#include "addrtool/link_entry.h"

struct ifaddrs;

// One entry per interface, in the order the list first names it. IPv4 alias labels
// ("ppp0:1") belong to their interface.
LinkSnapshot snapshot_from_ifaddrs(const ifaddrs* list);

// The interfaces as they are now; empty when they cannot be read.
LinkSnapshot read_link_snapshot();
