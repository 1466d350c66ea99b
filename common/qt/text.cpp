#include "common/qt/text.h"

#include "common/cp932.h"

QString qs_from_cp932(const std::string& bytes) {
    return QString::fromStdString(from_cp932(bytes));
}

std::optional<std::string> cp932_from_qs(const QString& text) {
    // A lone surrogate becomes U+FFFD in UTF-8, which CP932 cannot encode: refused as well.
    return to_cp932(text.toStdString());
}
