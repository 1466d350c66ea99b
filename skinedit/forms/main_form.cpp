/*
 * Builds the editor's main window and carries a skin between its controls and skin_. set_form
 * fills the controls from the model and set_hen reads them back before a save or a test; ticks,
 * radio buttons and region edits also go into skin_ as they happen. The region page is built when
 * first shown, so code that can run earlier checks GroupBox6 before using ScrollBar1 or lines_.
 * Menu items and the test button run their handlers through later(), since set_hen and N8Click
 * report bad input by throwing.
 */
#include "skinedit/forms/main_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <algorithm>
#include <type_traits>
#include <vector>

#include "common/cp932.h"
#include "common/qt/app.h"
#include "common/skin_file.h"
#include "common/skin_path.h"
#include "common/str_to_int.h"
#include "skinedit/core/editor_paths.h"
#include "skinedit/core/page_texts.h"
#include "skinedit/core/picture_name_error.h"
#include "skinedit/forms/preview_form.h"
#include "skinedit/forms/run_later.h"

namespace {

const char* const kSkinFilter = "Quillo用Skin (*.qsk);;ALL (*.*)";
const char* const kPictureFilter = "ビットマップ (*.bmp)";
// In the order of the model's button arrays: build_button_page pairs caption k with row k.
const std::array<const char*, kButtons> kButtonCaptions = {"送信", "終了", "文字カラー", "Skin",
                                                           "IPConfig.exe"};

// A parent owns the widget. The tab pages are made without one and pass to the tab widget in
// addTab.
template <class W>
W* make(QWidget* parent, const QString& name) {
    auto* w = new W(parent);
    w->setObjectName(name);
    return w;
}

// Text controls keep the designed place and grow when the font needs more room.
template <class W>
W* make_text(QWidget* parent, const QString& name, const QString& text, int x, int y, int w,
             int h) {
    W* c = make<W>(parent, name);
    c->setText(text);
    // A push button is measured by its text plus 8 pixels, because its sizeHint adds the style's
    // own margins. With a designed width of 33, a text 24 pixels wide keeps 33 and one 30 pixels
    // wide gets 38.
    int needed = std::is_same_v<W, QPushButton> ? c->fontMetrics().horizontalAdvance(text) + 8
                                                : c->sizeHint().width();
    c->setGeometry(x, y, std::max(w, needed), h);
    return c;
}

QLabel* label(QWidget* parent, const QString& text, int x, int y, const QString& name = {}) {
    auto* l = make<QLabel>(parent, name);
    l->setText(text);
    l->move(x, y);
    // No layout manages these children, so the label must take the size of its text itself.
    l->adjustSize();
    return l;
}

QLineEdit* edit(QWidget* parent, const QString& name, int x, int y, int w) {
    auto* e = make<QLineEdit>(parent, name);
    e->setGeometry(x, y, w, 20);
    return e;
}

QGroupBox* group(QWidget* parent, const QString& name, const QString& title, int x, int y, int w,
                 int h) {
    auto* g = make<QGroupBox>(parent, name);
    g->setTitle(title);
    g->setGeometry(x, y, w, h);
    return g;
}

QComboBox* region_combo(QWidget* parent, const QString& name, const QStringList& items, int initial,
                        int x, int y, int w) {
    auto* c = make<QComboBox>(parent, name);
    // The box accepts typed text, but its items must stay as given, because an item's position is
    // the value stored in the region row. NoInsert keeps Enter from adding an item, and without a
    // completer the text stays exactly as typed.
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->setCompleter(nullptr);
    c->addItems(items);
    c->setCurrentIndex(initial);
    c->setGeometry(x, y, w, 20);
    return c;
}

// A widget that takes focus by Tab itself, not through another one.
bool tab_stop(const QWidget* w) { return (w->focusPolicy() & Qt::TabFocus) && !w->focusProxy(); }

// Widgets made once the window is up join the end of its Tab order; this moves the Tab stops
// inside page to where the page stands, as if they had been made with the window.
void take_place_in_tab_order(QWidget* page) {
    std::vector<QWidget*> own;
    // The focus chain is a ring, so the walk ends when it is back at page. The stops are collected
    // first because setTabOrder below changes the very chain being walked.
    for (QWidget* w = page->nextInFocusChain(); w != page; w = w->nextInFocusChain()) {
        if (page->isAncestorOf(w) && tab_stop(w)) own.push_back(w);
    }
    // Finds the last Tab stop ahead of the page; if there is none, the search ends at the window
    // itself.
    QWidget* before = page->previousInFocusChain();
    while (before != page->window() && !tab_stop(before)) before = before->previousInFocusChain();
    for (QWidget* w : own) {
        // Each stop goes behind the one placed before it, which keeps their order: with X ahead of
        // the page and stops a and b, the result is X, a, b.
        QWidget::setTabOrder(before, w);
        before = w;
    }
}

std::string text_of(const QLineEdit* e) { return e->text().toStdString(); }
QString qs(const std::string& utf8) { return QString::fromStdString(utf8); }

// A file dialog that opens on the name it last held. It takes any name the user types (an
// open of a missing file is refused later) and replaces a file without asking.
std::optional<QString> ask_file(QWidget* parent, const char* filter, QFileDialog::AcceptMode mode,
                                const QString& start) {
    QFileDialog dialog(parent);
    dialog.setNameFilter(filter);
    dialog.setAcceptMode(mode);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setDirectory(qs(native_folder(start.toStdString())));
    dialog.selectFile(start);
    // Empty means the user cancelled; the callers then return without touching their remembered
    // names.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent) {
    setObjectName("TForm1");
    setWindowTitle("QuilloSkinCreate");
    // With CustomizeWindowHint only the listed buttons appear, so there is no maximize button on
    // this window of fixed size.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(ui_font());
    build_menu();

    auto* client = new QWidget(this);
    client->setFixedSize(497, 401);
    setCentralWidget(client);
    PageControl1 = make<QTabWidget>(client, "PageControl1");
    PageControl1->setGeometry(0, 0, 497, 361);
    PageControl1->addTab(build_form_page(), "フォーム関連");
    PageControl1->addTab(build_button_page(), "ボタン関連");
    PageControl1->addTab(build_message_page(), "メッセージ関連");
    // The region page's rows load Qt's drop-down lists; they are made when the page is first
    // shown, and until then the model alone holds the region table.
    TabSheet4 = make<QWidget>(nullptr, "TabSheet4");
    PageControl1->addTab(TabSheet4, "リージョン");
    PageControl1->setCurrentIndex(0);
    // This fires on every change of tab; build_region_page returns at once when the page already
    // exists.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int index) {
        if (PageControl1->widget(index) == TabSheet4) build_region_page();
    });

    Button1 = make_text<QPushButton>(client, "Button1", "テスト", 8, 368, 75, 25);
    connect(Button1, &QPushButton::clicked, this, [this] { later(&TForm1::Button1Click); });
    label(client, "作業場所", 96, 373);
    Edit1 = edit(client, "Edit1", 152, 370, 337);
    Edit1->setReadOnly(true);

    layout()->setSizeConstraint(QLayout::SetFixedSize);  // a single, fixed border
    // Must come last: set_form writes to the controls of the first three pages, so they all have
    // to exist by now.
    form_clear();
}

void TForm1::build_menu() {
    QMenu* file = menuBar()->addMenu("ファイル");
    auto add = [&](const char* name, const QString& text, QKeyCombination key, Handler h) {
        QAction* a = file->addAction(text);
        a->setObjectName(name);
        a->setShortcut(QKeySequence(key));
        // h is copied into the slot, since add and its arguments are gone when the action fires.
        connect(a, &QAction::triggered, this, [this, h] { later(h); });
    };
    add("N1", "新規製作", Qt::CTRL | Qt::Key_N, &TForm1::N1Click);
    add("N8", "保存", Qt::CTRL | Qt::Key_S, &TForm1::N8Click);
    add("Open1", "開く", Qt::CTRL | Qt::Key_L, &TForm1::Open1Click);
    file->addSeparator()->setObjectName("N2");
    add("Exit1", "終了", Qt::CTRL | Qt::Key_Q, &TForm1::Exit1Click);
}

QWidget* TForm1::build_form_page() {
    auto* page = make<QWidget>(nullptr, "TabSheet1");

    QGroupBox* frame = group(page, "GroupBox1", "ウインドー枠設定", 8, 8, 137, 73);
    RadioButton1 =
        make_text<QRadioButton>(frame, "RadioButton1", "ウインドーモード", 12, 16, 113, 19);
    RadioButton1->setChecked(true);
    RadioButton2 = make_text<QRadioButton>(frame, "RadioButton2", "リージョン", 12, 46, 113, 17);
    // clicked comes from the user only. setChecked in set_form does not emit it, so loading a skin
    // does not run these handlers, and set_form must show or hide the dependent controls itself.
    connect(RadioButton1, &QRadioButton::clicked, this, &TForm1::R_B1Click);
    connect(RadioButton2, &QRadioButton::clicked, this, &TForm1::R_B2Clik);

    QGroupBox* size = group(page, "GroupBox2", "ウインドーサイズ", 152, 8, 137, 73);
    label(size, "サイズX", 8, 19);
    Form_sx = edit(size, "Form_sx", 56, 16, 73);
    label(size, "サイズY", 8, 45);
    Form_sy = edit(size, "Form_sy", 56, 42, 73);

    QGroupBox* back = group(page, "GroupBox5", "背景画像", 8, 88, 225, 153);
    CG_OUT = make_text<QCheckBox>(back, "CG_OUT", "表示", 14, 16, 45, 17);
    connect(CG_OUT, &QCheckBox::clicked, this, &TForm1::CB6_Click);
    Label25 = label(back, "CGアドレス", 16, 40, "Label25");
    Form_CG = edit(back, "Form_CG", 12, 56, 161);
    Button2 = make_text<QPushButton>(back, "Button2", "参照", 180, 54, 33, 25);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    Label27 = label(back, "X座標", 24, 96, "Label27");
    Label28 = label(back, "Y座標", 88, 96, "Label28");
    cg_x = edit(back, "cg_x", 8, 112, 65);
    cg_y = edit(back, "cg_y", 80, 112, 65);
    return page;
}

QWidget* TForm1::build_button_page() {
    // One handler per row, in row order; the entry at k must act on button k + 1, and in pickers
    // the up picture comes before the down picture.
    static const std::array<Handler, kButtons> switches = {&TForm1::B_C1Click, &TForm1::B_C2Click,
                                                           &TForm1::B_C3Click, &TForm1::B_C4Click,
                                                           &TForm1::B_C5Click};
    static const std::array<Handler, kButtons* 2> pickers = {
        &TForm1::B1UClick, &TForm1::B1DClick, &TForm1::B2UClick, &TForm1::B2DClick,
        &TForm1::B3UClick, &TForm1::B3DClick, &TForm1::B4UClick, &TForm1::B4DClick,
        &TForm1::B5UClick, &TForm1::B5DClick};
    static const std::array<int, kButtons> tops = {41, 92, 142, 193, 243};

    auto* page = make<QWidget>(nullptr, "TabSheet2");
    QGroupBox* box = group(page, "GroupBox3", "ボタン", 0, 0, 393, 297);
    label(box, "X", 104, 24);
    label(box, "Y", 144, 24);
    label(box, "CGアドレス", 216, 24);
    for (std::size_t k = 0; k < kButtons; ++k) {
        int top = tops[k];
        QString n = QString::number(k + 1);
        B_C[k] = make_text<QCheckBox>(box, "B_C" + n, kButtonCaptions[k], 8, top, 86, 17);
        connect(B_C[k], &QCheckBox::clicked, this, switches[k]);
        B_X[k] = edit(box, "B_X" + n, 102, top, 33);
        B_Y[k] = edit(box, "B_Y" + n, 139, top, 33);
        for (int down = 0; down < 2; ++down) {
            // The index into btn_cg. For the second button's down picture k = 1 and down = 1 give
            // i = 3: edit B2_D, button B2D, label Label14, at y = 92 + 23 = 115.
            std::size_t i = 2 * k + static_cast<std::size_t>(down);
            int y = top + 23 * down;
            B_arrow[i] =
                label(box, down ? "↓" : "↑", 178, y + 3, "Label" + QString::number(11 + i));
            B_cg[i] = edit(box, "B" + n + (down ? "_D" : "_U"), 192, y, 121);
            B_pick[i] =
                make_text<QPushButton>(box, "B" + n + (down ? "D" : "U"), "参照", 320, y, 33, 20);
            connect(B_pick[i], &QPushButton::clicked, this, pickers[i]);
        }
    }
    return page;
}

QWidget* TForm1::build_message_page() {
    static const std::array<Handler, kHistoryLines> switches = {
        &TForm1::msg_b1Click, &TForm1::msg_b2Click, &TForm1::msg_b3Click, &TForm1::msg_b4Click,
        &TForm1::msg_b5Click, &TForm1::msg_b6Click, &TForm1::msg_b7Click, &TForm1::msg_b8Click,
        &TForm1::msg_b9Click, &TForm1::msg_b10Click};

    auto* page = make<QWidget>(nullptr, "TabSheet3");
    QGroupBox* box = group(page, "GroupBox4", "メッセージ座標", 8, 5, 257, 324);
    label(box, "表示/非表示", 24, 24);
    label(box, "X", 136, 24);
    label(box, "Y", 192, 24);
    for (std::size_t k = 0; k < kHistoryLines; ++k) {
        // Rows stand 24 pixels apart, so the tenth is at 46 + 216 = 262, above the input line at
        // 293.
        int top = 46 + 24 * static_cast<int>(k);
        QString n = QString::number(k + 1);
        // The tenth caption has one more digit, so its box is wider.
        msg_b[k] = make_text<QCheckBox>(box, "msg_b" + n, n + "メッセージ表示", 8, top,
                                        k == 9 ? 105 : 97, 17);
        connect(msg_b[k], &QCheckBox::clicked, this, switches[k]);
        msg_x[k] = edit(box, "msg_x" + n, 128, top, 41);
        msg_y[k] = edit(box, "msg_y" + n, 184, top, 41);
    }
    label(box, "入力メッセージ", 32, 296);
    msgin_x = edit(box, "msgin_x", 128, 293, 41);
    msgin_y = edit(box, "msgin_y", 184, 293, 41);
    return page;
}

void TForm1::build_region_page() {
    // GroupBox6 doubles as the mark that the page is built.
    if (GroupBox6) return;
    using Line = std::array<Handler, kRegionFields>;
    // Each line lists its handlers in RegionField's order, since the wiring below picks them by
    // index: 0 hidden, 1 to 4 the corners, 5 shape, 6 mode.
    static const std::array<Line, kShownLines> handlers = {{
        {&TForm1::r_cgf1C, &TForm1::Er_sx1Change, &TForm1::Er_sy1Change, &TForm1::Er_ex1Change,
         &TForm1::Er_ey1Change, &TForm1::r_m1Change, &TForm1::r_kei1Change},
        {&TForm1::r_cgf2C, &TForm1::Er_sx2Change, &TForm1::Er_sy2Change, &TForm1::Er_ex2Change,
         &TForm1::Er_ey2Change, &TForm1::r_m2Change, &TForm1::r_kei2Change},
        {&TForm1::r_cgf3C, &TForm1::Er_sx3Change, &TForm1::Er_sy3Change, &TForm1::Er_ex3Change,
         &TForm1::Er_ey3Change, &TForm1::r_m3Change, &TForm1::r_kei3Change},
        {&TForm1::r_cgf4C, &TForm1::Er_sx4Change, &TForm1::Er_sy4Change, &TForm1::Er_ex4Change,
         &TForm1::Er_ey4Change, &TForm1::r_m4Change, &TForm1::r_kei4Change},
        {&TForm1::r_cgf5C, &TForm1::Er_sx5Change, &TForm1::Er_sy5Change, &TForm1::Er_ex5Change,
         &TForm1::Er_ey5Change, &TForm1::r_m5Change, &TForm1::r_kei5Change},
    }};
    static const std::array<const char*, 4> corner_names = {"Er_sx", "Er_sy", "Er_ex", "Er_ey"};

    GroupBox6 = group(TabSheet4, "GroupBox6", "リージョン設定", 0, 8, 481, 233);
    label(GroupBox6, "表示", 48, 16, "Label5");
    label(GroupBox6, "始点X", 104, 16, "Label7");
    label(GroupBox6, "始点Y", 144, 16, "Label8");
    label(GroupBox6, "終点X", 184, 16, "Label9");
    label(GroupBox6, "終点Y", 224, 16, "Label10");
    for (std::size_t k = 0; k < kShownLines; ++k) {
        int top = 32 + 24 * static_cast<int>(k);
        QString n = QString::number(k + 1);
        RegionLine& line = lines_[k];
        const Line& h = handlers[k];
        line.ban = label(GroupBox6, n, 8, top + 3, "ban" + n);
        line.ban->setFixedWidth(24);

        // activated reports a picked item and textEdited a typed one. Neither is emitted when
        // rgn_set selects an item from code, so showing a row does not write to the model through
        // the combo boxes.
        auto wire_combo = [&](QComboBox* c, Handler handler) {
            connect(c, &QComboBox::activated, this, handler);
            connect(c->lineEdit(), &QLineEdit::textEdited, this, handler);
        };
        line.hidden = region_combo(GroupBox6, "r_cgf" + n, {"表示", "非表示"}, 0, 32, top, 65);
        wire_combo(line.hidden, h[0]);
        for (std::size_t c = 0; c < 4; ++c) {
            line.corners[c] =
                edit(GroupBox6, corner_names[c] + n, 104 + 40 * static_cast<int>(c), top, 33);
            // Set before the connection below: textChanged also fires for setText, and the handler
            // path reads ScrollBar1, which is made only after this loop.
            line.corners[c]->setText("0");
            connect(line.corners[c], &QLineEdit::textChanged, this, h[c + 1]);
        }
        line.shape = region_combo(GroupBox6, "r_m" + n, {"四角形", "楕円形"}, 0, 264, top, 97);
        wire_combo(line.shape, h[5]);
        line.mode = region_combo(GroupBox6, "r_kei" + n, {"AND", "COPY", "DIFF", "OR", "XOR"}, kOr,
                                 368, top, 73);
        wire_combo(line.mode, h[6]);
    }
    ScrollBar1 = make<QScrollBar>(GroupBox6, "ScrollBar1");
    ScrollBar1->setOrientation(Qt::Vertical);
    ScrollBar1->setGeometry(448, 32, 15, 121);
    ScrollBar1->setRange(0, kScrollMax);
    ScrollBar1->setSingleStep(1);
    ScrollBar1->setPageStep(10);
    ScrollBar1->setFocusPolicy(Qt::NoFocus);
    connect(ScrollBar1, &QScrollBar::valueChanged, this, &TForm1::ScrollChange);

    Button3 = make_text<QPushButton>(GroupBox6, "Button3", "ＡＬＬ非表示", 16, 176, 75, 25);
    Button4 = make_text<QPushButton>(GroupBox6, "Button4", "ＡＬＬクリアー", 112, 176, 75, 25);
    // make_text may have widened Button3, so Button4 is placed from its real edge. At the designed
    // width of 75 the right edge is 90 and Button4 lands at 106.
    Button4->move(Button3->geometry().right() + 16, 176);
    Button3->setFocusPolicy(Qt::NoFocus);
    Button4->setFocusPolicy(Qt::NoFocus);
    connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    // Until now the radio buttons had no box to show or hide, so their state is taken over here. A
    // child added to a visible page also stays hidden until it is shown explicitly.
    GroupBox6->setVisible(RadioButton2->isChecked());
    // Needs every line and the scroll bar, and replaces the placeholder texts with the model's
    // rows.
    rgn_set();
    take_place_in_tab_order(TabSheet4);
}

// open_dialog2_ may name a picture or a skin file; only its folder counts here.
std::string TForm1::picture_dir() const { return native_folder(open_dialog2_.toStdString()); }

void TForm1::form_clear() {
    exe_dir_ = exe_dir();
    QString file = qs(default_skin_file(exe_dir_));
    open_dialog1_ = file;
    // The picture dialog starts from the skin's path too, so picture_dir() is the skin's folder
    // until a picture is picked.
    open_dialog2_ = save_dialog1_ = open_dialog1_;
    Edit1->setText(open_dialog1_);
    skin_ = default_skin();
    model_picture_dir_ = picture_dir();
    set_form();
}

// Gathers the controls of the first three pages and converts them in one go. The region rows are
// left out because region_changed has already stored them in skin_. When a text is refused the
// exception passes to the caller, and the fields converted before it stay changed.
void TForm1::set_hen() {
    PageTexts t;
    t.window_mode = RadioButton1->isChecked();
    t.size_x = text_of(Form_sx);
    t.size_y = text_of(Form_sy);
    t.cg_on = CG_OUT->isChecked();
    t.cg_file = text_of(Form_CG);
    t.cg_x = text_of(cg_x);
    t.cg_y = text_of(cg_y);
    for (std::size_t k = 0; k < kButtons; ++k) {
        t.btn_on[k] = B_C[k]->isChecked();
        t.btn_x[k] = text_of(B_X[k]);
        t.btn_y[k] = text_of(B_Y[k]);
    }
    for (std::size_t i = 0; i < B_cg.size(); ++i) t.btn_cg[i] = text_of(B_cg[i]);
    for (std::size_t k = 0; k < kHistoryLines; ++k) {
        t.msg_on[k] = msg_b[k]->isChecked();
        t.msg_x[k] = text_of(msg_x[k]);
        t.msg_y[k] = text_of(msg_y[k]);
    }
    t.msgin_x = text_of(msgin_x);
    t.msgin_y = text_of(msgin_y);
    // Taken before the conversion, so the folder is up to date even when texts_to_model throws.
    model_picture_dir_ = picture_dir();
    texts_to_model(t, skin_);
}

void TForm1::set_form() {
    PageTexts t = texts_from_model(skin_);
    RadioButton1->setChecked(t.window_mode);
    RadioButton2->setChecked(!t.window_mode);
    if (GroupBox6) GroupBox6->setVisible(!t.window_mode);
    CG_OUT->setChecked(t.cg_on);
    // setChecked does not run the click handler, so the row's visibility has to follow the tick
    // here; the button and message rows below do the same.
    show_background_row(t.cg_on);
    Form_CG->setText(qs(t.cg_file));
    Form_sx->setText(qs(t.size_x));
    Form_sy->setText(qs(t.size_y));
    cg_x->setText(qs(t.cg_x));
    cg_y->setText(qs(t.cg_y));
    for (std::size_t k = 0; k < kButtons; ++k) {
        B_C[k]->setChecked(t.btn_on[k]);
        show_button_row(static_cast<int>(k) + 1, t.btn_on[k]);
        B_X[k]->setText(qs(t.btn_x[k]));
        B_Y[k]->setText(qs(t.btn_y[k]));
    }
    for (std::size_t i = 0; i < B_cg.size(); ++i) B_cg[i]->setText(qs(t.btn_cg[i]));
    for (std::size_t k = 0; k < kHistoryLines; ++k) {
        msg_b[k]->setChecked(t.msg_on[k]);
        show_message_line(static_cast<int>(k) + 1, t.msg_on[k]);
        msg_x[k]->setText(qs(t.msg_x[k]));
        msg_y[k]->setText(qs(t.msg_y[k]));
    }
    msgin_x->setText(qs(t.msgin_x));
    msgin_y->setText(qs(t.msgin_y));
    // The scroll position is kept: the page shows the new skin's rows at the place where the user
    // was.
    rgn_set();
}

void TForm1::rgn_set() {
    if (!GroupBox6) return;  // the page shows the model when it is built
    int p = ScrollBar1->value();
    auto select = [](QComboBox* c, int32_t v) {
        // A value without an item, such as a shape of 7 in a box of two items, leaves the box
        // blank. The model keeps the value, because selecting from code does not call the handler.
        c->setCurrentIndex(v >= 0 && v < c->count() ? v : -1);
    };
    auto row = [&](std::size_t k) -> const RegionRow& {
        // At scroll position 10 the third line has k = 2 and shows row_of(10, 3) = 12, counted
        // from 0.
        return skin_.rgn_tbl[static_cast<std::size_t>(row_of(p, static_cast<int>(k) + 1))];
    };
    for (std::size_t k = 0; k < kShownLines; ++k) select(lines_[k].hidden, row(k).hidden);
    for (std::size_t c = 0; c < 4; ++c) {
        // Hidden is 0 in RegionField, so corner c is field c + 1, StartX to EndY.
        auto f = static_cast<RegionField>(c + 1);
        for (std::size_t k = 0; k < kShownLines; ++k) {
            // A changed text fires textChanged, and region_changed writes the number straight
            // back. That is harmless only because both use the scroll bar's current value and so
            // mean the same row.
            lines_[k].corners[c]->setText(QString::number(field_of(row(k), f)));
        }
    }
    for (std::size_t k = 0; k < kShownLines; ++k) select(lines_[k].shape, row(k).shape);
    for (std::size_t k = 0; k < kShownLines; ++k) select(lines_[k].mode, row(k).mode);
}

void TForm1::f_send() {
    // Without a preview window a test still stores the controls in the model through set_hen.
    if (!preview_) return;
    preview_->Form_Create();
    preview_->show();
    preview_->raise();
    preview_->activateWindow();
}

void TForm1::N1Click() { form_clear(); }

void TForm1::N8Click() {
    // Runs before the dialog, so a bad number or name ends the save before a file is asked for. If
    // the user then cancels, the model already holds the edited values.
    set_hen();
    std::optional<QString> chosen = ask_save_skin(save_dialog1_);
    if (!chosen) return;
    std::string target = with_qsk(chosen->toStdString());
    std::string bad_field;
    switch (skin_file_write(target, skin_, &bad_field)) {
        case SkinWrite::BadName: {
            int slot = picture_slot_of_field(bad_field);
            // For "btn_cg[3]" the slot is 4 and the name comes from btn_cg[3]. Both "cg_file"
            // (slot 0) and an unknown field (-1) fall back to the background, and std::max turns
            // the -1 into slot 0 for the error.
            const std::string& field =
                slot > 0 ? skin_.btn_cg[static_cast<std::size_t>(slot - 1)] : skin_.cg_file;
            throw PictureNameError(std::max(slot, 0), from_cp932(name_part(field)));
        }
        case SkinWrite::CannotOpen:
            warn("スキンファイルを作れません:\n" + qs(target));
            return;
        case SkinWrite::Ok:
            break;
    }
    // The model keeps the names as the file holds them until set_hen builds paths again.
    skin_.cg_file = name_part(skin_.cg_file);
    for (std::string& name : skin_.btn_cg) name = name_part(name);
    save_dialog1_ = open_dialog1_ = open_dialog2_ = *chosen;
    Edit1->setText(open_dialog1_);
}

void TForm1::Open1Click() {
    std::optional<QString> chosen = ask_open_skin(open_dialog1_);
    if (!chosen) return;
    if (!skin_file_read(chosen->toStdString(), skin_)) {
        warn("スキンファイルを開けません:\n" + *chosen);
        return;
    }
    set_form();
    // Reached only after a successful read, so a failed open leaves the remembered names alone.
    // The picture folder moves with the skin: picture_dir() is now the opened file's folder.
    open_dialog1_ = save_dialog1_ = open_dialog2_ = *chosen;
    Edit1->setText(open_dialog1_);
}

void TForm1::Exit1Click() { QCoreApplication::exit(0); }

void TForm1::Button1Click() {
    set_hen();
    f_send();
}

void TForm1::CB6_Click() {
    skin_.cg_on = CG_OUT->isChecked() ? 1 : 0;
    show_background_row(skin_.cg_on);
}

// k counts from 1, as in the controls' names; the arrays count from 0.
void TForm1::button_switch(int k) {
    auto i = static_cast<std::size_t>(k - 1);
    skin_.btn_on[i] = B_C[i]->isChecked() ? 1 : 0;
    show_button_row(k, skin_.btn_on[i]);
}

void TForm1::message_switch(int k) {
    auto i = static_cast<std::size_t>(k - 1);
    skin_.msg_on[i] = msg_b[i]->isChecked() ? 1 : 0;
    show_message_line(k, skin_.msg_on[i]);
}

void TForm1::show_background_row(bool on) {
    for (QWidget* w :
         std::initializer_list<QWidget*>{Form_CG, Button2, Label25, Label27, Label28, cg_x, cg_y}) {
        w->setVisible(on);
    }
}

// Hiding does not clear anything: the texts stay in the edits, and set_hen still reads and
// converts them. For k = 2 the picture controls are entries 2 and 3, up and down.
void TForm1::show_button_row(int k, bool on) {
    auto i = static_cast<std::size_t>(k - 1);
    B_X[i]->setVisible(on);
    B_Y[i]->setVisible(on);
    for (std::size_t j = 2 * i; j < 2 * i + 2; ++j) {
        B_arrow[j]->setVisible(on);
        B_cg[j]->setVisible(on);
        B_pick[j]->setVisible(on);
    }
}

void TForm1::show_message_line(int k, bool on) {
    auto i = static_cast<std::size_t>(k - 1);
    msg_x[i]->setVisible(on);
    msg_y[i]->setVisible(on);
}

// slot must be 0 to 10, the numbering PictureNameError uses: 0 is the background and 1 + i is
// B_cg[i].
QLineEdit* TForm1::picture_edit(int slot) const {
    return slot == 0 ? Form_CG : B_cg[static_cast<std::size_t>(slot - 1)];
}

void TForm1::pick_picture(int slot) {
    std::optional<QString> chosen = ask_picture(open_dialog2_);
    if (!chosen) return;
    // There is one picture folder for all slots, so a picture picked elsewhere moves the folder of
    // every other picture as well, at the next set_hen.
    open_dialog2_ = *chosen;
    // Without a slash lastIndexOf gives -1, and mid(0) keeps the whole name. The model gets the
    // name only when set_hen reads this edit.
    picture_edit(slot)->setText(chosen->mid(chosen->lastIndexOf('/') + 1));
}

void TForm1::R_B1Click() {
    // Before the region page is built there is nothing to hide; build_region_page reads
    // RadioButton2 when it makes the box.
    if (GroupBox6) GroupBox6->hide();
    skin_.win_mode = 1;
}

void TForm1::R_B2Clik() {
    if (GroupBox6) GroupBox6->show();
    skin_.win_mode = 0;
}

void TForm1::ScrollChange() {
    int p = ScrollBar1->value();
    for (int k = 1; k <= kShownLines; ++k) {
        // The label counts rows from 1 while row_of counts from 0: at the last position, 4995, the
        // fifth line reads 5000 and edits row 4999.
        lines_[static_cast<std::size_t>(k - 1)].ban->setText(QString::number(p + k));
    }
    rgn_set();
}

void TForm1::Button3Click() {
    hide_all_rows(skin_.rgn_tbl);
    // Changing the table does not reach the controls, so the shown lines have to be filled again;
    // Button4Click needs the same.
    rgn_set();
}

void TForm1::Button4Click() {
    clear_all_rows(skin_.rgn_tbl);
    rgn_set();
}

// Stores one control of a display line (1 to 5) in the row it stands for at the current scroll
// position. It runs on user edits and also when rgn_set changes a corner's text.
void TForm1::region_changed(RegionField f, int line) {
    const RegionLine& l = lines_[static_cast<std::size_t>(line - 1)];
    RegionRow& row = skin_.rgn_tbl[static_cast<std::size_t>(row_of(ScrollBar1->value(), line))];
    QComboBox* combo = f == RegionField::Hidden  ? l.hidden
                       : f == RegionField::Shape ? l.shape
                       : f == RegionField::Mode  ? l.mode
                                                 : nullptr;
    // The match is exact and the handler runs on each keystroke: while "XOR" is typed, "X" stores
    // -1 and the full word stores 4.
    if (combo) {
        // The position of the item the box shows; -1 when its text names none.
        field_of(row, f) = combo->findText(combo->currentText());
        return;
    }
    // StartX is 1 and EndY is 4, so minus 1 gives corners 0 to 3.
    QLineEdit* box = l.corners[static_cast<std::size_t>(f) - 1];
    try {
        field_of(row, f) = str_to_int(text_of(box));
    } catch (const ConversionError&) {
        // The row keeps its value; the error box comes once the edit has finished its event.
        report_later(std::current_exception());
    }
}

// Hands the handler to run_later instead of running it inside the signal, so an exception from
// set_hen does not unwind through Qt's signal delivery.
void TForm1::later(Handler h) {
    run_later(this, [this, h] { (this->*h)(); });
}

// The exception_ptr keeps the error alive after the catch block has ended; rethrown under
// run_later, it leaves the same way as an error from a menu handler.
void TForm1::report_later(std::exception_ptr error) {
    run_later(this, [error] { std::rethrow_exception(error); });
}

std::optional<QString> TForm1::ask_open_skin(const QString& start) {
    return ask_file(this, kSkinFilter, QFileDialog::AcceptOpen, start);
}

std::optional<QString> TForm1::ask_save_skin(const QString& start) {
    return ask_file(this, kSkinFilter, QFileDialog::AcceptSave, start);
}

std::optional<QString> TForm1::ask_picture(const QString& start) {
    return ask_file(this, kPictureFilter, QFileDialog::AcceptOpen, start);
}

// Returns only when the user has closed the box; N8Click and Open1Click then stop without changing
// the remembered names.
void TForm1::warn(const QString& text) { QMessageBox::warning(this, windowTitle(), text); }
