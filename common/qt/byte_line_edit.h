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

  protected:
    // A typed character that does not fit is refused here, before the edit changes, so the
    // text and its undo history stay as they were and no change is signalled.
    void keyPressEvent(QKeyEvent* e) override;

  private:
    bool fits(const QString& text) const;

    int max_bytes_;
};
