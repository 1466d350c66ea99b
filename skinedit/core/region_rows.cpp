#include "skinedit/core/region_rows.h"

int32_t& field_of(RegionRow& row, RegionField f) {
    switch (f) {
        case RegionField::Hidden:
            return row.hidden;
        case RegionField::StartX:
            return row.sx;
        case RegionField::StartY:
            return row.sy;
        case RegionField::EndX:
            return row.ex;
        case RegionField::EndY:
            return row.ey;
        case RegionField::Shape:
            return row.shape;
        case RegionField::Mode:
            break;
    }
    return row.mode;
}

int32_t field_of(const RegionRow& row, RegionField f) {
    return field_of(const_cast<RegionRow&>(row), f);
}

void hide_all_rows(std::array<RegionRow, kRegionRows>& table) {
    for (RegionRow& r : table) r.hidden = 1;
}

void clear_all_rows(std::array<RegionRow, kRegionRows>& table) { table.fill(kClearRow); }
