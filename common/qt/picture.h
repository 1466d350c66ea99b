#pragma once
// A picture control: shows a bitmap file at its natural size and reports mouse events.
#include <QLabel>
#include <QString>
#include <stdexcept>

class PictureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;  // what(): UTF-8 message naming the file
};

class Picture : public QLabel {
    Q_OBJECT
  public:
    explicit Picture(QWidget* parent = nullptr);
    // Loads the file and resizes the control to it. Throws PictureError naming the file when
    // it cannot be read or is not a picture; the control then keeps its old picture.
    void load(const QString& file);

  signals:
    void pressed(QMouseEvent* e);
    void moved(QMouseEvent* e);
    void released(QMouseEvent* e);
    // The left button pressed and released over the control, before released. Any button
    // sends pressed and released (a skin button shows its pressed picture), but only the left
    // one is a click.
    void clicked();

  protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    bool press_inside_ = false;  // a press on this control waits for its release
};
