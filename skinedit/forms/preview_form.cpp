#include "skinedit/forms/preview_form.h"

#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <algorithm>

#include "common/cp932.h"
#include "common/qt/app.h"
#include "common/qt/byte_line_edit.h"
#include "common/qt/history.h"
#include "common/qt/outer_frame.h"
#include "common/qt/outline.h"
#include "common/qt/picture.h"
#include "common/qt/text.h"
#include "common/skin_path.h"
#include "common/window_size.h"
#include "skinedit/forms/run_later.h"

namespace {

constexpr Qt::WindowFlags kFramed =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;  // no border icons
constexpr int kInputBytes = 66;

}  // namespace

Ttestskin::Ttestskin(const K_Skin& model, const std::string& picture_dir, QWidget* parent)
    : QWidget(parent, kFramed),
      model_(model),
      model_picture_dir_(picture_dir),
      outer_(new OuterFrame(this, true)) {
    setObjectName("Ttestskin");
    setWindowTitle("スキン作成中テスト");
    setFont(ui_font());
    setAttribute(Qt::WA_QuitOnClose, false);  // the editor's window decides when to end

    // Created bottom to top: background, buttons, history lines, input line.
    Image1 = new Picture(this);
    Image1->setObjectName("Image1");
    connect(Image1, &Picture::pressed, this, &Ttestskin::i_MouseDown);
    connect(Image1, &Picture::moved, this, &Ttestskin::i_MouseMove);
    connect(Image1, &Picture::released, this, &Ttestskin::i_MouseUp);
    for (int k = 0; k < kButtons; ++k) {
        auto* b = new Picture(this);
        b->setObjectName("Image" + QString::number(k + 2));
        connect(b, &Picture::pressed, this,
                [this, k] { run_later(this, [this, k] { press_button(k, true); }); });
        connect(b, &Picture::released, this,
                [this, k] { run_later(this, [this, k] { press_button(k, false); }); });
        buttons_[static_cast<std::size_t>(k)] = b;
    }
    connect(buttons_[0], &Picture::clicked, this, &Ttestskin::Image2_Click);
    connect(buttons_[1], &Picture::clicked, this, &Ttestskin::Image3Click);

    for (int k = 0; k < kHistoryLines; ++k) {
        auto* l = new QLabel(this);
        l->setObjectName("Label" + QString::number(k + 1));
        l->setText(k == 0 ? QString("過去メッセージ１")
                          : "過去メッセージ" + QString::number(k + 1));
        l->adjustSize();
        l->installEventFilter(this);  // a history line starts no drag
        labels_[static_cast<std::size_t>(k)] = l;
    }
    Edit1 = new ByteLineEdit(kInputBytes, this);
    Edit1->setObjectName("Edit1");
    Edit1->resize(393, 20);
    Edit1->setText("入力メッセージ");
    connect(Edit1, &QLineEdit::returnPressed, this, [this] { KeyPress(QChar('\r')); });
}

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

QString Ttestskin::picture_of(const std::string& name) const {
    return QString::fromStdString(picture_file(picture_dir_, name));
}

void Ttestskin::set_form() {
    const K_Skin& s = skin_;
    outer_->set_flags(s.win_mode ? kFramed : kFramed | Qt::FramelessWindowHint);
    if (s.win_mode) clearMask();  // a framed window has no outline
    outer_->set_size(QSize(window_side(s.size_x), window_side(s.size_y)));  // frame included

    Image1->move(s.cg_px, s.cg_py);
    if (s.cg_on) Image1->load(picture_of(s.cg_file));
    Image1->setVisible(s.cg_on);
    for (std::size_t k = 0; k < kButtons; ++k) {
        buttons_[k]->move(s.btn_pos[k].x, s.btn_pos[k].y);
    }
    for (std::size_t k = 0; k < kButtons; ++k) {
        if (s.btn_on[k]) buttons_[k]->load(picture_of(s.btn_up(static_cast<int>(k))));
    }
    for (std::size_t k = 0; k < kButtons; ++k) buttons_[k]->setVisible(s.btn_on[k]);
    for (std::size_t k = 0; k < kHistoryLines; ++k) labels_[k]->setVisible(s.msg_on[k]);
    for (std::size_t k = 0; k < kHistoryLines; ++k) {
        labels_[k]->move(s.msg_pos[k].x, s.msg_pos[k].y);
    }
    Edit1->move(s.msgin_pos.x, s.msgin_pos.y);
}

void Ttestskin::press_button(int k, bool pressed) {
    if (!skin_.btn_on[static_cast<std::size_t>(k)]) return;
    const std::string& field = pressed ? skin_.btn_down(k) : skin_.btn_up(k);
    buttons_[static_cast<std::size_t>(k)]->load(picture_of(field));
}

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

void Ttestskin::msg_sup(const std::string& line, int32_t colour) {
    // Label1 holds the newest line here.
    push_history_line({labels_.rbegin(), labels_.rend()}, qs_from_cp932(line), colour);
}

void Ttestskin::Form2M_Down(QMouseEvent* e) {
    dragging_ = true;
    drag_from_ = e->globalPosition().toPoint();
}

void Ttestskin::Form2M_Move(QMouseEvent* e) {
    if (!dragging_) return;
    QPoint p = e->globalPosition().toPoint();
    move(x(), y() + p.y() - drag_from_.y());  // top first, then left
    move(x() + p.x() - drag_from_.x(), y());
    drag_from_ = p;
}

void Ttestskin::Form2M_Up(QMouseEvent*) { dragging_ = false; }

bool Ttestskin::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::MouseButtonRelease:
            return true;  // swallowed by the history line, as a label takes its own clicks
        default:
            return QWidget::eventFilter(watched, e);
    }
}
