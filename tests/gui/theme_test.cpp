// The theme's locked-control look: a disabled button must read as disabled in every look the
// window and its dialogs use, whatever its variant and role.
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>

#include "gui/theme.h"
#include "gui/tovrin_app.h"
#include "gui_test_support.h"

using namespace tovrin;
using namespace tovrin::testing;

namespace {

// Pixels no brighter than `ceiling` in every channel (with a little room for rounding).
bool no_brighter_than(const QImage& image, QColor ceiling, QString* where) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (p.red() > ceiling.red() + 4 || p.green() > ceiling.green() + 4 ||
          p.blue() > ceiling.blue() + 4) {
        *where = QStringLiteral("%1 at (%2, %3)").arg(p.name()).arg(x).arg(y);
        return false;
      }
    }
  }
  return true;
}

bool shows(const QImage& image, QColor wanted) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor p = image.pixelColor(x, y);
      if (std::abs(p.red() - wanted.red()) <= 6 && std::abs(p.green() - wanted.green()) <= 6 &&
          std::abs(p.blue() - wanted.blue()) <= 6)
        return true;
    }
  }
  return false;
}

}  // namespace

class ThemeTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(dark_palette());
  }

  void disabledButtonsLookDisabled_data() {
    QTest::addColumn<QString>("variant");
    QTest::addColumn<QString>("role");
    QTest::addColumn<bool>("checked");
    for (const char* role : {"secondary", "success", "warning", "danger"}) {
      for (const char* variant : {"solid", "outline"}) {
        QTest::addRow("%s %s", variant, role) << variant << role << false;
      }
    }
    QTest::newRow("link") << "link" << QString() << false;
    QTest::newRow("toggle") << "toggle" << QString() << false;
    QTest::newRow("toggle chosen") << "toggle" << QString() << true;
  }

  // Nothing on a disabled button is brighter than the muted text, and the caption is drawn in
  // it; every enabled look has something brighter, so the two can be told apart.
  void disabledButtonsLookDisabled() {
    QFETCH(QString, variant);
    QFETCH(QString, role);
    QFETCH(bool, checked);
    QFrame host;
    host.setProperty("look", QStringLiteral("Panel"));
    host.setStyleSheet(stylesheet());
    host.resize(220, 60);
    auto* button = new QPushButton(QStringLiteral("Illicit Hill"), &host);
    button->setProperty("variant", variant);
    if (!role.isEmpty()) button->setProperty("role", role);
    button->setCheckable(checked);
    button->setChecked(checked);
    button->setGeometry(10, 10, 200, 40);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));

    const QColor muted(color("muted"));
    QString where;
    QVERIFY2(!no_brighter_than(host.grab(button->geometry()).toImage(), muted, &where),
             "enabled looks disabled");
    button->setEnabled(false);
    const QImage disabled = host.grab(button->geometry()).toImage();
    QVERIFY2(no_brighter_than(disabled, muted, &where), qPrintable(where));
    QVERIFY(shows(disabled, muted));
  }

  // The window with its controls locked, for a reviewer's eye: the caption of every locked
  // button is drawn in the muted colour.
  void lockedWindowScreenshot() {
    TestWindow w;
    // A scan held before its first event: the controls stay locked while it waits.
    auto scan = std::make_shared<GatedScan>(std::vector<ScanEvent>{
        {.kind = "scan_started", .message = "Found 1 video(s).", .total = 1}});
    TovrinAppOptions o = w.options();
    o.scan = [scan](const ScanConfig& c, const EventHandler& h, const CancelFlag* f) {
      scan->run(c, h, f);
    };
    w.open(o);
    w.root->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.root));
    w.set_input(w.dir.path());
    w.set_output(w.path("out"));
    w.start();
    QVERIFY(!w.button("start_button")->isEnabled());
    // Drawn once the badge has the width its new text asks for.
    const QLabel* badge = w.find<QLabel>("status_label");
    QTRY_VERIFY(badge->width() >= badge->sizeHint().width());
    for (QPushButton* locked :
         {w.button("start_button"), w.button("check_button"), w.button("open_evidence_button")}) {
      QVERIFY2(shows(locked->grab().toImage(), QColor(color("muted"))),
               qPrintable(locked->objectName()));
    }
    QVERIFY(w.root->grab().save(screenshot_path(QStringLiteral("main-window-scanning.png"))));
    w.button("cancel_button")->click();
    QVERIFY(workers_finished());
  }
};

QTEST_MAIN(ThemeTest)

#include "theme_test.moc"
