// Runs every window test class under one QApplication (offscreen unless told otherwise).
#include <QApplication>
#include <QStyleFactory>
#include <QTest>
#include <memory>
#include <vector>

#include "gui/theme.h"

// Builds each suite through its factory function and runs them in turn, folding their results into
// one exit status.
QObject* make_window_test();
QObject* make_scan_flow_test();
QObject* make_review_test();
QObject* make_glance_test();
QObject* make_triage_test();

int main(int argc, char** argv) {
  // Has to come before the QApplication, which picks its platform plugin while it is constructed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(tovrin::dark_palette());
  int status = 0;
  for (auto make : {make_window_test, make_scan_flow_test, make_review_test, make_glance_test,
                    make_triage_test}) {
    std::unique_ptr<QObject> suite(make());
    // OR keeps an early failure: results 0, 2 and 0 exit with 2.
    status |= QTest::qExec(suite.get(), argc, argv);
  }
  return status;
}
