#pragma once
// A message history shown in a row of labels: pushing a line moves every line (text and
// colour) one label toward the oldest end; the oldest line is lost.
#include <QString>
#include <cstdint>
#include <vector>

class QLabel;

// labels run from the oldest line to the newest, each sized to its text (adjustSize), as they
// stay. The new line takes the colour of the colour table for colour; an index outside the
// table keeps the colour the newest label had.
void push_history_line(const std::vector<QLabel*>& oldest_first, const QString& line,
                       int32_t colour);
