// Information, confirmation and error dialogs over the window. They are window-modal but never
// block the caller: each returns the open box at once and reports the answer through a callback,
// so tests can find them (object name "zl-dialog") and answer them like a user.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QWidget>
#include <functional>
#include <string>

namespace zl::views {

inline constexpr const char* kDialogObjectName = "zl-dialog";

QMessageBox* showInfoDialog(QWidget* window, const std::string& title, const std::string& text);
QMessageBox* showErrorDialog(QWidget* window, const std::string& text);
QMessageBox* showConfirmDialog(QWidget* window, const std::string& title, const std::string& text,
                               const std::string& confirmText, const std::string& dismissText,
                               std::function<void()> onConfirm);
// A confirmation whose body is `content` (the dialog takes ownership).
QDialog* showCustomConfirmDialog(QWidget* window, const std::string& title, QWidget* content,
                                 const std::string& confirmText, const std::string& dismissText,
                                 std::function<void()> onConfirm);

}  // namespace zl::views
