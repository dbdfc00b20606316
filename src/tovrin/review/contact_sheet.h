#pragma once
// "report.html": a contact sheet of a results folder for any browser. One page that needs
// nothing but the folder it lies in: inline style and script only, no network, every link
// and image relative to the folder (so it still works after the folder is moved or zipped).
// Each clip shows its evidence frame, class, trigger time, frames, description and
// rationale, its reviewed mark and note, and links to its evidence and clip copy; the page
// filters by class and reviewed state.
//
// The page honours a fragment such as "#class=Needs%20Review&reviewed=no" (class: one of the
// three class texts; reviewed: "yes" or "no"), so a filtered view can be bookmarked or
// handed on; after the images have loaded it records each image's natural width in the
// image's data-natural-width attribute.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrin/report/reporting.h"
#include "tovrin/review/review_marks.h"

namespace tovrin {

inline constexpr std::string_view CONTACT_SHEET_FILE_NAME = "report.html";
// Where an export puts a clip's original when the results folder holds no copy of it.
inline constexpr std::string_view ORIGINAL_CLIPS_FOLDER_NAME = "original_clips";

// Text for HTML content and quoted attribute values: & < > " ' escaped; bytes that are not
// UTF-8 become U+FFFD.
std::string html_escape(std::string_view text);

// A relative link to a file below the page's folder, as a URL path: the segments (split at
// "/") percent-encoded byte by byte except for letters, digits and "-._~", so that no clip
// name ("#1.mp4", "a?b.avi", "50%.mkv") can end the path or escape the folder.
std::string url_path(std::string_view relative_path);

// The time to show as a clip's trigger: the strongest frame's time, else the time in its
// evidence frame's name ("{stem}_{t:.1f}s.jpg", possibly with "_2"), else none.
std::optional<double> shown_trigger_seconds(const ClipReportRow& row);

// The page for `rows` with `marks`. Links point only at files that exist below `folder`
// (the folder the page is written into): the evidence frame in "evidence_frames", the
// clip's copy in "flagged_clips" or "needs_review", or its original in "original_clips".
std::string contact_sheet_html(const std::vector<ClipReportRow>& rows, const ReviewMarks& marks,
                               const std::filesystem::path& folder);

// Writes the page into `folder` in one atomic step.
void write_contact_sheet(const std::filesystem::path& folder,
                         const std::vector<ClipReportRow>& rows, const ReviewMarks& marks);
// The same for a results folder from its own report.csv and review marks (a damaged report
// or marks file throws ValueError and nothing is written). Returns the number of clips.
std::size_t write_contact_sheet(const std::filesystem::path& results_folder);

}  // namespace tovrin
