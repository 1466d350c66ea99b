/*
 * Scrolls a message history by copying text and colour between neighbouring labels, then fills the
 * last one.
 */
#include "history.h"

#include <QLabel>

#include "common/colour_table.h"

void push_history_line(const std::vector<QLabel*>& oldest_first, const QString& line,
                       int32_t colour) {
    if (oldest_first.empty()) return;
    // Runs from the oldest end so each label is read before it is overwritten; the other direction
    // would copy one line into every label.
    for (std::size_t i = 0; i + 1 < oldest_first.size(); ++i) {
        QLabel* to = oldest_first[i];
        const QLabel* from = oldest_first[i + 1];
        to->setText(from->text());
        QPalette p = to->palette();
        // Only the text colour moves; the label's other palette colours stay.
        p.setColor(QPalette::WindowText, from->palette().color(QPalette::WindowText));
        to->setPalette(p);
        to->adjustSize();
    }
    QLabel* newest = oldest_first.back();
    newest->setText(line);
    uint32_t rgb = 0;
    if (colour_of(colour, &rgb)) {
        QPalette p = newest->palette();
        p.setColor(QPalette::WindowText, QColor::fromRgb(rgb));
        newest->setPalette(p);
    }
    newest->adjustSize();
}
