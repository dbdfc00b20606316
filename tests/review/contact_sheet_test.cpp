// The contact sheet as text: escaping of outside names, relative links only to files that
// are there, nothing from elsewhere. The browser test loads the same page for real.
#include <gmock/gmock.h>

#include <regex>

#include "review_fixture.h"
#include "tovrin/review/contact_sheet.h"

namespace tovrin::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ContactSheetText, EscapesHtmlAndUrlPaths) {
  // Valid UTF-8 such as C3 A9 passes through unchanged, while a lone FF, a byte UTF-8 never
  // contains, becomes EF BF BD, the encoding of U+FFFD.
  const std::pair<const char*, const char*> html[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
      {"plain text", "plain text"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : html) EXPECT_EQ(html_escape(in), out) << in;
  // Slashes stay as separators, and bytes outside ASCII are encoded one by one, so C3 A9 becomes
  // %C3%A9. A raw # or ? would end the path inside a link, and a raw % would start an escape.
  const std::pair<const char*, const char*> urls[] = {
      {"evidence_frames/cam_4.0s.jpg", "evidence_frames/cam_4.0s.jpg"},
      {"flagged_clips/Back door #1?.mp4", "flagged_clips/Back%20door%20%231%3F.mp4"},
      {"needs_review/50%\"<x>.avi", "needs_review/50%25%22%3Cx%3E.avi"},
      {"flagged_clips/caf\xC3\xA9.mkv", "flagged_clips/caf%C3%A9.mkv"},
      {"a/b:c\\d&e", "a/b%3Ac%5Cd%26e"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(url_path(in), out) << in;
}

TEST(ContactSheetText, TheTriggerTimeComesFromTheRowOrTheEvidenceName) {
  const auto row = [](std::optional<double> strongest, std::string evidence) {
    ClipReportRow r;
    r.strongest_timestamp_seconds = strongest;
    r.evidence_frame = std::move(evidence);
    return r;
  };
  // The row's own time wins over the shorter one in the file name: 4.25, not 4.2.
  EXPECT_EQ(shown_trigger_seconds(row(4.25, "/r/evidence_frames/cam_4.2s.jpg")), 4.25);
  EXPECT_EQ(shown_trigger_seconds(row(std::nullopt, "/r/evidence_frames/cam_12.5s.jpg")), 12.5);
  // Neither the underscore in the clip's name nor the _2 after the seconds may upset the parse,
  // and 0.0 is a real time, distinct from no time.
  EXPECT_EQ(shown_trigger_seconds(row(std::nullopt, "/r/evidence_frames/a_b_0.0s_2.jpg")), 0.0);
  // An empty path, a name without seconds, two decimals, a missing number and a .png file all
  // yield no time.
  for (const char* none : {"", "/r/evidence_frames/cam.jpg", "/r/x_1.25s.jpg", "/r/x_s.jpg",
                           "/r/x_1.0s.png"}) {
    EXPECT_EQ(shown_trigger_seconds(row(std::nullopt, none)), std::nullopt) << none;
  }
}

TEST_F(ScannedFolder, TheScanWritesAPageOfEveryRowWithRelativeLinksToFilesThatAreThere) {
  const std::vector<ClipReportRow> all = rows();
  const std::string page = file_bytes(results() / "report.html");
  ASSERT_FALSE(page.empty());
  // One article per row, nothing fetched from elsewhere.
  const std::regex article("<article class=\"clip\"");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), article),
                          std::sregex_iterator()),
            static_cast<long>(all.size()));
  // The search covers the whole page, so a bare // fails even in a script comment.
  for (const char* foreign : {"http:", "https:", "//", "<link", "src=\"/", "href=\"/", "@import"}) {
    EXPECT_THAT(page, Not(HasSubstr(foreign))) << foreign;
  }
  EXPECT_THAT(page, Not(::testing::ContainsRegex("<script[^>]*src")));
  const std::regex link("(?:src|href)=\"([^\"]*)\"");
  int links = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), link); it != std::sregex_iterator();
       ++it, ++links) {
    const std::string target = (*it)[1];
    // Links are percent-encoded, so they are decoded before the lookup on disk. An empty link
    // would name the folder itself and fail.
    EXPECT_TRUE(std::filesystem::is_regular_file(results() / percent_decoded(target))) << target;
  }
  // Without this, a page with no links would pass the loop unchecked.
  EXPECT_GT(links, 0);
  for (const ClipReportRow& row : all) {
    EXPECT_THAT(page, HasSubstr(html_escape(row.rationale)));
    if (!row.description.empty()) {
      EXPECT_THAT(page, HasSubstr(html_escape(row.description)));
    }
  }
  // The loop skips empty descriptions, so this fixed text proves that at least one reached the
  // page.
  EXPECT_THAT(page, HasSubstr("<p class=\"description\">Someone at the camera.</p>"));
}

TEST_F(ScannedFolder, OutsideNamesAndTextsCannotBreakOutOfThePage) {
  // A clip named to attack the page, with its copy and evidence in place.
  const std::string name = "x\"><img src=y onerror=alert(1)>#?%.mp4";
  std::filesystem::copy_file(input() / "cam.mp4", results() / "flagged_clips" / name);
  put_file(results() / "evidence_frames" / "x_1.0s.jpg", "jpeg");
  ClipReportRow row = rows().front();
  row.video_path = (input() / name).string();
  row.status = "Person Detected";
  row.evidence_frame = (results() / "evidence_frames" / "x_1.0s.jpg").string();
  // The closing tag comes first because a description sits inside a p element, which it would end
  // if left raw.
  row.description = "</p><script>alert(2)</script>";
  ReviewMarks marks;
  marks.set_note(row, "<b>note</b>");
  marks.set_reviewed(row, true);

  const std::string page = contact_sheet_html({row}, marks, results());
  // The needles keep their opening angle bracket, since escaped text still holds the words after
  // it.
  EXPECT_THAT(page, Not(HasSubstr("<img src=y")));
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(page, Not(HasSubstr("<b>note")));
  EXPECT_THAT(page, HasSubstr("href=\"flagged_clips/x%22%3E%3Cimg%20src%3Dy%20onerror%3Dalert%281%29"
                              "%3E%23%3F%25.mp4\""));
  EXPECT_THAT(page, HasSubstr("data-reviewed=\"yes\""));
  EXPECT_THAT(page, HasSubstr("Note: &lt;b&gt;note&lt;/b&gt;"));
  // The time agrees with x_1.0s.jpg, the source when a row has no time of its own.
  EXPECT_THAT(page, HasSubstr("<dd class=\"trigger\">1.0 s</dd>"));
}

}  // namespace
}  // namespace tovrin::testing
