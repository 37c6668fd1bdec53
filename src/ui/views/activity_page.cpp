/*
 * Keeps the session log twice, as coloured rows in a scroll area and as plain strings.
 * appendLogOnMain adds to both, drops the oldest entry from both past the limit and reports error
 * lines through the callbacks. Copy logs reads the strings and Clear empties both, so the two must
 * change together. Either the rows or the empty notice is meant to be seen, which append and clear
 * switch.
 */
#include "ui/views/activity_page.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <algorithm>
#include <memory>

#include "base/text.h"
#include "ui/kit/pure/layouts.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/text_widgets.h"

namespace zl::views {

using namespace kit::palette;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// The order decides when several words match: "[copy] failed" is an error and not muted, and
// "handshaking error" is an error and not a warning.
kit::Color logColorFor(std::string_view line) {
  const std::string l = orv::ToLower(line);
  if (contains(l, "error") || contains(l, "failed")) return logError;
  if (contains(l, "warn") || contains(l, "connecting") || contains(l, "handshaking")) return logWarning;
  if (contains(l, "handshake ok") || contains(l, "success") || contains(l, "[access]")) return logSuccess;
  if (l.starts_with("[copy]") || l.starts_with("[hint]")) return logMuted;
  return logText;
}

// Only the first bracket counts, so "[run error] port [80] refused" gives "port [80] refused".
std::string connectionErrorText(std::string_view line) {
  const size_t pos = line.find(']');
  if (pos == std::string_view::npos) return std::string(line);
  return std::string(orv::TrimSpace(line.substr(pos + 1)));
}

ActivityPage::ActivityPage(Callbacks cb, std::chrono::milliseconds copiedResetDelay) : cb_(std::move(cb)) {
  using kit::newText;
  copyLogsBtn_ = kit::newButton("Copy logs", "copy", kit::btnSecondary, [this] { onCopyLogs(); });
  clearBtn_ = kit::newButton("Clear", "trash", kit::btnGhost, [this] { onClearLogs(); });
  QWidget* header = kit::newPadded(
      0, 20, 0, 0,
      kit::pageHeader("Activity", newText("Connection and client logs from this session.", muted, false, 13),
                      {copyLogsBtn_, clearBtn_}));

  QWidget* emptyIcon = kit::newHBox(0, {kit::newSpacer(), kit::newIcon("terminal", logMuted, 28), kit::newSpacer()});
  logEmpty_ = kit::newCenter({kit::newVBox(
      8, {emptyIcon, newText("No activity yet. Logs appear here when you connect.", logMuted, false, 13)})});

  logBox_ = kit::newVBox(3, {});
  logScroll_ = new QScrollArea;
  logScroll_->setAccessibleName("Session log");
  logScroll_->setWidget(logBox_);
  logScroll_->setFocusPolicy(Qt::NoFocus);  // not a stop of its own: the log is read by Copy logs
  logScroll_->setWidgetResizable(true);
  logScroll_->setFrameShape(QFrame::NoFrame);
  logScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  logScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Once the box has grown, follow it to the bottom.
  connect(logScroll_->verticalScrollBar(), &QScrollBar::rangeChanged, logScroll_,
          [bar = logScroll_->verticalScrollBar()](int, int max) { bar->setValue(max); });

  QWidget* heading =
      kit::newPadded(0, 10, 0, 0, kit::newHBox(0, {newText("SESSION LOG", logMuted, true, 10), kit::newSpacer()}));
  QWidget* body = kit::newStack({logEmpty_, logScroll_});
  QWidget* block = kit::newPadded(14, 10, 18, 6, kit::newBorder(heading, nullptr, nullptr, nullptr, {body}));
  QWidget* panel = kit::newStack({new kit::Rect(logBg, transparent, 0, 12), block});

  root_ = kit::newBorder(header, nullptr, nullptr, nullptr, {panel});
  setParent(root_);

  copiedTimer_.setSingleShot(true);
  copiedTimer_.setInterval(copiedResetDelay);
  connect(&copiedTimer_, &QTimer::timeout, this, [this] {
    copyLogsBtn_->SetText("Copy logs");
    copyLogsBtn_->SetIcon("copy");
  });
}

// Touches widgets, so it must run on the UI thread.
void ActivityPage::appendLogOnMain(const std::string& line) {
  logEmpty_->hide();
  const kit::Color color = logColorFor(line);
  logBox_->Add(kit::newMono(line, color, 12));
  logLines_.push_back(line);
  // Each call adds one line, so removing one is enough: the 501st line pushes out the first. The
  // front row and the front string belong to the same line.
  if (logLines_.size() > kMaxLogLines) {
    const std::vector<QWidget*> objects = logBox_->Objects();
    if (!objects.empty()) logBox_->Remove(objects.front());
    logLines_.pop_front();
  }
  logBox_->Refresh();
  // The new row may not be laid out yet, in which case the range handler finishes the scroll. At
  // the limit the range can stay the same, and then only this call moves the view down.
  scrollToBottom();

  // This prefix test is case-sensitive, unlike the colour rules. Both prefixes contain "error", so
  // such a line also triggers errorWhileAway below, after setLastError.
  if (line.starts_with("[handshake error]") || line.starts_with("[run error]")) {
    if (cb_.setLastError) cb_.setLastError(connectionErrorText(line));
  }
  if (color == logError && cb_.errorWhileAway) cb_.errorWhileAway();
}

void ActivityPage::scrollToBottom() {
  QScrollBar* bar = logScroll_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

// Newlines go between lines only, so three lines give two. An empty log still replaces the
// clipboard's text with an empty one.
void ActivityPage::onCopyLogs() {
  QClipboard* clip = QGuiApplication::clipboard();
  if (!clip) return;
  std::string all;
  for (size_t i = 0; i < logLines_.size(); ++i) {
    if (i) all += '\n';
    all += logLines_[i];
  }
  clip->setText(QString::fromStdString(all));
  copyLogsBtn_->SetText("Copied");
  copyLogsBtn_->SetIcon("check");
  // Starting a running timer restarts it, so a second copy shows "Copied" for the full delay
  // again.
  copiedTimer_.start();
}

// Brings back the notice that the first appended line hid. The last error already reported through
// the callback is left alone.
void ActivityPage::onClearLogs() {
  logBox_->RemoveAll();
  logLines_.clear();
  logBox_->Refresh();
  logEmpty_->show();
}

}  // namespace zl::views
