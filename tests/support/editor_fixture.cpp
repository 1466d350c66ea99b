/*
 * Prepares the editor for each widget test and drives it as a user would. SetUp writes coloured
 * bitmaps to a temporary folder, then builds the form, and then the preview from the form's skin
 * and picture folder. The other helpers need that form, and their clicks and key events go
 * straight to its widgets.
 */
#include "editor_fixture.h"

#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest/QTest>
#include <array>

#include "recording_app.h"

namespace {

const std::array<const char*, 11> kDefaultNames = {
    "back.bmp",     "送信.bmp", "送信01.bmp", "終了.bmp", "終了01.bmp", "カラー.bmp",
    "カラー01.bmp", "Skin.bmp", "Skin01.bmp", "IP.bmp",   "IP01.bmp"};

}  // namespace

QColor picture_colour(int slot) {
    static const std::array<QColor, 6> released = {QColor(200, 220, 255), QColor(255, 0, 0),
                                                   QColor(0, 160, 0),     QColor(0, 0, 255),
                                                   QColor(255, 200, 0),   QColor(160, 0, 160)};
    if (slot == 0) return released[0];
    // Buttons take slots in pairs, released then pressed. Slot 3 gives i = 2 and released[2],
    // green 160; slot 4 gives i = 3, the same entry at half the brightness, green 80.
    int i = slot - 1;
    QColor c = released[static_cast<std::size_t>(1 + i / 2)];
    return i % 2 ? c.darker(200) : c;
}

void write_default_pictures(const QString& dir) {
    QDir().mkpath(dir);
    for (int slot = 0; slot < 11; ++slot) {
        QImage image(slot == 0 ? QSize(486, 290) : QSize(60, 24), QImage::Format_RGB32);
        image.fill(picture_colour(slot));
        ASSERT_TRUE(image.save(dir + "/" + kDefaultNames[static_cast<std::size_t>(slot)], "BMP"));
    }
}

void EditorTest::SetUp() {
    ASSERT_TRUE(tmp.isValid());
    // One application serves the whole run, so errors recorded by an earlier test could still be
    // here.
    RecordingApp::errors().clear();
    pictures = tmp.filePath("pictures");
    write_default_pictures(pictures);
    form = std::make_unique<TestForm>();
    preview = std::make_unique<Ttestskin>(form->skin(), form->model_picture_dir());
    form->set_preview(preview.get());
    drain();
}

void EditorTest::open_region_page() {
    QTabBar* bar = get<QTabWidget>("PageControl1")->tabBar();
    for (int i = 0; i < bar->count(); ++i) {
        if (bar->tabText(i) == "リージョン") {
            QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(i).center());
        }
    }
    ASSERT_NE(form->findChild<QWidget*>("GroupBox6"), nullptr);
}

void EditorTest::use_picture_dir() {
    // Queued before the click, because a dialog that finds no answer waiting fails the test.
    form->picture_answers.push_back(pictures + "/back.bmp");
    form->Button2Click();
}

void EditorTest::drain() {
    // A handler run in one pass may queue more work, which a later pass picks up.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

void EditorTest::type(QWidget* w, const QString& text) {
    for (QChar c : text) {
        // The character travels as the event's text, so no key code is needed for it.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QCoreApplication::sendEvent(w, &press);
        QCoreApplication::sendEvent(w, &release);
    }
}
