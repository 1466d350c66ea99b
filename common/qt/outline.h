#pragma once
// The window outline cut from a skin's region table.
#include <QRegion>
#include <QSize>

#include "common/k_skin.h"

class QWidget;

// Builds the outline of the region table, clipped to a window of the given size: all 5000
// rows in order, hidden rows skipped, each rectangle or ellipse combined into the outline
// with its mode (COPY and modes outside 0..4 leave it as it is). A shape other than 0 or 1
// combines the shape of the most recent shown row of this walk again, or nothing.
// Corners may come in any order; a rectangle covers x in [left, right) and y in [top, bottom),
// an ellipse the pixels whose centres lie inside or on the ellipse inscribed in that
// rectangle. A size of 0 or less in either direction gives an empty region; sizes beyond
// kMaxWindowSide are taken as that. A table that would take too long to walk or give too
// many rectangles (only a crafted one does) gives the bounding rectangle of its OR and XOR
// shapes inside the window instead.
QRegion rgn(const std::array<RegionRow, kRegionRows>& table, QSize window);

// Gives a window the frame of the skin just laid out: nothing more in window mode (but a mask
// left by an earlier region-mode skin is cleared, so the full rectangle shows again); in region
// mode frameless, outline set as its mask, shown (a shown window stays mapped throughout). An empty
// outline leaves nothing of the window visible (Qt alone would take an empty mask for no mask).
void rgn_apply(QWidget& window, const K_Skin& skin);
