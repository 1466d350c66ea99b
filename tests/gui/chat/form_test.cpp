// The chat window in this process on the offscreen platform, over a fake engine: setup
// states, end codes, history, sending, receiving and skins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QWindow>
#include <filesystem>

#include "chat/chat_text.h"
#include "chat/forms/address_dialog.h"
#include "chat/forms/tform1.h"
#include "common/cp932.h"
#include "common/qt/byte_line_edit.h"
#include "common/qt/picture.h"
#include "common/skin_file.h"
#include "common/window_size.h"
#include "tests/chat/packets.h"
#include "tests/support/fake_engine.h"
#include "tests/support/file_bytes.h"

namespace fs = std::filesystem;

namespace {

// Before QApplication exists: the window needs no display, and the end path's boxes are
// read from the trace.
const bool environment_ready = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("QUILLO_TRACE", "1", 1);
    return true;
}();

// Answers every modal box and skin dialog that opens while it lives. Dialog answers are
// taken in order: "" cancels, a path picks that file; with none left, it cancels.
class ModalAnswerer {
  public:
    ModalAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start(5);
    }
    std::vector<std::string> boxes;     // "caption|text"
    std::vector<std::string> proposed;  // what each skin dialog proposed
    std::vector<std::string> folders;   // and the folder it opened in
    std::deque<std::string> dialog_answers;
    std::vector<std::string> addresses_proposed;
    std::deque<std::optional<std::string>> address_answers;  // nullopt cancels

  private:
    void poll() {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes.push_back((box->windowTitle() + "|" + box->text()).toStdString());
            box->done(QMessageBox::Ok);
        } else if (auto* ask = qobject_cast<AddressDialog*>(w)) {
            addresses_proposed.push_back(ask->address().toStdString());
            std::optional<std::string> answer;
            if (!address_answers.empty()) {
                answer = address_answers.front();
                address_answers.pop_front();
            }
            if (!answer) {
                ask->reject();
            } else {
                ask->findChild<QLineEdit*>()->setText(QString::fromStdString(*answer));
                ask->accept();
            }
        } else if (auto* dialog = qobject_cast<QFileDialog*>(w)) {
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            folders.push_back(dialog->directory().absolutePath().toStdString());
            proposed.push_back(
                !name || name->text().isEmpty()
                    ? ""
                    : dialog->directory().absoluteFilePath(name->text()).toStdString());
            std::string answer;
            if (!dialog_answers.empty()) {
                answer = dialog_answers.front();
                dialog_answers.pop_front();
            }
            if (answer.empty()) {
                dialog->reject();
            } else {
                // As if typed: the whole path into the name field; done() skips the
                // dialog's own check, which waits for a listing read in the background.
                // The proposed file's selection would win over the typed name.
                if (auto* view = dialog->findChild<QAbstractItemView*>(QStringLiteral("listView")))
                    view->selectionModel()->clearSelection();
                dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                    ->setText(QString::fromStdString(answer));
                static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
            }
        }
    }
    QTimer timer_;
};

// One test's folder, used as the program's folder and the current directory. A death test's
// child runs in the folder of its parent, so both find the same files.
fs::path case_dir() {
    const bool child = !GTEST_FLAG_GET(internal_run_death_test).empty();
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name)
        if (c == '/') c = '-';
    const fs::path dir = fs::temp_directory_path() / ("quillo-form-" + name + "-" +
                                                      std::to_string(child ? getppid() : getpid()));
    if (!child) fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

class FormTest : public testing::Test {
  protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        dir = case_dir();
        old_cwd = fs::current_path();
        fs::current_path(dir);
        state = std::make_shared<FakeState>();
        // Every program folder holds the default skin, as the build lays it out.
        write_skin(dir / "skin" / "def", default_skin(), "def.qsk");
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
    ChatSession::EngineFactory factory() {
        return [s = state] { return std::make_unique<FakeEngine>(s); };
    }
    std::unique_ptr<TForm1> make_form() {
        return std::make_unique<TForm1>(factory(), dir.string());
    }
    // Setup screen to chat: search, create a place, cancel the skin dialog.
    std::unique_ptr<TForm1> chatting_form(const std::string& name) {
        auto form = make_form();
        form->Edit1->setText(QString::fromStdString(name));
        form->Button1Click();
        form->CheckBox1->setChecked(true);
        form->Button2Click();
        return form;
    }
    // Writes a skin and its pictures (plain colours) into folder.
    fs::path write_skin(const fs::path& folder, K_Skin skin, const std::string& name = "test.qsk") {
        fs::create_directories(folder);
        const std::vector<std::pair<std::string, QColor>> pictures = {{skin.cg_file, Qt::darkCyan}};
        QImage back(skin.size_x > 0 ? skin.size_x : 10, skin.size_y > 0 ? skin.size_y : 10,
                    QImage::Format_RGB32);
        back.fill(Qt::darkCyan);
        back.save(QString::fromStdString((folder / from_cp932(skin.cg_file)).string()), "BMP");
        for (int k = 0; k < kButtons; ++k) {
            QImage up(40, 20, QImage::Format_RGB32), down(40, 20, QImage::Format_RGB32);
            up.fill(Qt::yellow);
            down.fill(Qt::red);
            up.save(QString::fromStdString((folder / from_cp932(skin.btn_up(k))).string()), "BMP");
            down.save(QString::fromStdString((folder / from_cp932(skin.btn_down(k))).string()),
                      "BMP");
        }
        const fs::path file = folder / name;
        EXPECT_EQ(skin_file_write(file.string(), skin), SkinWrite::Ok);
        return file;
    }
    std::vector<std::string> history(const TForm1& form) {
        std::vector<std::string> lines;
        for (QLabel* l : form.history) lines.push_back(l->text().toStdString());
        return lines;
    }

    fs::path dir, old_cwd;
    std::shared_ptr<FakeState> state;
};

// ---- Setup screen ----------------------------------------------------------------------

TEST_F(FormTest, SetupScreenAsCreated) {
    auto form = make_form();
    EXPECT_EQ(form->windowTitle(), "詳細設定");
    EXPECT_EQ(form->size(), QSize(309, 365));  // the client area, whatever the frame
    EXPECT_EQ(form->GroupBox1->title(), "名前を入れてね");
    EXPECT_EQ(form->GroupBox2->title(), "サービス・プロバイダの選択");
    EXPECT_EQ(form->GroupBox3->title(), "セッションの選択");
    EXPECT_EQ(form->GroupBox3->geometry(), QRect(6, 224, 296, 137));
    EXPECT_EQ(form->Edit1->toolTip(), "名前の入力");
    EXPECT_EQ(form->Edit1->text(), "No name");  // no name.det yet
    EXPECT_EQ(form->Edit1->max_bytes(), 14);
    EXPECT_EQ(form->Edit2->max_bytes(), 66);
    EXPECT_EQ(form->ComboBox1->count(), 2);
    EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_TRUE(form->CheckBox1->isHidden());
    EXPECT_TRUE(form->Edit2->isHidden());
    EXPECT_TRUE(form->Label4->isHidden());
}

TEST_F(FormTest, NameFileCases) {
    struct Case {
        const char* file;     // name.det before the start; nullptr: none
        const char* shown;    // Edit1 at the start
        const char* typed;    // Edit1 when ＯＫ is pressed; nullptr: as shown
        const char* written;  // name.det afterwards
        const char* name;     // the name in use, and in Edit1, afterwards
    };
    const Case cases[] = {
        {nullptr, "No name", "Taro Jiro", "Taro Jiro\n", "Taro"},
        {"Hanako\n", "Hanako", nullptr, "Hanako\n", "Hanako"},
        {"\n", "", nullptr, "\n", ""},  // an empty name stays empty, not "No name"
        {nullptr, "No name", "", "\n", ""},
        // Written by hand: shown up to 27 bytes, cut to 20 once confirmed.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0", nullptr,
         "ABCDEFGHIJKLMNOPQRST\n", "ABCDEFGHIJKLMNOPQRST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "(none)");
        fs::remove(dir / "name.det");
        if (c.file) write_file(dir / "name.det", c.file);
        auto form = make_form();
        EXPECT_EQ(form->Edit1->text().toStdString(), c.shown);
        if (c.typed) form->Edit1->setText(QString::fromUtf8(c.typed));
        form->Button1Click();
        EXPECT_EQ(read_file(dir / "name.det"), c.written);
        EXPECT_EQ(form->own_name(), c.name);
        EXPECT_EQ(form->Edit1->text().toStdString(), c.name);
        EXPECT_FALSE(form->Edit1->isEnabled());
    }
}

TEST_F(FormTest, NameFileWithBrokenBytesOrThatIsNoFileKeepsTheName) {
    auto a = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "あ";
        return s;
    };
    // 28 bytes: the 27 that are read end inside the 14th character. Only that half goes.
    write_file(dir / "name.det", to_cp932(a(14)).value() + "\n");
    auto form = make_form();
    EXPECT_EQ(form->Edit1->text().toStdString(), a(13));
    form->Button1Click();
    EXPECT_EQ(read_file(dir / "name.det"), to_cp932(a(10)).value() + "\n");
    EXPECT_EQ(form->own_name(), to_cp932(a(10)).value());
    form.reset();

    fs::remove(dir / "name.det");
    fs::create_directory(dir / "name.det");  // opens, but is no file to read
    EXPECT_EQ(make_form()->Edit1->text(), "No name");
}

TEST_F(FormTest, FailedSearchReturnsToProviderChoiceWithProvidersOnce) {
    state->fail = {"enum_sessions"};
    auto form = make_form();
    form->ComboBox1->setCurrentIndex(1);
    form->Button1Click();
    EXPECT_TRUE(form->Edit1->isEnabled());
    EXPECT_TRUE(form->Button1->isEnabled());
    ASSERT_EQ(form->ComboBox1->count(), 2);
    EXPECT_EQ(form->ComboBox1->currentIndex(), 0);
    EXPECT_TRUE(form->ComboBox1->isEnabled());
    EXPECT_TRUE(form->CheckBox1->isHidden());
    EXPECT_FALSE(form->Button2->isEnabled());
}

TEST_F(FormTest, NoProviderLeavesOkDisabled) {
    state->provider_names.clear();
    auto form = make_form();
    EXPECT_EQ(form->ComboBox1->count(), 0);
    EXPECT_FALSE(form->Button1->isEnabled());
}

TEST_F(FormTest, TcpIpAsksForAHostAndProposesTheLastAnswer) {
    ModalAnswerer answers;
    answers.address_answers = {std::nullopt, "nohost", "192.0.2.7"};
    state->ask_host = true;
    auto form = make_form();
    ASSERT_EQ(form->ComboBox1->itemText(0), "TCP/IP");
    // The search runs off the window's thread; the question is asked on it.
    for (int i = 0; i < 3; ++i) {
        form->ComboBox1->setCurrentIndex(0);
        form->Button1Click();
    }
    EXPECT_EQ(answers.addresses_proposed, (std::vector<std::string>{"", "", "nohost"}));
    EXPECT_EQ(state->call_log("prompt"),
              (std::vector<std::string>{"prompt nohost", "prompt 192.0.2.7"}));
    EXPECT_FALSE(form->CheckBox1->isHidden());  // the last search went through
}

TEST_F(FormTest, SearchThenJoinNeedsASelection) {
    state->session_names = {"Quillo:Ver1.2", "Quillo:Ver1.2"};
    ModalAnswerer answers;
    auto form = make_form();
    form->Button1Click();
    ASSERT_EQ(form->ListBox1->count(), 2);
    EXPECT_EQ(form->ListBox1->item(1)->text(), "Quillo:Ver1.2");
    EXPECT_FALSE(form->CheckBox1->isHidden());
    EXPECT_FALSE(form->ComboBox1->isEnabled());
    EXPECT_TRUE(form->Button2->isEnabled());

    form->Button2Click();  // nothing chosen
    EXPECT_EQ(answers.boxes,
              std::vector<std::string>{"セッションエラー|セッションを選択してください。"});
    EXPECT_TRUE(state->call_log("open").empty());
    EXPECT_TRUE(form->GroupBox3->isVisibleTo(form.get()));
    EXPECT_TRUE(form->Button2->isEnabled());

    form->ListBox1->setCurrentRow(1);
    form->Button2Click();
    EXPECT_EQ(state->call_log("open"), std::vector<std::string>{"open 1 Quillo:Ver1.2"});
    EXPECT_EQ(state->opened.host_port, 1);  // the second place found
    EXPECT_TRUE(form->GroupBox1->isHidden());
    EXPECT_EQ(form->windowTitle().toStdString(), caption_text(1, 0));
}

TEST_F(FormTest, CheckedBoxCreatesEvenWithASelection) {
    state->session_names = {"Quillo:Ver1.2"};
    ModalAnswerer answers;
    auto form = make_form();
    form->Button1Click();
    form->ListBox1->setCurrentRow(0);
    form->CheckBox1->setChecked(true);
    form->Button2Click();
    EXPECT_EQ(state->call_log("open"), std::vector<std::string>{"open 2 Quillo:Ver1.2"});
    EXPECT_EQ(form->windowTitle().toStdString(), caption_text(1, 1));
}

// ---- End path --------------------------------------------------------------------------------

std::string regex_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::string(".[]{}()\\*+?|^$").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The trace line of the end code's box: icon, caption and text, line breaks as "\n", then
// what went wrong where the end code tells it.
std::string box_pattern(uint32_t code) {
    const EndMessage m = end_message(EndCode{code});
    std::string text = m.text;
    for (std::size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "\\n");
    return "box [0-9]+ " + std::string(m.icon == BoxIcon::Warning ? "warning" : "none") + " " +
           regex_escape(std::string(m.caption) + "|" + text) + "(\\|[^\n]*)?\n(.|\n)*exit " +
           std::to_string(code);
}

TEST_F(FormTest, EveryEndCodeShowsItsBoxThenEndsWithZero) {
    struct Case {
        uint32_t code;
        const char* fail;  // the engine operation that fails; nullptr: p_end is called
        std::function<void(TForm1&, const fs::path&)> drive;
    };
    auto search = [](TForm1& f, const fs::path&) { f.Button1Click(); };
    auto create = [](TForm1& f, const fs::path&) {
        f.Button1Click();
        f.CheckBox1->setChecked(true);
        f.Button2Click();
    };
    const std::vector<Case> cases = {
        {1, "factory", nullptr},
        {2, "enum_connections", nullptr},
        {3, "initialize", search},
        {4, nullptr,
         [](TForm1& f, const fs::path& d) {
             fs::create_directory(d / "name.det");  // cannot be written
             f.Button1Click();
         }},
        {5, "open", create},
        {7, "open",
         [](TForm1& f, const fs::path&) {
             f.Button1Click();
             f.ListBox1->setCurrentRow(0);
             f.Button2Click();
         }},
        {9, "create_player", create},
        {10, "enum_players", create},
        {8, nullptr, [](TForm1& f, const fs::path&) { f.p_end(EndCode{8}); }},
        {11, nullptr, [](TForm1& f, const fs::path&) { f.p_end(EndCode{11}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        state->session_names = {"Quillo:Ver1.2"};
        state->fail.clear();
        if (c.fail) state->fail.insert(c.fail);
        fs::remove(dir / "color.det");
        auto run = [&] {
            ModalAnswerer answers;
            ChatSession::EngineFactory f = factory();
            if (c.fail && std::string(c.fail) == "factory") f = [] { return nullptr; };
            TForm1 form(f, dir.string());
            if (c.drive) c.drive(form, dir);
            std::fprintf(stderr, "returned\n");
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), box_pattern(c.code));
        // The end path stores the colour even from a failure.
        EXPECT_EQ(read_file(dir / "color.det"), "0\n");
        fs::remove_all(dir / "name.det");
    }
}

TEST_F(FormTest, OrdinaryEndShowsNoBoxAndStoresSettings) {
    for (uint32_t code : {0u, 6u, 12u}) {
        SCOPED_TRACE(code);
        write_file(dir / "color.det", "7\n");
        auto run = [&] {
            TForm1 form(factory(), dir.string());
            form.p_end(EndCode{code});
        };
        // From the setup screen: the colour file had not been read, so 0 replaces 7.
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "^([^b\n][^\n]*\n)*exit [0-9]+\n$");
        EXPECT_EQ(read_file(dir / "color.det"), "0\n");
        EXPECT_EQ(read_file(dir / "skin_l.det"), "");
    }
}

// Closing the window while the search, the join or the player creation runs: the end path
// runs as soon as that call returns, and nothing after the call does.
TEST_F(FormTest, CloseDuringABlockingCallEndsWhenTheCallReturns) {
    struct Case {
        const char* call;
        std::function<void(TForm1&)> drive;
    };
    const std::vector<Case> cases = {
        {"enum_sessions", [](TForm1& f) { f.Button1Click(); }},
        {"open",
         [](TForm1& f) {
             f.Button1Click();
             f.ListBox1->setCurrentRow(0);
             f.Button2Click();
         }},
        {"create_player",
         [](TForm1& f) {
             f.Button1Click();
             f.CheckBox1->setChecked(true);
             f.Button2Click();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        state->session_names = {"Quillo:Ver1.2"};
        auto run = [&] {
            ModalAnswerer answers;
            TForm1 form(factory(), dir.string());
            // The close request comes from the window's thread while the call waits for it.
            state->on_call = [&form, call = std::string(c.call)](const std::string& logged) {
                if (logged.rfind(call, 0) != 0) return;
                QMetaObject::invokeMethod(
                    &form, [&form] { form.close(); }, Qt::BlockingQueuedConnection);
                std::fprintf(stderr, "call returns\n");
            };
            c.drive(form);
            std::fprintf(stderr, "returned\n");
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(0), "call returns\n(exit 0\n)$");
        state->on_call = nullptr;
    }
}

// ---- History, sending, receiving -------------------------------------------------------------

TEST_F(FormTest, HistoryKeepsElevenLinesAndItsColours) {
    auto form = make_form();
    for (int i = 1; i <= 12; ++i) form->msg_sup("line" + std::to_string(i), i == 12 ? 13 : 2);
    // Each label is the size of the text it holds now, a long or empty line among them.
    for (const std::string& line :
         {std::string(86, 'W'), std::string(), to_cp932("bob >ラスト 日本語").value_or("")}) {
        form->msg_sup(line, 0);
        for (QLabel* label : form->history)
            EXPECT_EQ(label->size(), label->sizeHint()) << label->objectName().toStdString();
    }
    for (int i = 1; i <= 12; ++i) form->msg_sup("line" + std::to_string(i), i == 12 ? 13 : 2);
    auto lines = history(*form);
    EXPECT_EQ(lines.front(), "line2");  // in the hidden Label4; line1 is gone
    EXPECT_EQ(form->Label5->text(), "line3");
    EXPECT_EQ(form->Label14->text(), "line12");
    EXPECT_EQ(form->Label13->palette().color(QPalette::WindowText), QColor(0, 0, 255));
    EXPECT_EQ(form->Label14->palette().color(QPalette::WindowText), QColor(255, 0, 0));

    // An index outside the table keeps the colour of the line before it.
    for (int bad : {18, -1}) {
        form->msg_sup("odd", bad);
        EXPECT_EQ(form->Label14->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    }
    // Twins in the table.
    form->msg_sup("a", 3);
    const QColor three = form->Label14->palette().color(QPalette::WindowText);
    form->msg_sup("b", 5);
    EXPECT_EQ(form->Label14->palette().color(QPalette::WindowText), three);

    // A peer's line is text, never markup.
    form->msg_sup("<b>x</b>", 0);
    EXPECT_EQ(form->Label14->textFormat(), Qt::PlainText);
}

TEST_F(FormTest, FirstOutOfRangeLineShowsInTheWindowTextColour) {
    auto form = make_form();
    const QColor before = form->Label14->palette().color(QPalette::WindowText);
    form->msg_sup("x", 99);
    EXPECT_EQ(form->Label14->palette().color(QPalette::WindowText), before);
}

TEST_F(FormTest, ChatLinesGoOutAndComeInInOrder) {
    ModalAnswerer answers;
    write_file(dir / "color.det", "13\n");
    auto form = chatting_form("Ann");
    EXPECT_EQ(history(*form).back(), "Ann　さん、いらっしゃい♪");
    EXPECT_EQ(form->colour(), 13);

    // Typing: empty sends nothing; blanks are a line; Enter sends and clears.
    QTest::keyClick(form->Edit2, Qt::Key_Return);
    EXPECT_TRUE(state->sent_packets().empty());
    QTest::keyClicks(form->Edit2, "  ");
    QTest::keyClick(form->Edit2, Qt::Key_Return);
    QTest::keyClicks(form->Edit2, "hi");
    // The line goes out before the own history takes it, and is there when the call returns.
    std::vector<std::string> newest_at_send;
    state->on_call = [&](const std::string& call) {
        if (call == "send") newest_at_send.push_back(form->Label14->text().toStdString());
    };
    form->Button4Click();
    state->on_call = nullptr;
    EXPECT_EQ(newest_at_send, std::vector<std::string>{"Ann >  "});
    EXPECT_TRUE(form->Edit2->text().isEmpty());
    const auto packets = state->sent_packets();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(is_chat_line(packets[1].data, "Ann >hi", "Ann", 13));
    EXPECT_EQ(form->Label13->text(), "Ann >  ");
    EXPECT_EQ(form->Label14->text(), "Ann >hi");

    // Incoming: a stranger's line is dropped; Bob announces himself, then speaks in red,
    // then in an unconfirmed colour (black); a join raises the count.
    state->deliver(8, packet(kChatLine, "", "Eve >boo", 0, 4));
    state->deliver(7, packet(kAnnouncement, "Bob", "", 7, 0, 0));
    state->deliver(7, packet(kChatLine, "", "Bob >one", 0, 13));
    state->deliver(7, packet(kChatLine, "", "Bob >two", 0, 13, 0));
    state->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 9);
    QTRY_COMPARE(form->windowTitle().toStdString(), caption_text(2, 1));
    auto lines = history(*form);
    EXPECT_EQ(lines[9], "Bob >one");
    EXPECT_EQ(lines[10], "Bob >two");
    EXPECT_EQ(form->Label13->palette().color(QPalette::WindowText), QColor(255, 0, 0));
    EXPECT_EQ(form->Label14->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    for (const auto& l : lines) EXPECT_EQ(l.find("Eve"), std::string::npos);
    EXPECT_TRUE(answers.boxes.empty());
}

// Resting the mouse on the background tells what friends type to find the place; with nothing to
// tell (no place on TCP/IP) there is no tooltip.
TEST_F(FormTest, TheBackgroundsTooltipListsWhereFriendsFindThePlace) {
    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    auto rest_on_background = [&] {
        QToolTip::hideText();
        QHelpEvent e(QEvent::ToolTip, QPoint(5, 5), form->Image1->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(form->Image1, &e);
    };
    rest_on_background();
    EXPECT_FALSE(QToolTip::isVisible());
    {
        std::lock_guard lock(state->m);
        state->host_box = {"25.17.0.1:24761", "2001:db8:1::2", "192.168.1.2"};
    }
    rest_on_background();
    EXPECT_TRUE(QToolTip::isVisible());
    const QString tip = QToolTip::text();
    EXPECT_TRUE(tip.contains(QStringLiteral("ホスト名")));
    EXPECT_TRUE(tip.endsWith(QStringLiteral("\n25.17.0.1:24761\n2001:db8:1::2\n192.168.1.2")))
        << tip.toStdString();
    QToolTip::hideText();
    EXPECT_TRUE(answers.boxes.empty());
}

// A line from the receive thread is drawn as soon as the window's thread takes it, not at a
// later turn of the event loop.
TEST_F(FormTest, AReceivedLineIsDrawnWhenTheWindowTakesIt) {
    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    form->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            return false;
        }
    } newest;
    state->deliver(7, packet(kAnnouncement, "Bob", "", 7, 0, 0));
    QCoreApplication::processEvents();
    form->Label14->installEventFilter(&newest);
    state->deliver(7, packet(kChatLine, "", "Bob >one", 0, 13));
    // Only the hand-overs run here; a repaint left for later would wait for the event loop.
    for (int i = 0; i < 5000 && form->Label14->text() != "Bob >one"; ++i) {
        QCoreApplication::sendPostedEvents(form.get(), QEvent::MetaCall);
        QThread::msleep(1);
    }
    ASSERT_EQ(form->Label14->text(), "Bob >one");
    EXPECT_EQ(newest.paints, 1);
}

TEST_F(FormTest, FailedSendsShowTheirWarnings) {
    ModalAnswerer answers;
    auto form = chatting_form("");
    EXPECT_EQ(history(*form).back(), "　さん、いらっしゃい♪");
    state->fail = {"send"};
    QTest::keyClicks(form->Edit2, "hi");
    QTest::keyClick(form->Edit2, Qt::Key_Enter);
    EXPECT_EQ(form->Label14->text(), " >hi");  // shown although it did not go out
    EXPECT_EQ(answers.boxes, std::vector<std::string>{"ぷれいや～|通常メッセージ送信失敗"});

    // A join makes this copy announce itself; that send fails too.
    state->deliver_system(net::DPSYS_CREATEPLAYERORGROUP, 9);
    QTRY_COMPARE(answers.boxes.size(), 2u);
    EXPECT_EQ(answers.boxes[1], "ぷれいや～|プレイヤーデータ送信失敗");
}

// ---- Skins ------------------------------------------------------------------------------------

TEST_F(FormTest, WindowModeSkinLaysOutTheWindow) {
    K_Skin skin = default_skin();
    skin.msg_on = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    skin.btn_on[2] = 0;
    skin.btn_up(2) = "missing.bmp";  // a hidden button loads none of its pictures
    skin.btn_down(2) = "missing01.bmp";
    skin.msgin_pos = {600, 20};  // outside the window: shown all the same
    const fs::path file = write_skin(dir / "skins" / "blue", skin);
    fs::remove(dir / "skins" / "blue" / "missing.bmp");
    fs::remove(dir / "skins" / "blue" / "missing01.bmp");
    write_file(dir / "skin_l.det", file.string());

    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    EXPECT_EQ(answers.proposed, std::vector<std::string>{file.string()});
    EXPECT_EQ(form->frameGeometry().size(), QSize(486, 290));
    EXPECT_FALSE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(form->mask().isEmpty());
    EXPECT_EQ(form->test1->text(), "486");
    EXPECT_EQ(form->test2->text(), "290");
    // Pictures are found beside the skin file, not in the current directory.
    EXPECT_EQ(form->test5->text().toStdString(), (dir / "skins" / "blue" / "back.bmp").string());
    EXPECT_TRUE(form->Image1->isVisibleTo(form.get()));
    EXPECT_EQ(form->Image1->size(), QSize(486, 290));
    EXPECT_TRUE(form->Image4->isHidden());
    EXPECT_TRUE(form->Image2->isVisibleTo(form.get()));
    EXPECT_EQ(form->Image2->pos(), QPoint(skin.btn_pos[0].x, skin.btn_pos[0].y));
    for (QLabel* shown : {form->Label14, form->Label13, form->Label12})
        EXPECT_TRUE(shown->isVisibleTo(form.get()));
    for (QLabel* hidden : {form->Label11, form->Label5, form->Label4})
        EXPECT_TRUE(hidden->isHidden());
    EXPECT_EQ(form->Label14->pos(), QPoint(skin.msg_pos[0].x, skin.msg_pos[0].y));
    EXPECT_TRUE(form->Edit2->isVisibleTo(form.get()));
    EXPECT_EQ(form->Edit2->pos(), QPoint(600, 20));
    // The input line lies above the pictures, the background below everything.
    const QObjectList& order = form->children();
    EXPECT_LT(order.indexOf(form->Image1), order.indexOf(form->Label14));
    EXPECT_LT(order.indexOf(form->Image2), order.indexOf(form->Edit2));
}

TEST_F(FormTest, SkinChoiceAtTheFirstJoin) {
    const std::string def = (dir / "skin" / "def" / "def.qsk").string();
    write_skin(dir / "skin" / "def", default_skin());
    fs::rename(dir / "skin" / "def" / "test.qsk", def);
    K_Skin other = default_skin();
    other.size_x = 300;
    const fs::path other_file = write_skin(dir / "other", other);
    struct Case {
        const char* skin_l;  // nullptr: no skin_l.det
        std::string proposed;
        std::string answer;  // "" cancels
        std::string used;
    };
    const Case cases[] = {
        {nullptr, def, "", def},
        {"", "", "", def},
        {"OTHER", other_file.string(), "", other_file.string()},
        {nullptr, def, other_file.string(), other_file.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposed + " -> " + c.used);
        fs::remove(dir / "skin_l.det");
        if (c.skin_l)
            write_file(dir / "skin_l.det",
                       std::string(c.skin_l) == "OTHER" ? other_file.string() : c.skin_l);
        ModalAnswerer answers;
        answers.dialog_answers = {c.answer};
        auto form = chatting_form("Ann");
        EXPECT_EQ(answers.proposed, std::vector<std::string>{c.proposed});
        EXPECT_EQ(form->skin_path(), c.used);
        EXPECT_EQ(form->test1->text(), c.used == def ? "486" : "300");
    }
}

// An installed copy's skin dialog opens among the user's own skins once there are any;
// cancelling still keeps the shipped default.
TEST_F(FormTest, AnInstalledCopysSkinDialogOpensAmongTheUsersOwnSkins) {
    const fs::path bin = dir / "prefix/bin", shipped = dir / "prefix/share/quillo/skin/def";
    fs::create_directories(bin);
    write_skin(shipped, default_skin(), "def.qsk");
    const fs::path own = dir / "data/quillo/skin";
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    for (const bool has_own : {false, true}) {
        SCOPED_TRACE(has_own);
        if (has_own) fs::create_directories(own / "mine");
        ModalAnswerer answers;
        answers.dialog_answers = {""};
        auto form = std::make_unique<TForm1>(factory(), bin.string());
        form->Edit1->setText("Ann");
        form->Button1Click();
        form->CheckBox1->setChecked(true);
        form->Button2Click();
        EXPECT_EQ(answers.folders, std::vector<std::string>{(has_own ? own : shipped).string()});
        EXPECT_EQ(form->skin_path(), (shipped / "def.qsk").string());
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

// A skin that cannot be opened, or would leave no window to see or close, gives way to the
// default skin, at the first join and at a skin change.
TEST_F(FormTest, UnusableSkinFallsBackToTheDefaultSkin) {
    const std::string def = (dir / "skin" / "def" / "def.qsk").string();
    write_file(dir / "damaged.qsk", "1\n1\nback.bmp\n");  // cut short: no size
    K_Skin empty_outline = default_skin();
    empty_outline.win_mode = 0;  // every region row hidden
    const fs::path empty_file = write_skin(dir / "empty", empty_outline);
    K_Skin other = default_skin();
    other.size_x = 300;
    const fs::path other_file = write_skin(dir / "other", other);
    for (const std::string& bad :
         {(dir / "moved" / "gone.qsk").string(), (dir / "damaged.qsk").string(),
          empty_file.string(), dir.string()}) {
        SCOPED_TRACE(bad);
        write_file(dir / "skin_l.det", bad);
        ModalAnswerer answers;
        auto form = chatting_form("Ann");
        EXPECT_EQ(form->skin_path(), def);
        EXPECT_EQ(form->test1->text(), "486");
        EXPECT_EQ(form->frameGeometry().size(), QSize(486, 290));
        EXPECT_FALSE(form->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_EQ(form->windowTitle().toStdString(), caption_text(1, 1));  // in the chat
        EXPECT_TRUE(answers.boxes.empty());

        // Changing to another skin and then to one that is gone. (A short file read over
        // the skin in use keeps that skin's values: it is usable.)
        answers.dialog_answers = {other_file.string()};
        form->Image5Click();
        EXPECT_EQ(form->frameGeometry().width(), 300);
        answers.dialog_answers = {(dir / "moved" / "gone.qsk").string()};
        form->Image5Click();
        EXPECT_EQ(form->skin_path(), def);
        EXPECT_EQ(form->frameGeometry().width(), 486);
    }
}

// Without a usable default skin either: at the first join the user is told and the program
// leaves the session and ends; at a later change the current skin stays.
TEST_F(FormTest, NoUsableSkinAtAllIsToldAndNeverLeavesAnInvisibleWindow) {
    fs::remove_all(dir / "skin");
    write_file(dir / "skin_l.det", (dir / "gone.qsk").string());
    auto run = [&] {
        ModalAnswerer answers;
        chatting_form("Ann");
        std::fprintf(stderr, "returned\n");
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(0),
                "box [0-9]+ warning スキンエラー\\|スキンを開けません:\\\\n[^\n]*gone.qsk"
                "\\\\n終了します\n(.|\n)*exit 0\n$");

    const fs::path usable = write_skin(dir / "usable", default_skin());
    write_file(dir / "skin_l.det", usable.string());
    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    answers.dialog_answers = {(dir / "gone.qsk").string()};
    form->Image5Click();
    ASSERT_EQ(answers.boxes.size(), 1u);
    EXPECT_EQ(answers.boxes[0].rfind("スキンエラー|スキンを開けません:\n", 0), 0u);
    EXPECT_EQ(form->skin_path(), usable.string());  // what skin_l.det will keep
    EXPECT_EQ(form->frameGeometry().size(), QSize(486, 290));
    EXPECT_EQ(form->test5->text().toStdString(), (dir / "usable" / "back.bmp").string());
}

TEST_F(FormTest, SkinButtonsPressChangeSkinAndPickColour) {
    K_Skin first = default_skin();
    const fs::path first_file = write_skin(dir / "first", first);
    K_Skin second = default_skin();
    second.win_mode = 0;  // region mode: frameless, cut to a rectangle
    second.cg_on = 0;
    second.rgn_tbl[0] = {0, 0, 0, 200, 100, 0, kOr};
    const fs::path second_file = write_skin(dir / "second", second);
    write_file(dir / "skin_l.det", first_file.string());

    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    form->show();

    // Pressed picture while held, released picture after.
    QTest::mousePress(form->Image2, Qt::RightButton);
    EXPECT_EQ(form->Image2->pixmap().toImage().pixelColor(1, 1), QColor(Qt::red));
    QTest::mouseRelease(form->Image2, Qt::RightButton);
    EXPECT_EQ(form->Image2->pixmap().toImage().pixelColor(1, 1), QColor(Qt::yellow));

    // The colour menu: eighteen items, white hidden; picking one sets the index only.
    ASSERT_EQ(form->PopupMenu1->actions().size(), 18);
    EXPECT_FALSE(form->N35->isVisible());
    EXPECT_EQ(form->N32->text(), "赤色");
    form->N32->trigger();
    EXPECT_EQ(form->colour(), 13);

    // Another skin: the current one is stored first, then the new one is applied.
    answers.dialog_answers = {second_file.string()};
    form->Image5Click();
    EXPECT_EQ(form->test3->text().toStdString(), first_file.string());
    EXPECT_EQ(read_file(dir / "skin_l.det"), first_file.string());
    EXPECT_EQ(answers.proposed.back(), first_file.string());
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->mask(), QRegion(0, 0, 200, 100));
    EXPECT_TRUE(form->Image1->isHidden());
    EXPECT_TRUE(form->isVisible());

    // Cancelling keeps the current skin; back to a framed skin brings the full window back.
    form->Image5Click();
    EXPECT_EQ(read_file(dir / "skin_l.det"), second_file.string());
    EXPECT_EQ(form->skin_path(), second_file.string());
    answers.dialog_answers = {first_file.string()};
    form->Image5Click();
    EXPECT_FALSE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(form->mask().isEmpty());
    EXPECT_TRUE(form->Image1->isVisibleTo(form.get()));
}

// A skin may ask for any size: the window never grows past the largest window, and its
// outline is cut for the window it has (the region-mode case once took hours).
TEST_F(FormTest, HugeSkinSizesAreClampedToTheLargestWindow) {
    const int side = kMaxWindowSide;
    K_Skin huge = default_skin();
    const fs::path file = write_skin(dir / "huge", huge);  // pictures of the default size
    struct Case {
        uint8_t win_mode;
        int32_t w, h;
        QSize want;
    } cases[] = {
        {0, INT32_MAX, INT32_MAX, {side, side}},
        {1, 100000, 100000, {side, side}},
        {0, -7, 200000, {486, 290}},  // no width: unusable, the default skin instead
    };
    write_file(dir / "skin_l.det", file.string());
    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    for (const Case& c : cases) {
        huge.win_mode = c.win_mode;
        huge.size_x = c.w;
        huge.size_y = c.h;
        huge.rgn_tbl[0] = {0, 0, 0, INT32_MAX, INT32_MAX, 0, kOr};
        ASSERT_EQ(skin_file_write(file.string(), huge), SkinWrite::Ok);
        form->Image5Click();  // the dialog is cancelled: the same file again
        if (c.win_mode || c.w <= 0) {
            EXPECT_EQ(form->windowHandle()->frameGeometry().size(), c.want) << c.w;
        } else {
            EXPECT_EQ(form->geometry().size(), c.want) << c.w;  // no frame
            if (!c.want.isEmpty()) {
                EXPECT_EQ(form->mask(), QRegion(QRect(QPoint(0, 0), c.want)));
            }
        }
    }
}

TEST_F(FormTest, AddressToolStartsBesideTheProgramInOurDirectory) {
    const fs::path prog = dir / "prog";
    fs::create_directories(prog);
    ModalAnswerer answers;
    TForm1 form(factory(), prog.string());
    form.Image6Click();  // not there yet: nothing happens, nothing is shown
    write_file(prog / "addrpeek", "#!/bin/sh\npwd > started.txt\n");
    fs::permissions(prog / "addrpeek", fs::perms::owner_all);
    form.Image6Click();
    QTRY_VERIFY_WITH_TIMEOUT(!read_file(dir / "started.txt").empty(), 30000);
    EXPECT_EQ(read_file(dir / "started.txt"), dir.string() + "\n");
    EXPECT_TRUE(answers.boxes.empty());
}

TEST_F(FormTest, PictureThatCannotBeLoadedStopsTheLayout) {
    K_Skin skin = default_skin();
    const fs::path file = write_skin(dir / "broken", skin);
    fs::remove(dir / "broken" / from_cp932(skin.btn_up(1)));  // 終了.bmp
    write_file(dir / "skin_l.det", file.string());
    ModalAnswerer answers;
    auto form = make_form();
    form->Button1Click();
    form->CheckBox1->setChecked(true);
    try {
        form->Button2Click();
        ADD_FAILURE() << "no error";
    } catch (const PictureError& e) {
        EXPECT_NE(std::string(e.what()).find("終了.bmp"), std::string::npos);
    }
    // The rest of entering the chat did not run: no player, no welcome, buttons after the
    // failing one not placed.
    EXPECT_TRUE(form->Label14->text().isEmpty());
    EXPECT_TRUE(form->Edit2->isHidden());
    EXPECT_EQ(form->windowTitle(), "詳細設定");
}

TEST_F(FormTest, DraggingMovesTheWindowButNotFromALine) {
    ModalAnswerer answers;
    auto form = chatting_form("Ann");
    form->show();
    const QPoint start = form->pos();
    form->FormMouseDown(QPoint(100, 100));
    form->FormMouseMove(QPoint(130, 90));
    form->FormMouseUp();
    form->FormMouseMove(QPoint(300, 300));  // no longer dragging
    EXPECT_EQ(form->pos(), start + QPoint(30, -10));

    form->Label14->show();
    const QPoint before = form->pos();
    QTest::mousePress(form->Label14, Qt::LeftButton);
    QTest::mouseMove(form->Label14, QPoint(40, 40));
    QTest::mouseRelease(form->Label14, Qt::LeftButton, {}, QPoint(40, 40));
    EXPECT_EQ(form->pos(), before);
}

}  // namespace
