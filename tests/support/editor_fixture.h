#pragma once
// The editor with its dialogs answered by the test, pictures on disk, and control lookup.
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QString>
#include <QTemporaryDir>
#include <deque>
#include <memory>
#include <optional>

#include "common/k_skin.h"
#include "skinedit/forms/main_form.h"
#include "skinedit/forms/preview_form.h"

class TestForm : public TForm1 {
  public:
    using Answers = std::deque<QString>;  // a null QString: the user cancels
    Answers open_answers, save_answers, picture_answers;
    QStringList dialog_starts;  // the name each dialog opened on
    QStringList warnings;

  protected:
    std::optional<QString> ask_open_skin(const QString& start) override {
        return next(open_answers, start);
    }
    std::optional<QString> ask_save_skin(const QString& start) override {
        return next(save_answers, start);
    }
    std::optional<QString> ask_picture(const QString& start) override {
        return next(picture_answers, start);
    }
    void warn(const QString& text) override { warnings << text; }

  private:
    std::optional<QString> next(Answers& answers, const QString& start) {
        dialog_starts << start;
        if (answers.empty()) {
            ADD_FAILURE() << "a dialog opened that the test did not expect";
            return std::nullopt;
        }
        QString a = answers.front();
        answers.pop_front();
        if (a.isNull()) return std::nullopt;
        return a;
    }
};

// Released pictures are pure colours per button, pressed ones their darker twins.
QColor picture_colour(int slot);  // slot 0 background, 1 + i btn_cg[i]
// Writes the eleven default picture names into dir as small bitmaps.
void write_default_pictures(const QString& dir);

class EditorTest : public ::testing::Test {
  protected:
    void SetUp() override;
    // A control by its name; fails the test when there is none.
    template <class W>
    W* get(const char* name, QWidget* in = nullptr) {
        W* w = (in ? in : static_cast<QWidget*>(form.get()))->findChild<W*>(name);
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // Clicks the region page's tab, which builds the page the first time.
    void open_region_page();
    QString text(const char* edit) { return get<QLineEdit>(edit)->text(); }
    void set_text(const char* edit, const QString& t) { get<QLineEdit>(edit)->setText(t); }
    // Points the picture directory at pictures/ by picking a picture there.
    void use_picture_dir();
    QString path(const QString& name) const { return tmp.filePath(name); }
    static void drain();  // lets queued handlers and errors run
    // Types text key by key, any characters (QTest's key functions know ASCII only).
    static void type(QWidget* w, const QString& text);

    QTemporaryDir tmp;
    QString pictures;  // tmp/pictures with the eleven default pictures
    std::unique_ptr<TestForm> form;
    std::unique_ptr<Ttestskin> preview;
};
