#include "common/qt/byte_line_edit.h"

#include <QKeyEvent>
#include <QValidator>
#include <vector>

#include "common/qt/text.h"

namespace {

// The edit's text is always encodable and within the limit, and deleting keeps it so; only
// an insertion (typing, pasting, dropping, an input method's commit, setText) can break it,
// and the inserted text always ends at the cursor. So the validator drops what cannot be
// encoded, then the inserted characters from the cursor backwards until the text fits: a
// paste keeps what fits. (Typing is checked earlier, in keyPressEvent.)
class ByteValidator : public QValidator {
  public:
    ByteValidator(int max_bytes, QObject* parent) : QValidator(parent), max_bytes_(max_bytes) {}

    State validate(QString& input, int& pos) const override {
        auto bytes = cp932_from_qs(input);
        if (bytes && static_cast<int>(bytes->size()) <= max_bytes_) return Acceptable;

        QString kept;
        int kept_pos = 0;
        int total = 0;
        std::vector<int> sizes;   // bytes of each kept character
        std::vector<int> widths;  // UTF-16 units of each kept character
        int before_cursor = 0;    // kept characters before the cursor
        for (int i = 0; i < input.size();) {
            int width =
                input[i].isHighSurrogate() && i + 1 < input.size() && input[i + 1].isLowSurrogate()
                    ? 2
                    : 1;
            auto one = cp932_from_qs(input.mid(i, width));
            if (one) {
                kept += input.mid(i, width);
                sizes.push_back(static_cast<int>(one->size()));
                widths.push_back(width);
                total += sizes.back();
                if (i < pos) {
                    kept_pos += width;
                    ++before_cursor;
                }
            }
            i += width;
        }
        // Remove the characters just before the cursor until the text fits.
        while (total > max_bytes_ && before_cursor > 0) {
            int k = before_cursor - 1;
            kept_pos -= widths[k];
            kept.remove(kept_pos, widths[k]);
            total -= sizes[k];
            sizes.erase(sizes.begin() + k);
            widths.erase(widths.begin() + k);
            --before_cursor;
        }
        if (total > max_bytes_) return Invalid;
        input = kept;
        pos = kept_pos;
        return Acceptable;
    }

  private:
    int max_bytes_;
};

}  // namespace

ByteLineEdit::ByteLineEdit(int max_bytes, QWidget* parent)
    : QLineEdit(parent), max_bytes_(max_bytes) {
    setValidator(new ByteValidator(max_bytes, this));
}

bool ByteLineEdit::fits(const QString& text) const {
    auto bytes = cp932_from_qs(text);
    return bytes && static_cast<int>(bytes->size()) <= max_bytes_;
}

void ByteLineEdit::keyPressEvent(QKeyEvent* e) {
    const QString typed = e->text();
    if (!isReadOnly() && !typed.isEmpty() && typed.at(0).isPrint()) {
        QString after = text();
        int at = cursorPosition();
        if (hasSelectedText()) {
            at = selectionStart();
            after.remove(at, selectedText().size());
        }
        after.insert(at, typed);
        if (!fits(after)) {
            e->accept();
            return;
        }
    }
    QLineEdit::keyPressEvent(e);
}

std::string ByteLineEdit::cp932_text() const { return cp932_from_qs(text()).value_or(""); }

void ByteLineEdit::set_cp932_text(const std::string& bytes) { setText(qs_from_cp932(bytes)); }
