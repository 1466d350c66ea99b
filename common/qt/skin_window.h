#pragma once
// The skinned look that the chat window and the editor's preview share: a background picture,
// five skin buttons with their pressed pictures, ten history lines and an input line, laid out
// from a K_Skin; the border style and the outer size, frame included; and moving the window by
// dragging its background.
#include <QObject>
#include <QPoint>
#include <array>
#include <string>

#include "common/k_skin.h"

class OuterFrame;
class Picture;
class QLabel;
class QWidget;

class SkinWindow : public QObject {
  public:
    // framed: the border style of a window-mode skin; frameless: that of a region-mode skin.
    SkinWindow(QWidget* window, Qt::WindowFlags framed, Qt::WindowFlags frameless);

    // Make the skin's pictures as children of the window; controls made later lie above them.
    Picture* add_background();
    // The five skin buttons show their pressed picture from press to release.
    std::array<Picture*, kButtons> add_buttons();
    // The history lines, line 1 (the newest) first, and the input line, all made by the window.
    // A press on a history line starts no drag: the line takes the mouse.
    void set_lines(const std::array<QLabel*, kHistoryLines>& newest_first, QWidget* input);

    // Lays the window out from skin: border style, outer size, background, buttons with their
    // released pictures, history lines, the input line's place. Picture names are found in
    // picture_dir (native). A picture that cannot be loaded throws PictureError; the steps
    // after it do not run.
    void apply(const K_Skin& skin, const std::string& picture_dir);

    // Button k (0..4) shows its pressed (down) or released picture, read from its file at
    // every call; a button the skin switched off keeps what it has.
    void press(int k, bool down);

    // The outer size and border style, for a look of the window that wears no skin.
    OuterFrame& outer() { return *outer_; }

    // Dragging: the window follows the mouse. A press of the left button hands the move to the
    // window manager where there is one; otherwise the window is moved here, top first, then
    // left. Positions are global.
    void drag_down(QPoint global);
    void drag_move(QPoint global);
    void drag_up();

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    QWidget* window_;
    OuterFrame* outer_;  // size and corner by the outside
    Qt::WindowFlags framed_;
    Qt::WindowFlags frameless_;
    Picture* background_ = nullptr;
    std::array<Picture*, kButtons> buttons_{};
    std::array<QLabel*, kHistoryLines> lines_{};
    QWidget* input_ = nullptr;
    // What a press needs of the skin last applied: each button's switch, and its released and
    // pressed pictures side by side as in K_Skin (native paths).
    std::array<bool, kButtons> button_on_{};
    std::array<std::string, kButtons * 2> button_files_;
    bool dragging_ = false;
    QPoint drag_from_;
};
