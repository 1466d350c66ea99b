#pragma once
// The region page's arithmetic: five display lines over the 5000 rows of the table.
#include <cstdint>

#include "common/k_skin.h"

constexpr int kShownLines = 5;
constexpr int kScrollMax = kRegionRows - kShownLines;  // the last position shows row 4999

// The seven values of a row, in file order; each display line has one control per field.
enum class RegionField { Hidden, StartX, StartY, EndX, EndY, Shape, Mode };
constexpr int kRegionFields = 7;

// The row that display line (1..5) stands for at scroll position.
constexpr int row_of(int position, int line) { return position + line - 1; }

int32_t& field_of(RegionRow& row, RegionField f);
int32_t field_of(const RegionRow& row, RegionField f);

// A row as a new skin has it: hidden, zero corners, rectangle, OR.
constexpr RegionRow kClearRow{1, 0, 0, 0, 0, 0, kOr};

void hide_all_rows(std::array<RegionRow, kRegionRows>& table);   // other fields kept
void clear_all_rows(std::array<RegionRow, kRegionRows>& table);  // every row kClearRow
