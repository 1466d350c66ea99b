#include "common/qt/picture.h"

#include <QImageReader>
#include <QMouseEvent>
#include <QPixmap>

Picture::Picture(QWidget* parent) : QLabel(parent) {
    setContentsMargins(0, 0, 0, 0);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    setMouseTracking(true);  // moves are reported with or without a button held
}

void Picture::load(const QString& file) {
    QImageReader reader(file);
    QImage image = reader.read();
    if (image.isNull()) {
        throw PictureError("画像を読み込めません: " + file.toStdString());
    }
    setPixmap(QPixmap::fromImage(image));
    resize(image.size());
}

void Picture::mousePressEvent(QMouseEvent* e) {
    press_inside_ = true;
    e->accept();
    emit pressed(e);
}

void Picture::mouseMoveEvent(QMouseEvent* e) {
    e->accept();
    emit moved(e);
}

void Picture::mouseReleaseEvent(QMouseEvent* e) {
    e->accept();
    bool click =
        press_inside_ && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
    press_inside_ = false;
    // The click comes before the release, so that a release handler sees what the click did
    // (a skin button shows the released picture of the skin its click just chose).
    if (click) emit clicked();
    emit released(e);
}
