#pragma once
// Asks which host the TCP/IP provider should search; blank searches the local network.
#include <QDialog>

class QLineEdit;

class AddressDialog : public QDialog {
    Q_OBJECT
  public:
    // proposed is shown selected, so typing replaces it and Enter keeps it.
    AddressDialog(const QString& proposed, QWidget* parent);
    QString address() const;

  private:
    QLineEdit* edit_;
};
