// The main window as built: initial states, geometry, the log panel, images from any
// working directory, and screenshots.
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <fstream>

#include "gui/resources.h"
#include "gui/tovrin_app.h"
#include "gui_test_support.h"
#include "util/errors.h"

namespace fs = std::filesystem;
using namespace tovrin;
using namespace tovrin::testing;

// Qt Test runs each private slot as a test of its own. Each slot also builds its own TestWindow,
// so none depends on what another left behind, and a new slot should keep to that.
class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  // The window is opened with no settings written, no event fed and nothing clicked, so the values
  // below are what construction alone gives. A changed default in the window has to be changed
  // here too.
  void initialState() {
    TestWindow w;
    w.open();
    QCOMPARE(w.root->windowTitle(), QStringLiteral("Tovrin"));
    QCOMPARE(w.root->minimumSize(), QSize(1060, 720));
    QCOMPARE(w.root->size(), QSize(1180, 800));
    const QStringList filters = {"All", "Person Detected", "Needs Review", "No Person Detected",
                                 "Errors"};
    const QStringList captions = {"All (0)", "Person Detected (0)", "Needs Review (0)",
                                  "No Person Detected (0)", "Errors (0)"};
    // The two lists run in parallel: filters[i] names the button and captions[i] is its text with
    // a count of 0. Exactly one filter starts checked, "All" at index 0, so the expected state is
    // simply i == 0.
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(w.filter_caption(filters[i]), captions[i]);
      QCOMPARE(w.button("filter_" + filters[i])->isChecked(), i == 0);
    }
    for (const char* card : {"Person Detected", "Needs Review", "No Person Detected"}) {
      QCOMPARE(w.summary_count(card), QStringLiteral("0"));
    }
    QCOMPARE(w.status(), QString::fromUtf8("\u25cf Idle"));
    QCOMPARE(w.badge_role(), QStringLiteral("secondary"));
    QCOMPARE(w.file_name(), QStringLiteral("No scan running"));
    QCOMPARE(w.progress_detail(), QStringLiteral("0%"));
    QCOMPARE(w.operation(), QStringLiteral("Choose an input folder to begin"));
    QCOMPARE(w.progress(), 0);
    QVERIFY(!w.button("cancel_button")->isEnabled());
    QVERIFY(!w.button("open_evidence_button")->isEnabled());
    QVERIFY(!w.button("open_video_button")->isEnabled());
    for (const char* enabled :
         {"start_button", "check_button", "about_button", "open_results_button", "log_toggle",
          "input_entry", "input_browse", "output_entry", "output_browse", "device_combo",
          "strategy_combo", "max_frames_spin", "preroll_spin"}) {
      QVERIFY2(w.find(enabled)->isEnabled(), enabled);
    }
    QCOMPARE(w.button("input_browse")->text(), QString::fromUtf8("Browse\u2026"));
    QCOMPARE(w.button("output_browse")->text(), QString::fromUtf8("Browse\u2026"));
    QVERIFY(!w.combo("device_combo")->isEditable());
    QVERIFY(!w.combo("strategy_combo")->isEditable());
    QVERIFY(!w.log_shown());
    QCOMPARE(w.table()->topLevelItemCount(), 0);
    QCOMPARE(w.preview()->text(), QStringLiteral("Select a result to view evidence"));
    QVERIFY(!w.preview()->pixmap().isNull());
    // Defaults: output in the working directory, the device and strategy labels.
    QCOMPARE(w.field("output_entry")->text(),
             QDir::current().filePath(QStringLiteral("Tovrin Results")));
    QCOMPARE(w.combo("device_combo")->currentText(), QStringLiteral("Auto"));
    QCOMPARE(w.combo("strategy_combo")->currentText(), QStringLiteral("Hybrid"));
    QCOMPARE(w.spin("max_frames_spin")->value(), 12);

    // The table's columns, in their order.
    const QStringList headings = {"Filename",   "Classification", "Trigger timestamp",
                                  "Confidence", "Frames",         "Elapsed"};
    // The given widths, or wider where a heading needs more in this platform's fonts;
    // "Filename" takes what the others leave.
    const int widths[] = {190, 135, 120, 85, 65, 75};
    // Column 0 stretches, so its width depends on the window, and the i > 0 test below leaves its
    // 190 out of the comparison. For the others the larger number counts: if the heading over the
    // 65 wide column needed 80 in some font, 80 would be expected.
    QTreeWidget* table = w.table();
    QCOMPARE(table->header()->sectionResizeMode(0), QHeaderView::Stretch);
    for (int i = 0; i < 6; ++i) {
      QCOMPARE(table->headerItem()->text(i), headings[i]);
      if (i > 0) {
        QCOMPARE(table->columnWidth(i), std::max(widths[i], table->header()->sectionSizeHint(i)));
      }
    }
    QCOMPARE(table->header()->minimumSectionSize(), 55);
    QCOMPARE(w.combo("device_combo")->toolTip(),
             QStringLiteral("Auto prefers CUDA. GPU requires CUDA. CPU forces CPU inference."));
  }

  // Tab runs through the controls in the order they read, the pre-roll (a playback setting)
  // after the result actions.
  void tabOrderReadsAsTheWindow() {
    TestWindow w;
    w.open();
    const QStringList order = {"check_button",     "about_button",  "input_entry",
                               "input_browse",     "output_entry",  "output_browse",
                               "device_combo",     "strategy_combo", "max_frames_spin",
                               "start_button",     "cancel_button", "next_unreviewed_button",
                               "mark_button",      "load_results_button",
                               "open_results_button", "export_button", "preroll_spin",
                               "filter_All"};
    // Eighteen names give seventeen neighbouring pairs, and each pair is checked on its own, so a
    // failure names the exact place where the order breaks. The focus chain also holds widgets Tab
    // never stops at, and these are stepped over. The disabled cancel_button still counts, because
    // neither the chain nor the focus policy depends on whether a widget is enabled.
    for (int i = 0; i + 1 < order.size(); ++i) {
      QWidget* next = w.find(order[i])->nextInFocusChain();
      // A spin box's own line edit comes right after it.
      while (next != nullptr && next->parentWidget() != nullptr &&
             qobject_cast<QAbstractSpinBox*>(next->parentWidget()) != nullptr) {
        // From max_frames_spin the chain first reaches the line edit inside it, whose parent is
        // the spin box. Without this step that inner field would be taken for the next control and
        // start_button would never match.
        next = next->nextInFocusChain();
      }
      while (next != nullptr && !(next->focusPolicy() & Qt::TabFocus)) next = next->nextInFocusChain();
      QVERIFY2(next == w.find(order[i + 1]),
               qPrintable(order[i] + QStringLiteral(" is followed by ") +
                          (next != nullptr ? next->objectName() : QStringLiteral("nothing"))));
    }
  }

  // One settings file is followed through its whole life: written by hand, read by open(), changed
  // through the controls, then written again by closing the window. The input folder is the test's
  // own temporary folder, because it has to exist to survive loading.
  void preferencesFillTheWindow() {
    TestWindow w;
    const QString input = w.dir.path();
    {
      // The inner block ends the stream's life before open() is called. Otherwise the text could
      // still sit in the stream's buffer and the window would find an empty or partial file.
      std::ofstream out(w.settings());
      out << "{\"input_folder\": \"" << input.toStdString()
          << "\", \"output_folder\": \"\", \"device\": \"CPU\", \"sampling_strategy\": "
             "\"Motion\", \"max_frames\": 40, \"window_geometry\": \"1200x900+40+50\"}";
    }
    w.open();
    QCOMPARE(w.field("input_entry")->text(), input);
    QCOMPARE(w.combo("device_combo")->currentText(), QStringLiteral("CPU"));
    QCOMPARE(w.combo("strategy_combo")->currentText(), QStringLiteral("Motion"));
    QCOMPARE(w.spin("max_frames_spin")->value(), 40);
    // The geometry text reads as width x height + x + y, so "1200x900+40+50" gives the size 1200
    // by 900 and the position 40, 50.
    QCOMPARE(w.root->size(), QSize(1200, 900));
    QCOMPARE(w.root->pos(), QPoint(40, 50));
    // The window refuses to shrink below its minimum.
    w.root->resize(500, 400);
    // Both requested sides lie below the minimum, so each is raised by itself: 500 becomes 1060
    // and 400 becomes 720.
    QCOMPARE(w.root->size(), QSize(1060, 720));
    // What the operator picks and types is what is saved.
    w.combo("device_combo")->setCurrentText(QStringLiteral("GPU"));
    // The keys are added after the text already in the field, so a folder /tmp/a would become
    // /tmp/a/x. That path does not exist, which is why the file is read as text further down.
    QTest::keyClicks(w.field("input_entry"), QStringLiteral("/x"));
    w.root->close();
    // The window may be destroyed only once events are processed after close(), so the check polls
    // until the guarded pointer turns null before the saved file is read.
    QTRY_VERIFY(!w.root);
    // Read back as written: loading drops an input folder that does not exist.
    std::ifstream in(w.settings());
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    QVERIFY2(saved.find("\"GPU\"") != std::string::npos, saved.c_str());
    // The quotes on both sides are part of the search, so the whole JSON string has to match. The
    // old folder without "/x", or a longer path, would not pass.
    QVERIFY2(saved.find("\"" + input.toStdString() + "/x\"") != std::string::npos, saved.c_str());
  }

  void logPanelShowsBelowTheFooter() {
    TestWindow w;
    w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    // Both events arrive while the panel is still hidden, which shows that the log collects text
    // whether or not it is on display. The final log_text() check expects just "first line":
    // trailing blanks and the newline are cut, and the empty message adds no line.
    w.feed(OpenerFinished{"first line  \n"});
    w.feed(OpenerFinished{""});
    QPushButton* toggle = w.button("log_toggle");
    QWidget* box = w.find("log_box");
    QWidget* footer = w.find("footer");
    toggle->click();
    QVERIFY(w.log_shown());
    QCOMPARE(toggle->text(), QStringLiteral("Hide activity log"));
    QTRY_VERIFY(box->isVisible());
    // The footer and the log box need not share a parent, so both edges are mapped to the
    // coordinates of the root window before they are compared. With a footer ending at y = 700,
    // the log has to start at 704 or lower.
    const int footer_bottom = footer->mapTo(w.root, QPoint(0, footer->height())).y();
    const int log_top = box->mapTo(w.root, QPoint(0, 0)).y();
    QVERIFY2(
        log_top >= footer_bottom + 4,
        qPrintable(QStringLiteral("log at %1, footer ends at %2").arg(log_top).arg(footer_bottom)));
    QCOMPARE(box->width(), footer->parentWidget()->width() - 48);
    QVERIFY(w.log()->isReadOnly());
    toggle->click();
    QCOMPARE(toggle->text(), QStringLiteral("Show activity log"));
    QVERIFY(!box->isVisible());
    QCOMPARE(w.log_text(), QStringLiteral("first line"));
  }

  void imagesFoundFromAnyWorkingDirectory() {
    TestWindow w;
    const QString before = QDir::currentPath();
    // The window is built while the process stands in a temporary folder that holds no images, so
    // a lookup relative to the working directory would fail here.
    QVERIFY(QDir::setCurrent(w.dir.path()));
    TovrinAppOptions o = w.options();
    QVERIFY(!o.bundle_root);
    w.open(o);
    // The working directory belongs to the whole process. It is put back before the image checks,
    // because a failed QCOMPARE returns at once and would leave later tests in a folder about to
    // be deleted.
    QDir::setCurrent(before);
    // All ten images: the brand's two and the buttons' eight.
    QCOMPARE(w.find<QLabel>("logo")->pixmap().size(), QSize(36, 36));
    QCOMPARE(w.preview()->pixmap().size(), QSize(96, 96));
    for (const char* name :
         {"input_browse", "start_button", "cancel_button", "load_results_button",
          "open_results_button", "export_button", "check_button", "about_button",
          "open_evidence_button", "open_video_button"}) {
      QVERIFY2(!w.button(name)->icon().isNull(), name);
    }
    QCOMPARE(w.button("open_video_button")->iconSize(), QSize(18, 18));
    QVERIFY(!w.root->windowIcon().isNull());
  }

  void missingImageIsFatalAndMissingIconIsNot() {
    TestWindow w;
    const fs::path bundle = w.path(QStringLiteral("bundle"));
    fs::create_directories(bundle / "assets");
    // A private copy of the assets lets the test delete images without touching the real ones.
    // Only regular files are copied; subfolders are skipped.
    for (const auto& entry : fs::directory_iterator(resource_root() / "assets")) {
      if (entry.is_regular_file())
        fs::copy_file(entry.path(), bundle / "assets" / entry.path().filename());
    }
    fs::remove(bundle / "assets" / "tovrin.ico");
    TovrinAppOptions o = w.options();
    o.bundle_root = bundle;
    w.open(o);  // no icon: the toolkit's own stays
    QVERIFY(!w.button("open_evidence_button")->icon().isNull());
    // The same bundle now lacks a button image as well. The successful open above shows that the
    // copy was otherwise complete, so the error below can only come from this removal.
    fs::remove(bundle / "assets" / "ui-evidence-18.png");
    // The second window is created by hand because w already holds an open one. The test keeps the
    // pointer and deletes it itself after the constructor has thrown.
    auto* root = new QMainWindow();
    try {
      new TovrinApp(root, o);
      QFAIL("a missing image did not stop the window");
    } catch (const OSError& error) {
      QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("ui-evidence-18.png")),
               error.what());
    }
    // The constructor has to fail before it installs any content, so the caller gets its window
    // back empty instead of half built.
    QCOMPARE(root->centralWidget(), nullptr);
    delete root;
  }

  void screenshots() {
    TestWindow w;
    w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    const QImage main = screenshot(w.root, QStringLiteral("main-window.png"));
    QCOMPARE(main.size(), QSize(1180, 800));
    QVERIFY(near(main.pixelColor(3, 3), QColor("#151719")));
    // The three summary counts in their colours.
    for (const auto& [name, colour] : std::vector<std::pair<QString, QColor>>{
             {QStringLiteral("Person Detected"), QColor("#45c4a8")},
             {QStringLiteral("Needs Review"), QColor("#d7a84b")},
             {QStringLiteral("No Person Detected"), QColor("#8e979f")}}) {
      // The image covers the whole window, so the label's rectangle is mapped to window
      // coordinates before its pixels are counted. A minimum of matching pixels is asked for, not
      // an exact number, since how many a "0" covers depends on the font.
      const QWidget* count = w.find<QLabel>(QStringLiteral("count_") + name);
      const QRect area(count->mapTo(w.root, QPoint(0, 0)), count->size());
      QVERIFY2(count_colour(main, colour, area, 30) > 10, qPrintable(name));
    }
    // The verdict is fed before the panel opens so that the log has a line to draw. Without text
    // the last check would find no pixels in the muted colour.
    w.feed(PreflightVerdict{.result = {.can_start = true, .message = "Ready to scan."}});
    w.toggle_log();
    QWidget* box = w.find("log_box");
    QWidget* footer = w.find("footer");
    // Drawn once the layout has placed the panel below the footer, inside the window.
    QTRY_VERIFY([&] {
      // An empty rectangle means the layout has not sized the panel yet. All conditions are tested
      // in one pass, on values read afresh at each poll, so a half-finished layout cannot pass.
      const QRect panel(box->mapTo(w.root, QPoint(0, 0)), box->size());
      const int footer_bottom = footer->mapTo(w.root, QPoint(0, footer->height())).y();
      return box->isVisible() && !panel.isEmpty() && panel.top() >= footer_bottom + 4 &&
             w.root->rect().contains(panel);
    }());
    QVERIFY(w.log_text().contains(QStringLiteral("Preflight: Ready to scan.")));
    const QImage with_log = screenshot(w.root, QStringLiteral("main-window-log.png"));
    // The rectangle is read again only after the wait above has succeeded; taken earlier, it could
    // describe a place where the panel is not drawn.
    const QRect log_area(box->mapTo(w.root, QPoint(0, 0)), box->size());
    // The panel's edge around the log's own background, and the line in the muted colour.
    QVERIFY(near(with_log.pixelColor(log_area.topLeft() + QPoint(3, 3)), QColor("#1d2023")));
    QVERIFY(count_colour(with_log, QColor("#98a19b"), log_area, 40) > 20);
  }
};

// The object is created without a parent, so whoever calls this function has to delete it.
QObject* make_window_test() { return new WindowTest; }

#include "window_test.moc"
