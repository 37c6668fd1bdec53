/*
 * Builds two modal dialogs and hands their results to the caller. The replay editor fills its
 * fields from a captured exchange and remembers the header and body texts it put there. On Send it
 * compares the fields with the captured values and records only the differences, parsing edited
 * headers with parseHeaderLines and staying open when that fails. The run functions keep the
 * dialog on the stack, wait in exec() and write to the caller's variables only after an accept, so
 * a cancel leaves them untouched.
 */
#include "ui/views/traffic/traffic_dialogs.h"

#include <QVBoxLayout>

#include "base/text.h"
#include "core/traffic/encoding.h"
#include "core/traffic/lines.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/text_widgets.h"
#include "ui/kit/theme.h"

namespace zl::views {

namespace {

using namespace kit::palette;

QString fromStd(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

kit::Text* label(const char* text) { return kit::newText(text, inkSoft, true, 13); }

QPlainTextEdit* textArea(const char* name, int height) {
  auto* t = new QPlainTextEdit;
  t->setAccessibleName(QString::fromUtf8(name));
  // Tab leaves the field and does not type a tab, so the keyboard can reach the buttons below.
  t->setTabChangesFocus(true);
  t->setLineWrapMode(QPlainTextEdit::NoWrap);
  t->setFont(kit::kitFont(12, kit::styleMono));
  t->setMinimumHeight(height);
  return t;
}

// Both tests matter: a cut body would be sent short, and bytes that are not UTF-8 would not
// survive the way through QString and back.
bool editableAsText(const traffic::HttpMessage& m) { return !m.bodyTruncated && traffic::isUtf8(m.body); }

}  // namespace

orv::Result<std::vector<traffic::Header>> parseHeaderLines(const std::string& text) {
  std::vector<traffic::Header> out;
  size_t start = 0;
  int lineNo = 0;
  // The last line sets start to size + 1, which ends the loop. For "A: 1\n" (5 bytes) the second
  // turn starts at 5, sees an empty line and is skipped; start is then 6.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Counted before blank lines are skipped, so the number in an error matches the line in the
    // editor.
    ++lineNo;
    std::string line = text.substr(start, end - start);
    // Accepts lines that end in CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (orv::TrimSpace(line).empty()) continue;
    // Only the first colon divides, so "Host: a:80" gives the name "Host" and the value "a:80".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
      return orv::Error::New("line " + std::to_string(lineNo) +
                             " of the headers has no colon: write each header as Name: value");
    }
    out.push_back(
        {std::string(orv::TrimSpace(line.substr(0, colon))), std::string(orv::TrimSpace(line.substr(colon + 1)))});
  }
  return out;
}

// shown_ is a reference to the caller's exchange, which has to outlive the dialog because onSend
// compares against it.
ReplayEditor::ReplayEditor(QWidget* parent, const traffic::Exchange& shown) : QDialog(parent), shown_(shown) {
  setObjectName("zl-replay-editor");
  setWindowTitle(QStringLiteral("Replay with changes"));
  setModal(true);

  methodEntry = new QLineEdit(fromStd(shown.method));
  methodEntry->setAccessibleName(QStringLiteral("Method"));
  targetEntry = new QLineEdit(fromStd(shown.target));
  targetEntry->setAccessibleName(QStringLiteral("Target"));
  // Kept exactly as put into the editor, one newline after each header, so onSend can recognise an
  // untouched field by plain comparison.
  for (const traffic::Header& h : shown.request.headers) headersText_ += h.name + ": " + h.value + "\n";
  headersEntry = textArea("Headers", 140);
  headersEntry->setPlainText(fromStd(headersText_));
  bodyEntry = textArea("Body", 120);
  bodyEntry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  replaceBody = new QCheckBox(QStringLiteral("Replace the body"));
  replaceBody->setAccessibleName(QStringLiteral("Replace the body"));
  const bool textBody = editableAsText(shown.request);
  QWidget* bodyNote = nullptr;
  if (textBody) {
    // Set only for an editable body. Otherwise bodyText_ stays empty and the tick box decides
    // whether a body is sent.
    bodyText_ = shown.request.body;
    bodyEntry->setPlainText(fromStd(bodyText_));
    replaceBody->hide();
  } else {
    // The disabled state is also what tells onSend to leave the captured body alone.
    bodyEntry->setEnabled(false);
    connect(replaceBody, &QCheckBox::toggled, bodyEntry, &QWidget::setEnabled);
    // The two notes use different sizes: the cut case names the bytes that were kept, the binary
    // case the recorded size of the body.
    const std::string why = shown.request.bodyTruncated
                                ? "The captured body was cut at " +
                                      traffic::formatSize(static_cast<std::int64_t>(shown.request.body.size())) +
                                      ": replay needs the whole body, so type a new one."
                                : "The body is binary (" + traffic::formatSize(shown.request.bodySize) +
                                      ") and is sent as captured unless you replace it.";
    bodyNote = kit::newText(why, muted, false, 12);
  }
  errorCallout = kit::newCallout();
  errorCallout->hide();
  cancelBtn = kit::newButton("Cancel", "", kit::btnSecondary, [this] { reject(); });
  sendBtn = kit::newButton("Send", "", kit::btnPrimary, [this] { onSend(); });

  std::vector<QWidget*> bodyPart{label("Body")};
  if (bodyNote) bodyPart.insert(bodyPart.end(), {bodyNote, replaceBody});
  bodyPart.push_back(bodyEntry);
  QWidget* content = kit::newVBox(
      14, {kit::newParagraph("The request goes to the tunnel's local address only. Redirects are not followed.",
                             "pl-muted", "pl-body", kit::TextAlign::leading),
           kit::newBorder(
               nullptr, nullptr,
               kit::newPadded(0, 0, 0, 10, kit::newMin({110, 0}, {kit::newVBox(6, {label("Method"), methodEntry})})),
               nullptr, {kit::newVBox(6, {label("Target"), targetEntry})}),
           kit::newVBox(6, {label("Headers"), headersEntry}), kit::newVBox(6, bodyPart), errorCallout,
           kit::newPadded(6, 0, 0, 0, kit::newHBox(8, {kit::newSpacer(), cancelBtn, sendBtn}))});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addWidget(kit::newMin({620, 0}, {kit::newPaddedAll(4, content)}));
  kit::setFocusChain({methodEntry, targetEntry, headersEntry, replaceBody, bodyEntry, cancelBtn, sendBtn});
}

void ReplayEditor::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  methodEntry->setFocus(Qt::OtherFocusReason);
}

void ReplayEditor::onSend() {
  traffic::ReplayChanges c;
  // Trimmed first, so spaces typed around the method or target do not count as a change.
  const std::string method(orv::TrimSpace(methodEntry->text().toStdString()));
  const std::string target(orv::TrimSpace(targetEntry->text().toStdString()));
  if (method != shown_.method) c.method = method;
  if (target != shown_.target) c.target = target;
  const std::string headers = headersEntry->toPlainText().toStdString();
  // An edited text is parsed as a whole, so c.headers holds the complete new list and not only the
  // changed lines.
  if (headers != headersText_) {
    orv::Result<std::vector<traffic::Header>> parsed = parseHeaderLines(headers);
    if (!parsed.ok()) {
      // Returns before changes_ is set or the dialog closes, so the user's typing stays and can be
      // corrected. The dialog is resized to make room for the callout.
      errorCallout->Set(kit::toneDanger, "Check the headers", parsed.error().Text());
      errorCallout->show();
      adjustSize();
      return;
    }
    c.headers = std::move(parsed.value());
  }
  const std::string body = bodyEntry->toPlainText().toStdString();
  // A text body counts as changed when it differs from bodyText_. For a body that had to be
  // replaced, bodyText_ is empty, so an empty new body would look unchanged; the tick makes it
  // count.
  if (bodyEntry->isEnabled() && (body != bodyText_ || replaceBody->isChecked())) c.body = body;
  changes_ = std::move(c);
  accept();
}

HarExportDialog::HarExportDialog(QWidget* parent, int selectedCount, int allCount) : QDialog(parent) {
  setObjectName("zl-har-export-dialog");
  setWindowTitle(QStringLiteral("Export HAR"));
  setModal(true);
  selectedOnly = new QRadioButton(QString::fromStdString("Selected requests (" + std::to_string(selectedCount) + ")"));
  everything = new QRadioButton(QString::fromStdString("All requests (" + std::to_string(allCount) + ")"));
  // With 0 selected this choice is disabled; with 1 it can be picked, but "All requests" starts
  // checked; from 2 on it starts checked itself.
  selectedOnly->setEnabled(selectedCount > 0);
  (selectedCount > 1 ? selectedOnly : everything)->setChecked(true);
  // Starts unticked, so credentials go into the export only when the user asks for them.
  withCredentials = new QCheckBox(QStringLiteral("Include credentials (Authorization and Cookie values, tokens)"));
  cancelBtn = kit::newButton("Cancel", "", kit::btnSecondary, [this] { reject(); });
  exportBtn = kit::newButton("Export…", "download", kit::btnPrimary, [this] { accept(); });
  QWidget* content = kit::newVBox(
      14, {kit::newParagraph("A HAR file holds the requests and responses with their headers and bodies. Without "
                             "credentials, their values read \"<redacted>\".",
                             "pl-muted", "pl-body", kit::TextAlign::leading),
           kit::newVBox(8, {selectedOnly, everything}), withCredentials,
           kit::newPadded(6, 0, 0, 0, kit::newHBox(8, {kit::newSpacer(), cancelBtn, exportBtn}))});
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 16, 16, 16);
  layout->addWidget(kit::newMin({440, 0}, {kit::newPaddedAll(4, content)}));
  kit::setFocusChain({selectedOnly, everything, withCredentials, cancelBtn, exportBtn});
}

bool runReplayEditor(QWidget* parent, const traffic::Exchange& shown, traffic::ReplayChanges& changes) {
  ReplayEditor dialog(parent, shown);
  if (dialog.exec() != QDialog::Accepted) return false;
  // Copied out because the dialog, which owns the changes, ends with this function.
  changes = dialog.changes();
  return true;
}

bool runHarExportDialog(QWidget* parent, int selectedCount, int allCount, bool& onlySelected, bool& withCredentials) {
  HarExportDialog dialog(parent, selectedCount, allCount);
  if (dialog.exec() != QDialog::Accepted) return false;
  // The caller's starting values are not read: the dialog sets its first choice from the counts
  // alone.
  onlySelected = dialog.selectedOnly->isChecked();
  withCredentials = dialog.withCredentials->isChecked();
  return true;
}

}  // namespace zl::views
