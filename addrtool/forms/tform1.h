#pragma once
// The one window of addrpeek: a box with this computer's address on the dial-up link,
// refreshed every second, and OK to close.
#include <QWidget>
#include <functional>

#include "addrtool/link_entry.h"

class QLineEdit;
class QPushButton;
class QTimer;

class TForm1 : public QWidget {
    Q_OBJECT
  public:
    using SnapshotReader = std::function<LinkSnapshot()>;

    // read_links is asked afresh at every tick; tests hand in made-up interfaces.
    explicit TForm1(SnapshotReader read_links, QWidget* parent = nullptr);

    QLineEdit* Edit1;
    QPushButton* Button1;
    QTimer* Timer1;

  public slots:
    void Button1Click();
    void Timer1Timer();

  private:
    // Every text the program puts into Edit1 goes through here; with QUILLO_TRACE set it is
    // also written to stderr, so tests can follow the box from outside.
    void set_edit_text(const QString& text);

    SnapshotReader read_links_;
};
