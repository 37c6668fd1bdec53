// Shows every control of the visual kit on one scrollable page.
// --screenshot FILE saves the whole page to FILE (PNG) after the first paint and exits.
#include <QApplication>
#include <QScrollArea>
#include <QTimer>
#include <cstdio>
#include <memory>

#include "ui/kit/gallery/gallery.h"
#include "ui/kit/theme.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  zl::kit::installTunnelTheme(app);

  QString screenshot;
  const QStringList args = QApplication::arguments();
  for (qsizetype i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--screenshot") && i + 1 < args.size()) screenshot = args[++i];
  }

  std::unique_ptr<QWidget> window(zl::kit::buildGalleryWindow());
  window->resize(1200, 900);
  window->show();

  if (!screenshot.isEmpty()) {
    QTimer::singleShot(500, [&] {
      auto* scroll = static_cast<QScrollArea*>(window.get());
      QWidget* page = scroll->widget();
      page->resize(scroll->viewport()->width(), page->sizeHint().height());
      const bool ok = page->grab().save(screenshot, "PNG");
      std::fprintf(ok ? stdout : stderr, ok ? "saved %s\n" : "could not save %s\n", qPrintable(screenshot));
      QApplication::exit(ok ? 0 : 1);
    });
  }
  return QApplication::exec();
}
