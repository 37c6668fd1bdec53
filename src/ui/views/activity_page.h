// The Activity page: the session log in a dark monospace panel, coloured by word rules, with
// Copy logs and Clear. Keeps the last 500 lines.
#pragma once

#include <QObject>
#include <QScrollArea>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "ui/kit/canvas.h"
#include "ui/kit/controls.h"
#include "ui/kit/object.h"

namespace zl::views {

inline constexpr size_t kMaxLogLines = 500;

// The colour of a log line, by the first matching word rule (case-insensitive).
kit::Color logColorFor(std::string_view line);
// The text after the first "]", trimmed; the line itself when it has no "]".
std::string connectionErrorText(std::string_view line);

class ActivityPage : public QObject {
  Q_OBJECT

 public:
  struct Callbacks {
    std::function<void(const std::string& text)> setLastError;  // a connection failure line arrived
    std::function<void()> errorWhileAway;                       // an error line arrived; the view decides
  };
  ActivityPage(Callbacks cb, std::chrono::milliseconds copiedResetDelay);

  QWidget* widget() const { return root_; }

  void appendLogOnMain(const std::string& line);
  void onCopyLogs();
  void onClearLogs();
  void scrollToBottom();

  // The lines shown, oldest first.
  const std::deque<std::string>& logLines() const { return logLines_; }

 private:
  friend class ActivityPageProbe;

  Callbacks cb_;
  QWidget* root_;
  // The page's widgets; tests read them through ActivityPageProbe.
  kit::Box* logBox_;
  QScrollArea* logScroll_;
  QWidget* logEmpty_;
  kit::uiButton* copyLogsBtn_;
  kit::uiButton* clearBtn_;
  std::deque<std::string> logLines_;
  QTimer copiedTimer_;
};

}  // namespace zl::views
