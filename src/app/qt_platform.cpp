#include "app/qt_platform.h"

#include <QDesktopServices>
#include <QMetaObject>
#include <QUrl>

namespace zl::app {

QtPlatform::QtPlatform() = default;

void QtPlatform::PostToUi(std::function<void()> fn) {
  // Queued calls to one receiver run in the order they were posted.
  QMetaObject::invokeMethod(
      &receiver_, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

orv::Error QtPlatform::OpenURL(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.scheme().isEmpty()) return orv::errorf("open {}: not a valid address", url);
  // The toolkit starts the desktop's opener without waiting for the browser; it answers false
  // when the desktop has nothing that takes the address (no opener installed, or none for this
  // platform), which the caller reports.
  if (!QDesktopServices::openUrl(u)) return orv::errorf("the desktop could not open {}", url);
  return {};
}

}  // namespace zl::app
