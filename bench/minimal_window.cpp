// The start-up benchmark's baseline: the smallest Qt Widgets program that shows a window with
// a line of text in the programs' look, a Japanese line in their font, as any program with
// that look must load it.
#include <QApplication>
#include <QLabel>

#include "common/qt/app.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("こんにちは"));
    window.setFont(ui_font());
    window.show();
    return app.exec();
}
