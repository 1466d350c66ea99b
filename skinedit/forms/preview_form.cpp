/*
 * Shows the editor's skin on a private copy, so edits appear only after the next Form_Create. A
 * refresh copies the model and its picture folder, hands them to SkinWindow for layout and then
 * applies the window region. Enter and the first button both send the text of Edit1 through
 * msg_iup and msg_sup into the history labels. Mouse events of the background and of the window
 * itself end in the same drag calls.
 */
#include "skinedit/forms/preview_form.h"

#include <QLabel>
#include <QMouseEvent>

#include "common/cp932.h"
#include "common/qt/app.h"
#include "common/qt/byte_line_edit.h"
#include "common/qt/history.h"
#include "common/qt/outline.h"
#include "common/qt/picture.h"
#include "common/qt/skin_window.h"
#include "common/qt/text.h"

namespace {

constexpr Qt::WindowFlags kFramed =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;  // no border icons
constexpr int kInputBytes = 66;

}  // namespace

// model and picture_dir are kept as references, so both must outlive this window; a temporary
// string passed here would dangle by the next refresh.
Ttestskin::Ttestskin(const K_Skin& model, const std::string& picture_dir, QWidget* parent)
    : QWidget(parent, kFramed),
      model_(model),
      model_picture_dir_(picture_dir),
      skin_window_(new SkinWindow(this, kFramed, kFramed | Qt::FramelessWindowHint)) {
    setObjectName("Ttestskin");
    setWindowTitle("スキン作成中テスト");
    setFont(ui_font());
    setAttribute(Qt::WA_QuitOnClose, false);  // the editor's window decides when to end

    // Created bottom to top: background, buttons, history lines, input line.
    Image1 = skin_window_->add_background();
    connect(Image1, &Picture::pressed, this, &Ttestskin::i_MouseDown);
    connect(Image1, &Picture::moved, this, &Ttestskin::i_MouseMove);
    connect(Image1, &Picture::released, this, &Ttestskin::i_MouseUp);
    const std::array<Picture*, kButtons> buttons = skin_window_->add_buttons();
    // Only the first two pictures get a click action here: index 0 sends the sample line, index 1
    // hides the preview.
    connect(buttons[0], &Picture::clicked, this, &Ttestskin::Image2_Click);
    connect(buttons[1], &Picture::clicked, this, &Ttestskin::Image3Click);

    for (int k = 0; k < kHistoryLines; ++k) {
        auto* l = new QLabel(this);
        l->setObjectName("Label" + QString::number(k + 1));
        l->setText(k == 0 ? QString("過去メッセージ１")
                          : "過去メッセージ" + QString::number(k + 1));
        l->adjustSize();
        labels_[static_cast<std::size_t>(k)] = l;
    }
    Edit1 = new ByteLineEdit(kInputBytes, this);
    Edit1->setObjectName("Edit1");
    Edit1->resize(393, 20);
    Edit1->setText("入力メッセージ");
    connect(Edit1, &QLineEdit::returnPressed, this, [this] { KeyPress(QChar('\r')); });
    skin_window_->set_lines(labels_, Edit1);
}

// The copy must come first, since both later steps read skin_. If set_form throws, skin_ is
// already the new one but the region step is skipped.
void Ttestskin::Form_Create() {
    load_deta();
    set_form();
    rgn_apply(*this, skin_);
    update();
}

void Ttestskin::load_deta() {
    skin_ = model_;
    picture_dir_ = model_picture_dir_;
}

void Ttestskin::set_form() { skin_window_->apply(skin_, picture_dir_); }

// k counts from zero while the handler names start at 2: b_d_2 presses picture 0 and b_u_6
// releases picture 4.
void Ttestskin::press_button(int k, bool pressed) { skin_window_->press(k, pressed); }

// Empty input adds no line. The field is cleared last because msg_iup reads the text from it.
void Ttestskin::Image2_Click() {
    if (Edit1->text().isEmpty()) return;
    msg_iup();
    Edit1->clear();
}

void Ttestskin::KeyPress(QChar key) {
    if (key == QChar('\r')) Image2_Click();
}

void Ttestskin::Image3Click() { hide(); }

void Ttestskin::msg_iup() {
    static const std::string kSample = to_cp932("てすとです～♪").value_or("");
    msg_sup(kSample + " >" + cut_bytes(Edit1->cp932_text(), 256), colour_);
}

// The reversed range runs from Label10 to Label1, so the newest label comes last.
void Ttestskin::msg_sup(const std::string& line, int32_t colour) {
    // Label1 holds the newest line here.
    push_history_line({labels_.rbegin(), labels_.rend()}, qs_from_cp932(line), colour);
}

// Screen coordinates are used because widget coordinates would shift as the window moves under the
// pointer.
void Ttestskin::Form2M_Down(QMouseEvent* e) {
    skin_window_->drag_down(e->globalPosition().toPoint());
}

void Ttestskin::Form2M_Move(QMouseEvent* e) {
    skin_window_->drag_move(e->globalPosition().toPoint());
}

void Ttestskin::Form2M_Up(QMouseEvent*) { skin_window_->drag_up(); }
