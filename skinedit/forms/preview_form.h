#pragma once
// The preview: the editor's skin laid out as the chat window would show it, with pressed
// pictures, dragging and sample lines. It sends nothing anywhere.
#include <QWidget>
#include <array>
#include <cstdint>
#include <string>

#include "common/k_skin.h"

class ByteLineEdit;
class Picture;
class QLabel;
class QMouseEvent;
class SkinWindow;

#define QUILLO_PREVIEW_BUTTON_HANDLERS(n)         \
    void b_d_##n() { press_button((n)-2, true); } \
    void b_u_##n() { press_button((n)-2, false); }

class Ttestskin : public QWidget {
  public:
    // model: the editor's skin model, and picture_dir the folder its picture names are found
    // in (native); both copied at every refresh.
    Ttestskin(const K_Skin& model, const std::string& picture_dir, QWidget* parent = nullptr);

    void Form2_Create() { Form_Create(); }
    void Form_Create();  // throws PictureError when a picture cannot be loaded
    void load_deta();
    void set_form();
    void msg_iup();
    // line: CP932 bytes; colour: index into the colour table (outside it: colour kept).
    void msg_sup(const std::string& line, int32_t colour);

    void Image2_Click();
    void KeyPress(QChar key);
    void Image3Click();
    QUILLO_PREVIEW_BUTTON_HANDLERS(2)
    QUILLO_PREVIEW_BUTTON_HANDLERS(3)
    QUILLO_PREVIEW_BUTTON_HANDLERS(4)
    QUILLO_PREVIEW_BUTTON_HANDLERS(5)
    QUILLO_PREVIEW_BUTTON_HANDLERS(6)

    void Form2M_Down(QMouseEvent* e);
    void Form2M_Move(QMouseEvent* e);
    void Form2M_Up(QMouseEvent* e);
    void i_MouseDown(QMouseEvent* e) { Form2M_Down(e); }
    void i_MouseMove(QMouseEvent* e) { Form2M_Move(e); }
    void i_MouseUp(QMouseEvent* e) { Form2M_Up(e); }

    const K_Skin& skin() const { return skin_; }

  protected:
    void mousePressEvent(QMouseEvent* e) override { Form2M_Down(e); }
    void mouseMoveEvent(QMouseEvent* e) override { Form2M_Move(e); }
    void mouseReleaseEvent(QMouseEvent* e) override { Form2M_Up(e); }

  private:
    void press_button(int k, bool pressed);  // k = 0..4: the pressed or released picture

    const K_Skin& model_;
    const std::string& model_picture_dir_;
    std::string picture_dir_;
    SkinWindow* skin_window_;  // the skinned look of the preview
    K_Skin skin_;
    int32_t colour_ = 0;  // nothing changes it: sample lines are black

    Picture* Image1 = nullptr;
    std::array<QLabel*, kHistoryLines> labels_{};  // Label1 (newest) .. Label10
    ByteLineEdit* Edit1 = nullptr;
};

#undef QUILLO_PREVIEW_BUTTON_HANDLERS
