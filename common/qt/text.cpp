#include "common/qt/text.h"

#include "common/cp932.h"

QString qs_from_cp932(const std::string& bytes) {
    return QString::fromStdString(from_cp932(bytes));
}

std::optional<std::string> cp932_from_qs(const QString& text) {
    // Qt turns a lone surrogate into "?" on the way to UTF-8; it is no character at all.
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
        } else if (text[i].isSurrogate()) {
            return std::nullopt;
        }
    }
    return to_cp932(text.toStdString());
}
