#pragma once
// A line edit whose limit is a CP932 byte count: it refuses a character that would pass the
// limit or that CP932 cannot encode.
#include <QLineEdit>

class ByteLineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit ByteLineEdit(int max_bytes, QWidget* parent = nullptr);
    int max_bytes() const { return max_bytes_; }
    // The text as CP932 bytes (always encodable: the edit accepts nothing else).
    std::string cp932_text() const;
    void set_cp932_text(const std::string& bytes);

private:
    int max_bytes_;
};
