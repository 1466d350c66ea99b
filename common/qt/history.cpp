#include "history.h"

#include <QLabel>

#include "common/colour_table.h"

namespace {

// Where the shown lines stand in their window.
QRect shown_area(const std::vector<QLabel*>& labels) {
    QRect area;
    for (const QLabel* label : labels)
        if (label->isVisible()) area |= label->geometry();
    return area;
}

// A new palette costs a round of change events; a line mostly has the colour of the one before.
void set_colour(QLabel* label, const QColor& colour) {
    if (label->palette().color(QPalette::WindowText) == colour) return;
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    label->setPalette(p);
}

}  // namespace

void push_history_line(const std::vector<QLabel*>& oldest_first, const QString& line,
                       int32_t colour) {
    if (oldest_first.empty()) return;
    const QRect before = shown_area(oldest_first);
    for (std::size_t i = 0; i + 1 < oldest_first.size(); ++i) {
        QLabel* to = oldest_first[i];
        const QLabel* from = oldest_first[i + 1];
        to->setText(from->text());
        set_colour(to, from->palette().color(QPalette::WindowText));
        to->resize(from->size());  // the text's size goes with it: laid out once, when new
    }
    QLabel* newest = oldest_first.back();
    newest->setText(line);
    uint32_t rgb = 0;
    if (colour_of(colour, &rgb)) set_colour(newest, QColor::fromRgb(rgb));
    newest->adjustSize();
    // Every shown line has changed: repainting the rectangle around them all, gaps included,
    // is one plain copy of the background and one put to the screen, where the lines' own
    // rectangles would make a ragged region of many strips, each blended and put by itself.
    if (QWidget* window = newest->parentWidget()) window->update(before | shown_area(oldest_first));
}
