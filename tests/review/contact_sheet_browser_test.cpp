// The contact sheet in a real headless Chromium, kept off the network: the page renders (a
// screenshot of some size), its thumbnails load (the page records their natural widths), its
// filters work from the fragment, and every link resolves to a file inside the folder.
// Exits 77 (skipped) where chromium is not installed.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "review_fixture.h"
#include "tovrin/review/contact_sheet.h"

namespace tovrin::testing {
namespace {

namespace fs = std::filesystem;

std::string chromium_path() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return {};
}

class BrowserSheet : public ScannedFolder {
 protected:
  // Runs the browser on the page with `fragment`; `extra` adds its output option.
  ProcessResult browse(const std::string& fragment, const std::vector<std::string>& extra) {
    const fs::path profile = temp_.path() / ("profile-" + std::to_string(runs_++));
    std::vector<std::string> argv = {
        chromium_path(), "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
        "--no-default-browser-check", "--disable-extensions", "--disable-sync",
        "--disable-background-networking", "--disable-component-update",
        "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND", "--user-data-dir=" + profile.string(),
        "--window-size=1280,900", "--virtual-time-budget=10000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("file://" + url_path((results() / "report.html").string()) + fragment);
    return run_process(argv, {{"HOME", temp_.path().string()}}, temp_.path() / "run");
  }
  ProcessResult dom(const std::string& fragment) { return browse(fragment, {"--dump-dom"}); }

  int runs_ = 0;
};

std::vector<std::string> all_matches(const std::string& text, const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

TEST_F(BrowserSheet, RendersLoadsItsThumbnailsFiltersAndLinksOnlyInsideTheFolder) {
  if (chromium_path().empty()) GTEST_SKIP() << "chromium is not installed";
  ReviewMarks marks;
  marks.set_reviewed("cam.avi", true);
  marks.save(results());
  write_contact_sheet(results());
  const std::vector<ClipReportRow> all = rows();

  const fs::path shot = temp_.path() / "sheet.png";
  const ProcessResult screenshot = browse("", {"--screenshot=" + shot.string()});
  ASSERT_TRUE(fs::is_regular_file(shot)) << screenshot.err;
  const std::string png = file_bytes(shot);
  ASSERT_GT(png.size(), 24U);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto be32 = [&png](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1280U);
  EXPECT_EQ(be32(20), 900U);
  EXPECT_GT(png.size(), 20000U);  // a page with pictures, not a blank one

  const ProcessResult plain = dom("");
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_THAT(plain.out, ::testing::HasSubstr("data-loaded=\"yes\""));
  // Every row with evidence has a thumbnail, and each one loaded as the JPEG it is.
  int with_evidence = 0;
  for (const ClipReportRow& row : all) with_evidence += row.evidence_frame.empty() ? 0 : 1;
  const std::vector<std::string> widths =
      all_matches(plain.out, "<img [^>]*data-natural-width=\"([0-9]+)\"");
  ASSERT_EQ(static_cast<int>(widths.size()), with_evidence);
  for (const std::string& width : widths) EXPECT_EQ(width, "128");
  EXPECT_THAT(plain.out, ::testing::HasSubstr("data-shown=\"" + std::to_string(all.size()) + "\""));
  // Links resolve to files below the folder.
  const fs::path folder = fs::canonical(results());
  const std::vector<std::string> links = all_matches(plain.out, "(?:href|src)=\"([^\"#]+)\"");
  EXPECT_FALSE(links.empty());
  for (const std::string& link : links) {
    const fs::path file = fs::weakly_canonical(folder / percent_decoded(link));
    EXPECT_TRUE(fs::is_regular_file(file)) << link;
    EXPECT_EQ(file.string().rfind(folder.string() + "/", 0), 0U) << link;
  }

  struct Filter {
    const char* fragment;
    std::function<bool(const ClipReportRow&)> shows;
  };
  const std::vector<Filter> filters = {
      {"#class=Needs%20Review", [](const ClipReportRow& r) { return r.status == "Needs Review"; }},
      {"#class=Person+Detected&reviewed=no",
       [](const ClipReportRow& r) {
         return r.status == "Person Detected" && review_clip_key(r) != "cam.avi";
       }},
      {"#reviewed=yes", [](const ClipReportRow& r) { return review_clip_key(r) == "cam.avi"; }},
      {"#class=Nonsense", [](const ClipReportRow&) { return true; }},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.fragment);
    const ProcessResult run = dom(f.fragment);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::string> expected;
    for (const ClipReportRow& row : all) {
      if (f.shows(row)) expected.push_back(html_escape(review_clip_key(row)));
    }
    // Articles without the hidden attribute are the ones on screen.
    const std::vector<std::string> visible =
        all_matches(run.out, "<article class=\"clip\"(?![^>]*hidden)[^>]*data-clip=\"([^\"]*)\"");
    EXPECT_EQ(visible, expected);
    EXPECT_THAT(run.out, ::testing::HasSubstr("data-shown=\"" + std::to_string(expected.size()) + "\""));
  }
}

}  // namespace
}  // namespace tovrin::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // CTest reads 77 as "skipped" (SKIP_RETURN_CODE).
  if (result == 0 && tovrin::testing::chromium_path().empty()) return 77;
  return result;
}
