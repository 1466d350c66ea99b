#pragma once
// CP932 bytes and QString at the widgets' boundary.
#include <QString>
#include <optional>
#include <string>

QString qs_from_cp932(const std::string& bytes);
std::optional<std::string> cp932_from_qs(const QString& text);  // nullopt: not encodable
