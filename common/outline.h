#pragma once
// The window outline cut from a skin's region table.
#include <QRegion>
#include <QSize>

#include "k_skin.h"

class QWidget;

// Builds the outline of the region table, clipped to a window of the given size: all 5000
// rows in order, hidden rows skipped, each rectangle or ellipse combined into the outline
// with its mode (COPY and modes outside 0..4 leave it as it is). A shape other than 0 or 1
// combines the shape of the most recent shown row of this walk again, or nothing.
QRegion rgn(const std::array<RegionRow, kRegionRows>& table, QSize window);

// Gives a window the frame of the skin just laid out: nothing more in window mode; in region
// mode frameless, hidden, outline set as its mask, shown again.
void rgn_apply(QWidget& window, const K_Skin& skin);
