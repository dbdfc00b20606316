/*
 * Turns named colours and fonts into the palette and the stylesheet that the window wears.
 * dark_palette and stylesheet fetch named colours through color, which throws for an unknown key,
 * so a mistyped name makes the call fail instead of leaving a rule without a colour. The
 * stylesheet is one string built in a fixed order, and that order carries meaning: later rules
 * complete or override earlier ones of equal weight. Widgets pick their rules by object name or by
 * dynamic properties such as look, variant and role.
 */
#include "gui/theme.h"

#include <QColor>
#include <stdexcept>
#include <string>

// A resource file in a static library needs its initialiser called by name, from outside
// any namespace.
static void init_theme_resources() { Q_INIT_RESOURCE(theme); }

namespace tovrin {

// The views point at string literals, which live as long as the program. The vector itself is
// filled during static initialisation, so a namespace-scope initialiser in another source file
// must not rely on color.
const std::vector<std::pair<std::string_view, std::string_view>> COLORS = {
    {"background", "#151719"}, {"panel", "#1d2023"},     {"raised", "#24282c"},
    {"border", "#30353a"},     {"text", "#e6ebe7"},      {"muted", "#98a19b"},
    {"teal", "#45c4a8"},       {"teal_dark", "#245b51"}, {"amber", "#d7a84b"},
    {"neutral", "#8e979f"},    {"danger", "#e06c75"},    {"row_alt", "#202428"},
};

const std::vector<std::pair<std::string_view, FontSpec>> FONTS = {
    {"title", {"Segoe UI Variable Display", 26, true}},
    {"subtitle", {"Segoe UI", 10, false}},
    {"section", {"Segoe UI Semibold", 10, false}},
    {"body", {"Segoe UI", 10, false}},
    {"small", {"Segoe UI", 9, false}},
    {"count", {"Segoe UI Variable Display", 20, true}},
};

const std::vector<std::pair<std::string_view, std::string_view>> ROLE_COLORS = {
    {"secondary", "#444b52"},
    {"success", "#2a9d7f"},
    {"warning", "#c98d26"},
    {"danger", "#d0505c"},
};

// Searches the palette first and the roles second, and the first match ends the search: "teal" is
// found in COLORS, while "success" falls through to ROLE_COLORS and gives "#2a9d7f".
QString color(std::string_view key) {
  for (const auto& [name, value] : COLORS) {
    // The length is passed along because a string_view does not promise a terminating zero.
    if (name == key) return QString::fromLatin1(value.data(), static_cast<int>(value.size()));
  }
  for (const auto& [name, value] : ROLE_COLORS) {
    if (name == key) return QString::fromLatin1(value.data(), static_cast<int>(value.size()));
  }
  throw std::out_of_range("unknown colour " + std::string(key));
}

// The family in the spec is only the first wish: Qt tries the list from left to right, so a system
// without the display variant moves on to plain Segoe UI and then DejaVu Sans.
QFont font(const FontSpec& spec) {
  QFont f;
  // Windows fonts first; elsewhere the toolkit picks what stands in for them.
  f.setFamilies(
      {QString::fromUtf8(spec.family), QStringLiteral("Segoe UI"), QStringLiteral("DejaVu Sans")});
  f.setPointSize(spec.size);
  f.setBold(spec.bold);
  return f;
}

// Looks the key up and hands its spec to the overload above; "count", for example, gives a bold
// 20-point font. An unknown key throws, as in color.
QFont font(std::string_view key) {
  for (const auto& [name, spec] : FONTS) {
    if (name == key) return font(spec);
  }
  throw std::out_of_range("unknown font " + std::string(key));
}

QPalette dark_palette() {
  QPalette p;
  const QColor window(color("background"));
  const QColor base(color("panel"));
  const QColor text(color("text"));
  // Without a colour group, setColor writes the active, inactive and disabled groups alike. The
  // disabled colours must therefore be set after these lines, or they would be overwritten.
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  // The same dark shade that the stylesheet gives to entries, one step darker than the window, so
  // that fields look sunken.
  p.setColor(QPalette::Base, QColor("#101214"));
  p.setColor(QPalette::AlternateBase, base);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(color("raised")));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, QColor(color("raised")));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Highlight, QColor(color("teal_dark")));
  p.setColor(QPalette::HighlightedText, QColor("#ffffff"));
  p.setColor(QPalette::Link, QColor(color("teal")));
  p.setColor(QPalette::PlaceholderText, QColor(color("muted")));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, QColor("#6b736e"));
  }
  // A disabled field takes the panel's colour instead of the dark base, matching the stylesheet's
  // rule for disabled entries.
  p.setColor(QPalette::Disabled, QPalette::Base, QColor(color("panel")));
  return p;
}

QString stylesheet() {
  // The spin box rules below name pictures by resource path, so the resources are registered
  // before a caller can apply the text.
  init_theme_resources();
  QString css;
  auto c = [](const char* key) { return color(key); };
  auto add = [&css](const QString& rule) { css += rule + QLatin1Char('\n'); };

  // Frames and labels with named looks.
  add(QStringLiteral("QMainWindow, QDialog { background: %1; }").arg(c("background")));
  // Qt matches a type selector against subclasses too, and QLabel is a QFrame. A label with the
  // look "App", "Panel" or "Raised" therefore takes its borderless background from here and its
  // text colour from the label rules below. Qt reads these properties when it polishes a widget,
  // so a look changed later needs a repolish to show.
  const std::vector<std::pair<const char*, const char*>> frames = {
      {"App", "background"},     {"Panel", "panel"},    {"Raised", "raised"},
      {"Evidence", "border"},    {"AccentBar", "teal"}, {"AmberBar", "amber"},
      {"NeutralBar", "neutral"},
  };
  for (const auto& [look, key] : frames) {
    add(QStringLiteral("QFrame[look=\"%1\"] { background: %2; border: none; }")
            .arg(QLatin1String(look), c(key)));
  }
  const std::vector<std::tuple<const char*, const char*, const char*>> labels = {
      {"App", "background", "text"}, {"Muted", "background", "muted"},
      {"Panel", "panel", "text"},    {"PanelMuted", "panel", "muted"},
      {"Raised", "raised", "text"},  {"RaisedMuted", "raised", "muted"},
      {"Accent", "panel", "teal"},   {"Preview", "raised", "muted"},
  };
  for (const auto& [look, background, text] : labels) {
    add(QStringLiteral("QLabel[look=\"%1\"] { background: %2; color: %3; }")
            .arg(QLatin1String(look), c(background), c(text)));
  }
  // Matches any widget with this look, so one that is not a label gets the same colours as the
  // label rule above.
  add(QStringLiteral("QWidget[look=\"Preview\"] { background: %1; color: %2; }")
          .arg(c("raised"), c("muted")));
  add(QStringLiteral("QLabel[look=\"Title\"] { background: %1; color: %2; }")
          .arg(c("background"), c("teal")));
  add(QStringLiteral("QLabel[look=\"Count\"] { background: %1; }").arg(c("raised")));

  // Buttons: solid, outline, link and toggle looks in the theme's roles.
  add(QStringLiteral("QPushButton { border-radius: 4px; padding: 6px 12px; }"));
  for (const char* role : {"secondary", "success", "warning", "danger"}) {
    const QString r = c(role);
    // lighter(118) multiplies the HSV value by 1.18. For "secondary", #444b52, the strongest
    // channel goes from 82 to about 97.
    const QString lighter = QColor(r).lighter(118).name();
    // The border has the fill's colour and so is invisible, but it keeps a solid button the same
    // size as an outlined one. The hover rule recolours both, or the old shade would remain as an
    // edge.
    add(QStringLiteral("QPushButton[variant=\"solid\"][role=\"%1\"] { background: %2; color: "
                       "#ffffff; border: 1px solid %2; }")
            .arg(QLatin1String(role), r));
    add(QStringLiteral("QPushButton[variant=\"solid\"][role=\"%1\"]:hover { background: %2; "
                       "border-color: %2; }")
            .arg(QLatin1String(role), lighter));
    // The grey of "secondary" would reach only about 111 of 255 at 135 percent, too dim for text
    // on a dark ground, so it takes the normal text colour. The other roles are lightened; where
    // the value would pass 255, as with the 201 of "warning", QColor caps it and lowers the
    // saturation instead.
    const QString outline_text = QString::fromLatin1(role) == QLatin1String("secondary")
                                     ? c("text")
                                     : QColor(r).lighter(135).name();
    // The numbered places follow the argument order, not the reading order: %2 is the border's
    // role colour and %3 the lighter text.
    add(QStringLiteral("QPushButton[variant=\"outline\"][role=\"%1\"] { background: transparent; "
                       "color: %3; border: 1px solid %2; }")
            .arg(QLatin1String(role), r, outline_text));
    add(QStringLiteral("QPushButton[variant=\"outline\"][role=\"%1\"]:hover { background: %2; "
                       "color: #ffffff; }")
            .arg(QLatin1String(role), r));
    // As specific as the QLabel look rules and placed after them, so a label with both a look and
    // a role keeps its background but shows the role's text colour.
    add(QStringLiteral("QLabel[role=\"%1\"] { color: %2; }")
            .arg(QLatin1String(role), QColor(r).lighter(140).name()));
    add(QStringLiteral("QLabel[badge=\"%1\"] { background: %2; color: #ffffff; padding: 6px 12px; "
                       "border-radius: 3px; }")
            .arg(QLatin1String(role), r));
  }
  add(QStringLiteral("QPushButton[variant=\"link\"] { background: transparent; border: none; "
                     "color: %1; padding: 2px 2px; text-align: left; }")
          .arg(c("teal")));
  add(QStringLiteral("QPushButton[variant=\"link\"]:hover { color: %1; text-decoration: "
                     "underline; }")
          .arg(c("text")));
  add(QStringLiteral("QPushButton[variant=\"toggle\"] { background: transparent; color: %1; "
                     "border: 1px solid %2; padding: 4px 10px; }")
          .arg(c("text"), c("secondary")));
  add(QStringLiteral("QPushButton[variant=\"toggle\"]:checked { background: %1; color: #ffffff; }")
          .arg(c("secondary")));

  // Locked controls. A rule wins by its number of attribute and state selectors, and on a tie
  // the later one wins, so a bare :disabled loses to every variant/role look above. Each look
  // therefore gets its own disabled rule, at least as specific as its other rules and after them.
  const QString muted = c("muted");
  const QString edge = c("border");
  // Covers buttons without a variant. It ties with the one-attribute link and toggle rules and
  // comes after them, so its values would also reach those looks if nothing later answered it.
  add(QStringLiteral("QPushButton:disabled { background: transparent; color: %1; border: 1px "
                     "solid %2; }")
          .arg(muted, edge));
  for (const char* role : {"secondary", "success", "warning", "danger"}) {
    add(QStringLiteral("QPushButton[variant=\"solid\"][role=\"%1\"]:disabled { background: %2; "
                       "color: %3; border: 1px solid %4; }")
            .arg(QLatin1String(role), c("raised"), muted, edge));
    add(QStringLiteral("QPushButton[variant=\"outline\"][role=\"%1\"]:disabled { background: "
                       "transparent; color: %2; border: 1px solid %3; }")
            .arg(QLatin1String(role), muted, edge));
  }
  add(QStringLiteral("QPushButton[variant=\"link\"]:disabled { color: %1; text-decoration: none; }")
          .arg(muted));
  add(QStringLiteral("QPushButton[variant=\"toggle\"]:disabled { background: transparent; color: "
                     "%1; border-color: %2; }")
          .arg(muted, edge));
  // Without this rule, the transparent background of the toggle's :disabled rule would beat
  // :checked, since both count one attribute and one state, and a locked toggle would no longer
  // show that it is on. Two states outweigh one, so the fill returns while the muted text stays.
  add(QStringLiteral("QPushButton[variant=\"toggle\"]:checked:disabled { background: %1; }")
          .arg(edge));
  // Keyboard focus: a ring in the title's teal on every control that takes the focus. A
  // button's ring is 2 pixels wide and takes the place of its 1-pixel margin and border, so
  // that focus moves nothing; as with :disabled, each look needs a rule of its own.
  const QString ring = c("teal");
  // At rest a button takes 1 pixel of margin plus 1 of border on each side; with focus it takes 0
  // plus 2. Both make 2, so the content stays put.
  add(QStringLiteral("QPushButton { margin: 1px; }"));
  // Replaces the earlier "border: none" of links, which would leave them 1 pixel short of the
  // focused size. Standing after the bare :disabled rule, it also keeps that rule's visible border
  // off locked links.
  add(QStringLiteral("QPushButton[variant=\"link\"] { border: 1px solid transparent; }"));
  for (const char* role : {"secondary", "success", "warning", "danger"}) {
    for (const char* variant : {"solid", "outline"}) {
      // Ties with the :hover rules at two attributes and one state and comes later, so the teal
      // ring stays while the pointer is over a focused button.
      add(QStringLiteral("QPushButton[variant=\"%1\"][role=\"%2\"]:focus { border: 2px solid "
                         "%3; margin: 0px; }")
              .arg(QLatin1String(variant), QLatin1String(role), ring));
    }
  }
  add(QStringLiteral("QPushButton[variant=\"link\"]:focus { border: 2px solid %1; margin: 0px; "
                     "border-radius: 3px; }")
          .arg(ring));
  add(QStringLiteral("QPushButton[variant=\"toggle\"]:focus { border: 2px solid %1; margin: "
                     "0px; }")
          .arg(ring));
  // An object name outweighs any number of attributes and states, so these paddings hold for
  // whatever variant the button wears.
  add(QStringLiteral("QPushButton#start_button { padding: 8px 22px; }"));
  add(QStringLiteral("QPushButton#cancel_button { padding: 8px 16px; }"));
  add(QStringLiteral("QPushButton#open_results_button { padding: 8px 14px; }"));
  add(QStringLiteral("QPushButton[browse=\"true\"] { padding: 6px 13px; }"));

  // Entries, lists and the spin box on the panel.
  add(QStringLiteral("QLineEdit, QComboBox, QSpinBox { background: #101214; color: %1; border: "
                     "1px solid %2; border-radius: 3px; padding: 4px 6px; }")
          .arg(c("text"), c("border")));
  // Only the colour changes and the width stays at 1 pixel, so entries need no margin to make up
  // for the ring.
  add(QStringLiteral("QLineEdit:focus, QComboBox:focus, QSpinBox:focus { border: 1px solid %1; }")
          .arg(ring));
  add(QStringLiteral("QLineEdit:disabled, QComboBox:disabled, QSpinBox:disabled { color: "
                     "#6b736e; background: %1; }")
          .arg(c("panel")));
  // The spin box's buttons and arrows: once the box itself is styled the style draws none,
  // so they are drawn here, the arrows as pictures in the text and muted colours.
  add(QStringLiteral("QSpinBox { padding-right: 20px; }"));
  add(QStringLiteral("QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; "
                     "width: 18px; background: %1; border: none; border-left: 1px solid %2; }")
          .arg(c("raised"), c("border")));
  add(QStringLiteral("QSpinBox::up-button { subcontrol-position: top right; "
                     "border-top-right-radius: 3px; border-bottom: 1px solid %1; }")
          .arg(c("border")));
  add(QStringLiteral("QSpinBox::down-button { subcontrol-position: bottom right; "
                     "border-bottom-right-radius: 3px; }"));
  add(QStringLiteral("QSpinBox::up-button:hover, QSpinBox::down-button:hover { background: %1; }")
          .arg(c("border")));
  add(QStringLiteral("QSpinBox::up-arrow { image: url(:/tovrin/theme/spin-up.png); width: 9px; "
                     "height: 5px; }"));
  add(QStringLiteral("QSpinBox::down-arrow { image: url(:/tovrin/theme/spin-down.png); width: "
                     "9px; height: 5px; }"));
  // A spin box arrow is :off when the value has reached its limit in that direction, so it looks
  // locked even while the box is enabled. Only the picture is replaced; the size still comes from
  // the rules above.
  add(QStringLiteral("QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off { image: "
                     "url(:/tovrin/theme/spin-up-disabled.png); }"));
  add(QStringLiteral("QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off { image: "
                     "url(:/tovrin/theme/spin-down-disabled.png); }"));
  add(QStringLiteral("QComboBox QAbstractItemView { background: %1; color: %2; "
                     "selection-background-color: %3; }")
          .arg(c("raised"), c("text"), c("teal_dark")));
  add(QStringLiteral(
          "QFrame[look=\"Separator\"] { background: %1; max-height: 1px; border: none; }")
          .arg(c("border")));
  add(QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; }")
          .arg(c("raised"), c("text"), c("border")));

  // Progress bar in the "success" role.
  add(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 3px; "
                     "max-height: 8px; min-height: 8px; }")
          .arg(c("raised")));
  add(QStringLiteral("QProgressBar::chunk { background: %1; border-radius: 3px; }")
          .arg(c("success")));

  // The result table.
  // The table, the preview and the log keep an edge in their surroundings' colour that
  // turns teal with the focus.
  add(QStringLiteral("QTreeWidget { background: %1; color: %2; border: 1px solid %1; outline: 0; }")
          .arg(c("panel"), c("text")));
  add(QStringLiteral("QTreeWidget:focus { border-color: %1; }").arg(ring));
  add(QStringLiteral("QFrame#preview_label { border: 1px solid %1; }").arg(c("raised")));
  add(QStringLiteral("QFrame#preview_label:focus { border-color: %1; }").arg(ring));
  // No border here: a border makes the item rule draw the cell itself, which hides the
  // even/odd background every row carries.
  add(QStringLiteral("QTreeWidget::item { height: 30px; }"));
  add(QStringLiteral("QTreeWidget::item:selected { background: %1; color: #ffffff; }")
          .arg(c("teal_dark")));
  add(QStringLiteral("QHeaderView { background: %1; border: none; }").arg(c("panel")));
  add(QStringLiteral("QHeaderView::section { background: %1; color: %2; padding: 8px 8px; "
                     "border: none; font-family: \"Segoe UI Semibold\"; font-size: 10pt; }")
          .arg(c("raised"), c("text")));
  add(QStringLiteral("QHeaderView::section:hover { background: %1; }").arg(c("border")));
  add(QStringLiteral("QPlainTextEdit#log { background: %1; color: %2; border: 1px solid %1; "
                     "font-family: \"Segoe UI\"; font-size: 9pt; }")
          .arg(c("background"), c("muted")));
  add(QStringLiteral("QPlainTextEdit#log:focus { border-color: %1; }").arg(ring));
  add(QStringLiteral("QSplitter::handle { background: %1; }").arg(c("background")));
  add(QStringLiteral("QScrollBar:vertical { background: %1; width: 10px; margin: 0; }")
          .arg(c("panel")));
  // The minimum height keeps the handle large enough to grab when a long list would shrink it to a
  // sliver.
  add(QStringLiteral("QScrollBar::handle:vertical { background: %1; min-height: 24px; "
                     "border-radius: 4px; }")
          .arg(c("border")));
  // Takes away the arrow buttons at both ends; the bar has no margin reserved for them, so the
  // handle can travel its full length.
  add(QStringLiteral(
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"));
  return css;
}

}  // namespace tovrin
