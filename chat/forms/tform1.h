#pragma once
// quillo's one window: first the setup screen (name, provider, place), then the skinned chat
// window. The session side lives in ChatSession; this class only shows and asks.
#include <QPoint>
#include <QWidget>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "chat/chat_session.h"
#include "common/k_skin.h"

class ByteLineEdit;
class Picture;
class QAction;
class QCheckBox;
class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QListWidget;
class QMenu;
class QPushButton;
class SkinWindow;

class TForm1 : public QWidget, private ChatEvents {
    Q_OBJECT
  public:
    // factory makes the session engine (tests hand in fakes; none: the engine cannot be
    // made). program_dir stands for the program's own folder (color.det, skin_l.det,
    // skin/def); empty: the executable's folder.
    explicit TForm1(ChatSession::EngineFactory factory, std::string program_dir = {});
    ~TForm1() override;

    // Setup screen.
    QGroupBox* GroupBox1;
    ByteLineEdit* Edit1;
    QGroupBox* GroupBox2;
    QComboBox* ComboBox1;
    QPushButton* Button1;
    QGroupBox* GroupBox3;
    QListWidget* ListBox1;
    QCheckBox* CheckBox1;
    QPushButton* Button2;
    // Chat window: background, history (Label4 oldest and never shown .. Label14 newest),
    // input line, skin buttons.
    Picture* Image1;
    std::array<QLabel*, 11> history{};  // Label4 .. Label14
    QLabel *Label4, *Label5, *Label6, *Label7, *Label8, *Label9, *Label10, *Label11, *Label12,
        *Label13, *Label14;
    ByteLineEdit* Edit2;
    Picture *Image2, *Image3, *Image4, *Image5, *Image6;
    QMenu* PopupMenu1;
    QAction *N19, *N20, *N21, *N22, *N23, *N24, *N25, *N26, *N27, *N28, *N29, *N30, *N31, *N32,
        *N33, *N34, *N35, *N36;
    QFileDialog* OpenDialog1;
    // Hidden diagnostics.
    QGroupBox* GroupBox4;
    QLabel *test1, *test2, *test3, *test4, *test5, *test6, *test7, *test8;

    // Handlers.
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button4Click();
    void Image3Click();
    void Image4Click();
    void Image5Click();
    void Image6Click();
    void FormClose() { p_end(EndCode::None); }
    // Key typed into the input line: Enter sends.
    void EditKeyPress(int key);
    // Dragging the window by its background; positions are global.
    void FormMouseDown(QPoint global);
    void FormMouseMove(QPoint global);
    void FormMouseUp();
    // The colour menu's items, in menu order; each picks one colour index.
    void N19Click() { colour_ = 0; }
    void N20Click() { colour_ = 1; }
    void N21Click() { colour_ = 2; }
    void N22Click() { colour_ = 3; }
    void N23Click() { colour_ = 4; }
    void N24Click() { colour_ = 5; }
    void N25Click() { colour_ = 6; }
    void N26Click() { colour_ = 7; }
    void N27Click() { colour_ = 8; }
    void N28Click() { colour_ = 9; }
    void N29Click() { colour_ = 10; }
    void N30Click() { colour_ = 11; }
    void N31Click() { colour_ = 12; }
    void N32Click() { colour_ = 13; }
    void N33Click() { colour_ = 14; }
    void N34Click() { colour_ = 15; }
    void N35Click() { colour_ = 16; }
    void N36Click() { colour_ = 17; }

    // Operations.
    void name_save();
    void name_load();
    void set();
    void dp_set();
    // Shows the end code's box, leaves the session, stores colour and skin, ends the process.
    // detail says what went wrong where the box's fixed text cannot: it goes to standard
    // error and under the box's text.
    [[noreturn]] void p_end(EndCode code, const QString& detail = {});
    void p_alllist();
    void fn_caption();
    // draw_now: drawn before this returns (a received line with more behind it is drawn with
    // them, once they are all in).
    void msg_sup(const std::string& line_cp932, int32_t colour, bool draw_now = true);
    void msg_iup();
    void skin_load();
    void skin();
    void load_deta();
    void form_set();
    void skin_s();
    void color_l();
    void color_s();

    int32_t colour() const { return colour_; }
    const std::string& own_name() const { return own_name_; }
    const std::string& skin_path() const { return skin_path_; }

  protected:
    void closeEvent(QCloseEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool show_addresses(QEvent* tooltip);
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;

  private:
    // ChatEvents, called on the receive thread.
    void append_line(const std::string& line, int32_t colour) override;
    void caption_changed() override;
    void announce_failed() override;

    void build_controls();
    void enter_chat();
    void fill_providers();
    std::string program_dir() const;
    // color.det or skin_l.det: beside the programs, or in the user's config folder when
    // their folder cannot be written (an installed copy).
    std::string settings_file(const char* name) const;
    std::string default_skin_file() const;
    // The skin just applied, for QUILLO_TRACE.
    void trace_skin() const;
    // Runs a blocking engine call off the window's thread while the window keeps painting
    // and shows it is busy; returns when the call is over.
    void run_busy(const std::function<void()>& call);
    // The TCP/IP provider's question for a host; asked on the window's thread.
    std::optional<std::string> ask_address();
    void warning_box(const QString& text, const QString& caption);

    ChatSession session_;
    std::string program_dir_;
    std::string name_string_;  // Edit1's text at the last name_save, cut to 20 bytes
    std::string own_name_;     // the nickname in every packet and line (CP932)
    int32_t colour_ = 0;       // the current colour index
    K_Skin skin_{};
    bool skinned_ = false;        // a skin has been read: the window has a look to keep
    std::string applied_file_;    // the skin file the window wears
    std::string skin_path_;       // the current skin file (native path)
    std::string picture_dir_;     // the folder of the skin file applied, where its pictures are
    bool busy_ = false;           // a blocking engine call runs on a worker thread
    bool close_pending_ = false;  // closed while busy: ends when the call returns
    SkinWindow* skin_window_ = nullptr;        // the skinned look of the chat window
    std::optional<std::string> last_address_;  // proposed again for the rest of the run

    // Received lines handed to this thread and not yet in the history.
    std::atomic<int> lines_waiting_{0};
    // The receive thread waits here while its warning box is up; the end path lets it go.
    std::mutex box_mutex_;
    std::condition_variable box_done_;
    bool ending_ = false;
};
