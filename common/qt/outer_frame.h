#pragma once
// A top-level window sized and placed by its outside, frame included, as skins and addrpeek
// give their sizes. A window manager reports its frame only after it has framed the window,
// and again after each change of border style, without an event of its own to the widget: the
// window is fitted again whenever the frame it reports has changed.
#include <QAbstractNativeEventFilter>
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <chrono>
#include <optional>

class QWidget;

class OuterFrame : public QObject, private QAbstractNativeEventFilter {
  public:
    // fixed: the user cannot resize the window; otherwise only its first size is set.
    OuterFrame(QWidget* window, bool fixed);
    ~OuterFrame() override;

    // Changes the border style; the outer top-left corner stays where it is.
    void set_flags(Qt::WindowFlags flags);
    // The outer size; the outer top-left corner stays where it is.
    void set_size(QSize outer);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;
    QMargins frame() const;  // none for a frameless window, whatever Qt remembers
    QPoint outer_corner() const;
    void fit();
    // Puts the window's outer corner at corner_; `changed`: the frame is not the one last seen.
    void place(const QMargins& frame, bool changed);
    void keep_on_screen();

    QWidget* window_;
    bool fixed_;
    QSize outer_;
    std::optional<QMargins> fitted_;  // the frame the size was last fitted for
    // Kept until the new border style's frame is known, and a while after that: a
    // placement asked for before the frame was known can still reach the window manager after
    // it reported the frame, and the corner is put back then.
    std::optional<QPoint> corner_;
    std::optional<std::chrono::steady_clock::time_point> frame_known_at_;
};
