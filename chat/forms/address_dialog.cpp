/*
 * Builds a modal question with one text field, whose OK and Cancel end it as accepted or rejected;
 * the caller runs it and reads the address after acceptance.
 */
#include "chat/forms/address_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "common/qt/app.h"

AddressDialog::AddressDialog(const QString& proposed, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("接続先"));
    setFont(ui_font());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(
        QStringLiteral("接続先のホスト名かIPアドレスを入れてね。\n空欄ならLAN内を探します。"),
        this));
    edit_ = new QLineEdit(proposed, this);
    edit_->setMinimumWidth(240);
    edit_->selectAll();
    layout->addWidget(edit_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    setModal(true);
}

// Trimmed, so a field holding only spaces counts as blank and gives an empty address.
QString AddressDialog::address() const { return edit_->text().trimmed(); }
