/*
 * Paints the program icons from plain shapes, with no picture files. draw_program_icon prepares a
 * transparent image and a painter, then hands the painter to one helper per icon. The helpers
 * count on that setup: coordinates on a 32-unit grid and no pen, so shapes have no outline and
 * each helper sets only its brushes. program_icon gathers the results at several sizes into one
 * QIcon.
 */
#include "common/qt/program_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A speech bubble with three dots.
void draw_chat(QPainter& p) {
    p.setBrush(QColor(0x3a, 0x8e, 0xd8));
    p.drawEllipse(QRectF(2, 4, 28, 22));
    p.drawPolygon(QPolygonF({QPointF(8, 22), QPointF(6, 30), QPointF(15, 24)}));
    p.setBrush(Qt::white);
    for (int x : {9, 15, 21}) p.drawEllipse(QRectF(x, 13, 4, 4));
}

// A painter's palette with a brush across it.
void draw_skin_editor(QPainter& p) {
    QPainterPath palette;
    palette.addEllipse(QRectF(2, 5, 27, 22));
    QPainterPath thumb;
    thumb.addEllipse(QRectF(17, 17, 6, 6));
    p.setBrush(QColor(0xe8, 0xb8, 0x6a));
    // The thumb hole is cut out of the path instead of painted over, so the transparent ground
    // shows through it.
    p.drawPath(palette.subtracted(thumb));
    const QColor paints[] = {QColor(0xd8, 0x3a, 0x3a), QColor(0x3a, 0x8e, 0xd8),
                             QColor(0x3a, 0xb0, 0x5a), QColor(0xf0, 0xd0, 0x30)};
    const QPointF at[] = {QPointF(6, 11), QPointF(12, 8), QPointF(19, 8), QPointF(7, 18)};
    // Colours and places pair up by index, so both arrays must keep at least as many entries as
    // the loop counts.
    for (int i = 0; i < 4; ++i) {
        p.setBrush(paints[i]);
        p.drawEllipse(QRectF(at[i], QSizeF(5, 5)));
    }
    p.setBrush(QColor(0x6b, 0x45, 0x2a));
    p.drawPolygon(
        QPolygonF({QPointF(30, 2), QPointF(31.5, 3.5), QPointF(20, 18), QPointF(18, 16)}));
    p.setBrush(QColor(0x30, 0x30, 0x30));
    p.drawEllipse(QRectF(15.5, 15.5, 4.5, 4.5));
}

// A screen showing an address of four parts.
void draw_address_tool(QPainter& p) {
    p.setBrush(QColor(0x2f, 0x8f, 0x5a));
    p.drawRoundedRect(QRectF(2, 5, 28, 20), 3, 3);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(5, 8, 22, 14));
    p.setBrush(QColor(0x2f, 0x8f, 0x5a));
    for (int x : {7, 12, 17, 22}) p.drawRect(QRectF(x, 13, 3, 4));  // an address, 4 parts
    p.setBrush(QColor(0x55, 0x55, 0x55));
    p.drawRect(QRectF(13, 25, 6, 3));
    p.drawRect(QRectF(9, 28, 14, 2));
}

}  // namespace

QImage draw_program_icon(ProgramIcon which, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The divisor is floating point: at size 16 the factor is 0.5, where integer division would
    // give 0.
    p.scale(size / 32.0, size / 32.0);  // drawn on a 32-pixel grid
    switch (which) {
        case ProgramIcon::chat:
            draw_chat(p);
            break;
        case ProgramIcon::skin_editor:
            draw_skin_editor(p);
            break;
        case ProgramIcon::address_tool:
            draw_address_tool(p);
            break;
    }
    return image;
}

QIcon program_icon(ProgramIcon which) {
    QIcon icon;
    // Each size is painted afresh from the shapes, not scaled from a finished bitmap.
    for (int size : {16, 32, 48})
        icon.addPixmap(QPixmap::fromImage(draw_program_icon(which, size)));
    return icon;
}
