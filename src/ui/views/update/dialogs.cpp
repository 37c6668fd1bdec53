/*
 * Builds message boxes and confirmation dialogs that stay on screen while the caller carries on.
 * The three message-box functions share one builder for text, icon and lifetime, then add their
 * own buttons and open the box; the custom confirmation assembles a plain dialog around a widget
 * it is given. Both confirmations run their callback for the confirming button alone, so
 * dismissing stays silent.
 */
#include "ui/views/update/dialogs.h"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zl::views {
namespace {

// Returns a box with no buttons and not yet shown: the caller adds its buttons, then opens it.
QMessageBox* newBox(QWidget* window, QMessageBox::Icon icon, const std::string& title, const std::string& text) {
  auto* box =
      new QMessageBox(icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::NoButton, window);
  box->setObjectName(kDialogObjectName);
  // The box deletes itself once closed, so a caller must not keep the returned pointer beyond
  // that.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Markup in the text is shown literally instead of being rendered.
  box->setTextFormat(Qt::PlainText);
  // The icon says what kind of message this is; a screen reader hears it by name.
  if (auto* iconLabel = box->findChild<QLabel*>("qt_msgboxex_icon_label")) {
    const char* kind = icon == QMessageBox::Critical   ? "Error"
                       : icon == QMessageBox::Question ? "Question"
                       : icon == QMessageBox::Warning  ? "Warning"
                                                       : "Information";
    iconLabel->setAccessibleName(kind);
  }
  return box;
}

}  // namespace

QMessageBox* showInfoDialog(QWidget* window, const std::string& title, const std::string& text) {
  QMessageBox* box = newBox(window, QMessageBox::Information, title, text);
  box->addButton(QMessageBox::Ok);
  box->open();
  return box;
}

QMessageBox* showErrorDialog(QWidget* window, const std::string& text) {
  QMessageBox* box = newBox(window, QMessageBox::Critical, "Error", text);
  box->addButton(QMessageBox::Ok);
  box->open();
  return box;
}

QMessageBox* showConfirmDialog(QWidget* window, const std::string& title, const std::string& text,
                               const std::string& confirmText, const std::string& dismissText,
                               std::function<void()> onConfirm) {
  QMessageBox* box = newBox(window, QMessageBox::Question, title, text);
  QPushButton* yes = box->addButton(QString::fromStdString(confirmText), QMessageBox::AcceptRole);
  QPushButton* no = box->addButton(QString::fromStdString(dismissText), QMessageBox::RejectRole);
  // Enter and Escape both land on the dismissing button, so a stray key never confirms.
  box->setDefaultButton(no);
  box->setEscapeButton(no);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [yes, onConfirm = std::move(onConfirm)](QAbstractButton* b) {
    if (b == yes && onConfirm) onConfirm();
  });
  box->open();
  return box;
}

QDialog* showCustomConfirmDialog(QWidget* window, const std::string& title, QWidget* content,
                                 const std::string& confirmText, const std::string& dismissText,
                                 std::function<void()> onConfirm) {
  auto* dlg = new QDialog(window);
  dlg->setObjectName(kDialogObjectName);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle(QString::fromStdString(title));
  auto* layout = new QVBoxLayout(dlg);
  // The layout reparents the content to the dialog, which destroys it along with itself.
  layout->addWidget(content);
  auto* buttons = new QDialogButtonBox(dlg);
  QPushButton* yes = buttons->addButton(QString::fromStdString(confirmText), QDialogButtonBox::AcceptRole);
  QPushButton* no = buttons->addButton(QString::fromStdString(dismissText), QDialogButtonBox::RejectRole);
  // Without an explicit default, the button box would make the accepting button the default.
  no->setDefault(true);
  layout->addWidget(buttons);
  QObject::connect(yes, &QPushButton::clicked, dlg, [dlg, onConfirm = std::move(onConfirm)] {
    // Closing first lets the callback open another dialog without this one in the way.
    // Delete-on-close defers the deletion to the event loop, so the captured callback is still
    // alive on the next line.
    dlg->accept();
    if (onConfirm) onConfirm();
  });
  QObject::connect(no, &QPushButton::clicked, dlg, &QDialog::reject);
  dlg->open();
  return dlg;
}

}  // namespace zl::views
