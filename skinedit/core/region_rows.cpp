/*
 * Reaches a region row's values by enum through a table of member pointers, and hides or resets
 * the whole table in one pass.
 */
#include "skinedit/core/region_rows.h"

#include <array>
#include <cstddef>

namespace {

// The fields in RegionField's order.
constexpr std::array<int32_t RegionRow::*, kRegionFields> kFields = {
    &RegionRow::hidden, &RegionRow::sx,    &RegionRow::sy,  &RegionRow::ex,
    &RegionRow::ey,     &RegionRow::shape, &RegionRow::mode};

}  // namespace

int32_t& field_of(RegionRow& row, RegionField f) {
    // The index is not checked: f must be a named enumerator, and a reordered enum needs kFields
    // reordered with it.
    return row.*kFields[static_cast<std::size_t>(f)];
}

int32_t field_of(const RegionRow& row, RegionField f) {
    return row.*kFields[static_cast<std::size_t>(f)];
}

void hide_all_rows(std::array<RegionRow, kRegionRows>& table) {
    for (RegionRow& r : table) r.hidden = 1;
}

void clear_all_rows(std::array<RegionRow, kRegionRows>& table) { table.fill(kClearRow); }
