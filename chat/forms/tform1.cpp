#include "chat/forms/tform1.h"

#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCompleter>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QToolTip>
#include <QValidator>
#include <QWindow>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include "chat/chat_text.h"
#include "chat/forms/address_dialog.h"
#include "chat/forms/trace.h"
#include "chat/settings_files.h"
#include "common/cp932.h"
#include "common/qt/app.h"
#include "common/qt/byte_line_edit.h"
#include "common/qt/history.h"
#include "common/qt/outer_frame.h"
#include "common/qt/outline.h"
#include "common/qt/picture.h"
#include "common/qt/program_icon.h"
#include "common/qt/skin_window.h"
#include "common/qt/text.h"
#include "common/skin_file.h"
#include "common/skin_path.h"
#include "common/user_folders.h"

namespace {

constexpr const char* kNameFile = "name.det";  // in the current directory
constexpr QSize kSetupClient(309, 365);
constexpr int kEchoMessageMax = 256;

// Single border, system menu and minimise box; no maximise.
constexpr Qt::WindowFlags kFramed = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                    Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                                    Qt::WindowCloseButtonHint;
constexpr Qt::WindowFlags kFrameless = Qt::Window | Qt::FramelessWindowHint;

QString wid_of(QWidget* w) { return QString::number(static_cast<qulonglong>(w->winId())); }

QLabel* history_label(QWidget* parent, int i) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("Label%1").arg(4 + i));
    label->setTextFormat(Qt::PlainText);  // a peer's line is text, never markup
    label->setAutoFillBackground(false);
    label->move(8, 400 + 16 * i);  // design place, below the setup screen
    label->adjustSize();           // sized to its text, as the history keeps it
    label->setVisible(i == 9);     // Label13 is visible by design, but empty
    return label;
}

}  // namespace

TForm1::TForm1(ChatSession::EngineFactory factory, std::string program_dir)
    : QWidget(nullptr, kFramed),
      session_(std::move(factory)),
      program_dir_(std::move(program_dir)) {
    build_controls();
    // The TCP/IP search asks for a host from the search's worker thread; the question is
    // asked on the window's thread while the worker waits for the answer.
    session_.set_address_prompt([this]() -> std::optional<std::string> {
        if (QThread::currentThread() == thread()) return ask_address();
        std::optional<std::string> answer;
        QMetaObject::invokeMethod(
            this, [this, &answer] { answer = ask_address(); }, Qt::BlockingQueuedConnection);
        return answer;
    });
    FormCreate();
}

TForm1::~TForm1() {
    // The receive thread may be waiting for its box; let it go before the session joins it.
    {
        std::lock_guard lock(box_mutex_);
        ending_ = true;
    }
    box_done_.notify_all();
    session_.leave();
}

void TForm1::build_controls() {
    skin_window_ = new SkinWindow(this, kFramed, kFrameless);
    setFont(ui_font());
    setWindowIcon(program_icon(ProgramIcon::chat));

    // Chat controls first, so that the background lies under the history and the buttons.
    Image1 = skin_window_->add_background();
    Image1->hide();
    connect(Image1, &Picture::pressed, this,
            [this](QMouseEvent* e) { FormMouseDown(e->globalPosition().toPoint()); });
    connect(Image1, &Picture::moved, this,
            [this](QMouseEvent* e) { FormMouseMove(e->globalPosition().toPoint()); });
    connect(Image1, &Picture::released, this, [this](QMouseEvent*) { FormMouseUp(); });

    for (int i = 0; i < 11; ++i) history[i] = history_label(this, i);
    Label4 = history[0], Label5 = history[1], Label6 = history[2], Label7 = history[3];
    Label8 = history[4], Label9 = history[5], Label10 = history[6], Label11 = history[7];
    Label12 = history[8], Label13 = history[9], Label14 = history[10];

    const std::array<Picture*, kButtons> buttons = skin_window_->add_buttons();
    for (Picture* b : buttons) b->hide();
    Image2 = buttons[0], Image3 = buttons[1], Image4 = buttons[2], Image5 = buttons[3];
    Image6 = buttons[4];
    connect(Image2, &Picture::clicked, this, &TForm1::Button4Click);
    connect(Image3, &Picture::clicked, this, &TForm1::Image3Click);
    connect(Image4, &Picture::clicked, this, &TForm1::Image4Click);
    connect(Image5, &Picture::clicked, this, &TForm1::Image5Click);
    connect(Image6, &Picture::clicked, this, &TForm1::Image6Click);

    Edit2 = new ByteLineEdit(66, this);
    Edit2->resize(393, 20);
    Edit2->hide();
    Edit2->installEventFilter(this);   // EditKeyPress
    Image1->installEventFilter(this);  // the place's addresses, as a tooltip
    // The input line places the caret and selects with the mouse as any edit does; a press on
    // it never reaches the window, so it starts no drag, even one the edit lets pass.
    Edit2->setAttribute(Qt::WA_NoMousePropagation);
    // History line 1 (the newest) is Label14, line 10 is Label5; Label4 is never shown.
    skin_window_->set_lines(
        {Label14, Label13, Label12, Label11, Label10, Label9, Label8, Label7, Label6, Label5},
        Edit2);

    // Setup screen.
    GroupBox1 = new QGroupBox(QStringLiteral("名前を入れてね"), this);
    Edit1 = new ByteLineEdit(14, GroupBox1);
    Edit1->move(80, 39);
    Edit1->setToolTip(QStringLiteral("名前の入力"));

    GroupBox2 = new QGroupBox(QStringLiteral("サービス・プロバイダの選択"), this);
    ComboBox1 = new QComboBox(GroupBox2);
    ComboBox1->setToolTip(QStringLiteral("サービスプロバイダの選択"));
    Button1 = new QPushButton(QStringLiteral("ＯＫ"), GroupBox2);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);

    GroupBox3 = new QGroupBox(QStringLiteral("セッションの選択"), this);
    ListBox1 = new QListWidget(GroupBox3);
    ListBox1->setToolTip(QStringLiteral("セッションの選択クライアントの場合は選んでね。"));
    CheckBox1 = new QCheckBox(QStringLiteral("新しい場所を作る"), GroupBox3);
    CheckBox1->setToolTip(QStringLiteral("ホストになる場合はチェック入れてね。"));
    Button2 = new QPushButton(QStringLiteral("ＯＫ"), GroupBox3);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

    // The colour menu, in index order; white cannot be picked.
    PopupMenu1 = new QMenu(this);
    struct Item {
        QAction** action;
        const char* caption;
        void (TForm1::*click)();
    };
    const Item items[] = {
        {&N19, "黒色", &TForm1::N19Click},       {&N20, "空色", &TForm1::N20Click},
        {&N21, "青色", &TForm1::N21Click},       {&N22, "灰色（暗）", &TForm1::N22Click},
        {&N23, "赤紫色", &TForm1::N23Click},     {&N24, "灰色", &TForm1::N24Click},
        {&N25, "緑色", &TForm1::N25Click},       {&N26, "濃緑色", &TForm1::N26Click},
        {&N27, "灰色（明）", &TForm1::N27Click}, {&N28, "栗色", &TForm1::N28Click},
        {&N29, "濃紺色", &TForm1::N29Click},     {&N30, "黄緑色", &TForm1::N30Click},
        {&N31, "紫色", &TForm1::N31Click},       {&N32, "赤色", &TForm1::N32Click},
        {&N33, "銀色", &TForm1::N33Click},       {&N34, "暗青緑色", &TForm1::N34Click},
        {&N35, "白色", &TForm1::N35Click},       {&N36, "黄色", &TForm1::N36Click},
    };
    for (const Item& item : items) {
        *item.action = PopupMenu1->addAction(QString::fromUtf8(item.caption));
        connect(*item.action, &QAction::triggered, this, item.click);
    }
    N35->setVisible(false);

    OpenDialog1 = nullptr;  // made when first needed: a file dialog is costly to start with

    GroupBox4 = new QGroupBox(QStringLiteral("GroupBox4"), this);
    GroupBox4->hide();
    QLabel** tests[] = {&test1, &test2, &test3, &test4, &test5, &test6, &test7, &test8};
    for (int i = 0; i < 8; ++i) {
        *tests[i] = new QLabel(QStringLiteral("test%1").arg(i + 1), GroupBox4);
        (*tests[i])->move(8, 16 + 14 * i);
    }
}

// ---- Setup screen ----------------------------------------------------------------------

void TForm1::FormCreate() {
    // The client area a 315 x 390 window with a single border and a caption leaves, fixed: a
    // window manager's title bar, however tall, then never cuts off the bottom of the screen.
    setFixedSize(kSetupClient);
    setWindowTitle(QStringLiteral("詳細設定"));
    if (QScreen* screen = QApplication::primaryScreen()) {
        QRect area = screen->availableGeometry();
        move(area.center() - QPoint(315 / 2, 390 / 2));
    }
    Button1->setEnabled(true);
    Button1->setGeometry(180, 55, 75, 25);
    Button2->show();
    Button2->setEnabled(false);
    Button2->setGeometry(180, 78, 75, 25);
    Edit1->show();
    Edit1->resize(120, 20);
    ComboBox1->show();
    ComboBox1->setGeometry(10, 22, 233, 20);
    ListBox1->show();
    ListBox1->setGeometry(10, 16, 157, 97);
    CheckBox1->hide();
    CheckBox1->setGeometry(176, 32, 113, 17);
    GroupBox1->show();
    GroupBox1->setGeometry(6, 6, 296, 91);
    GroupBox2->show();
    GroupBox2->setGeometry(6, 108, 296, 101);
    GroupBox3->show();
    GroupBox3->setGeometry(6, 224, 296, 137);
    Edit1->setText(QStringLiteral("No name"));
    name_load();
    set();
}

void TForm1::name_save() {
    std::string name;
    if (!::name_save(kNameFile, Edit1->cp932_text(), &name)) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        p_end(EndCode::NameWrite,
              QStringLiteral("%1: %2").arg(QDir::current().absoluteFilePath(kNameFile), why));
    }
    name_string_ = name;
    own_name_ = name;
}

void TForm1::name_load() {
    // A file that opens but holds no word still shows the name in use (an empty name stays
    // empty rather than becoming "No name" again); a file that cannot be read changes nothing.
    std::string token;
    const NameFile read = ::name_load(kNameFile, &token);
    if (read == NameFile::unreadable) return;
    if (read == NameFile::token) own_name_ = token;
    name_string_ = own_name_;
    // The byte limit is for typing: a longer name written by hand is shown whole, and only
    // the confirmed name is cut. Bytes that are no CP932 (a character cut by a byte limit)
    // cannot be shown or typed back; only they are left out, so the rest of the name stays.
    const QValidator* limit = Edit1->validator();
    Edit1->setValidator(nullptr);
    Edit1->setText(qs_from_cp932(own_name_).remove(QChar::ReplacementCharacter));
    Edit1->setValidator(limit);
}

void TForm1::set() {
    if (const EndCode code = session_.make_engine(); code != EndCode::None) p_end(code);
    fill_providers();
}

void TForm1::dp_set() {
    if (const EndCode code = session_.remake_engine(); code != EndCode::None) p_end(code);
    fill_providers();
}

void TForm1::fill_providers() {
    ComboBox1->clear();
    QStringList names;
    for (const net::Provider& p : session_.providers()) {
        ComboBox1->addItem(QString::fromStdString(p.name));
        names << QString::fromStdString(p.name);
    }
    ComboBox1->setCurrentIndex(0);
    // Without a provider there is nothing to initialise: the setup cannot go on.
    Button1->setEnabled(Edit1->isEnabled() && ComboBox1->count() > 0);
    trace("providers", names.join(QLatin1Char('|')));
}

std::optional<std::string> TForm1::ask_address() {
    AddressDialog dialog(QString::fromStdString(last_address_.value_or("")), this);
    trace("prompt", wid_of(&dialog));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    last_address_ = dialog.address().toStdString();
    return last_address_;
}

namespace {

// Drops the clicks and keys meant for one window. Everything else gets through, the window
// manager's close among them.
class InputDrop : public QObject {
  public:
    explicit InputDrop(QWidget* window) : window_(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (!e->isInputEvent()) return false;
        if (auto* w = qobject_cast<QWidget*>(watched)) return w->window() == window_;
        return watched == static_cast<QObject*>(window_->windowHandle());
    }

  private:
    QWidget* window_;
};

}  // namespace

void TForm1::run_busy(const std::function<void()>& call) {
    busy_ = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Paints, queued calls (the address question, in a window of its own) and the window
    // manager's close go on; clicks and keys on this window are dropped. (Holding back all of
    // the platform's input would hold back the close too, which a dialog shown after the call
    // then drops.)
    InputDrop drop(this);
    qApp->installEventFilter(&drop);
    QEventLoop loop;
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            call();
        } catch (...) {
            error = std::current_exception();
        }
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    qApp->removeEventFilter(&drop);
    QApplication::restoreOverrideCursor();
    busy_ = false;
    if (close_pending_) FormClose();
    if (error) std::rethrow_exception(error);
}

void TForm1::Button1Click() {
    Edit1->setEnabled(false);
    Button1->setEnabled(false);
    name_save();
    name_load();
    SearchResult result;
    const int provider = ComboBox1->currentIndex();
    run_busy([&] { result = session_.init_and_search(provider); });
    if (result.end != EndCode::None) p_end(result.end);
    if (result.failed) {
        // The search failed: back to the provider choice with a new engine.
        Edit1->setEnabled(true);
        Button1->setEnabled(true);
        dp_set();
        trace("search-failed", QString());
        return;
    }
    ListBox1->clear();
    for (const net::SessionDesc& s : session_.sessions())
        ListBox1->addItem(QString::fromStdString(s.name));
    CheckBox1->show();
    ComboBox1->setEnabled(false);
    Button2->setEnabled(true);
    trace("sessions", QString::number(ListBox1->count()));
}

void TForm1::Button2Click() {
    EndCode code = EndCode::None;
    if (CheckBox1->isChecked()) {
        run_busy([&] { code = session_.create_place(); });
    } else {
        const int row = ListBox1->currentRow();
        if (row < 0 || !ListBox1->item(row)->isSelected()) {
            warning_box(QStringLiteral("セッションを選択してください。"),
                        QStringLiteral("セッションエラー"));
            return;
        }
        run_busy([&] { code = session_.join_place(row); });
    }
    if (code != EndCode::None) p_end(code);
    enter_chat();
}

void TForm1::enter_chat() {
    GroupBox1->hide();
    GroupBox2->hide();
    GroupBox3->hide();
    skin_load();
    skin();
    color_l();
    EndCode code = EndCode::None;
    run_busy([&] { code = session_.create_player(own_name_); });
    if (code != EndCode::None) p_end(code);
    p_alllist();
    msg_sup(own_name_ + to_cp932("　さん、いらっしゃい♪").value_or(""), colour_);
    if (const EndCode c = session_.start_receive(this); c != EndCode::None) p_end(c);
    const QRect g = frameGeometry();
    trace("chat", QStringLiteral("%1 %2,%3 %4x%5")
                      .arg(wid_of(this))
                      .arg(g.x())
                      .arg(g.y())
                      .arg(g.width())
                      .arg(g.height()));
}

// ---- End path ----------------------------------------------------------------------------

void TForm1::p_end(EndCode code, const QString& detail) {
    const EndMessage m = end_message(code);
    if (!detail.isEmpty()) std::fprintf(stderr, "quillo: %s\n", detail.toLocal8Bit().constData());
    if (m.text) {
        QMessageBox box(m.icon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
                        QString::fromUtf8(m.caption), QString::fromUtf8(m.text), QMessageBox::Ok,
                        this);
        box.setInformativeText(detail);
        trace("box", QStringLiteral("%1 %2 %3|%4%5")
                         .arg(wid_of(&box))
                         .arg(m.icon == BoxIcon::Warning ? "warning" : "none")
                         .arg(box.windowTitle())
                         .arg(box.text())
                         .arg(detail.isEmpty() ? QString() : "|" + detail));
        box.exec();
    }
    {
        std::lock_guard lock(box_mutex_);
        ending_ = true;
    }
    box_done_.notify_all();
    session_.leave();  // the receive thread is out of the engine before it goes
    color_s();
    skin_s();
    trace("exit", QString::number(static_cast<uint32_t>(code)));
    std::fflush(nullptr);
    // At once: nothing else of the program may run after the session has been left.
    _exit(0);
}

void TForm1::closeEvent(QCloseEvent* e) {
    if (busy_) {
        // The engine is in use on the worker thread: the end path runs when the call returns.
        close_pending_ = true;
        e->ignore();
        return;
    }
    FormClose();
}

void TForm1::Image3Click() { p_end(EndCode::None); }

// ---- History, caption, sending -----------------------------------------------------------

void TForm1::msg_sup(const std::string& line_cp932, int32_t colour, bool draw_now) {
    push_history_line({history.begin(), history.end()}, qs_from_cp932(line_cp932), colour);
    // Drawn now, on its own, rather than at the next turn of the event loop: the history is one
    // rectangle, a plain copy of the background, where together with other changes (the input
    // line's clearing) it would be a ragged region, blended strip by strip on helper threads.
    // (Asking for any part paints all that waits, the newest line's place too when the skin
    // hides that line.)
    if (draw_now) repaint(history.back()->geometry());
    if (!trace_on()) return;  // the line's trace is made for each line: only when asked for
    QLabel* newest = history.back();
    trace("line", QStringLiteral("%1 %2 %3")
                      .arg(colour)
                      .arg(newest->palette().color(QPalette::WindowText).name())
                      .arg(newest->text()));
}

void TForm1::p_alllist() {
    EndCode code = EndCode::None;
    run_busy([&] { code = session_.p_alllist(); });
    if (code != EndCode::None) p_end(code);
    fn_caption();
}

void TForm1::fn_caption() {
    setWindowTitle(QString::fromStdString(caption_text(session_.count(), session_.host())));
    trace("caption", windowTitle());
}

void TForm1::Button4Click() {
    if (Edit2->text().isEmpty()) return;
    msg_iup();
    Edit2->clear();
}

void TForm1::msg_iup() {
    const std::string message = cut_bytes(Edit2->cp932_text(), kEchoMessageMax);
    const std::string echo = own_name_ + " >" + message;
    // Sent first: the others' windows need not wait for this one to lay out its history. The
    // echo is still drawn before the next event, and before the box of a failed send.
    const bool failed = net::failed(session_.send_line(echo, colour_));
    msg_sup(echo, colour_);
    if (failed) warning_box(QStringLiteral("通常メッセージ送信失敗"), QStringLiteral("ぷれいや～"));
}

void TForm1::warning_box(const QString& text, const QString& caption) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, this);
    trace("box", QStringLiteral("%1 warning %2|%3").arg(wid_of(&box)).arg(caption).arg(text));
    box.exec();
}

void TForm1::EditKeyPress(int key) {
    if (key == Qt::Key_Return || key == Qt::Key_Enter) Button4Click();
}

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
    if (watched == Edit2 && e->type() == QEvent::KeyPress) {
        // EditKeyPress: Enter sends; the key goes on to the edit all the same.
        EditKeyPress(static_cast<QKeyEvent*>(e)->key());
    }
    if (watched == Image1 && e->type() == QEvent::ToolTip) return show_addresses(e);
    return false;
}

// Resting the mouse on the chat window's background tells where friends find this place:
// what they type into the host box, best first. Asked of the engine only then, so it costs
// nothing at rest; outside a place on TCP/IP there is nothing to tell, and no tooltip.
bool TForm1::show_addresses(QEvent* e) {
    QStringList addresses;
    for (const auto& a : session_.host_box_addresses()) addresses << QString::fromStdString(a);
    if (addresses.isEmpty()) return false;
    const QString text = QStringLiteral("この場所の宛先 (ホスト名の欄に入力):\n") +
                         addresses.join(QLatin1Char('\n'));
    trace("reach", addresses.join(QLatin1Char(' ')));
    QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), text, Image1);
    return true;
}

// ---- Receive thread's requests -------------------------------------------------------------

void TForm1::append_line(const std::string& line, int32_t colour) {
    // A burst is drawn once, with its last line, not once a line.
    lines_waiting_.fetch_add(1);
    QMetaObject::invokeMethod(
        this, [this, line, colour] { msg_sup(line, colour, lines_waiting_.fetch_sub(1) == 1); },
        Qt::QueuedConnection);
}

void TForm1::caption_changed() {
    QMetaObject::invokeMethod(
        this, [this] { fn_caption(); }, Qt::QueuedConnection);
}

void TForm1::announce_failed() {
    // Shown on the window's thread while this thread waits; the end path releases the wait
    // so that leaving the session never waits on a box that will not be answered.
    auto done = std::make_shared<bool>(false);
    QMetaObject::invokeMethod(
        this,
        [this, done] {
            warning_box(QStringLiteral("プレイヤーデータ送信失敗"), QStringLiteral("ぷれいや～"));
            {
                std::lock_guard lock(box_mutex_);
                *done = true;
            }
            box_done_.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(box_mutex_);
    box_done_.wait(lock, [&] { return *done || ending_; });
}

// ---- Skins -----------------------------------------------------------------------------------

std::string TForm1::program_dir() const { return program_dir_.empty() ? exe_dir() : program_dir_; }

std::string TForm1::settings_file(const char* name) const {
    return settings_folder(program_dir()) + "/" + name;
}

std::string TForm1::default_skin_file() const { return shipped_default_skin(program_dir()); }

void TForm1::skin_load() {
    std::string remembered;
    skin_path_ =
        skin_l_read(settings_file("skin_l.det"), &remembered) ? remembered : default_skin_file();

    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this, QStringLiteral("スキンの選択"));
        OpenDialog1->setNameFilter(QStringLiteral("Rarezuスキン(*.qsk)"));
        OpenDialog1->setFileMode(QFileDialog::ExistingFile);
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    }
    OpenDialog1->setDirectory(QDir::current().absoluteFilePath(QStringLiteral("plug-in")));
    OpenDialog1->selectFile(QString::fromStdString(skin_path_));
    // An installed copy's own skins are the user's (the editor saves them there): the dialog
    // starts among them unless the skin it names is one of them. Cancelling still keeps it.
    if (const QString own = QString::fromStdString(user_skin_folder());
        installed_layout(program_dir()) && QDir(own).exists() &&
        !QString::fromStdString(skin_path_).startsWith(own + QLatin1Char('/'))) {
        OpenDialog1->setDirectory(own);
        OpenDialog1->selectFile(QString());  // a name would now be taken as one in own
    }
    trace("dialog", wid_of(OpenDialog1) + QLatin1Char(' ') + QString::fromStdString(skin_path_));
    const int answer = OpenDialog1->exec();
    // A completion list left open by a name typed and entered would stay above the window.
    for (QCompleter* c : OpenDialog1->findChildren<QCompleter*>())
        if (c->popup()) c->popup()->hide();
    if (answer == QDialog::Accepted && !OpenDialog1->selectedFiles().isEmpty()) {
        skin_path_ = OpenDialog1->selectedFiles().first().toStdString();
        return;
    }
    if (skin_path_.empty()) skin_path_ = default_skin_file();
}

void TForm1::skin() {
    load_deta();
    form_set();
    test1->setText(QString::number(skin_.size_x));
    test2->setText(QString::number(skin_.size_y));
    rgn_apply(*this, skin_);
    trace_skin();
}

void TForm1::trace_skin() const {
    trace("skin", QStringLiteral("%1 %2x%3 %4")
                      .arg(skin_.win_mode ? "window" : "region")
                      .arg(skin_.size_x)
                      .arg(skin_.size_y)
                      .arg(QString::fromStdString(skin_path_)));
}

namespace {

// A skin that leaves nothing of the window to see, to move or to close.
bool shows_nothing(const K_Skin& skin) {
    if (skin.size_x <= 0 || skin.size_y <= 0) return true;
    return skin.win_mode == 0 && rgn(skin.rgn_tbl, QSize(skin.size_x, skin.size_y)).isEmpty();
}

// Reads file over a copy of base (what the file does not supply stays); false when the file
// cannot be read or the result would show nothing.
bool read_usable_skin(const std::string& file, const K_Skin& base, K_Skin* out) {
    K_Skin read = base;
    if (!skin_file_read(file, read) || shows_nothing(read)) return false;
    *out = std::move(read);
    return true;
}

}  // namespace

void TForm1::load_deta() {
    // A skin that cannot be opened or would leave an invisible window gives way to the
    // default skin; when even that fails, the user is told. At the first skin there is no
    // window to fall back on, so the program leaves the session and ends; at a later change
    // the current skin stays.
    K_Skin read;
    if (!read_usable_skin(skin_path_, skin_, &read)) {
        const std::string def = default_skin_file();
        if (!read_usable_skin(def, skin_, &read)) {
            warning_box(QStringLiteral("スキンを開けません:\n%1%2")
                            .arg(QString::fromStdString(skin_path_),
                                 skinned_ ? QString() : QStringLiteral("\n終了します")),
                        QStringLiteral("スキンエラー"));
            if (!skinned_) p_end(EndCode::None);
            skin_path_ = applied_file_;
            return;
        }
        skin_path_ = def;
    }
    skin_ = std::move(read);
    skinned_ = true;
    applied_file_ = skin_path_;
    // Pictures lie beside the skin file, whatever the current directory.
    picture_dir_ = std::filesystem::path(skin_path_).parent_path().string();
    test5->setText(QString::fromStdString(picture_file(picture_dir_, skin_.cg_file)));
}

void TForm1::form_set() {
    skin_window_->apply(skin_, picture_dir_);
    Edit2->show();  // whatever the skin says
    Edit2->raise();
    Edit2->setFocus();
}

void TForm1::skin_s() { skin_l_write(settings_file("skin_l.det"), skin_path_); }

// ---- Skin buttons and dragging ---------------------------------------------------------------

void TForm1::Image4Click() {
    const QPoint at(x() + Image4->x() + Image4->width(), y() + Image4->y());
    trace("menu", wid_of(PopupMenu1) + QStringLiteral(" %1,%2").arg(at.x()).arg(at.y()));
    PopupMenu1->exec(at);
}

void TForm1::Image5Click() {
    test3->setText(QString::fromStdString(skin_path_));
    skin_s();
    skin_load();
    load_deta();
    form_set();
    rgn_apply(*this, skin_);
    trace_skin();
}

void TForm1::Image6Click() {
    // Started beside us, in our current directory; whether it starts is not our business.
    QProcess::startDetached(QString::fromStdString(program_dir() + "/addrpeek"), {},
                            QDir::currentPath());
}

void TForm1::FormMouseDown(QPoint global) { skin_window_->drag_down(global); }
void TForm1::FormMouseMove(QPoint global) { skin_window_->drag_move(global); }
void TForm1::FormMouseUp() { skin_window_->drag_up(); }

void TForm1::mousePressEvent(QMouseEvent* e) { FormMouseDown(e->globalPosition().toPoint()); }
void TForm1::mouseMoveEvent(QMouseEvent* e) { FormMouseMove(e->globalPosition().toPoint()); }
void TForm1::mouseReleaseEvent(QMouseEvent*) { FormMouseUp(); }

// ---- Colour -----------------------------------------------------------------------------------

void TForm1::color_l() { ::color_l(settings_file("color.det"), &colour_); }
void TForm1::color_s() { ::color_s(settings_file("color.det"), colour_); }
