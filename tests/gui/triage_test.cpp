// A morning's triage in the window: reviewed marks on the rows (saved, reloaded, counted,
// filtered, a damaged file refused), the review keys, playback with its pre-roll, the time
// left while scanning and export of the rows shown.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <algorithm>
#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "gui/tovrin_app.h"
#include "gui_test_support.h"
#include "tovrin/report/report_reader.h"
#include "tovrin/report/reporting.h"
#include "tovrin/review/review_marks.h"

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::testing;

namespace {

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A results folder of four clips, the first with an evidence frame, and the clips
// themselves beside it.
fs::path write_night(const TestWindow& w) {
  const fs::path clips = w.path("night-clips");
  const fs::path results = w.path("night");
  fs::create_directories(clips);
  fs::create_directories(results / "evidence_frames");
  const fs::path evidence = results / "evidence_frames" / "gate_4.2s.jpg";
  cv::imwrite(evidence.string(), cv::Mat(90, 160, CV_8UC3, cv::Scalar(30, 90, 160)));
  std::vector<ClipReportRow> rows;
  for (const char* name : {"gate.mp4", "yard.mp4", "door.mp4", "lane.mp4"}) {
    std::ofstream(clips / name) << "x";
    const bool first = rows.empty();
    rows.push_back(ClipReportRow{
        .video_path = (clips / name).string(),
        .status = first ? "Person Detected" : "No Person Detected",
        .duration_seconds = 8.0,
        .frames_analysed = 3,
        .person_votes = first ? 1 : 0,
        .evidence_frame = first ? evidence.string() : "",
        .strongest_timestamp_seconds = first ? std::optional<double>(4.25) : std::nullopt,
        .strongest_confidence = first ? "high" : "",
        .rationale = "Checked."});
  }
  write_report_csv(results / "report.csv", rows);
  return results;
}

std::vector<bool> shown_marks(const TestWindow& w) {
  std::vector<bool> marks;
  for (int i = 0; i < w.table()->topLevelItemCount(); ++i) {
    marks.push_back(w.table()->topLevelItem(i)->data(0, Qt::CheckStateRole).toInt() ==
                    Qt::Checked);
  }
  return marks;
}

// What a click on a row's check box does (the number, not the enum: see
// review_marks_view.cpp).
void click_check_box(QTreeWidgetItem* item) {
  item->setData(0, Qt::CheckStateRole, static_cast<int>(Qt::Checked));
}

// A shown, active window, so that its shortcuts take keys.
void show_active(TestWindow& w) {
  w.root->show();
  QApplication::setActiveWindow(w.root);
  QVERIFY(QTest::qWaitForWindowActive(w.root));
}

}  // namespace

class TriageTest : public QObject {
  Q_OBJECT

 private slots:
  void marksAreToggledSavedCountedAndReloaded() {
    TestWindow w;
    const fs::path night = write_night(w);
    {
      w.open();
      show_active(w);
      QVERIFY(w.app->load_results(night));
      // The table's own columns stay; the mark is the first column's check box.
      QCOMPARE(w.table()->columnCount(), 6);
      QCOMPARE(w.table()->topLevelItem(0)->text(0), QStringLiteral("gate.mp4"));
      QVERIFY(w.table()->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable);
      QCOMPARE(shown_marks(w), (std::vector<bool>{false, false, false, false}));
      QCOMPARE(w.button("filter_Unreviewed")->text(), QStringLiteral("Unreviewed (4)"));
      QCOMPARE(w.button("filter_All")->text(), QStringLiteral("All (4)"));
      QVERIFY(!fs::exists(night / "review_marks.json"));

      // Three ways to set a mark: the check box, U on the selected row, R (and go on).
      click_check_box(w.table()->topLevelItem(1));
      w.table()->setFocus();
      w.select_row(2);
      QTest::keyClick(w.table(), Qt::Key_U);
      w.select_row(0);
      QTest::keyClick(w.table(), Qt::Key_R);
      QCOMPARE(w.selected_row(), 3);  // rows 1 and 2 are reviewed already
      QCOMPARE(shown_marks(w), (std::vector<bool>{true, true, true, false}));
      QCOMPARE(w.button("filter_Unreviewed")->text(), QStringLiteral("Unreviewed (1)"));
      // Taken back with Space, which the row's check box takes.
      w.select_row(2);
      QTest::keyClick(w.table(), Qt::Key_Space);
      QCOMPARE(shown_marks(w), (std::vector<bool>{true, true, false, false}));

      // Saved on every change, and the page beside the report agrees.
      const ReviewMarks saved = ReviewMarks::load(night);
      QVERIFY(saved.mark("gate.mp4").reviewed && saved.mark("yard.mp4").reviewed);
      QVERIFY(!saved.mark("door.mp4").reviewed && !saved.mark("lane.mp4").reviewed);
      QVERIFY(
          file_text(night / "report.html").find("<span id=\"reviewed-count\">2</span> reviewed") !=
          std::string::npos);

      // The filter shows the two left.
      w.button("filter_Unreviewed")->click();
      QCOMPARE(w.table()->topLevelItemCount(), 2);
      QCOMPARE(w.table()->topLevelItem(0)->text(0), QStringLiteral("door.mp4"));
      QCOMPARE(w.table()->topLevelItem(1)->text(0), QStringLiteral("lane.mp4"));
      QCOMPARE(w.button("filter_All")->text(), QStringLiteral("All (4)"));
      delete w.root.data();
    }
    // A new window on the same folder shows them again.
    w.open();
    QVERIFY(w.app->load_results(night));
    QCOMPARE(shown_marks(w), (std::vector<bool>{true, true, false, false}));
    QCOMPARE(w.filter_caption("Unreviewed"), QStringLiteral("Unreviewed (2)"));
  }

  void aFinishedScanShowsTheMarksItKept() {
    TestWindow w;
    const fs::path night = write_night(w);
    ReviewMarks kept;
    kept.set_reviewed("gate.mp4", true);
    kept.save(night);
    const std::vector<ClipReportRow> rows = read_report_csv(night / "report.csv");
    std::vector<ScanEvent> script = {
        {.kind = "scan_started", .message = "Found 2 video(s).", .total = 2}};
    for (int i = 0; i < 2; ++i) script.push_back(finished_clip({.row = rows[i]}, i + 1, 2));
    script.push_back(
        {.kind = "completed", .message = "Scan complete.", .total = 2, .progress = 1.0});
    auto scan = std::make_shared<GatedScan>(script);
    TovrinAppOptions o = w.options();
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.set_input(w.dir.path());
    w.set_output(QString::fromStdString(night.string()));
    w.start();
    scan->release(3);
    QTRY_COMPARE(w.table()->topLevelItemCount(), 2);
    // While the scan runs its rows carry no check box.
    QVERIFY(!w.table()->topLevelItem(0)->data(0, Qt::CheckStateRole).isValid());
    scan->release_all();
    QTRY_VERIFY(w.button("start_button")->isEnabled());
    QCOMPARE(shown_marks(w), (std::vector<bool>{true, false}));
    QVERIFY(w.table()->topLevelItem(1)->flags() & Qt::ItemIsUserCheckable);
    QCOMPARE(w.filter_caption("Unreviewed"), QStringLiteral("Unreviewed (1)"));
    QVERIFY(workers_finished());
  }

  void aDamagedMarksFileIsRefusedAndKept() {
    TestWindow w;
    const fs::path night = write_night(w);
    const std::string damaged = "{\"clips\": [1, 2";
    std::ofstream(night / "review_marks.json") << damaged;
    w.open();
    show_active(w);
    QVERIFY(w.app->load_results(night));
    // The report is on display; one line says why the marks are not.
    QCOMPARE(w.table()->topLevelItemCount(), 4);
    const QString message = w.review_message();
    QVERIFY2(message.contains(QStringLiteral("review_marks.json")), qPrintable(message));
    QVERIFY(!message.contains(QLatin1Char('\n')));
    QVERIFY(w.log_text().contains(message));
    QVERIFY(w.recorder->boxes.empty());
    // Nothing the operator does writes over the file.
    QVERIFY(!(w.table()->topLevelItem(0)->flags() & Qt::ItemIsUserCheckable));
    w.table()->setFocus();
    w.select_row(0);
    QTest::keyClick(w.table(), Qt::Key_R);
    QTest::keyClick(w.table(), Qt::Key_U);
    click_check_box(w.table()->topLevelItem(1));
    QCOMPARE(shown_marks(w), (std::vector<bool>{false, false, false, false}));
    QCOMPARE(file_text(night / "review_marks.json"), damaged);
  }

  void reviewKeysDoTheirActions() {
    TestWindow w;
    const fs::path night = write_night(w);
    auto played = std::make_shared<std::vector<std::vector<std::string>>>();
    TovrinAppOptions o = w.options();
    o.launch_player = [played](const std::vector<std::string>& argv) { played->push_back(argv); };
    w.open(o);
    show_active(w);
    QVERIFY(w.app->load_results(night));
    ReviewMarks marks;
    marks.set_reviewed("door.mp4", true);
    marks.save(night);
    QVERIFY(w.app->load_results(night));
    w.table()->setFocus();

    // Each key from the row before it; -1: none selected.
    struct Case {
      Qt::Key key;
      int from;
      int to;
    };
    const std::vector<Case> moves = {
        {Qt::Key_J, -1, 0},   {Qt::Key_J, 0, 1},  {Qt::Key_J, 3, 3}, {Qt::Key_K, 2, 1},
        {Qt::Key_K, 0, 0},    {Qt::Key_N, 1, 3},  {Qt::Key_N, 3, 0},  // door.mp4 is reviewed
        {Qt::Key_Down, 0, 1}, {Qt::Key_Up, 1, 0},
    };
    for (const Case& c : moves) {
      if (c.from < 0) {
        w.table()->clearSelection();
      } else {
        w.select_row(c.from);
      }
      QTest::keyClick(w.table(), c.key);
      QVERIFY2(w.selected_row() == c.to, qPrintable(QStringLiteral("key %1 from %2 went to %3")
                                                         .arg(QKeySequence(c.key).toString())
                                                         .arg(c.from)
                                                         .arg(w.selected_row())));
    }

    // P plays from the pre-roll before the trigger (3 s unless set), never before 0.
    QCOMPARE(w.spin("preroll_spin")->value(), 3);
    const std::string clip = fs::canonical(w.path("night-clips") / "gate.mp4").string();
    w.select_row(0);
    {
      const PlayerOnPath player(w);
      for (const auto& [preroll, start] :
           std::vector<std::pair<int, std::string>>{{3, "1.250"}, {0, "4.250"}, {10, "0.000"}}) {
        w.spin("preroll_spin")->setValue(preroll);
        QTest::keyClick(w.table(), Qt::Key_P);
        QVERIFY(!played->empty());
        QCOMPARE(played->back(), (std::vector<std::string>{"vlc", "--start-time=" + start, clip}));
      }
    }
    QCOMPARE(played->size(), std::size_t{3});

    // E: the evidence frame at full size.
    QTest::keyClick(w.table(), Qt::Key_E);
    QTRY_VERIFY(w.root->findChild<QDialog*>(QStringLiteral("evidence_dialog")) != nullptr);
    delete w.root->findChild<QDialog*>(QStringLiteral("evidence_dialog"));

    // While the operator types into a field, the letters are text.
    w.select_row(1);
    w.field("input_entry")->setFocus();
    w.set_input(QString());
    QTest::keyClicks(w.field("input_entry"), QStringLiteral("jknpreu"));
    QCOMPARE(w.field("input_entry")->text(), QStringLiteral("jknpreu"));
    QCOMPARE(w.selected_row(), 1);
    QCOMPARE(played->size(), std::size_t{3});
    QCOMPARE(shown_marks(w), (std::vector<bool>{false, false, true, false}));
    QVERIFY(w.root->findChild<QDialog*>(QStringLiteral("evidence_dialog")) == nullptr);

    // Every review key is named in its control's tooltip.
    QVERIFY(w.button("mark_button")->toolTip().contains(QStringLiteral("(R)")));
    QVERIFY(w.button("mark_button")->toolTip().contains(QStringLiteral("U or Space")));
    QVERIFY(w.button("next_unreviewed_button")->toolTip().contains(QStringLiteral("(N)")));
    QVERIFY(w.button("next_unreviewed_button")->toolTip().contains(QStringLiteral("J and K")));
    QVERIFY(w.spin("preroll_spin")->toolTip().contains(QStringLiteral("P or Enter")));
    QVERIFY(w.preview()->toolTip().contains(QStringLiteral("press E")));
  }

  void reviewControlsFitTheSmallestWindow() {
    TestWindow w;
    const fs::path night = write_night(w);
    w.open();
    show_active(w);
    QVERIFY(w.app->load_results(night));
    // The longest line the review can show: a refused marks file with a long reason.
    w.find<QLabel>("review_message")->setText(QStringLiteral("Reviewed marks not read: ") +
                               QString(300, QLatin1Char('x')));
    w.root->resize(1060, 720);
    QTRY_COMPARE(w.root->size(), QSize(1060, 720));
    const std::vector<QWidget*> controls = {w.button("next_unreviewed_button"),
                                            w.button("mark_button"),
                                            w.button("export_button"),
                                            w.button("load_results_button"),
                                            w.button("open_results_button"),
                                            w.spin("preroll_spin"),
                                            w.spin("max_frames_spin"),
                                            w.button("filter_Unreviewed"),
                                            w.button("filter_Errors")};
    QTRY_VERIFY(std::all_of(controls.begin(), controls.end(), [](const QWidget* c) {
      return c->width() >= std::min(c->sizeHint().width(), c->maximumWidth());
    }));
    const QImage shot = screenshot(w.root, QStringLiteral("triage-1060x720.png"));
    QCOMPARE(shot.size(), QSize(1060, 720));
  }

  void timeLeftHasALabelOfItsOwn() {
    TestWindow w;
    w.open();
    const std::vector<std::pair<ScanEvent, QString>> script = {
        {{.kind = "scan_started", .message = "Found 2 video(s).", .total = 2},
         QStringLiteral("estimating time left")},
        {{.kind = "video_started",
          .message = "Selecting frames",
          .filename = "a.mp4",
          .current = 1,
          .total = 2},
         QStringLiteral("estimating time left")},
        {{.kind = "frame",
          .message = "Frame 1 analysed",
          .filename = "a.mp4",
          .current = 1,
          .total = 2,
          .progress = 0.1},
         QStringLiteral("estimating time left")},
        // One clip measured: the other is expected to take as long.
        {{.kind = "video_completed",
          .message = "No Person Detected",
          .filename = "a.mp4",
          .current = 1,
          .total = 2,
          .progress = 0.5},
         QStringLiteral("less than a minute left")},
        {{.kind = "completed", .message = "Scan complete.", .total = 2, .progress = 1.0},
         QString()},
    };
    for (const auto& [event, left] : script) {
      w.feed(event);
      // Set off from the operation by its own gap while it has something to say.
      QCOMPARE(w.text("time_left"),
               left.isEmpty() ? left : QString::fromUtf8("  \u00b7  ") + left);
      // The progress texts are the scan's own, untouched.
      if (event.kind == "frame")
        QCOMPARE(w.operation(), QStringLiteral("Frame 1 analysed"));
    }
  }

  void exportTakesTheRowsShown() {
    TestWindow w;
    const fs::path night = write_night(w);
    w.open();
    QVERIFY(w.app->load_results(night));
    w.button("filter_Person Detected")->click();
    const fs::path handover = w.path("handover");
    w.recorder->next_folder = QString::fromStdString(handover.string());
    w.button("export_button")->click();
    const std::vector<ClipReportRow> rows = read_report_csv(handover / "report.csv");
    QCOMPARE(rows.size(), std::size_t{1});
    QCOMPARE(fs::path(rows[0].video_path).filename().string(), std::string("gate.mp4"));
    QVERIFY(fs::exists(handover / "evidence_frames" / "gate_4.2s.jpg"));
    QCOMPARE(w.review_message(),
             QStringLiteral("Exported 1 clip(s) to ") + w.recorder->next_folder);
    // A folder that is not empty is refused in one line, and kept as it is.
    const std::string before = file_text(handover / "report.csv");
    w.button("export_button")->click();
    QVERIFY(w.review_message().startsWith(QStringLiteral("Export failed: ")));
    QCOMPARE(file_text(handover / "report.csv"), before);
    // Cancelling the chooser does nothing.
    w.recorder->next_folder.clear();
    const QString shown = w.review_message();
    w.button("export_button")->click();
    QCOMPARE(w.review_message(), shown);
    QCOMPARE(file_text(handover / "report.csv"), before);
  }
};

QObject* make_triage_test() { return new TriageTest; }

#include "triage_test.moc"
