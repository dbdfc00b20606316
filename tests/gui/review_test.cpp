// The window as a review tool: its layout at the smallest size, the fitted preview and the
// full-size frame, details of a selected row, saved results, playing a clip at its trigger
// time, folder drops, shortcuts and the desktop openers.
#include <QApplication>
#include <QDialog>
#include <QDropEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "gui/desktop_services.h"
#include "gui/folder_drop.h"
#include "gui/tovrin_app.h"
#include "gui_test_support.h"
#include "tovrin/report/reporting.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::testing;

namespace {

// Builds the report row that the tests here either wrap in a VideoScanResult and feed to the
// window through finished_clip, or save with write_report_csv and load back. Votes, confidence and
// description follow from the status, so "Person Detected" is the only status that gets a
// description. The strongest timestamp stays unset, so a time shown for such a row has to come
// from somewhere else: the trigger time of the result or the name of the evidence file.
ClipReportRow report_row(const fs::path& clip, const std::string& status,
                         const std::string& evidence = "", const std::string& error = "") {
  return ClipReportRow{.video_path = clip.string(),
                       .status = status,
                       .duration_seconds = 8.0,
                       // With an error: a clip that failed before any frame, undecided.
                       .frames_analysed = error.empty() ? 3 : 0,
                       .person_votes = status == "Person Detected" ? 1 : 0,
                       .review_votes = status == "Needs Review" ? 1 : 0,
                       .evidence_frame = evidence,
                       .strongest_timestamp_seconds = std::nullopt,
                       .strongest_confidence = status == "Person Detected" ? "high" : "",
                       .description = status == "Person Detected" ? "A man in a dark coat." : "",
                       .rationale = "One frame showed a person.",
                       .error = error};
}


// Writes a plain frame with a white band over the right tenth of its width: at 1280 pixels the
// band covers x = 1152 to 1279. OpenCV orders the colour blue, green, red, so the ground has a
// blue value of 40 against 255 in the band, which lets a test tell them apart by blue alone. The
// folder must already exist, because imwrite does not create it.
fs::path write_frame(const fs::path& path, int width, int height) {
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(40, 120, 200));
  // A bright band along the right edge: a cropped preview would lose it.
  cv::rectangle(image, cv::Rect(width - width / 10, 0, width / 10, height),
                cv::Scalar(255, 255, 255), cv::FILLED);
  if (!cv::imwrite(path.string(), image)) throw std::runtime_error("cannot write a frame");
  return path;
}

// A results folder as a scan leaves it: a report, one evidence frame and a copied clip.
fs::path write_results(const TestWindow& w, const QString& name) {
  // The clips lie in a folder beside the results, so the report refers to files outside its own
  // folder. The three rows cover a detection with evidence, a clip with nothing found, and a clip
  // that failed with an error.
  const fs::path clips = w.path(name + "-clips");
  const fs::path results = w.path(name);
  fs::create_directories(clips);
  fs::create_directories(results / "evidence_frames");
  for (const char* clip : {"lobby.mp4", "gate.avi", "yard.mkv"}) std::ofstream(clips / clip) << "x";
  // The time in this file name matters: the row carries no timestamp of its own, yet the table is
  // expected to show 4.0s for it.
  const fs::path evidence = write_frame(results / "evidence_frames" / "lobby_4.0s.jpg", 896, 504);
  write_report_csv(results / "report.csv",
                   {report_row(clips / "lobby.mp4", "Person Detected", evidence.string()),
                    report_row(clips / "gate.avi", "No Person Detected"),
                    report_row(clips / "yard.mkv", "Needs Review", "", "Could not open video")});
  return results;
}

// Whether the widget is at least as large as it asks to be (a fixed width counts as what it
// asks).
bool unsquashed(const QWidget* control) {
  // The width asked for is capped by the maximum: a control with a hint of 120 and a maximum of 90
  // passes at 90. The height has no such cap.
  const QSize hint = control->sizeHint();
  return control->height() >= hint.height() &&
         control->width() >= std::min(hint.width(), control->maximumWidth());
}

// Every widget at least as large as it asks to be (a fixed width counts as what it asks).
void expect_unsquashed(const std::vector<QWidget*>& controls, const char* where) {
  // Makes the same two checks as unsquashed, but one by one and with the sizes in the message, so
  // a failure names the control that was squeezed. A failing QVERIFY2 returns from this function
  // only, so the caller has to look at currentTestFailed afterwards.
  for (QWidget* control : controls) {
    const QSize hint = control->sizeHint();
    const QString what = QStringLiteral("%1 %2 at %3x%4, hint %5x%6")
                             .arg(QLatin1String(where),
                                  control->objectName().isEmpty()
                                      ? QString::fromLatin1(control->metaObject()->className())
                                      : control->objectName())
                             .arg(control->width())
                             .arg(control->height())
                             .arg(hint.width())
                             .arg(hint.height());
    QVERIFY2(control->height() >= hint.height(), qPrintable(what));
    QVERIFY2(control->width() >= std::min(hint.width(), control->maximumWidth()), qPrintable(what));
  }
}

}  // namespace

// QTest runs each private slot as a test of its own. Every test builds its own TestWindow, whose
// destructor cancels a scan still running and deletes the window, so no window state passes from
// one test to the next. PATH belongs to the whole process, so the tests that change it must put it
// back.
class ReviewTest : public QObject {
  Q_OBJECT

 private slots:
  // Checks four layouts: two window sizes, each without and with the log. Showing the log takes
  // height from the rest, so the smaller size with the log open is the tightest case.
  void layoutKeepsEveryControlAtItsSize() {
    TestWindow w;
    w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    std::vector<QWidget*> controls;
    for (const QString& setting : SCAN_SETTINGS) controls.push_back(w.find(setting));
    for (QWidget* b : std::initializer_list<QWidget*>{
             w.button("check_button"), w.button("about_button"), w.button("start_button"), w.button("cancel_button"),
             w.button("load_results_button"), w.button("open_results_button"), w.button("open_evidence_button"),
             w.button("open_video_button"), w.button("log_toggle"), w.find("footer"), w.find<QLabel>("status_label")}) {
      controls.push_back(b);
    }
    for (QPushButton* b : w.root->findChildren<QPushButton*>(QRegularExpression("^filter_"))) {
      controls.push_back(b);
    }
    // An assumed height for one table row, used to turn the viewport height into a number of rows.
    // The division rounds down: 89 pixels count as two rows and 90 as three.
    const int row_height = 30;
    for (const QSize size : {QSize(1060, 720), QSize(1180, 800)}) {
      for (const bool log_shown : {false, true}) {
        // The log keeps its state from one round to the next, so it is toggled only when it
        // differs from the state wanted. The second size starts with the log still open from the
        // first and closes it here.
        if (w.log_shown() != log_shown) w.toggle_log();
        w.root->resize(size);
        // The window takes its size, and the spacing that gives way with it is laid out,
        // when the event loop gets to them; wait for that state, then check it.
        QTRY_COMPARE(w.root->size(), size);
        // Repeats the conditions checked below, as one yes or no. It does not fail when time runs
        // out, so a layout that never settles is reported by the checks that follow, with the
        // sizes in their messages.
        wait_until([&] {
          return std::all_of(controls.begin(), controls.end(), unsquashed) &&
                 w.table()->viewport()->height() / row_height >= 3 &&
                 (!log_shown || (w.find("log_box")->isVisible() &&
                                 w.log()->height() >= 3 * w.log()->fontMetrics().lineSpacing()));
        });
        // Kept in a named QByteArray because the checks below take a plain char pointer into it,
        // which must stay valid for the whole round.
        const QByteArray where =
            QStringLiteral("%1x%2%3")
                .arg(size.width())
                .arg(size.height())
                .arg(log_shown ? QStringLiteral(" with the log") : QString())
                .toUtf8();
        expect_unsquashed(controls, where.constData());
        // Without this the test would go on after a failure inside the helper, whose early return
        // does not reach this function.
        if (QTest::currentTestFailed()) return;
        const int rows = w.table()->viewport()->height() / row_height;
        QVERIFY2(rows >= 3, qPrintable(QStringLiteral("%1: room for %2 rows")
                                           .arg(QLatin1String(where))
                                           .arg(rows)));
        if (log_shown) {
          QVERIFY(w.find("log_box")->isVisible());
          QVERIFY2(w.log()->height() >= 3 * w.log()->fontMetrics().lineSpacing(), where);
        }
      }
    }
    // Every heading fits its column.
    for (int i = 0; i < w.table()->columnCount(); ++i) {
      // The section's size hint is the room its heading needs, so a narrower section would cut the
      // text off. The heading itself serves as the failure message.
      QVERIFY2(w.table()->header()->sectionSize(i) >= w.table()->header()->sectionSizeHint(i),
               qPrintable(w.table()->headerItem()->text(i)));
    }
  }

  // Looks at the drawn pixels, since a style sheet can leave a spin box working while its arrows
  // are not painted at all.
  void spinBoxArrowsAreDrawn() {
    TestWindow w;
    w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    const QImage box = w.spin("max_frames_spin")->grab().toImage();
    // The arrows sit in the right-hand 20 pixels, in the text colour; nothing else there is.
    int arrow_pixels = 0;
    for (int y = 0; y < box.height(); ++y) {
      for (int x = box.width() - 20; x < box.width(); ++x) {
        const QColor p = box.pixelColor(x, y);
        // A pixel counts when all three channels are above 180, which takes in light text colours
        // and leaves out a dark ground. The limit of 16 asks for more than a few stray pixels and
        // still allows for soft edges.
        if (p.red() > 180 && p.green() > 180 && p.blue() > 180) ++arrow_pixels;
      }
    }
    QVERIFY2(arrow_pixels >= 16, qPrintable(QString::number(arrow_pixels)));
  }

  // Feeds one finished clip with a 1280 x 720 frame, follows its preview through six layouts, then
  // opens the frame by mouse and by key. The preview pane holds two pictures: pixmap() stays at
  // 480 x 270, while shown_pixmap() is that picture fitted into the room the layout leaves.
  void previewIsFittedNeverCroppedAndOpensFullSize() {
    TestWindow w;
    w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    const fs::path frame = write_frame(w.path("hd_1.0s.jpg"), 1280, 720);
    std::ofstream(w.path("hd.mp4")) << "x";
    VideoScanResult result{.row = report_row(w.path("hd.mp4"), "Person Detected", frame.string()),
                           .trigger_timestamp = 1.0,
                           .trigger_confidence = "high",
                           .elapsed_seconds = 3.0};
    w.feed(finished_clip(result, 1, 1));
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    // The frame shrinks by 0.375 on both sides: 1280 becomes 480 and 720 becomes 270.
    QCOMPARE(w.preview()->pixmap().size(), QSize(480, 270));
    for (const bool log_shown : {false, true}) {
      if (w.log_shown() != log_shown) w.toggle_log();
      for (const QSize size : {QSize(1060, 720), QSize(1180, 800), QSize(1600, 1000)}) {
        w.root->resize(size);
        // The picture is refitted once the layout has given the pane its new room; wait for
        // a fitted picture of the right shape, then check it.
        QTRY_COMPARE(w.root->size(), size);
        // Accepts a picture that lies inside its room and fills it in at least one direction, with
        // 480 x 270 as the upper limit. In a room of 400 x 300 the picture would be 400 x 225: its
        // width meets the room and its height is left with space to spare.
        wait_until([&] {
          const QSize room = w.preview_image()->contentsRect().size();
          const QSize shown = w.preview()->shown_pixmap().size();
          return shown.width() <= room.width() && shown.height() <= room.height() &&
                 (shown.width() == std::min(480, room.width()) ||
                  shown.height() == std::min(270, room.height()));
        });
        const QSize room = w.preview_image()->contentsRect().size();
        const QSize shown = w.preview()->shown_pixmap().size();
        const QString where = QStringLiteral("%1x%2: %3x%4 in %5x%6")
                                  .arg(size.width())
                                  .arg(size.height())
                                  .arg(shown.width())
                                  .arg(shown.height())
                                  .arg(room.width())
                                  .arg(room.height());
        QVERIFY2(shown.width() <= room.width() && shown.height() <= room.height(),
                 qPrintable(where));
        // The whole frame, shrunk: same shape, and as large as the room or the 480 x 270 allow.
        QVERIFY2(std::abs(shown.width() * 270 - shown.height() * 480) <= 480, qPrintable(where));
        QVERIFY2(shown.width() == std::min(480, room.width()) ||
                     shown.height() == std::min(270, room.height()),
                 qPrintable(where));
        // The bright right edge of the frame is in the picture.
        const QImage picture = w.preview()->shown_pixmap().toImage();
        // Samples just inside the right edge at half height. The white band has a blue value near
        // 255 and the ground one near 40, so a picture that had lost its right side would fail
        // here.
        QVERIFY2(picture.pixelColor(picture.width() - 2, picture.height() / 2).blue() > 200,
                 qPrintable(where));
      }
    }

    // A click on the picture, or Enter, opens the frame at full size.
    QLabel* image = w.preview_image();
    // The label receives the click directly, at its centre, where the picture is expected.
    QTest::mouseClick(image, Qt::LeftButton, {}, image->rect().center());
    auto dialogs = w.root->findChildren<QDialog*>(QStringLiteral("evidence_dialog"));
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(dialogs[0]->windowTitle().startsWith(QStringLiteral("Tovrin")));
    // The dialog must show the frame from the file at its own size, not an enlarged copy of the
    // 480 x 270 preview.
    QCOMPARE(dialogs[0]->findChild<QLabel*>(QStringLiteral("evidence_image"))->pixmap().size(),
             QSize(1280, 720));
    w.preview()->setFocus();
    QTest::keyClick(w.preview(), Qt::Key_Return);
    // The first dialog is still a child of the window, so opening the frame a second time brings
    // the count to two.
    QCOMPARE(w.root->findChildren<QDialog*>(QStringLiteral("evidence_dialog")).size(), 2);
    // The placeholder opens nothing.
    w.button("filter_All")->click();
    // Choosing a filter rebuilds the rows with none selected, which puts the placeholder back in
    // the preview. The count must then stay at two.
    QTest::keyClick(w.preview(), Qt::Key_Return);
    QCOMPARE(w.root->findChildren<QDialog*>(QStringLiteral("evidence_dialog")).size(), 2);
  }

  // Covers the ways the details are put together: description and rationale, an error alone, a
  // rationale alone, and a rationale followed by the reason sampling stopped.
  void selectedRowsShowTheirDetails() {
    TestWindow w;
    w.open();
    const fs::path frame = write_frame(w.path("lobby_1.0s.jpg"), 320, 180);
    const std::vector<VideoScanResult> results = {
        {.row = report_row(w.path("lobby.mp4"), "Person Detected", frame.string()),
         .trigger_timestamp = 1.0},
        {.row = report_row(w.path("yard.mkv"), "Needs Review", "", "Could not open video: yard")},
        {.row = report_row(w.path("gate.avi"), "No Person Detected")},
    };
    // Positions count from 1, so the three clips arrive as 1, 2 and 3 of 3.
    for (std::size_t i = 0; i < results.size(); ++i)
      w.feed(finished_clip(results[i], int(i) + 1, 3));
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    QCOMPARE(w.preview()->details(),
             QStringLiteral("A man in a dark coat.\nOne frame showed a person."));
    QVERIFY(!w.preview()->showing_text());
    w.table()->setCurrentItem(w.table()->topLevelItem(1));
    QCOMPARE(w.preview()->text(),
             QStringLiteral("No evidence image available for this result"));
    // The row has a rationale as well, but for a clip that failed the error takes its place.
    QCOMPARE(w.preview()->details(), QStringLiteral("Error: Could not open video: yard"));
    w.table()->setCurrentItem(w.table()->topLevelItem(2));
    QCOMPARE(w.preview()->details(), QStringLiteral("One frame showed a person."));
    w.button("filter_All")->click();  // the rows again, none selected
    QCOMPARE(w.preview()->details(), QString());

    // Decided on the frames it had before its sampling stopped: its class, and why it rests
    // on fewer frames; it does not count as an error.
    ClipReportRow stopped = report_row(w.path("dock.mp4"), "No Person Detected");
    // Set by hand, because report_row given an error would make this 0 and so describe a clip that
    // failed before any frame.
    stopped.frames_analysed = 2;
    stopped.error = "Decided on 2 analysed frame(s); sampling stopped: Could not decode selected "
                    "frame at 6.0s";
    VideoScanResult partly{.row = stopped};
    w.feed(finished_clip(partly, 4, 4));
    QTreeWidgetItem* last = w.table()->topLevelItem(w.table()->topLevelItemCount() - 1);
    QCOMPARE(last->text(1), QStringLiteral("No Person Detected"));
    w.table()->setCurrentItem(last);
    // The reason follows the rationale on its own line, without the "Error: " in front that a
    // failed clip gets.
    QCOMPARE(w.preview()->details(),
             QStringLiteral("One frame showed a person.\n") + QString::fromStdString(stopped.error));
    // Both gate.avi and dock.mp4 count here, so the error text on the second has not moved it out
    // of its class.
    QCOMPARE(w.summary_count("No Person Detected"), QStringLiteral("2"));
  }

  // Loads a good folder first, then tries several bad ones and a cancelled chooser. After each of
  // these the three rows, or the count on the filter, must still be those of the good folder.
  void openResultsFillsTheTableOrChangesNothing() {
    TestWindow w;
    w.open();
    const fs::path results = write_results(w, QStringLiteral("results"));
    w.recorder->next_folder = QString::fromStdString(results.string());
    w.button("load_results_button")->click();
    QCOMPARE(w.recorder->chooser_titles.back(), QStringLiteral("Choose a results folder to open"));
    // The message may be evaluated even when the check passes, so it must not index into an empty
    // list of boxes.
    QVERIFY2(w.recorder->boxes.empty(),
             qPrintable(w.recorder->boxes.empty() ? QString() : w.recorder->boxes[0].second));
    const QString dash = QString::fromUtf8("\u2014");
    QCOMPARE(w.table()->topLevelItemCount(), 3);
    // The 4.0s matches the name of the evidence file, as the saved row has no timestamp. A dash
    // stands wherever there is no value to show.
    QCOMPARE(w.row_cells(0),
             (QStringList{"lobby.mp4", "Person Detected", "4.0s", "high", "3", dash}));
    QCOMPARE(w.row_cells(1),
             (QStringList{"gate.avi", "No Person Detected", dash, dash, "3", dash}));
    // The report gives this clip the status "Needs Review", but it has an error and no analysed
    // frames, so the table shows it as an error and the Errors filter counts it.
    QCOMPARE(w.row_cells(2).at(1), QStringLiteral("Error"));
    QCOMPARE(w.filter_caption("All"), QStringLiteral("All (3)"));
    QCOMPARE(w.filter_caption("Errors"), QStringLiteral("Errors (1)"));
    QCOMPARE(w.summary_count("Person Detected"), QStringLiteral("1"));
    QCOMPARE(w.summary_count("No Person Detected"), QStringLiteral("1"));
    w.button("filter_Errors")->click();
    QCOMPARE(w.table()->topLevelItemCount(), 1);
    // Brings all three rows back, so that row 0 below is lobby.mp4 again and not the failed clip.
    w.button("filter_All")->click();
    // The buttons open that folder's evidence and clips.
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    QCOMPARE(w.preview()->pixmap().size(), QSize(480, 270));
    w.button("open_evidence_button")->click();
    // The path is expected in its canonical form, which can differ from the one built here when
    // the temporary folder is reached through a symbolic link.
    QCOMPARE(w.recorder->opened_paths.back(),
             fs::canonical(results / "evidence_frames" / "lobby_4.0s.jpg").string());
    QVERIFY(w.field("output_entry")->text() != QString::fromStdString(results.string()));  // view only

    // A malformed report, a foreign CSV or no report at all: a box, and nothing changes.
    const fs::path broken = w.path("broken");
    fs::create_directories(broken);
    // Three ways to be no report: two of the expected columns without the rest, a table about
    // something else, and the first bytes of a PNG image.
    const std::vector<std::string> bad = {
        "video_path,status\r\n/x.mp4,Person Detected\r\n",
        "name,age\r\nBob,42\r\n",
        std::string("\x89PNG\r\n\x1a\n", 8),
    };
    for (const std::string& text : bad) {
      // Binary mode writes the bytes exactly as given. Opening the file empties it of the previous
      // text, and the temporary stream closes at the end of the statement, so the load below reads
      // a complete file.
      std::ofstream(broken / "report.csv", std::ios::binary) << text;
      // Cleared in each round, so that a size of one means exactly one box for this attempt.
      w.recorder->boxes.clear();
      QVERIFY(!w.app->load_results(broken));
      QCOMPARE(w.recorder->boxes.size(), std::size_t{1});
      QCOMPARE(w.recorder->boxes[0].first, QStringLiteral("Tovrin"));
      QVERIFY2(w.recorder->boxes[0].second.startsWith(QStringLiteral("Could not open results.\n")),
               qPrintable(w.recorder->boxes[0].second));
      QCOMPARE(w.table()->topLevelItemCount(), 3);
      // The folder on display is still the one opened before.
      w.button("open_results_button")->click();
      // Shows that the failed load has not replaced the folder behind the button, which the
      // unchanged rows alone would not prove.
      QCOMPARE(w.recorder->opened_paths.back(), fs::canonical(results).string());
    }
    // The folder itself remains, so this is the case of a folder without a report, and the message
    // has to name the file that was looked for.
    fs::remove(broken / "report.csv");
    w.recorder->boxes.clear();
    QVERIFY(!w.app->load_results(broken));
    QVERIFY(w.recorder->boxes[0].second.contains(QStringLiteral("report.csv")));
    QCOMPARE(w.filter_caption("All"), QStringLiteral("All (3)"));

    // A cancelled chooser changes nothing either.
    w.recorder->next_folder.clear();
    w.button("load_results_button")->click();
    QCOMPARE(w.table()->topLevelItemCount(), 3);
  }

  // Pressing Enter on a row can take two paths: a launched player with a start time, or the plain
  // path opener. The list in played and the recorder's opened_paths show which one was taken.
  void activatingARowPlaysTheClipAtItsTriggerTime() {
    TestWindow w;
    // Shared with the lambda because the window is declared first and therefore destroyed last: it
    // still holds the launcher when this local pointer has gone.
    auto played = std::make_shared<std::vector<std::vector<std::string>>>();
    TovrinAppOptions o = w.options();
    o.launch_player = [played](const std::vector<std::string>& argv) { played->push_back(argv); };
    w.open(o);
    const fs::path clip = w.path("lobby.mp4");
    std::ofstream(clip) << "x";
    // The first clip has a trigger time and the second has none. Both point at the same file, so
    // only the trigger time decides how it is opened.
    w.feed(finished_clip({.row = report_row(clip, "Person Detected"),
                                     .trigger_timestamp = 4.25},
                                    1, 2));
    w.feed(finished_clip({.row = report_row(clip, "No Person Detected")}, 2, 2));

    // A player on PATH that takes a start time gets it.
    const PlayerOnPath player(w);
    // From the trigger time itself: no pre-roll (its default is checked with the keys).
    w.spin("preroll_spin")->setValue(0);
    w.table()->setFocus();
    w.table()->setCurrentItem(w.table()->topLevelItem(0));
    QTest::keyClick(w.table(), Qt::Key_Return);
    QCOMPARE(played->size(), std::size_t{1});
    // The argument carries the time with three decimals, 4.250, while the log rounds it to one and
    // shows 4.2s. The clip is an argument of its own, after the option.
    QCOMPARE(played->back(), (std::vector<std::string>{"vlc", "--start-time=4.250",
                                                       fs::canonical(clip).string()}));
    QVERIFY(w.log_text().contains(QStringLiteral("Playing lobby.mp4 from 4.2s in vlc")));
    // No trigger time: the clip opens plainly.
    w.select_row(1);
    QTest::keyClick(w.table(), Qt::Key_Return);
    QCOMPARE(played->size(), std::size_t{1});
    QCOMPARE(w.recorder->opened_paths.back(), fs::canonical(clip).string());
    // No player that takes a start time: plainly too.
    qputenv("PATH", QByteArray::fromStdString(w.path("empty").string()));
    w.select_row(0);
    QTest::keyClick(w.table(), Qt::Key_Return);
    QCOMPARE(played->size(), std::size_t{1});
    // Two plain openings in total: row 1 for want of a trigger time, and row 0 for want of a
    // player.
    QCOMPARE(w.recorder->opened_paths.size(), std::size_t{2});
  }

  void foldersDropOntoTheFolderFields() {
    TestWindow w;
    w.open();
    const fs::path folder = w.path("footage");
    fs::create_directories(folder);
    std::ofstream(w.path("clip.mp4")) << "x";
    // Sends the two events of a drag in their natural order, entering and then dropping. The data
    // lives on the stack and the events only point to it, so both must be sent before the lambda
    // returns. The result is true when both were accepted, so a refusal of either one counts as
    // refused.
    auto drop = [](QWidget* field, const QList<QUrl>& urls) {
      QMimeData data;
      data.setUrls(urls);
      QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(field, &enter);
      QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(field, &dropped);
      return enter.isAccepted() && dropped.isAccepted();
    };
    const QUrl folder_url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    QVERIFY(drop(w.field("input_entry"), {folder_url}));
    QCOMPARE(w.field("input_entry")->text(), QString::fromStdString(folder.string()));
    QVERIFY(drop(w.field("output_entry"), {folder_url}));
    QCOMPARE(w.field("output_entry")->text(), QString::fromStdString(folder.string()));
    // A file, two folders or a web address is refused and leaves the field alone.
    const QString before = w.field("input_entry")->text();
    // None of the three is a single local folder: the first is a file, the second has one folder
    // too many, and the third is not a local path.
    for (const QList<QUrl>& urls :
         {QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(w.path("clip.mp4").string()))},
          QList<QUrl>{folder_url, folder_url},
          QList<QUrl>{QUrl(QStringLiteral("https://example.org/"))}}) {
      QVERIFY(!drop(w.field("input_entry"), urls));
      QCOMPARE(w.field("input_entry")->text(), before);
    }
  }

  // Walks through the keys in one session: idle, scanning, a cancel turned down, a cancel
  // confirmed, idle again. The order matters, because the counts of chooser titles and questions
  // build up from step to step.
  void shortcuts() {
    TestWindow w;
    // The test never releases an event, so the worker waits at its gate until the cancel flag is
    // set and neither scripted event is posted. The total of the first one is still used, in the
    // "cancelled" event.
    auto scan = std::make_shared<GatedScan>(std::vector<ScanEvent>{
        {.kind = "scan_started", .message = "Found 1 video(s).", .total = 1},
        {.kind = "completed", .message = "Scan complete.", .total = 1, .progress = 1.0}});
    TovrinAppOptions o = w.options();
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.root->show();
    // Qt matches a shortcut only in the active window, so the key presses below would do nothing
    // without this and the wait that follows.
    QApplication::setActiveWindow(w.root);
    QVERIFY(QTest::qWaitForWindowActive(w.root));
    w.set_input(w.dir.path());

    // Ctrl+O asks for a results folder.
    QTest::keyClick(w.root, Qt::Key_O, Qt::ControlModifier);
    // The recorder has no folder set, so the chooser counts as cancelled and nothing is loaded.
    // What is checked is that it was asked once.
    QCOMPARE(w.recorder->chooser_titles.size(), std::size_t{1});
    // Esc while idle does nothing.
    QTest::keyClick(w.root, Qt::Key_Escape);
    QVERIFY(w.recorder->questions.empty());
    // Ctrl+Enter starts; Ctrl+O is locked out during the scan.
    QTest::keyClick(w.root, Qt::Key_Return, Qt::ControlModifier);
    QVERIFY(w.scanning());
    QVERIFY(!w.button("load_results_button")->isEnabled());
    QTest::keyClick(w.root, Qt::Key_O, Qt::ControlModifier);
    // Still one title from the first press, so the disabled button has taken its shortcut with it.
    QCOMPARE(w.recorder->chooser_titles.size(), std::size_t{1});
    // Esc asks first; "no" leaves the scan running, "yes" cancels it.
    w.recorder->answer_yes = false;
    QTest::keyClick(w.root, Qt::Key_Escape);
    QCOMPARE(w.recorder->questions.size(), std::size_t{1});
    QVERIFY(w.button("cancel_button")->isEnabled());
    // No event has been posted yet, so the badge still shows the state set at the start. It must
    // be unchanged after the "no".
    QCOMPARE(w.status(), QString::fromUtf8("\u25cf Loading Model"));
    w.recorder->answer_yes = true;
    QTest::keyClick(w.root, Qt::Key_Escape);
    // Cancelling shows as soon as the answer is yes. Idle follows once the worker has seen the
    // flag, which it looks at about every 5 ms, and the window has handled its "cancelled" event.
    QCOMPARE(w.status(), QString::fromUtf8("\u25cf Cancelling"));
    QTRY_COMPARE_WITH_TIMEOUT(w.status(), QString::fromUtf8("\u25cf Idle"), 5000);
    QVERIFY(w.button("load_results_button")->isEnabled());
  }

  // The openers take their program lookup and Qt call as arguments, so the first part runs without
  // starting a program. The last part uses the real lookup with a script in place of xdg-open.
  void desktopOpenersFallBackToQt() {
    // Without xdg-open the toolkit's desktop services open the file.
    std::vector<QUrl> asked;
    bool answer = true;
    // Reads answer by reference, so changing the variable later makes the same function report
    // failure.
    const auto qt_open = [&](const QUrl& url) {
      asked.push_back(url);
      return answer;
    };
    const auto no_programs = [](const std::string&) { return false; };
    TestWindow w;
    const fs::path file = w.path("frame.jpg");
    std::ofstream(file) << "x";
    auto [ok, message] = open_local_path(file, desktop_path_opener(no_programs, qt_open));
    QVERIFY(ok);
    QCOMPARE(asked.back(), QUrl::fromLocalFile(QString::fromStdString(fs::canonical(file).string())));
    answer = false;
    std::tie(ok, message) = open_local_path(file, desktop_path_opener(no_programs, qt_open));
    QVERIFY(!ok);
    // The message names the path as the caller gave it, while the URL handed to Qt above has the
    // canonical one.
    QVERIFY2(QString::fromStdString(message).startsWith(
                 QStringLiteral("Could not open ") + QString::fromStdString(file.string())),
             message.c_str());
    // Links the same way, through the approved-link guard.
    answer = true;
    QVERIFY(open_external_url(MODEL_URL, desktop_url_opener(no_programs, qt_open)).first);
    QCOMPARE(asked.back(), QUrl(QString::fromStdString(MODEL_URL)));

    // With xdg-open on PATH, it gets the path as one argument.
    const fs::path bin = w.path("bin");
    fs::create_directories(bin);
    const fs::path record = w.path("xdg-open.args");
    // The script writes its arguments one per line to a temporary name and then renames the file.
    // The test waits for the final name to appear, so it cannot read a half-written record.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string()
                                    << ".part' && mv '" << record.string() << ".part' '"
                                    << record.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const QByteArray path_before = qgetenv("PATH");
    // The script's folder comes first, so it is found ahead of an installed xdg-open. The system
    // folders stay on PATH because the script itself needs mv.
    qputenv("PATH", QByteArray::fromStdString(bin.string() + ":/usr/bin:/bin"));
    asked.clear();
    std::tie(ok, message) = open_local_path(file, desktop_path_opener(program_on_path, qt_open));
    // Restored before the checks, since a failing check returns at once and would leave the
    // changed PATH to the tests after it.
    qputenv("PATH", path_before);
    QVERIFY(ok);
    QVERIFY(asked.empty());
    // The script runs in a process of its own and may finish after open_local_path has returned,
    // so the record has to be waited for.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(record), 5000);
    std::ifstream in(record);
    std::string line;
    std::getline(in, line);
    // A path split into several arguments would leave just its first piece on this line, and the
    // comparison would fail.
    QCOMPARE(line, fs::canonical(file).string());
  }
};

// Lets the test program create the suite without seeing its class. The caller owns the object.
QObject* make_review_test() { return new ReviewTest; }

#include "review_test.moc"
