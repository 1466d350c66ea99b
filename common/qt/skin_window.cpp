#include "common/qt/skin_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#include "common/qt/outer_frame.h"
#include "common/qt/picture.h"
#include "common/skin_path.h"
#include "common/window_size.h"

SkinWindow::SkinWindow(QWidget* window, Qt::WindowFlags framed, Qt::WindowFlags frameless)
    : QObject(window),
      window_(window),
      outer_(new OuterFrame(window, true)),
      framed_(framed),
      frameless_(frameless) {}

Picture* SkinWindow::add_background() {
    background_ = new Picture(window_);
    background_->setObjectName("Image1");
    return background_;
}

std::array<Picture*, kButtons> SkinWindow::add_buttons() {
    for (int k = 0; k < kButtons; ++k) {
        auto* b = new Picture(window_);
        // The background is Image1, so button 0 becomes Image2 and button 4 Image6.
        b->setObjectName("Image" + QString::number(k + 2));
        connect(b, &Picture::pressed, this, [this, k] { press(k, true); });
        connect(b, &Picture::released, this, [this, k] { press(k, false); });
        buttons_[static_cast<std::size_t>(k)] = b;
    }
    return buttons_;
}

void SkinWindow::set_lines(const std::array<QLabel*, kHistoryLines>& newest_first, QWidget* input) {
    lines_ = newest_first;
    for (QLabel* line : lines_) line->installEventFilter(this);
    input_ = input;
}

void SkinWindow::apply(const K_Skin& skin, const std::string& picture_dir) {
    // Stored before any picture is loaded: if a load below throws, presses already go by the new
    // skin although the layout is only partly done.
    for (int k = 0; k < kButtons; ++k) button_on_[k] = skin.btn_on[k] != 0;
    for (std::size_t i = 0; i < button_files_.size(); ++i)
        button_files_[i] = picture_file(picture_dir, skin.btn_cg[i]);

    outer_->set_flags(skin.win_mode ? framed_ : frameless_);
    if (skin.win_mode) window_->clearMask();  // a framed window is a whole rectangle again
    outer_->set_size(QSize(window_side(skin.size_x), window_side(skin.size_y)));

    background_->move(skin.cg_px, skin.cg_py);
    // With the background off its file is not read, so a bad name there cannot stop the layout.
    if (skin.cg_on)
        background_->load(QString::fromStdString(picture_file(picture_dir, skin.cg_file)));
    background_->setVisible(skin.cg_on != 0);
    background_->lower();

    for (int k = 0; k < kButtons; ++k) buttons_[k]->move(skin.btn_pos[k].x, skin.btn_pos[k].y);
    // Even entries are released pictures and odd ones pressed: button 3 has entries 6 and 7.
    // Loading comes before the visibility changes, so a failed load leaves the buttons shown or
    // hidden as they were.
    for (int k = 0; k < kButtons; ++k)
        if (button_on_[k]) buttons_[k]->load(QString::fromStdString(button_files_[2 * k]));
    for (int k = 0; k < kButtons; ++k) buttons_[k]->setVisible(button_on_[k]);

    for (int line = 0; line < kHistoryLines; ++line)
        lines_[line]->setVisible(skin.msg_on[line] != 0);
    for (int line = 0; line < kHistoryLines; ++line)
        lines_[line]->move(skin.msg_pos[line].x, skin.msg_pos[line].y);
    input_->move(skin.msgin_pos.x, skin.msgin_pos.y);
}

void SkinWindow::press(int k, bool down) {
    if (!button_on_[k]) return;
    // Read from the file every time: a skin folder may change under us.
    buttons_[k]->load(QString::fromStdString(button_files_[2 * k + (down ? 1 : 0)]));
}

void SkinWindow::drag_down(QPoint global) {
    // A window manager moves the window itself when asked to, following the mouse until the
    // button is let go: under a Wayland compositor a window placed by the program moves its
    // frame alone, or nothing. The window manager's move knows the left button only; without
    // a window manager, or with another button, the window follows the mouse from here.
    QWindow* handle = window_->windowHandle();
    if (QGuiApplication::mouseButtons() == Qt::LeftButton && handle && handle->startSystemMove())
        return;
    dragging_ = true;
    drag_from_ = global;
}

void SkinWindow::drag_move(QPoint global) {
    if (!dragging_) return;
    // Only the step since the last move counts. From (100,100) to (103,108) the window goes 8
    // down, then 3 right, and (103,108) becomes the new start. The second move asks for y() again
    // to keep the top just set.
    const QPoint d = global - drag_from_;
    window_->move(window_->x(), window_->y() + d.y());
    window_->move(window_->x() + d.x(), window_->y());
    drag_from_ = global;
}

void SkinWindow::drag_up() { dragging_ = false; }

bool SkinWindow::eventFilter(QObject*, QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        // Qt sends the second press of a double click as this type, so it has to be stopped as
        // well.
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
            return true;  // a history line takes the mouse, so it never reaches the window
        default:
            return false;
    }
}
