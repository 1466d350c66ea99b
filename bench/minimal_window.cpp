// The start-up benchmark's baseline: the smallest Qt Widgets program that shows a window
// with a line of text.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Hello"));
    window.show();
    return app.exec();
}
