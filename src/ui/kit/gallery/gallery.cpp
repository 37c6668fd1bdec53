/*
 * Builds a page of sample controls. Each section function creates real widgets with fixed sample
 * data and returns one container, and buildGalleryPage stacks these under titles on a
 * canvas-coloured background. Widgets start without a parent and pass to the box they are added
 * to, so the page root owns the whole tree. Some samples are put into a state by calling a method
 * or setting a field, which happens before they join a container.
 */
#include "ui/kit/gallery/gallery.h"

#include <QCheckBox>
#include <QLineEdit>
#include <string>
#include <vector>

#include "ui/kit/brand.h"
#include "ui/kit/controls.h"
#include "ui/kit/pure/palette.h"
#include "ui/kit/pure/theme_tables.h"
#include "ui/kit/scroll.h"
#include "ui/kit/theme.h"

namespace zl::kit {
namespace {

using namespace palette;

// The padding order is top, bottom, left, right: 12 above and 2 below, so a title sits closer to
// its own section than to the one before.
QWidget* sectionTitle(const char* text) { return newPadded(12, 2, 0, 0, newText(text, ink, true, 16)); }

QWidget* caption(const std::string& text) { return newText(text, muted, false, 11); }

// Takes the list by value because it appends to it. The trailing spacer takes up the leftover
// width, so the items stay together at the left.
QWidget* hrow(std::vector<QWidget*> items) {
  items.push_back(newSpacer());
  return newHBox(10, items);
}

// A caption over the widget, which keeps its natural width.
QWidget* labelled(const std::string& label, QWidget* w) {
  // The inner row exists for its spacer, which takes the rest of the width. captionAbove has no
  // such row, so there the widget is stretched.
  return newVBox(4, {caption(label), newHBox(0, {w, newSpacer()})});
}

// A caption over the widget, which takes the full width of the column.
QWidget* captionAbove(const std::string& label, QWidget* w) { return newVBox(4, {caption(label), w}); }

// A stack draws its first child at the back, so the background has to come before the content.
QWidget* darkPanel(QWidget* content) { return newStack({navyBackground(false), newPaddedAll(14, content)}); }

QWidget* buttonsSection() {
  // One table row: the variant, its name as printed in the first column, and the text and icon its
  // sample buttons use.
  struct Variant {
    btnVariant v;
    const char* name;
    const char* text;
    const char* icon;
  };
  const Variant variants[] = {
      {btnPrimary, "btnPrimary", "Connect", "power"},
      {btnSecondary, "btnSecondary", "Refresh", "refresh"},
      {btnGhost, "btnGhost", "Clear", "trash"},
      {btnDanger, "btnDanger", "Disconnect", "power"},
      {btnDangerGhost, "btnDangerGhost", "Delete", "trash"},
      {btnOnDark, "btnOnDark", "Sign out", "logout"},
      {btnLink, "btnLink", "Documentation", "book"},
  };
  std::vector<QWidget*> rows;
  // A widget has one parent and one state, so every sample in a row is a button of its own.
  for (const Variant& v : variants) {
    uiButton* normal = newButton(v.text, v.icon, v.v, {});
    uiButton* hovered = newButton(v.text, v.icon, v.v, {});
    // Enters the hover state by a direct call, so the look shows with no pointer over the button.
    hovered->MouseIn();
    uiButton* disabled = newButton(v.text, v.icon, v.v, {});
    disabled->Disable();
    uiButton* plain = newButton(v.text, "", v.v, {});
    uiButton* iconOnly = newButton("", v.icon, v.v, {});
    // buttonMinSize makes a button without text as wide as it is high, so 32 means 32 by 32. The
    // field is set before the button joins a container, so no cached minimum size is out of date
    // and no Refresh is needed.
    iconOnly->height = 32;
    uiButton* tall = newButton(v.text, v.icon, v.v, {});
    tall->height = 40;
    // The 130 minimum for the name cell makes the samples of all rows start at the same x, as long
    // as no name is wider than that.
    QWidget* row = hrow({newMin({130, 0}, {newText(v.name, v.v == btnOnDark ? onDarkSoft : inkSoft, false, 12)}),
                         labelled("normal", normal), labelled("hovered", hovered), labelled("disabled", disabled),
                         labelled("no icon", plain), labelled("icon only", iconOnly), labelled("height 40", tall)});
    // The on-dark variant uses light text on a faint fill, so its row, including the lighter name
    // and captions, goes on the navy panel.
    rows.push_back(v.v == btnOnDark ? darkPanel(row) : row);
  }
  return newVBox(10, rows);
}

QWidget* pillsSection() {
  // Paired with names by position, and the loop below runs to a fixed 5: a new tone needs an entry
  // in both arrays and a higher bound.
  const tone tones[] = {toneNeutral, toneInfo, toneWarning, toneDanger, toneSuccess};
  const char* names[] = {"Neutral", "Info", "Warning", "Danger", "Success"};
  std::vector<QWidget*> light, lightPlain, dark;
  for (size_t i = 0; i < 5; ++i) {
    const ToneColors& c = toneColors(tones[i]);
    light.push_back(newPill(names[i], c.pillText, c.bg, c.border, true, 11));
    // std::nullopt leaves the border out, and the flag after it turns the dot off.
    lightPlain.push_back(newPill(names[i], c.pillText, c.bg, std::nullopt, false, 11));
    dark.push_back(newPill(names[i], c.darkText, c.darkFill, c.darkBorder, false, 10));
  }
  std::vector<QWidget*> badges;
  // The padded and the empty name are edge cases of a protocol label: protocolLabel turns \" tcp
  // \" into TCP and an empty name into ?.
  for (const char* p : {"http", " tcp ", "", "udp"}) badges.push_back(protocolBadge(p));
  badges.push_back(newPill("3", onAccent, danger, std::nullopt, false, 10));
  return newVBox(
      10, {labelled("with dot and border", hrow(light)), labelled("no dot, no border", hrow(lightPlain)),
           darkPanel(hrow(dark)), labelled("protocol badges: http, \" tcp \", empty, udp; count", hrow(badges))});
}

QWidget* calloutsSection() {
  std::vector<QWidget*> items;
  // 7 is not one of the named tones. calloutLook sends every value it does not list to its default
  // case, which is the info look, as the last title says.
  const tone tones[] = {toneInfo, toneWarning, toneDanger, toneSuccess, toneNeutral, 7};
  const char* titles[] = {"Checking your plan", "Lease ends soon",  "Couldn't sign in",
                          "Tunnel created",     "Nothing selected", "Tone 7 looks like info"};
  // Tones and titles are paired by index, so both arrays must hold the 6 entries that the bound
  // names.
  for (size_t i = 0; i < 6; ++i) {
    // Starts empty on every pass. Only the first two callouts get buttons, so the other four show
    // the layout without actions.
    std::vector<QWidget*> actions;
    if (i == 0)
      actions = {newButton("Choose a plan", "", btnPrimary, {}), newButton("Retry", "refresh", btnSecondary, {})};
    if (i == 1) actions = {newButton("Manage plan", "", btnSecondary, {})};
    callout* c = newCallout(actions);
    c->Set(tones[i], titles[i],
           "A callout wraps its message to the width it is given, so a long explanation stays readable when the "
           "window narrows.");
    items.push_back(c);
  }
  return newVBox(10, items);
}

QWidget* dotsAndSegmentsSection() {
  std::vector<QWidget*> dots;
  // One dot per status colour at size 30, then a single one at 16 to show that the halo scales.
  for (Color c : {faint, warning, success, danger, brandBlue}) dots.push_back(newHaloDot(c, 30));
  dots.push_back(newHaloDot(success, 16));
  // Keys and labels are paired by position. The last argument names the selected option by key
  // (http), not by label (HTTP).
  auto* twoWay = newSegmented({"http", "tcp"}, {"HTTP", "TCP"}, "http");
  auto* threeWay = newSegmented({"day", "week", "month"}, {"Day", "Week", "Month"}, "week");
  return newVBox(10,
                 {labelled("haloDot", hrow(dots)), hrow({labelled("segmented", newMin({220, 0}, {twoWay})),
                                                         labelled("three options", newMin({300, 0}, {threeWay}))})});
}

QWidget* textSection() {
  // The dash is written as its three UTF-8 bytes. The space after it also ends the last hex
  // escape; a following letter from a to f would be read as part of it.
  auto* para = newParagraph(
      "A tunnel gives an app running on this computer a public HTTPS URL. Point it at a local port, connect, and "
      "share the link \xE2\x80\x94 perfect for webhooks and demos.\n\nA second paragraph after an empty line.",
      "pl-muted", "pl-body", TextAlign::leading);
  auto* centred =
      newParagraph("Centred lead paragraph in the theme's lead size.", "pl-info-text", "pl-lead", TextAlign::center);
  // The URL has no spaces to break at, which is why charWrap is switched on for it below.
  auto* url = newParagraph("https://a-rather-long-subdomain-for-the-gallery.zephlane.io/path", "pl-body", "pl-body",
                           TextAlign::leading);
  url->color = link;
  url->style = styleMono;
  url->charWrap = true;
  // This 150 belongs with the two 150s around the URL in the page column below; change them
  // together.
  url->hintWidth = 150;
  // The shortening text comes first and the badge second. Only the text answers FullTextWidth,
  // which is how the row layout can tell which child may give up width.
  auto* row =
      newBox(std::make_unique<truncRowLayout>(8),
             {newTruncText("a-very-long-tunnel-name-that-will-not-fit", ink, 14, 40, styleBold), protocolBadge("tcp")});
  // The two shortening samples sit under captionAbove, which would hand them the full column, so
  // their own caps of 220 and 120 decide how much text fits.
  return newVBox(
      10, {
              hrow({newText("Title 24", ink, true, 24), newText("Body 13", ink, false, 13),
                    newText("Bold 13", ink, true, 13), newMono("mono 12 127.0.0.1:3000", muted, 12)}),
              newMin({0, 0}, {para}),
              centred,
              hrow({labelled("charWrap URL, 150 wide",
                             newMin({150, 0}, {newBox(std::make_unique<leftMaxWidthLayout>(150), {url})}))}),
              captionAbove("truncRowLayout in 220", newBox(std::make_unique<leftMaxWidthLayout>(220), {row})),
              captionAbove("truncText 120 wide",
                           newBox(std::make_unique<leftMaxWidthLayout>(120),
                                  {newTruncText("someone@example.com with a long tail", ink, 13, 40, styleRegular)})),
          });
}

QWidget* iconsSection() {
  std::vector<QWidget*> cells;
  // The cells come from the icon list itself, so an added icon shows up here without a change.
  // newCenter keeps each icon at its minimum size instead of stretching it to the cell.
  for (std::string_view name : iconNames()) {
    cells.push_back(
        newVBox(4, {newCenter({newIcon(name, ink, 24)}), new Text(name, muted, 10, styleRegular, TextAlign::center)}));
  }
  std::vector<QWidget*> tinted;
  for (Color c : {brandBlue, danger, success, warningIcon, faint, onAccentDisabled})
    tinted.push_back(newIcon("zap", c, 18));
  return newVBox(10, {newGrid(12, 8, cells), labelled("tinted", hrow(tinted))});
}

QWidget* brandSection() {
  std::vector<QWidget*> logos;
  for (float s : {30.0f, 36.0f, 40.0f, 56.0f}) logos.push_back(newZephlaneLogo(s));
  logos.push_back(newZephlaneLogo(112));
  // The fixed 260 by 150 gives the background an area to fill. It is listed first so that the text
  // is painted over it.
  QWidget* plain = newFixed(
      {260, 150}, {navyBackground(false), newCenter({newText("navyBackground(false)", onDarkSoft, false, 12)})});
  QWidget* glow =
      newFixed({260, 150}, {navyBackground(true), newCenter({newText("navyBackground(true)", onDark, true, 12)})});
  return newVBox(10, {hrow(logos), hrow({plain, glow})});
}

// These are plain Qt widgets with no styling set here, so their look comes from the application
// theme. The kit boxes can hold them because minSizeOf falls back to Qt's own size hints.
QWidget* stockSection() {
  auto* entry = new QLineEdit();
  entry->setPlaceholderText(QStringLiteral("api-dev"));
  auto* filled = new QLineEdit(QStringLiteral("127.0.0.1:3000"));
  auto* password = new QLineEdit(QStringLiteral("secret"));
  password->setEchoMode(QLineEdit::Password);
  auto* check = new QCheckBox(QStringLiteral("Remember this tunnel"));
  check->setChecked(true);
  return newVBox(8, {newMin({320, 0}, {entry}), newMin({320, 0}, {filled}), newMin({320, 0}, {password}), check});
}

QWidget* paletteSection() {
  std::vector<QWidget*> cells;
  for (std::string_view name : paletteNames()) {
    // The result is dereferenced without a test, so every name in paletteNames must be one that
    // paletteColor knows.
    const Color c = *paletteColor(name);
    // The outline keeps a swatch visible when its colour is close to that of the card.
    cells.push_back(newHBox(8, {newFixed({22, 22}, {new Rect(c, border, 1, 4)}),
                                newVBox(0, {newText(name, ink, false, 11), newMono(colorHex(c), muted, 10)})}));
  }
  return newGrid(5, 8, cells);
}

}  // namespace

QWidget* buildGalleryPage() {
  QWidget* header =
      pageHeader("Zephlane kit", newText("Every control in every variant, tone and state.", muted, false, 13),
                 {newButton("Refresh", "refresh", btnSecondary, {}), newButton("New tunnel", "plus", btnPrimary, {})});
  // Titles and sections alternate in display order. The callouts go in without a card because they
  // bring their own fill and border.
  QWidget* column = newVBox(14, {
                                    header,
                                    sectionTitle("Buttons"),
                                    card(buttonsSection(), 18),
                                    sectionTitle("Pills and badges"),
                                    card(pillsSection(), 18),
                                    sectionTitle("Callouts"),
                                    calloutsSection(),
                                    sectionTitle("Status dots and segmented controls"),
                                    card(dotsAndSegmentsSection(), 18),
                                    sectionTitle("Text"),
                                    card(textSection(), 18),
                                    sectionTitle("Icons"),
                                    card(iconsSection(), 18),
                                    sectionTitle("Brand art"),
                                    card(brandSection(), 18),
                                    sectionTitle("Stock widgets under the theme"),
                                    card(stockSection(), 18),
                                    sectionTitle("Palette"),
                                    card(paletteSection(), 18),
                                });
  // The canvas colour comes first in the stack and so lies behind the column. The padding is 28
  // above, 24 below and 32 at each side.
  return newStack({new Rect(canvasBg), newPadded(28, 24, 32, 32, column)});
}

// The returned root must stay the scroll area itself: main casts it to QScrollArea to reach the
// page for a screenshot. It has no parent, so the caller owns it.
QWidget* buildGalleryWindow() {
  VScroll* scroll = newVScroll(buildGalleryPage());
  scroll->setWindowTitle(QStringLiteral("Zephlane kit gallery"));
  return scroll;
}

}  // namespace zl::kit
