// The window read at a glance: rows that never get fewer as the window grows, every column
// in view, an error's reason shown whole, saved results that read as their scan left them,
// reports saved by spreadsheets, visible keyboard focus, signs of life during long steps,
// and a results folder that nothing could open.
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QTreeWidget>
#include <atomic>
#include <fstream>
#include <thread>
#include <opencv2/imgcodecs.hpp>

#include "gui/tovrin_app.h"
#include "gui_test_support.h"
#include "tovrin/report/reporting.h"
#include "tovrin/scan/scan_state.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::testing;

namespace {

// The tests divide the table's viewport height by this to count whole rows, rounding down: 95 px
// counts as 3 rows and 89 px as 2. It is not measured from the table, so it has to match the
// height the window gives its rows.
constexpr int kRowHeight = 30;
const QString DASH = QString::fromUtf8("\u2014");

// The status text as the window shows it: a dot, a space, then the word. Comparing against the
// whole string checks the dot as well.
QString badge(const char* text) { return QString::fromUtf8("\u25cf ") + QString::fromUtf8(text); }


// Flattens the table to one string per row, in display order, so that a single comparison covers
// every cell and the order of the rows. A row reads like "lobby.mp4|Person Detected|4.0s|high|3|"
// followed by a dash.
QStringList cells(const TestWindow& w) {
  QStringList out;
  for (int r = 0; r < w.table()->topLevelItemCount(); ++r) {
    QStringList row;
    for (int c = 0; c < 6; ++c) row << w.table()->topLevelItem(r)->text(c);
    out << row.join(QLatin1Char('|'));
  }
  return out;
}

using Played = std::shared_ptr<std::vector<std::vector<std::string>>>;

// The window's options with a clip player that records how it is started.
TovrinAppOptions recording_player(const TestWindow& w, const Played& played) {
  // Starts from the test window's own options, so that only the player is replaced.
  TovrinAppOptions o = w.options();
  // The lambda holds its own share of the list, which therefore lives as long as the window can
  // still start a player.
  o.launch_player = [played](const std::vector<std::string>& argv) { played->push_back(argv); };
  return o;
}

// Where a player that takes a start time is told to start each row's clip with no pre-roll:
// its trigger time to the millisecond ("--start-time=4.033"); empty for a clip that opens
// plainly, without a trigger time.
QStringList trigger_starts(const TestWindow& w, const Played& played) {
  // Has to stay in scope until the loop is over, because every key press below may look for a
  // player.
  const PlayerOnPath player(w);
  // Any pre-roll would shift the start away from the trigger time. The spin box is left at 0
  // afterwards.
  w.spin("preroll_spin")->setValue(0);
  QStringList starts;
  for (int row = 0; row < w.table()->topLevelItemCount(); ++row) {
    // Return may start no recorded player for a row. Without this count, such a row would be given
    // the start time of the row before it.
    const std::size_t before = played->size();
    w.select_row(row);
    QTest::keyClick(w.table(), Qt::Key_Return);
    // Element 1 is the first argument after the program name. The comparison is made right after
    // the key press, so the player has to be started within it and not later from the event loop.
    starts << (played->size() > before ? QString::fromStdString(played->back().at(1)) : QString());
  }
  return starts;
}

// Resizes the shown window and lets every layout below it take the new size now.
void resize_and_lay_out(TestWindow& w, QSize size) {
  // The window system may apply a new size late, so the wait below comes before any layout work;
  // otherwise the layouts would settle on the old size.
  w.root->resize(size);
  QTRY_COMPARE(w.root->size(), size);
  // Laying out one level can post new layout requests for the levels around or below it, so one
  // pass may leave nested layouts half settled. Only layout requests are delivered here; other
  // events stay in the queue.
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    w.root->centralWidget()->layout()->activate();
  }
}

// Shows the window and makes it the active one. Qt gives the keyboard focus only to widgets of the
// active window, so key presses and focus checks depend on this.
void show_active(TestWindow& w) {
  w.root->show();
  QVERIFY(QTest::qWaitForWindowExposed(w.root));
  QApplication::setActiveWindow(w.root);
  QVERIFY(QTest::qWaitForWindowActive(w.root));
}

// A finished scan's results folder: the report, its evidence and the state file beside it,
// as the scan wrote them, with the results the window listed while the scan ran.
struct FinishedScan {
  fs::path folder;
  // In the same order as the rows of the report and the clips of the state file, so index 0 is the
  // lobby clip in all three.
  std::vector<VideoScanResult> live;
};

// Builds the results once in memory, then writes them out twice: the rows to the report, the
// trigger times and clip times to the state file. The flag "finished" changes only the state file.
// The caller can feed "live" to the window and compare that with what loading the folder gives.
FinishedScan write_finished_scan(const TestWindow& w, bool finished) {
  const fs::path clips = w.path("clips");
  const fs::path folder = w.path("results");
  fs::create_directories(clips);
  fs::create_directories(folder / "evidence_frames");
  for (const char* clip : {"lobby.mp4", "gate.avi", "yard.mkv", "dock.mov"})
    std::ofstream(clips / clip) << "x";
  // A small plain picture is enough: the evidence files have to be readable images, but their
  // content is not checked.
  const cv::Mat frame(90, 160, CV_8UC3, cv::Scalar(40, 120, 200));
  // The time in the name matters when the report is read without its state file. The lobby name's
  // 4.0 s agrees with its strongest frame at 4.033 s; the dock name's 1.0 s does not agree with
  // 5.5 s.
  const fs::path lobby_frame = folder / "evidence_frames" / "lobby_4.0s.jpg";
  const fs::path dock_frame = folder / "evidence_frames" / "dock_1.0s.jpg";
  cv::imwrite(lobby_frame.string(), frame);
  cv::imwrite(dock_frame.string(), frame);
  // A clip without a strongest time gets no person votes and no description, so the rows for
  // "gate.avi" and "yard.mkv" stay consistent with their status.
  const auto row = [&](const char* clip, const char* status, const fs::path& evidence,
                       std::optional<double> strongest, const char* confidence,
                       const char* error) {
    return ClipReportRow{.video_path = (clips / clip).string(),
                         .status = status,
                         .duration_seconds = 8.0,
                         .frames_analysed = 3,
                         .person_votes = strongest ? 1 : 0,
                         .review_votes = 1,
                         .evidence_frame = evidence.string(),
                         .strongest_timestamp_seconds = strongest,
                         .strongest_confidence = confidence,
                         .description = strongest ? "A man in a dark coat." : "",
                         .rationale = "Because.",
                         .error = error};
  };
  // The lobby trigger of 4.0334 s rounds to the 4.033 s in its row, so the report and the state
  // file lead to the same start. The dock trigger of 1.04 s appears exactly only in the state
  // file, so a reload has to read that file to get it right.
  FinishedScan scan{.folder = folder};
  // The trigger is the strongest frame (4.033 s); a clip whose earliest sighting (1.04 s,
  // "low") came before its strongest frame (5.5 s, "high"); one without any; an error.
  scan.live = {
      {.row = row("lobby.mp4", "Person Detected", lobby_frame, 4.033, "high", ""),
       .trigger_timestamp = 4.0334,
       .trigger_confidence = "high",
       .elapsed_seconds = 61.25},
      {.row = row("dock.mov", "Person Detected", dock_frame, 5.5, "high", ""),
       .trigger_timestamp = 1.04,
       .trigger_confidence = "low",
       .elapsed_seconds = 12.5},
      {.row = row("gate.avi", "No Person Detected", {}, std::nullopt, "", ""),
       .trigger_timestamp = std::nullopt,
       .trigger_confidence = "medium",
       .elapsed_seconds = 30.0},
      {.row = row("yard.mkv", "Needs Review", {}, std::nullopt, "", "Could not open video"),
       .trigger_timestamp = std::nullopt,
       .trigger_confidence = "",
       .elapsed_seconds = 0.5},
  };
  std::vector<ClipReportRow> rows;
  ScanState state{.input_folder = clips.string(), .finished = finished};
  // One loop fills both lists, which keeps the report's rows and the state's clips in step.
  for (const VideoScanResult& r : scan.live) {
    rows.push_back(r.row);
    // The state file names a clip by its bare file name, with the folder kept once in
    // "input_folder", while the report row holds the full path.
    state.clips.push_back(ClipState{.file_name = fs::path(r.row.video_path).filename().string(),
                                    .duration_seconds = 8.0,
                                    .elapsed_seconds = r.elapsed_seconds,
                                    .trigger_timestamp = r.trigger_timestamp,
                                    .trigger_confidence = r.trigger_confidence});
  }
  write_report_csv(folder / "report.csv", rows);
  write_scan_state(folder, state);
  return scan;
}

// Pixels of the focus ring's teal around a control, grabbed from its window.
int ring_pixels(QWidget* control) {
  QWidget* window = control->window();
  const QRect area(control->mapTo(window, QPoint(0, 0)) - QPoint(2, 2),
                   control->size() + QSize(4, 4));
  return count_colour(window->grab(area).toImage(), QColor("#45c4a8"), {}, 12);
}

// Every control of the window that the keyboard reaches; a spin box's own line edit is its
// spin box.
std::vector<QWidget*> keyboard_controls(QWidget* window) {
  // Visibility and the enabled state are read at the time of the call, so the window has to be in
  // its final state first: a collapsed log or a disabled button would be left out of the list.
  std::vector<QWidget*> out;
  for (QWidget* widget : window->findChildren<QWidget*>()) {
    // A widget with a focus proxy hands its focus on, so it would never report having it. The last
    // condition drops widgets of child dialogs, which findChildren also returns although they are
    // windows of their own.
    if (!(widget->focusPolicy() & Qt::TabFocus) || !widget->isVisibleTo(window) ||
        !widget->isEnabled() || widget->focusProxy() != nullptr ||
        qobject_cast<QAbstractSpinBox*>(widget->parentWidget()) != nullptr ||
        widget->window() != window) {
      continue;
    }
    out.push_back(widget);
  }
  return out;
}

// Names a control in failure messages: a button by its text, anything else by its object name, or
// by its class when it has none.
QString name_of(const QWidget* widget) {
  if (const auto* b = qobject_cast<const QPushButton*>(widget)) {
    if (!b->text().isEmpty()) return b->text();
  }
  return widget->objectName().isEmpty() ? QString::fromLatin1(widget->metaObject()->className())
                                        : widget->objectName();
}

// Each control shows a ring in the theme's teal while it has the keyboard focus, at least
// half of its outline's length more teal than without it.
void expect_visible_focus(QWidget* window, const std::vector<QWidget*>& controls) {
  // With an empty list the loop would check nothing and the test would pass.
  QVERIFY(!controls.empty());
  for (QWidget* control : controls) {
    // Takes the focus away first, so that the count without a ring is really taken unfocused, even
    // for the control that had the focus at the start.
    window->setFocus();
    QTRY_VERIFY(!control->hasFocus());
    const int without = ring_pixels(control);
    // Gives the reason that the Tab key would, since a widget or style may draw focus differently
    // after a mouse click.
    control->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY2(control->hasFocus(), qPrintable(name_of(control)));
    const int with = ring_pixels(control);
    // Width plus height is half the perimeter. A 100x30 control needs 130 more teal pixels: with
    // 10 unfocused, it has to show at least 140 focused.
    const int outline = control->width() + control->height();
    QVERIFY2(with - without >= outline,
             qPrintable(QStringLiteral("%1: %2 teal pixels focused, %3 without, outline %4")
                            .arg(name_of(control))
                            .arg(with)
                            .arg(without)
                            .arg(outline)));
  }
}

}  // namespace

// Each test opens its own TestWindow and either feeds it events directly or runs a replaced scan,
// so no test depends on what another left behind. A function ending in "_data" supplies the rows
// for the test of the same name, which runs once per row.
class GlanceTest : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this after every test and every data row, when the test's local window is already
  // gone. A worker still alive here would run on into the next test.
  void cleanup() { QVERIFY2(workers_finished(), "a worker thread outlived its test"); }

  void tallerWindowNeverShowsFewerRows_data() {
    QTest::addColumn<bool>("log_shown");
    QTest::newRow("log hidden") << false;
    QTest::newRow("log shown") << true;
  }

  // Grows one window in steps of 20 px from 720 to 900 and compares each height with the one
  // before, so a layout that switches its spacing at some height and takes room from the table is
  // caught at that step.
  void tallerWindowNeverShowsFewerRows() {
    QFETCH(bool, log_shown);
    TestWindow w;
    w.open();
    show_active(w);
    if (log_shown) w.toggle_log();
    int previous_height = 0;
    QString previous;
    for (int height = 720; height <= 900; height += 20) {
      resize_and_lay_out(w, QSize(1180, height));
      const int shown = w.table()->viewport()->height();
      const QString here = QStringLiteral("%1 px: table %2 px (%3 rows)")
                               .arg(height)
                               .arg(shown)
                               .arg(double(shown) / kRowHeight, 0, 'f', 1);
      QVERIFY2(shown >= previous_height, qPrintable(here + QStringLiteral(", after ") + previous));
      // The division rounds down, so 90 px is the least that passes.
      QVERIFY2(shown / kRowHeight >= 3, qPrintable(here));
      // Nothing gives its own height for the rows.
      for (QPushButton* b : w.root->findChildren<QPushButton*>()) {
        // A hidden button need not have been given a size by the layout, so only visible ones
        // count.
        if (b->isVisible()) {
          QVERIFY2(b->height() >= b->sizeHint().height(), qPrintable(here + " " + name_of(b)));
        }
      }
      if (log_shown) {
        // The log shares the height with the table, so the table's rows must not come from
        // squeezing the log below three lines of text.
        QVERIFY2(w.log()->height() >= 3 * w.log()->fontMetrics().lineSpacing(), qPrintable(here));
      }
      previous_height = shown;
      previous = here;
    }
    // With room for them, the gaps are back at their full size and the table has the ten
    // rows it asks for.
    resize_and_lay_out(w, QSize(1180, 1100));
    QVERIFY2(w.table()->viewport()->height() >= 10 * kRowHeight,
             qPrintable(QString::number(w.table()->viewport()->height())));
    // Only one of the two data rows takes the picture, since both would write the same file.
    if (!log_shown) screenshot(w.root, QStringLiteral("glance-1180x1100.png"));
  }

  void everyColumnInViewWithoutScrolling_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("clips");
    QTest::newRow("smallest, empty") << 1060 << 0;
    QTest::newRow("smallest, filled") << 1060 << 12;
    QTest::newRow("default, empty") << 1180 << 0;
    QTest::newRow("default, filled") << 1180 << 12;
    QTest::newRow("wide, filled") << 1600 << 12;
  }

  // The number of clips matters as well as the width: long names and long times must not push
  // columns out of view, and an empty table must still show every heading.
  void everyColumnInViewWithoutScrolling() {
    QFETCH(int, width);
    QFETCH(int, clips);
    TestWindow w;
    w.open();
    // The results are fed as events and no scan runs. Positions count from 1, so the last of 12
    // clips is number 12 of 12; with 0 clips the table stays empty.
    for (int i = 0; i < clips; ++i) {
      VideoScanResult r{.row = {.video_path = w.path(QStringLiteral("a camera with a long name %1.mp4")
                                                         .arg(i))
                                              .string(),
                                .status = "No Person Detected",
                                .frames_analysed = 12},
                        .elapsed_seconds = 1234.5};
      w.feed(finished_clip(r, i + 1, clips));
    }
    show_active(w);
    resize_and_lay_out(w, QSize(width, 800));
    QHeaderView* header = w.table()->header();
    QWidget* viewport = w.table()->viewport();
    // The columns fill the table exactly: no scroll range, "Elapsed" ends inside it.
    QTRY_COMPARE(header->length(), viewport->width());
    QTRY_COMPARE(w.table()->horizontalScrollBar()->maximum(), 0);
    QVERIFY(!w.table()->horizontalScrollBar()->isVisible());
    // The right edge of the last column in viewport coordinates: a column that starts at 1000 and
    // is 80 wide ends at 1080, which fits a viewport of 1080 but not one of 1079.
    const int elapsed_end = header->sectionViewportPosition(5) + header->sectionSize(5);
    QVERIFY2(elapsed_end <= viewport->width(),
             qPrintable(QStringLiteral("Elapsed ends at %1 of %2").arg(elapsed_end).arg(
                 viewport->width())));
    // Every heading still fits its column, the file name's included.
    for (int i = 0; i < 6; ++i) {
      QVERIFY2(header->sectionSize(i) >= header->sectionSizeHint(i),
               qPrintable(w.table()->headerItem()->text(i)));
    }
    if (clips > 0) {
      // The column may be too narrow for the name, so the tooltip has to give it whole.
      QCOMPARE(w.table()->topLevelItem(0)->toolTip(0),
               QStringLiteral("a camera with a long name 0.mp4"));
    }
  }

  // The sentence can wrap at its spaces. The path has stretches far longer than a line without any
  // space, so it needs other places to break. Both are tried at two window sizes.
  void errorReasonShownWhole_data() {
    QTest::addColumn<QString>("error");
    QTest::addColumn<QSize>("size");
    const QString words = QStringLiteral(
        "Could not open video: the container says 444 frames but the index holds 68, and the "
        "decoder gave up at the first missing one");
    const QString path = QStringLiteral(
        "Could not open video: /srv/cctv/2026-12-14/north_gate_camera_03/"
        "recording_2026-12-14T02-15-00_segment_0007_broken.avi");
    QTest::newRow("sentence, smallest") << words << QSize(1060, 720);
    QTest::newRow("sentence, default") << words << QSize(1180, 800);
    QTest::newRow("long path, smallest") << path << QSize(1060, 720);
    QTest::newRow("long path, default") << path << QSize(1180, 800);
  }

  void errorReasonShownWhole() {
    QFETCH(QString, error);
    QFETCH(QSize, size);
    TestWindow w;
    w.open();
    VideoScanResult r{.row = {.video_path = w.path("broken.avi").string(),
                              .status = "Needs Review",
                              .error = error.toStdString()}};
    w.feed(finished_clip(r, 1, 1));
    show_active(w);
    resize_and_lay_out(w, size);
    // The preview shows the reason only for the current row, so the row has to be selected first.
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    const QString whole = QStringLiteral("Error: ") + error;
    QCOMPARE(w.preview()->details(), whole);
    QLabel* details = w.preview_details();
    // Laid out once the pane has fitted the text to its width and made room for it.
    const auto in_pane = [&] {
      return QRect(details->mapTo(w.preview(), QPoint(0, 0)), details->size());
    };
    // Fitting the text to the pane's width and growing the label take several turns of the event
    // loop. Waiting for all the conditions together avoids measuring a label that is only partly
    // laid out.
    wait_until([&] {
      return details->isVisible() && details->height() > 0 &&
             details->height() >= details->heightForWidth(details->width()) &&
             w.preview()->rect().contains(in_pane());
    });
    QVERIFY(details->height() >= details->heightForWidth(details->width()));
    QString drawn = details->text();
    // The label's text may carry zero-width spaces as invisible places to break a long path. They
    // are taken out before the comparison, so that only a changed or shortened reason fails.
    drawn.remove(QChar(0x200B));
    QCOMPARE(drawn, whole);
    QVERIFY(!drawn.contains(QString::fromUtf8("\u2026")));
    QVERIFY(details->wordWrap());
    // Wrapped onto lines within the pane, all of them inside it.
    QVERIFY2(details->height() >= 2 * details->fontMetrics().lineSpacing(),
             qPrintable(QString::number(details->height())));
    QVERIFY(details->width() <= w.preview()->width());
    const QRect placed = in_pane();
    // Each arg() fills the lowest number still open, so the pane's size comes from the fifth and
    // sixth calls although it is printed first.
    QVERIFY2(w.preview()->rect().contains(placed),
             qPrintable(QStringLiteral("pane %5x%6 hfw %7: %1,%2 %3x%4")
                            .arg(placed.x())
                            .arg(placed.y())
                            .arg(placed.width())
                            .arg(placed.height())
                            .arg(w.preview()->width())
                            .arg(w.preview()->height())
                            .arg(details->heightForWidth(details->width()))));
    screenshot(w.root, QStringLiteral("glance-error-%1x%2.png").arg(size.width()).arg(size.height()));
  }

  void reloadedResultsReadAsTheScanLeftThem_data() {
    QTest::addColumn<bool>("finished");
    QTest::newRow("finished scan") << true;
    QTest::newRow("scan that did not finish") << false;
  }

  // Works in three stages: feed the results as a scan would and note the cells and start times,
  // run a failing scan that clears the table, then load the folder and expect the same cells and
  // start times. The stage in between makes sure that nothing compared at the end is left over
  // from the first.
  void reloadedResultsReadAsTheScanLeftThem() {
    QFETCH(bool, finished);
    TestWindow w;
    auto played = std::make_shared<std::vector<std::vector<std::string>>>();
    TovrinAppOptions o = recording_player(w, played);
    // The scan the window runs after this one fails part of the way in, elsewhere.
    o.scan = [](const ScanConfig&, const EventHandler& post, const CancelFlag*) {
      post(ScanEvent{.kind = "scan_started", .message = "Found 5 video(s).", .total = 5});
      // Leaves the window at clip 2 of 5 and 20% before the failure, so the progress checks after
      // loading can tell a real reset from values left standing.
      post(ScanEvent{.kind = "video_started", .message = "Selecting frames", .filename = "x.mp4",
                     .current = 2, .total = 5, .progress = 0.2});
      throw RuntimeError("the footage drive went away");
    };
    w.open(o);
    const FinishedScan scan = write_finished_scan(w, finished);
    const int total = static_cast<int>(scan.live.size());
    for (int i = 0; i < total; ++i) w.feed(finished_clip(scan.live[i], i + 1, total));
    // An unfinished scan gets no "completed" event, matching the "finished" flag written to its
    // state file.
    if (finished) {
      w.feed(ScanEvent{.kind = "completed", .message = "Scan complete.",
                       .total = total, .progress = 1.0});
    }
    const QStringList as_scanned = cells(w);
    // Noted now, because the failing scan below removes these rows.
    const QStringList starts_as_scanned = trigger_starts(w, played);
    // The window has moved on since: a failed scan elsewhere, which emptied the table.
    w.set_input(w.dir.path());
    w.set_output(w.path("elsewhere"));
    w.start();
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), badge("Error"), WORKER_TIMEOUT_MS);
    QCOMPARE(w.table()->topLevelItemCount(), 0);

    QVERIFY(w.app->load_results(scan.folder));
    // The cells hold each clip's confidence; a player starts at its exact trigger time.
    QCOMPARE(cells(w), as_scanned);
    QCOMPARE(trigger_starts(w, played), starts_as_scanned);
    // A report whose state says the scan did not finish must not read as complete, although its
    // rows load just the same.
    QCOMPARE(w.status(), finished ? badge("Complete") : badge("Idle"));
    QCOMPARE(w.badge_role(),
             finished ? QStringLiteral("success") : QStringLiteral("secondary"));
    QCOMPARE(w.progress_detail(), finished ? QStringLiteral("100%") : DASH);
    // The bar counts in thousandths, so a finished scan stands at 1000 and an unfinished one at 0,
    // not at the 200 of the failed scan.
    QCOMPARE(w.progress(), finished ? 1000 : 0);
    QCOMPARE(w.clip_progress(), QString());

    // "Open Results Folder" opens the folder on display, not the output field's.
    QVERIFY(w.field("output_entry")->text() != QString::fromStdString(scan.folder.string()));
    w.button("open_results_button")->click();
    // The expected path is resolved first, because the temporary folder may be reached through a
    // symbolic link. The last entry is the one this click added.
    QCOMPARE(w.recorder->opened_paths.back(), fs::canonical(scan.folder).string());
  }

  // Loads the same folder twice: first with no state file, then with one that belongs to other
  // clips. Both must give the values of the report alone.
  void reportAloneGivesItsOwnValues() {
    TestWindow w;
    auto played = std::make_shared<std::vector<std::vector<std::string>>>();
    w.open(recording_player(w, played));
    const FinishedScan scan = write_finished_scan(w, true);
    // The state was written as finished. With the file gone, nothing says so any more, which is
    // why the status below is Idle.
    fs::remove(scan.folder / SCAN_STATE_FILE_NAME);
    QVERIFY(w.app->load_results(scan.folder));
    // Without the clips' own records: the strongest frame's time where it is the frame the
    // evidence was named after, the name's time where it is not; no clip times.
    const QStringList starts = trigger_starts(w, played);
    QCOMPARE(starts.at(0), QStringLiteral("--start-time=4.033"));
    QCOMPARE(starts.at(1), QStringLiteral("--start-time=1.000"));
    // The cell shows the time to one decimal while the player gets 4.033 to the millisecond. The
    // dash stands for the clip time, which the report does not hold.
    QCOMPARE(cells(w).at(0), QStringLiteral("lobby.mp4|Person Detected|4.0s|high|3|") + DASH);
    QCOMPARE(w.progress_detail(), DASH);
    QCOMPARE(w.status(), badge("Idle"));
    // A state file of other clips is not taken for this report's.
    ScanState other{.input_folder = "/elsewhere", .finished = true};
    // Four names, as many as the report has rows, so the state has to be refused for its names and
    // not for its count. Its times and its "low" differ from the report's values, so any use of
    // them would show.
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4", "d.mp4"})
      other.clips.push_back(ClipState{.file_name = name, .elapsed_seconds = 9.0,
                                      .trigger_timestamp = 7.0, .trigger_confidence = "low"});
    write_scan_state(scan.folder, other);
    QVERIFY(w.app->load_results(scan.folder));
    QCOMPARE(trigger_starts(w, played).at(0), QStringLiteral("--start-time=4.033"));
    QCOMPARE(cells(w).at(0), QStringLiteral("lobby.mp4|Person Detected|4.0s|high|3|") + DASH);
  }

  void spreadsheetReportsAndForeignHeaders_data() {
    QTest::addColumn<QByteArray>("before");  // put in front of the report
    QTest::addColumn<QByteArray>("header");  // replaces the header line; empty: kept
    QTest::addColumn<QString>("message");    // empty: the report opens
    // The three bytes that some spreadsheets put in front of UTF-8 text. If they were read as part
    // of the first heading, "video_path" would no longer match.
    const QByteArray bom("\xef\xbb\xbf");
    QTest::newRow("byte-order mark") << bom << QByteArray() << QString();
    QTest::newRow("renamed column")
        << QByteArray() << QByteArray("video_path,status,duration,frames_analysed\r\n")
        << QStringLiteral("column 3 is 'duration', not 'duration_seconds'");
    // Combines both cases: the mark must neither hide the wrong heading nor shift the column
    // number in the message.
    QTest::newRow("renamed column behind a byte-order mark")
        << bom << QByteArray("video_path,status,duration,frames_analysed\r\n")
        << QStringLiteral("column 3 is 'duration', not 'duration_seconds'");
    QTest::newRow("foreign file") << QByteArray() << QByteArray("name,age\r\n")
                                  << QStringLiteral("column 1 is 'name', not 'video_path'");
  }

  void spreadsheetReportsAndForeignHeaders() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, header);
    QFETCH(QString, message);
    TestWindow w;
    w.open();
    const FinishedScan scan = write_finished_scan(w, true);
    std::string text;
    {
      // Read and written in binary so that the CRLF line ends stay as they are. The inner block
      // closes the file before it is written again.
      std::ifstream in(scan.folder / "report.csv", std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Puts the new header in place of everything up to and including the first CRLF, so the data
    // rows stay untouched. This relies on the report ending its lines with CRLF.
    if (!header.isEmpty()) text = header.toStdString() + text.substr(text.find("\r\n") + 2);
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the report is loaded.
    std::ofstream(scan.folder / "report.csv", std::ios::binary | std::ios::trunc)
        << before.toStdString() << text;
    const bool opened = w.app->load_results(scan.folder);
    if (message.isEmpty()) {
      QVERIFY2(opened, qPrintable(w.recorder->boxes.empty() ? QString()
                                                            : w.recorder->boxes[0].second));
      QCOMPARE(w.table()->topLevelItemCount(), 4);
      QCOMPARE(w.table()->topLevelItem(0)->text(0), QStringLiteral("lobby.mp4"));
      return;
    }
    QVERIFY(!opened);
    // One refusal gives exactly one message box, not one for each wrong column: the foreign file
    // has two wrong headings and reports the first.
    QCOMPARE(w.recorder->boxes.size(), std::size_t{1});
    const QString box = w.recorder->boxes[0].second;
    QVERIFY2(box.contains(message), qPrintable(box));
    QVERIFY2(box.contains(QStringLiteral("report.csv, line 1: ")), qPrintable(box));
  }

  void keyboardFocusIsVisibleOnEveryControl() {
    TestWindow w;
    w.open();
    // The evidence image and the clip both exist on disk, so that the preview has something to
    // show and its buttons something to open.
    const fs::path frame = w.path("lobby_1.0s.jpg");
    cv::imwrite(frame.string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(40, 120, 200)));
    std::ofstream(w.path("lobby.mp4")) << "x";
    w.feed(finished_clip({.row = {.video_path = w.path("lobby.mp4").string(),
                                             .status = "Person Detected",
                                             .evidence_frame = frame.string()},
                                     .trigger_timestamp = 1.0},
                                    1, 1));
    show_active(w);
    w.toggle_log();
    // With a row selected, the preview and its buttons take the focus too.
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    QVERIFY(w.button("open_evidence_button")->isEnabled());
    // Collected only after the log is open and a row is selected, because hidden and disabled
    // controls are passed over.
    const std::vector<QWidget*> controls = keyboard_controls(w.root);
    // The ring check covers only what was collected, so a control that lost its keyboard focus
    // would simply drop out of it. This list makes that a failure.
    for (QWidget* expected : std::initializer_list<QWidget*>{
             w.button("check_button"), w.button("about_button"), w.field("input_entry"), w.combo("device_combo"),
             w.combo("strategy_combo"), w.spin("max_frames_spin"), w.button("start_button"),
             w.button("load_results_button"), w.button("open_results_button"), w.button("filter_All"),
             w.table(), w.preview(), w.button("open_evidence_button"), w.button("open_video_button"),
             w.button("log_toggle"), w.log()}) {
      QVERIFY2(std::find(controls.begin(), controls.end(), expected) != controls.end(),
               qPrintable(name_of(expected)));
    }
    expect_visible_focus(w.root, controls);
    screenshot(w.root, QStringLiteral("glance-focus.png"));

    // The dialogs' buttons too.
    QWidget* check = show_system_check(w, sample_report(false, false));
    QVERIFY(QTest::qWaitForWindowExposed(check));
    // The dialog is a window of its own and must be active before its buttons can take the focus.
    QApplication::setActiveWindow(check);
    QVERIFY(QTest::qWaitForWindowActive(check));
    expect_visible_focus(check, keyboard_controls(check));
    check->close();
  }

  void returnWorksInTheSystemCheckDialog_data() {
    QTest::addColumn<QString>("focused");  // button name; empty: as the dialog opens
    QTest::addColumn<bool>("check_started");
    QTest::newRow("as opened: Close") << QString() << false;
    QTest::newRow("Retry Check") << QStringLiteral("retry_button") << true;
    QTest::newRow("Close") << QStringLiteral("close_button") << false;
  }

  // Presses Return on whatever has the focus, so each row checks both where the focus is and what
  // the key does there. Return must close the dialog in all three cases, but start a new check
  // only from the retry button.
  void returnWorksInTheSystemCheckDialog() {
    QFETCH(QString, focused);
    QFETCH(bool, check_started);
    TestWindow w;
    TovrinAppOptions o = w.options();
    // Atomic and shared, because the check may run on a worker thread while the test reads the
    // count.
    auto checks = std::make_shared<std::atomic<int>>(0);
    o.system_check = [checks](const std::string&) {
      ++*checks;
      return sample_report(true, true, "Ready");
    };
    w.open(o);
    show_active(w);
    // The pointer turns null if closing deletes the dialog, so the wait below works whether the
    // dialog is deleted or only hidden.
    QPointer<QWidget> dialog = show_system_check(w, sample_report(false, false));
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QApplication::setActiveWindow(dialog);
    QVERIFY(QTest::qWaitForWindowActive(dialog));
    if (focused.isEmpty()) {
      QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("close_button"));
    } else {
      dialog->findChild<QPushButton*>(focused)->setFocus(Qt::TabFocusReason);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_VERIFY(dialog.isNull() || !dialog->isVisible());
    if (check_started) {
      QTRY_COMPARE_WITH_TIMEOUT(checks->load(), 1, WORKER_TIMEOUT_MS);
    }
    // Waits for the workers before the final count, so that a check started by mistake would still
    // be seen where none is expected.
    QVERIFY(workers_finished());
    QCOMPARE(checks->load(), check_started ? 1 : 0);
    QVERIFY(w.recorder->opened_urls.empty());  // Return opened no web page
  }

  void elapsedTimeBesideLongSteps_data() {
    // With 2 events posted the scan stands at "Loading Gemma model"; with 4 it stands at
    // "Selecting frames". The value -1 holds the preflight, before the scan has begun.
    QTest::addColumn<int>("held_at");  // script events posted before the step under way
    QTest::addColumn<QString>("operation");
    QTest::newRow("preflight") << -1 << QStringLiteral("Validating input");
    QTest::newRow("model load") << 2 << QStringLiteral("Loading Gemma model");
    QTest::newRow("selecting frames") << 4 << QStringLiteral("Selecting frames");
  }

  void elapsedTimeBesideLongSteps() {
    QFETCH(int, held_at);
    QFETCH(QString, operation);
    TestWindow w;
    const fs::path clips = w.path("clips");
    fs::create_directories(clips);
    // The replaced scan posts these events in order, and only as many as the test has released, so
    // it can be stopped in the middle of a chosen step for as long as the test needs.
    auto scan = std::make_shared<GatedScan>(std::vector<ScanEvent>{
        {.kind = "scan_started", .message = "Found 1 video(s).", .total = 1},
        {.kind = "operation", .message = "Loading Gemma model", .total = 1},
        {.kind = "model_loaded", .message = "Using cpu (CPU)", .total = 1},
        {.kind = "video_started", .message = "Selecting frames", .filename = "a.mp4",
         .current = 1, .total = 1},
        {.kind = "operation", .message = "Analysing frame at 0.0s", .filename = "a.mp4",
         .current = 1, .total = 1},
        {.kind = "completed", .message = "Scan complete.", .total = 1, .progress = 1.0},
    });
    // The preflight waits until the test lets it answer (at the latest when the test ends).
    auto preflight_may_answer = std::make_shared<std::atomic<bool>>(held_at >= 0);
    // Destroyed before the window, as it is declared after it. A failed check that leaves the test
    // early therefore still frees the waiting preflight before the window goes.
    struct AnswerOnExit {
      std::shared_ptr<std::atomic<bool>> flag;
      ~AnswerOnExit() { flag->store(true); }
    } answer_on_exit{preflight_may_answer};
    TovrinAppOptions o = w.options();
    o.preflight = [preflight_may_answer](const fs::path&, const fs::path&, const std::string&) {
      while (!preflight_may_answer->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return PreflightResult{.can_start = true, .message = "Ready to scan.", .report = {}};
    };
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.set_input(QString::fromStdString(clips.string()));
    w.start();
    // The preflight case has nothing to release yet: the scan starts only after the preflight has
    // answered.
    if (held_at > 0) {
      scan->release(held_at);
      QTRY_COMPARE_WITH_TIMEOUT(scan->posted(), held_at, WORKER_TIMEOUT_MS);
      // Posted does not yet mean shown: the queue has to be empty before the window's lines can be
      // compared.
      QTRY_VERIFY_WITH_TIMEOUT(w.app->events().empty(), WORKER_TIMEOUT_MS);
    }
    // The step's own line stays as it is; beside it the time the step has taken, counting.
    QTRY_COMPARE(w.operation(), operation);
    QTRY_VERIFY(w.clip_progress().endsWith(QStringLiteral(" s elapsed")));
    // Waiting for exactly "2 s" shows that the time goes on counting while no event arrives, since
    // the step posts nothing in the meantime.
    QTRY_COMPARE_WITH_TIMEOUT(w.clip_progress(), QStringLiteral("2 s elapsed"), 6000);
    QCOMPARE(w.operation(), operation);
    QCOMPARE(w.clip_progress(), QStringLiteral("2 s elapsed"));
    // The next step starts its own count; the first frame shows the within-clip progress.
    preflight_may_answer->store(true);
    // After the preflight two events are needed to reach a new step, since "scan_started" comes
    // before the model load. In the other cases the next single event is enough.
    scan->release(held_at < 0 ? 2 : 1);
    QTRY_VERIFY_WITH_TIMEOUT(!w.clip_progress().startsWith(QStringLiteral("2 s")),
                             WORKER_TIMEOUT_MS);
    scan->release_all();
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), badge("Complete"), WORKER_TIMEOUT_MS);
    QCOMPARE(w.clip_progress(), QString());
  }

  // An opener that ends well says nothing; one whose xdg-open fails leaves a line in the log.
  void resultsFolderNothingCouldOpen() {
    TestWindow w;
    TovrinAppOptions o = w.options();
    o.path_opener = {};  // the desktop's own opener, with a stand-in xdg-open on PATH
    const fs::path opened = w.path("opened");
    // Makes a folder holding a script named xdg-open, and returns a PATH that finds it first. The
    // script creates a marker file ending in its status, so the test can see that it ran, and then
    // exits with that status.
    const auto stand_in = [&](int status) {
      const fs::path bin = w.path(QStringLiteral("bin-%1").arg(status));
      fs::create_directories(bin);
      // The stream closes at the end of the statement. The script has to be closed before it is
      // started, since Linux refuses to run a file that is still open for writing.
      std::ofstream(bin / "xdg-open")
          << "#!/bin/sh\n: > '" << opened.string() << "-" << status << "'\nexit " << status
          << "\n";
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
      return QByteArray::fromStdString(bin.string() + ":/usr/bin:/bin");
    };
    const QByteArray path_before = qgetenv("PATH");
    w.open(o);
    const fs::path folder = w.path("results");
    fs::create_directories(folder);
    w.set_output(QString::fromStdString(folder.string()));
    for (const int status : {0, 3}) {
      // PATH is changed for the click alone and put back before the checks, because a failed check
      // leaves the function and would pass the changed PATH on to later tests.
      qputenv("PATH", stand_in(status));
      w.button("open_results_button")->click();
      qputenv("PATH", path_before);
      // The click itself must not raise a message box, even for the opener that goes on to fail.
      QVERIFY(w.recorder->boxes.empty());
      QTRY_VERIFY_WITH_TIMEOUT(fs::exists(opened.string() + "-" + std::to_string(status)),
                               WORKER_TIMEOUT_MS);
    }
    const QString line = QStringLiteral("Nothing could open the results folder %1: xdg-open ended "
                                        "with status 3")
                             .arg(QString::fromStdString(folder.string()));
    QTRY_VERIFY_WITH_TIMEOUT(w.log_text().contains(line), WORKER_TIMEOUT_MS);
    // One line after two clicks: the opener that ended with status 0 added none.
    QCOMPARE(w.log_text().count(QStringLiteral("Nothing could open")), 1);
  }
};

// Hands out the test as a plain QObject, so the class can stay in this source file. The object has
// no parent, so the caller has to delete it.
QObject* make_glance_test() { return new GlanceTest; }

#include "glance_test.moc"
