#include "common/qt/byte_line_edit.h"

#include <gtest/gtest.h>

#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTest>

#include "common/qt/text.h"

namespace {

// What a user typing one character sends.
void type(QWidget& w, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(&w, &press);
}

void type_all(QWidget& w, const QString& text) {
    for (QChar c : text) type(w, c);
}

// What an input method sends when the user confirms a conversion.
void commit(QWidget& w, const QString& text) {
    QInputMethodEvent e;
    e.setCommitString(text);
    QApplication::sendEvent(&w, &e);
}

}  // namespace

TEST(ByteLineEdit, TypingStopsAtTheByteLimit) {
    ByteLineEdit edit(14);
    type_all(edit, "あいうえおかきく");  // 16 bytes: the 8th character is refused
    EXPECT_EQ(edit.text(), "あいうえおかき");
    EXPECT_EQ(edit.cp932_text().size(), 14u);
    // The refused character leaves no trace: no change signalled, the undo history kept.
    QSignalSpy changed(&edit, &QLineEdit::textChanged);
    type(edit, "け");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(edit.text(), "あいうえおかき");
    EXPECT_TRUE(edit.isUndoAvailable());

    edit.clear();
    type_all(edit, "abcdefghijklm");  // 13 bytes: one more byte fits, two do not
    type(edit, "あ");
    EXPECT_EQ(edit.text(), "abcdefghijklm");
    type(edit, "ｱ");  // half-width katakana is one byte
    EXPECT_EQ(edit.text(), "abcdefghijklmｱ");
    QTest::keyClick(&edit, Qt::Key_Backspace);
    type(edit, "n");
    EXPECT_EQ(edit.text(), "abcdefghijklmn");
}

TEST(ByteLineEdit, RefusesWhatCp932CannotEncode) {
    ByteLineEdit edit(66);
    type_all(edit, "ab");
    type(edit, "😀");
    type(edit, "한");
    EXPECT_EQ(edit.text(), "ab");
    EXPECT_TRUE(cp932_from_qs(edit.text()));
}

TEST(ByteLineEdit, InsertionsKeepWhatFits) {
    struct Case {
        QString before;
        int cursor;
        QString inserted;
        QString after;
        int after_cursor;
    } cases[] = {
        {"", 0, "あいうえおかきくけ", "あいうえおかき", 7},  // a paste cut to the limit
        {"あいうえおか", 1, "XYZ", "あXYいうえおか", 3},     // in the middle, the end kept
        {"abc", 3, "d😀e", "abcde", 5},                       // unencodable characters dropped
        {"abcdefghij", 10, "日本語", "abcdefghij日本", 12},  // an input method's commit
        {"abcdefghijklmn", 0, "x", "abcdefghijklmn", 0},
    };
    for (const Case& c : cases) {
        ByteLineEdit edit(14);
        edit.setText(c.before);
        edit.setCursorPosition(c.cursor);
        if (c.inserted == "日本語") {
            commit(edit, c.inserted);
        } else {
            edit.insert(c.inserted);  // what a paste does
        }
        EXPECT_EQ(edit.text(), c.after) << c.inserted.toStdString();
        EXPECT_EQ(edit.cursorPosition(), c.after_cursor) << c.inserted.toStdString();
    }
}

TEST(ByteLineEdit, SetCp932TextKeepsWhatFits) {
    ByteLineEdit edit(6);
    edit.set_cp932_text(
        "\x82\xA0\x82\xA2"
        "ab");  // "あいab"
    EXPECT_EQ(edit.cp932_text(),
              "\x82\xA0\x82\xA2"
              "ab");
    edit.set_cp932_text("\x82\xA0\x82\xA2\x82\xA4\x82\xA6");  // 8 bytes
    EXPECT_EQ(edit.text(), "あいう");
    edit.set_cp932_text("ab\x82");  // a double-byte character cut in half
    EXPECT_EQ(edit.cp932_text(), "ab");
}

TEST(QtText, ConvertsAtTheBoundary) {
    EXPECT_EQ(qs_from_cp932("\x95\x5C\x81\x60"), "表～");
    EXPECT_EQ(cp932_from_qs("表～"), "\x95\x5C\x81\x60");
    EXPECT_EQ(cp932_from_qs("😀"), std::nullopt);
    EXPECT_EQ(cp932_from_qs(QString(QChar(0xD800))), std::nullopt);  // a lone surrogate
}
