#pragma once
// The editor's main window: four pages over one skin model, the file menu, and "テスト",
// which hands the model to the preview window.
#include <QMainWindow>
#include <QString>
#include <array>
#include <exception>
#include <optional>
#include <string>

#include "common/k_skin.h"
#include "skinedit/core/region_rows.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QScrollBar;
class QTabWidget;
class Ttestskin;

// The handlers of one button row, one message line and one region line; each forwards to
// the one handler of its kind.
#define QUILLO_BUTTON_ROW_HANDLERS(k)                \
    void B_C##k##Click() { button_switch(k); }       \
    void B##k##UClick() { pick_picture(2 * (k)-1); } \
    void B##k##DClick() { pick_picture(2 * (k)); }
#define QUILLO_MESSAGE_LINE_HANDLER(k) \
    void msg_b##k##Click() { message_switch(k); }
#define QUILLO_REGION_LINE_HANDLERS(k)                                  \
    void r_cgf##k##C() { region_changed(RegionField::Hidden, k); }      \
    void Er_sx##k##Change() { region_changed(RegionField::StartX, k); } \
    void Er_sy##k##Change() { region_changed(RegionField::StartY, k); } \
    void Er_ex##k##Change() { region_changed(RegionField::EndX, k); }   \
    void Er_ey##k##Change() { region_changed(RegionField::EndY, k); }   \
    void r_m##k##Change() { region_changed(RegionField::Shape, k); }    \
    void r_kei##k##Change() { region_changed(RegionField::Mode, k); }

class TForm1 : public QMainWindow {
  public:
    explicit TForm1(QWidget* parent = nullptr);

    const K_Skin& skin() const { return skin_; }
    K_Skin& skin() { return skin_; }
    // The folder (native) that the model's picture names are found in: the picture directory
    // when the controls last went into the model.
    const std::string& model_picture_dir() const { return model_picture_dir_; }
    void set_preview(Ttestskin* preview) { preview_ = preview; }

    // File names the three dialogs hold (native paths). The folder of open_dialog2 is the
    // picture directory.
    const QString& open_dialog1() const { return open_dialog1_; }
    const QString& save_dialog1() const { return save_dialog1_; }
    const QString& open_dialog2() const { return open_dialog2_; }
    std::string picture_dir() const;

    void form_clear();
    void set_hen();  // throws ConversionError or PictureNameError at the failing field
    void set_form();
    void rgn_set();
    void f_send();

    void N1Click();
    void N8Click();
    void Open1Click();
    void Exit1Click();
    void Button1Click();

    void Button2Click() { pick_picture(0); }
    void CB6_Click();
    QUILLO_BUTTON_ROW_HANDLERS(1)
    QUILLO_BUTTON_ROW_HANDLERS(2)
    QUILLO_BUTTON_ROW_HANDLERS(3)
    QUILLO_BUTTON_ROW_HANDLERS(4)
    QUILLO_BUTTON_ROW_HANDLERS(5)
    QUILLO_MESSAGE_LINE_HANDLER(1)
    QUILLO_MESSAGE_LINE_HANDLER(2)
    QUILLO_MESSAGE_LINE_HANDLER(3)
    QUILLO_MESSAGE_LINE_HANDLER(4)
    QUILLO_MESSAGE_LINE_HANDLER(5)
    QUILLO_MESSAGE_LINE_HANDLER(6)
    QUILLO_MESSAGE_LINE_HANDLER(7)
    QUILLO_MESSAGE_LINE_HANDLER(8)
    QUILLO_MESSAGE_LINE_HANDLER(9)
    QUILLO_MESSAGE_LINE_HANDLER(10)

    void R_B1Click();
    void R_B2Clik();
    void ScrollChange();
    void Button3Click();
    void Button4Click();
    QUILLO_REGION_LINE_HANDLERS(1)
    QUILLO_REGION_LINE_HANDLERS(2)
    QUILLO_REGION_LINE_HANDLERS(3)
    QUILLO_REGION_LINE_HANDLERS(4)
    QUILLO_REGION_LINE_HANDLERS(5)

  protected:
    // The dialogs and boxes, replaceable by tests. nullopt: the user cancelled.
    virtual std::optional<QString> ask_open_skin(const QString& start);
    virtual std::optional<QString> ask_save_skin(const QString& start);
    virtual std::optional<QString> ask_picture(const QString& start);
    virtual void warn(const QString& text);

  private:
    using Handler = void (TForm1::*)();

    struct RegionLine {
        QLabel* ban = nullptr;
        QComboBox* hidden = nullptr;
        std::array<QLineEdit*, 4> corners{};  // start X, start Y, end X, end Y
        QComboBox* shape = nullptr;
        QComboBox* mode = nullptr;
    };

    void build_menu();
    QWidget* build_form_page();
    QWidget* build_button_page();
    QWidget* build_message_page();
    void build_region_page();  // once, when the page is first shown

    void button_switch(int k);
    void message_switch(int k);
    void pick_picture(int slot);
    void region_changed(RegionField f, int line);
    void show_background_row(bool on);
    void show_button_row(int k, bool on);
    void show_message_line(int k, bool on);
    QLineEdit* picture_edit(int slot) const;
    // Runs a handler from the event loop, so an error it throws leaves no control half-way
    // through its own event.
    void later(Handler h);
    void report_later(std::exception_ptr error);

    K_Skin skin_;
    std::string model_picture_dir_;
    std::string exe_dir_;
    QString open_dialog1_, save_dialog1_, open_dialog2_;
    Ttestskin* preview_ = nullptr;

    QTabWidget* PageControl1 = nullptr;
    QPushButton* Button1 = nullptr;
    QLineEdit* Edit1 = nullptr;

    QRadioButton* RadioButton1 = nullptr;
    QRadioButton* RadioButton2 = nullptr;
    QLineEdit* Form_sx = nullptr;
    QLineEdit* Form_sy = nullptr;
    QCheckBox* CG_OUT = nullptr;
    QLabel* Label25 = nullptr;
    QLabel* Label27 = nullptr;
    QLabel* Label28 = nullptr;
    QLineEdit* Form_CG = nullptr;
    QPushButton* Button2 = nullptr;
    QLineEdit* cg_x = nullptr;
    QLineEdit* cg_y = nullptr;

    std::array<QCheckBox*, kButtons> B_C{};
    std::array<QLineEdit*, kButtons> B_X{}, B_Y{};
    std::array<QLineEdit*, kButtons * 2> B_cg{};      // B1_U, B1_D, ... B5_D
    std::array<QPushButton*, kButtons * 2> B_pick{};  // B1U, B1D, ... B5D
    std::array<QLabel*, kButtons * 2> B_arrow{};      // Label11 .. Label20

    std::array<QCheckBox*, kHistoryLines> msg_b{};
    std::array<QLineEdit*, kHistoryLines> msg_x{}, msg_y{};
    QLineEdit* msgin_x = nullptr;
    QLineEdit* msgin_y = nullptr;

    QWidget* TabSheet4 = nullptr;
    QGroupBox* GroupBox6 = nullptr;  // and the rest of the region page: null until it is built
    std::array<RegionLine, kShownLines> lines_{};
    QScrollBar* ScrollBar1 = nullptr;
    QPushButton* Button3 = nullptr;
    QPushButton* Button4 = nullptr;
};

#undef QUILLO_BUTTON_ROW_HANDLERS
#undef QUILLO_MESSAGE_LINE_HANDLER
#undef QUILLO_REGION_LINE_HANDLERS
