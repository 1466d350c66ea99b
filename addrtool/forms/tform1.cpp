/*
 * Builds the window and lets a timer drive it: each timeout takes a fresh snapshot through
 * read_links_, has tick_text turn it into text and puts that into the edit box. The child widgets
 * and the timer have the form as parent, which deletes them with itself. Nothing is carried from
 * one tick to the next.
 */
#include "addrtool/forms/tform1.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "addrtool/dialup_lookup.h"
#include "common/qt/app.h"
#include "common/qt/outer_frame.h"

TForm1::TForm1(SnapshotReader read_links, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      Edit1(new QLineEdit(this)),
      Button1(new QPushButton(this)),
      Timer1(new QTimer(this)),
      read_links_(std::move(read_links)) {
    setObjectName("Form1");
    setWindowTitle("Wirelook");
    setFont(ui_font());
    move(472, 290);
    (new OuterFrame(this, false))->set_size(QSize(136, 105));  // frame included

    Edit1->setObjectName("Edit1");
    Edit1->setGeometry(5, 8, 121, 20);
    set_edit_text(QString::fromUtf8(searching_text));

    Button1->setObjectName("Button1");
    Button1->setGeometry(24, 40, 75, 25);
    Button1->setText("OK");
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    Timer1->setObjectName("Timer1");
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    // The first timeout comes a full interval later, so the searching text stays for about a
    // second.
    Timer1->start();
}

void TForm1::Button1Click() { close(); }

void TForm1::Timer1Timer() {
    // A netlink dump of the local interfaces: quick, and it never waits on the network.
    set_edit_text(QString::fromStdString(tick_text(read_links_())));
}

void TForm1::set_edit_text(const QString& text) {
    Edit1->setText(text);
    // The variable only has to exist; an empty value turns tracing on too.
    if (std::getenv("QUILLO_TRACE") != nullptr) {
        std::fprintf(stderr, "%s\n", text.toUtf8().constData());
        std::fflush(stderr);
    }
}
