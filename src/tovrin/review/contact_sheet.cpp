#include "tovrin/review/contact_sheet.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "tovrin/policy/classification.h"
#include "tovrin/report/report_reader.h"
#include "util/atomic_file.h"
#include "util/numbers.h"
#include "util/path_text.h"
#include "util/text.h"

namespace tovrin {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The link to `folder_name/file_name` below `folder`, or "" when no such file is there.
std::string link_if_present(const fs::path& folder, std::string_view folder_name,
                            const std::string& file_name) {
  if (file_name.empty() || !is_file(folder / utf8_path(folder_name) / utf8_path(file_name))) {
    return {};
  }
  return url_path(std::string(folder_name) + "/" + file_name);
}

// Short, stable class names for the style sheet.
const char* status_class(const std::string& status) {
  if (status == clip_status_text(ClipStatus::PERSON_DETECTED)) return "person";
  if (status == clip_status_text(ClipStatus::NEEDS_REVIEW)) return "review";
  return "clear";
}

constexpr const char* kStyle = R"(
:root { color-scheme: dark; }
* { box-sizing: border-box; }
body { margin: 0; background: #10151c; color: #e6e9ee; font: 14px/1.45 system-ui, sans-serif; }
header { position: sticky; top: 0; background: #18202b; padding: 12px 20px; border-bottom: 1px solid #2b3645; }
h1 { margin: 0 0 4px; font-size: 18px; }
.summary { margin: 0 0 8px; color: #aab4c3; }
#filters { display: flex; flex-wrap: wrap; gap: 16px; align-items: center; }
select { background: #10151c; color: #e6e9ee; border: 1px solid #3a4657; padding: 3px 6px; }
#shown-count { color: #aab4c3; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(300px, 1fr)); gap: 14px; padding: 16px 20px; }
.clip { background: #18202b; border: 1px solid #2b3645; border-radius: 6px; overflow: hidden; }
.clip[hidden] { display: none; }
.thumb { display: block; aspect-ratio: 16 / 9; background: #0b0f14; }
.thumb img { width: 100%; height: 100%; object-fit: contain; display: block; }
.no-thumb { display: flex; align-items: center; justify-content: center; color: #6d7a8c; }
.body { padding: 8px 12px 12px; }
h2 { margin: 0 0 4px; font-size: 15px; word-break: break-all; }
.status { display: inline-block; padding: 1px 8px; border-radius: 10px; font-weight: 600; font-size: 12px; }
.status.person { background: #7f1d1d; color: #fecaca; }
.status.review { background: #78350f; color: #fde68a; }
.status.clear { background: #14532d; color: #bbf7d0; }
.mark { margin-left: 6px; font-size: 12px; color: #93c5fd; }
dl { display: grid; grid-template-columns: auto 1fr; gap: 0 10px; margin: 8px 0; }
dt { color: #8a96a8; }
dd { margin: 0; }
p { margin: 6px 0; }
.error { color: #fca5a5; }
.note { color: #93c5fd; }
.links a { color: #7dd3fc; margin-right: 12px; }
#no-match { padding: 0 20px; color: #aab4c3; }
)";

// Filters from and to the page's fragment; image widths recorded once everything loaded.
constexpr const char* kScript = R"(
(function () {
  var classes = document.getElementById('class-filter');
  var reviewed = document.getElementById('reviewed-filter');
  var shown = document.getElementById('shown-count');
  var none = document.getElementById('no-match');
  var clips = Array.prototype.slice.call(document.querySelectorAll('article.clip'));
  function offered(select, value) {
    for (var i = 0; i < select.options.length; i++) {
      if (select.options[i].value === value) return true;
    }
    return false;
  }
  function apply() {
    var count = 0;
    clips.forEach(function (clip) {
      var show = (!classes.value || clip.getAttribute('data-class') === classes.value) &&
                 (!reviewed.value || clip.getAttribute('data-reviewed') === reviewed.value);
      clip.hidden = !show;
      if (show) count++;
    });
    shown.textContent = 'Showing ' + count + ' of ' + clips.length;
    document.body.setAttribute('data-shown', String(count));
    none.hidden = count !== 0;
  }
  function fromFragment() {
    var params = new URLSearchParams(location.hash.replace(/^#/, ''));
    var c = params.get('class') || '';
    var r = params.get('reviewed') || '';
    classes.value = offered(classes, c) ? c : '';
    reviewed.value = offered(reviewed, r) ? r : '';
    apply();
  }
  function toFragment() {
    var params = new URLSearchParams();
    if (classes.value) params.set('class', classes.value);
    if (reviewed.value) params.set('reviewed', reviewed.value);
    try {
      history.replaceState(null, '', '#' + params.toString().replace(/\+/g, '%20'));
    } catch (e) {
    }
    apply();
  }
  classes.addEventListener('change', toFragment);
  reviewed.addEventListener('change', toFragment);
  window.addEventListener('hashchange', fromFragment);
  window.addEventListener('load', function () {
    document.querySelectorAll('img').forEach(function (img) {
      img.setAttribute('data-natural-width', String(img.naturalWidth));
    });
    document.body.setAttribute('data-loaded', 'yes');
  });
  fromFragment();
})();
)";

}  // namespace

std::string html_escape(std::string_view text) {
  const std::string clean = sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (const char c : clean) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string url_path(std::string_view relative_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : relative_path) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') ||
                            (u >= '0' && u <= '9') || u == '-' || u == '.' || u == '_' ||
                            u == '~' || u == '/';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

std::optional<double> shown_trigger_seconds(const ClipReportRow& row) {
  if (row.strongest_timestamp_seconds) return row.strongest_timestamp_seconds;
  // "{stem}_{t:.1f}s.jpg" or "{stem}_{t:.1f}s_{n}.jpg": the time is the last "_" field that
  // ends in "s" and reads as a number with one decimal.
  std::string name = file_name_text(row.evidence_frame);
  if (name.size() < 4 || name.substr(name.size() - 4) != ".jpg") return std::nullopt;
  name.resize(name.size() - 4);
  for (int tries = 0; tries < 2; ++tries) {
    const auto underscore = name.rfind('_');
    if (underscore == std::string::npos) return std::nullopt;
    const std::string field = name.substr(underscore + 1);
    name.resize(underscore);
    if (field.size() < 4 || field.back() != 's') continue;
    const std::string number = field.substr(0, field.size() - 1);
    const auto point = number.find('.');
    if (point == std::string::npos || point == 0 || point + 2 != number.size()) continue;
    bool digits = true;
    for (std::size_t i = 0; i < number.size(); ++i) {
      digits = digits && (i == point || (number[i] >= '0' && number[i] <= '9'));
    }
    if (digits) return std::strtod(number.c_str(), nullptr);
  }
  return std::nullopt;
}

std::string contact_sheet_html(const std::vector<ClipReportRow>& rows, const ReviewMarks& marks,
                               const fs::path& folder) {
  const std::array<std::string, 3> classes = {
      std::string(clip_status_text(ClipStatus::PERSON_DETECTED)),
      std::string(clip_status_text(ClipStatus::NEEDS_REVIEW)),
      std::string(clip_status_text(ClipStatus::NO_PERSON_DETECTED))};
  std::array<int, 3> per_class{};
  for (const ClipReportRow& row : rows) {
    for (std::size_t c = 0; c < classes.size(); ++c) per_class[c] += row.status == classes[c];
  }
  const ReviewCounts counts = marks.counts(rows);

  std::string page;
  page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing from elsewhere, ever: images from the folder, style and script inline.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src "
      "'self' file:; style-src 'unsafe-inline'; script-src 'unsafe-inline'\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tovrin contact sheet</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<header>\n<h1>Tovrin contact sheet</h1>\n";
  page += "<p class=\"summary\">" + std::to_string(rows.size()) + " clip(s): ";
  for (std::size_t c = 0; c < classes.size(); ++c) {
    page += std::to_string(per_class[c]) + " " + html_escape(classes[c]) + (c + 1 < 3 ? ", " : "");
  }
  page += " &middot; <span id=\"reviewed-count\">" + std::to_string(counts.reviewed) +
          "</span> reviewed, <span id=\"unreviewed-count\">" + std::to_string(counts.unreviewed) +
          "</span> unreviewed</p>\n";
  page += "<form id=\"filters\" onsubmit=\"return false\">\n<label>Class <select id=\"class-filter\">"
          "<option value=\"\">All classes</option>";
  for (const std::string& c : classes) {
    page += "<option value=\"" + html_escape(c) + "\">" + html_escape(c) + "</option>";
  }
  page +=
      "</select></label>\n<label>Review <select id=\"reviewed-filter\"><option value=\"\">All"
      "</option><option value=\"no\">Unreviewed</option><option value=\"yes\">Reviewed</option>"
      "</select></label>\n<span id=\"shown-count\">Showing " +
      std::to_string(rows.size()) + " of " + std::to_string(rows.size()) +
      "</span>\n</form>\n</header>\n<main id=\"clips\">\n";

  for (const ClipReportRow& row : rows) {
    const std::string key = review_clip_key(row);
    const ReviewMark mark = marks.mark(key);
    const std::string evidence =
        link_if_present(folder, EVIDENCE_FOLDER_NAME, file_name_text(row.evidence_frame));
    std::string clip;
    for (const std::string_view copies :
         {FLAGGED_FOLDER_NAME, NEEDS_REVIEW_FOLDER_NAME, ORIGINAL_CLIPS_FOLDER_NAME}) {
      if (clip.empty()) clip = link_if_present(folder, copies, key);
    }
    const std::string name = html_escape(key);

    page += "<article class=\"clip\" data-class=\"" + html_escape(row.status) +
            "\" data-reviewed=\"" + (mark.reviewed ? "yes" : "no") + "\" data-clip=\"" + name +
            "\">\n";
    if (!evidence.empty()) {
      page += "<a class=\"thumb\" href=\"" + html_escape(evidence) + "\"><img src=\"" +
              html_escape(evidence) + "\" alt=\"Evidence frame of " + name + "\"></a>\n";
    } else {
      page += "<div class=\"thumb no-thumb\">No evidence frame</div>\n";
    }
    page += "<div class=\"body\">\n<h2>" + name + "</h2>\n<span class=\"status " +
            status_class(row.status) + "\">" + html_escape(row.status) + "</span>";
    if (mark.reviewed) page += "<span class=\"mark\">&#10003; Reviewed</span>";
    page += "\n<dl>";
    const std::optional<double> trigger = shown_trigger_seconds(row);
    page += "<dt>Trigger</dt><dd class=\"trigger\">" +
            (trigger ? format_fixed(*trigger, 1) + " s" : std::string("&mdash;")) + "</dd>";
    page += "<dt>Frames</dt><dd class=\"frames\">" + std::to_string(row.frames_analysed) +
            " analysed, " + std::to_string(row.person_votes) + " person, " +
            std::to_string(row.review_votes) + " review</dd>";
    page += "<dt>Duration</dt><dd>" + format_fixed(row.duration_seconds, 1) + " s</dd>";
    if (!row.strongest_confidence.empty()) {
      page += "<dt>Confidence</dt><dd>" + html_escape(row.strongest_confidence) + "</dd>";
    }
    page += "</dl>\n";
    if (!row.description.empty()) {
      page += "<p class=\"description\">" + html_escape(row.description) + "</p>\n";
    }
    page += "<p class=\"rationale\">" + html_escape(row.rationale) + "</p>\n";
    if (!row.error.empty()) page += "<p class=\"error\">" + html_escape(row.error) + "</p>\n";
    if (!mark.note.empty()) page += "<p class=\"note\">Note: " + html_escape(mark.note) + "</p>\n";
    if (!evidence.empty() || !clip.empty()) {
      page += "<p class=\"links\">";
      if (!evidence.empty()) {
        page += "<a class=\"evidence-link\" href=\"" + html_escape(evidence) + "\">Evidence frame</a>";
      }
      if (!clip.empty()) {
        page += "<a class=\"clip-link\" href=\"" + html_escape(clip) + "\">Clip</a>";
      }
      page += "</p>\n";
    }
    page += "</div>\n</article>\n";
  }
  page += "</main>\n<p id=\"no-match\" hidden>No clip matches the filter.</p>\n<script>";
  page += kScript;
  page += "</script>\n</body>\n</html>\n";
  return page;
}

void write_contact_sheet(const fs::path& folder, const std::vector<ClipReportRow>& rows,
                         const ReviewMarks& marks) {
  write_file_atomically(folder / CONTACT_SHEET_FILE_NAME, contact_sheet_html(rows, marks, folder));
}

std::size_t write_contact_sheet(const fs::path& results_folder) {
  const std::vector<ClipReportRow> rows = read_report_csv(results_folder / REPORT_FILE_NAME);
  write_contact_sheet(results_folder, rows, ReviewMarks::load(results_folder));
  return rows.size();
}

}  // namespace tovrin
