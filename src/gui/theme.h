#pragma once
// The window's palette, fonts and the one stylesheet that gives every named look its colours.

#include <QFont>
#include <QPalette>
#include <QString>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin {

struct FontSpec {
  const char* family;
  int size;  // points
  bool bold;
};

// Palette keys in a fixed order: background, panel, raised, border, text, muted, teal,
// teal_dark, amber, neutral, danger, row_alt.
extern const std::vector<std::pair<std::string_view, std::string_view>> COLORS;
// Font keys: title, subtitle, section, body, small, count.
extern const std::vector<std::pair<std::string_view, FontSpec>> FONTS;
// The dark theme's four semantic roles.
extern const std::vector<std::pair<std::string_view, std::string_view>> ROLE_COLORS;

// "#rrggbb" of a palette key or a role ("secondary", "success", "warning", "danger").
QString color(std::string_view key);
QFont font(std::string_view key);
QFont font(const FontSpec& spec);

// The dark base palette that every widget without a named look wears.
QPalette dark_palette();

// Every named look (App.TFrame as look="App" on a QFrame, and so on), the button looks by
// role and variant, the status badge, the progress bar and the result table.
QString stylesheet();

}  // namespace tovrin
