// The main window as built: initial states, geometry, the log panel, images from any
// working directory, and screenshots.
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

class WindowTest : public QObject {
  Q_OBJECT

 private slots:
  void initialState() {
    TestWindow w;
    TovrinApp& app = w.open();
    QCOMPARE(w.root->windowTitle(), QStringLiteral("Tovrin"));
    QCOMPARE(w.root->minimumSize(), QSize(1060, 720));
    QCOMPARE(w.root->size(), QSize(1180, 800));
    const QStringList captions = {"All (0)", "Person Detected (0)", "Needs Review (0)",
                                  "No Person Detected (0)", "Errors (0)"};
    for (int i = 0; i < 5; ++i) {
      const QString& name = TovrinApp::FILTERS[static_cast<std::size_t>(i)];
      QCOMPARE(app.filter_labels.at(name).get(), captions[i]);
      QCOMPARE(app.filter_buttons.at(name)->text(), captions[i]);
      QCOMPARE(app.filter_buttons.at(name)->isChecked(), i == 0);
    }
    for (const auto& [name, value] : app.summary_vars) QCOMPARE(value.get(), QStringLiteral("0"));
    QCOMPARE(app.status_label->text(), QString::fromUtf8("\u25cf Idle"));
    QCOMPARE(app.status_label->property("badge").toString(), QStringLiteral("secondary"));
    QCOMPARE(app.filename_var.get(), QStringLiteral("No scan running"));
    QCOMPARE(app.progress_detail_var.get(), QStringLiteral("0%"));
    QCOMPARE(app.operation_var.get(), QStringLiteral("Choose an input folder to begin"));
    QCOMPARE(app.progress_bar->value(), 0);
    QVERIFY(!app.cancel_button->isEnabled());
    QVERIFY(!app.open_evidence_button->isEnabled());
    QVERIFY(!app.open_video_button->isEnabled());
    for (QWidget* enabled : std::initializer_list<QWidget*>{
             app.start_button, app.check_button, app.about_button, app.open_results_button,
             app.log_toggle, app.input_entry, app.output_entry, app.device_combo,
             app.strategy_combo, app.max_frames_spin}) {
      QVERIFY2(enabled->isEnabled(), qPrintable(enabled->objectName()));
    }
    QVERIFY(!app.device_combo->isEditable());
    QVERIFY(!app.strategy_combo->isEditable());
    QVERIFY(app.log_box->isHidden());
    QCOMPARE(app.results->topLevelItemCount(), 0);
    QCOMPARE(app.preview_label->text(), QStringLiteral("Select a result to view evidence"));
    QVERIFY(!app.preview_label->pixmap().isNull());
    // Defaults: output in the working directory, the device and strategy labels.
    QCOMPARE(app.output_var.get(), QDir::current().filePath(QStringLiteral("Tovrin Results")));
    QCOMPARE(app.output_entry->text(), app.output_var.get());
    QCOMPARE(app.device_combo->currentText(), QStringLiteral("Auto"));
    QCOMPARE(app.strategy_combo->currentText(), QStringLiteral("Hybrid"));
    QCOMPARE(app.max_frames_spin->value(), 12);

    // The table's columns, and the controls a scan locks, in their order.
    const QStringList headings = {"Filename",   "Classification", "Trigger timestamp",
                                  "Confidence", "Frames",         "Elapsed"};
    // The given widths, or wider where a heading needs more in this platform's fonts;
    // "Filename" takes what the others leave.
    const int widths[] = {190, 135, 120, 85, 65, 75};
    QCOMPARE(app.results->header()->sectionResizeMode(0), QHeaderView::Stretch);
    for (int i = 0; i < 6; ++i) {
      QCOMPARE(app.results->headerItem()->text(i), headings[i]);
      if (i > 0) {
        QCOMPARE(app.results->columnWidth(i),
                 std::max(widths[i], app.results->header()->sectionSizeHint(i)));
      }
    }
    QCOMPARE(app.results->header()->minimumSectionSize(), 55);
    const std::vector<std::pair<QWidget*, QString>> expected = {
        {app.input_entry, "normal"},     {nullptr, "normal"},
        {app.output_entry, "normal"},    {nullptr, "normal"},
        {app.device_combo, "readonly"},  {app.strategy_combo, "readonly"},
        {app.max_frames_spin, "normal"},
    };
    QCOMPARE(app.configuration_controls.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (expected[i].first != nullptr)
        QCOMPARE(app.configuration_controls[i].first, expected[i].first);
      QCOMPARE(app.configuration_controls[i].second, expected[i].second);
    }
    QCOMPARE(qobject_cast<QPushButton*>(app.configuration_controls[1].first)->text(),
             QString::fromUtf8("Browse\u2026"));
    QCOMPARE(app.device_combo->toolTip(),
             QStringLiteral("Auto prefers CUDA. GPU requires CUDA. CPU forces CPU inference."));
  }

  void preferencesFillTheWindow() {
    TestWindow w;
    const QString input = w.dir.path();
    {
      std::ofstream out(w.settings());
      out << "{\"input_folder\": \"" << input.toStdString()
          << "\", \"output_folder\": \"\", \"device\": \"CPU\", \"sampling_strategy\": "
             "\"Motion\", \"max_frames\": 40, \"window_geometry\": \"1200x900+40+50\"}";
    }
    TovrinApp& app = w.open();
    QCOMPARE(app.input_entry->text(), input);
    QCOMPARE(app.device_combo->currentText(), QStringLiteral("CPU"));
    QCOMPARE(app.strategy_combo->currentText(), QStringLiteral("Motion"));
    QCOMPARE(app.max_frames_spin->value(), 40);
    QCOMPARE(w.root->size(), QSize(1200, 900));
    QCOMPARE(w.root->pos(), QPoint(40, 50));
    // The window refuses to shrink below its minimum.
    w.root->resize(500, 400);
    QCOMPARE(w.root->size(), QSize(1060, 720));
    // Edits go to the bound values.
    app.device_combo->setCurrentText(QStringLiteral("GPU"));
    QCOMPARE(app.device_var.get(), QStringLiteral("GPU"));
    QTest::keyClicks(app.input_entry, QStringLiteral("/x"));
    QCOMPARE(app.input_var.get(), input + QStringLiteral("/x"));
  }

  void logPanelShowsBelowTheFooter() {
    TestWindow w;
    TovrinApp& app = w.open();
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    app._append_log(QStringLiteral("first line  \n"));
    app._append_log(QString());
    app.log_toggle->click();
    QVERIFY(app.log_expanded);
    QCOMPARE(app.log_toggle->text(), QStringLiteral("Hide activity log"));
    QTRY_VERIFY(app.log_box->isVisible());
    const int footer_bottom = app.footer->mapTo(w.root, QPoint(0, app.footer->height())).y();
    const int log_top = app.log_box->mapTo(w.root, QPoint(0, 0)).y();
    QVERIFY2(
        log_top >= footer_bottom + 4,
        qPrintable(QStringLiteral("log at %1, footer ends at %2").arg(log_top).arg(footer_bottom)));
    QCOMPARE(app.log_box->width(), app.footer->parentWidget()->width() - 48);
    QVERIFY(app.log->isReadOnly());
    app.log_toggle->click();
    QCOMPARE(app.log_toggle->text(), QStringLiteral("Show activity log"));
    QVERIFY(!app.log_box->isVisible());
    QCOMPARE(app.log->toPlainText(), QStringLiteral("first line"));
  }

  void imagesFoundFromAnyWorkingDirectory() {
    TestWindow w;
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(w.dir.path()));
    TovrinAppOptions o = w.options();
    QVERIFY(!o.bundle_root);
    TovrinApp& app = w.open(o);
    QDir::setCurrent(before);
    QCOMPARE(app.ui_images.size(), std::size_t{10});
    for (const auto& [key, image] : app.ui_images) QVERIFY2(!image.isNull(), qPrintable(key));
    QCOMPARE(app.ui_images.at(QStringLiteral("header")).size(), QSize(36, 36));
    QCOMPARE(app.ui_images.at(QStringLiteral("watermark")).size(), QSize(96, 96));
    QCOMPARE(app.ui_images.at(QStringLiteral("video")).size(), QSize(18, 18));
    QVERIFY(fs::is_regular_file(app.window_icon_path));
    QVERIFY(!w.root->windowIcon().isNull());
    QVERIFY(!app.start_button->icon().isNull());
  }

  void missingImageIsFatalAndMissingIconIsNot() {
    TestWindow w;
    const fs::path bundle = w.path(QStringLiteral("bundle"));
    fs::create_directories(bundle / "assets");
    for (const auto& entry : fs::directory_iterator(resource_root() / "assets")) {
      if (entry.is_regular_file())
        fs::copy_file(entry.path(), bundle / "assets" / entry.path().filename());
    }
    fs::remove(bundle / "assets" / "tovrin.ico");
    TovrinAppOptions o = w.options();
    o.bundle_root = bundle;
    {
      TovrinApp& app = w.open(o);  // no icon: the toolkit's own stays
      QCOMPARE(app.ui_images.size(), std::size_t{10});
    }
    fs::remove(bundle / "assets" / "ui-evidence-18.png");
    auto* root = new QMainWindow();
    try {
      new TovrinApp(root, o);
      QFAIL("a missing image did not stop the window");
    } catch (const OSError& error) {
      QVERIFY2(QString::fromUtf8(error.what()).contains(QStringLiteral("ui-evidence-18.png")),
               error.what());
    }
    QCOMPARE(root->centralWidget(), nullptr);
    delete root;
  }

  void screenshots() {
    TestWindow w;
    TovrinApp& app = w.open();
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
      const QWidget* count = w.root->findChild<QLabel*>(QStringLiteral("count_") + name);
      const QRect area(count->mapTo(w.root, QPoint(0, 0)), count->size());
      QVERIFY2(count_colour(main, colour, area, 30) > 10, qPrintable(name));
    }
    app._append_log(QStringLiteral("Preflight: Ready to scan."));
    app._toggle_log();
    // Drawn once the layout has placed the panel below the footer, inside the window.
    QTRY_VERIFY([&] {
      const QRect panel(app.log_box->mapTo(w.root, QPoint(0, 0)), app.log_box->size());
      const int footer_bottom = app.footer->mapTo(w.root, QPoint(0, app.footer->height())).y();
      return app.log_box->isVisible() && !panel.isEmpty() && panel.top() >= footer_bottom + 4 &&
             w.root->rect().contains(panel);
    }());
    const QImage with_log = screenshot(w.root, QStringLiteral("main-window-log.png"));
    const QRect log_area(app.log_box->mapTo(w.root, QPoint(0, 0)), app.log_box->size());
    // The panel's edge around the log's own background, and the line in the muted colour.
    QVERIFY(near(with_log.pixelColor(log_area.topLeft() + QPoint(3, 3)), QColor("#1d2023")));
    QVERIFY(count_colour(with_log, QColor("#98a19b"), log_area, 40) > 20);
  }
};

QObject* make_window_test() { return new WindowTest; }

#include "window_test.moc"
