// The System Check and About dialogs.
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/desktop_services.h"
#include "gui/theme.h"
#include "gui/tovrin_app.h"
#include "util/version.h"

namespace tovrin {

namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

const char* status_role(const std::string& status) {
  if (status == STATUS_READY) return "success";
  if (status == STATUS_ATTENTION) return "warning";
  return "danger";
}

QPushButton* dialog_button(QWidget* parent, const QString& text, const char* variant,
                           const char* role) {
  auto* b = new QPushButton(text, parent);
  b->setProperty("variant", QString::fromLatin1(variant));
  if (role != nullptr) b->setProperty("role", QString::fromLatin1(role));
  // Return presses the focused button, or the dialog's default one.
  b->setAutoDefault(true);
  return b;
}

QLabel* wrapped(QWidget* parent, const QString& text, int wrap_width) {
  auto* l = new QLabel(text, parent);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setFixedWidth(wrap_width);
  return l;
}

// Both dialogs end with one right-aligned "Close" button.
void add_close_row(QDialog* dialog, QBoxLayout* body) {
  auto* close_row = new QHBoxLayout();
  close_row->addStretch(1);
  QPushButton* close = dialog_button(dialog, QStringLiteral("Close"), "solid", "secondary");
  close->setObjectName(QStringLiteral("close_button"));
  // Return closes the dialog unless the operator has moved to another button; the focus
  // starts here, so no key opens a web page or starts a check unasked.
  close->setDefault(true);
  close->setFocus(Qt::OtherFocusReason);
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::close);
  close_row->addWidget(close);
  body->addLayout(close_row);
}

}  // namespace

void TovrinApp::show_system_check(const DiagnosticReport& report) {
  auto* dialog = new QDialog(root_);
  dialog->setObjectName(QStringLiteral("system_check_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  apply_window_icon(dialog);
  dialog->setWindowTitle(QStringLiteral("Tovrin System Check"));
  // Keeps the main window from taking input while it is open; the newest dialog wins.
  dialog->setWindowModality(Qt::ApplicationModal);

  auto* body = new QVBoxLayout(dialog);
  body->setContentsMargins(18, 18, 18, 18);
  body->setSpacing(0);
  body->setSizeConstraint(QLayout::SetFixedSize);

  auto* heading = new QLabel(QStringLiteral("Setup status: ") + qtext(report.status), dialog);
  heading->setObjectName(QStringLiteral("heading"));
  heading->setFont(font(FontSpec{"Segoe UI", 15, true}));
  heading->setProperty("role", QString::fromLatin1(status_role(report.status)));
  body->addWidget(heading);
  body->addSpacing(10);

  auto* items = new QGridLayout();
  items->setHorizontalSpacing(8);
  items->setVerticalSpacing(4);
  const int char_w = dialog->fontMetrics().horizontalAdvance(QLatin1Char('0'));
  int row = 0;
  for (const DiagnosticItem& item : report.items) {
    auto* name = new QLabel(qtext(item.label), dialog);
    name->setFont(font(FontSpec{"Segoe UI", 9, true}));
    name->setFixedWidth(char_w * 28);
    name->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* status = new QLabel(qtext(item.status), dialog);
    status->setProperty("role", QString::fromLatin1(status_role(item.status)));
    status->setFixedWidth(char_w * 18);
    status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QLabel* detail = wrapped(dialog, qtext(item.detail), 380);
    items->addWidget(name, row, 0, Qt::AlignTop);
    items->addWidget(status, row, 1, Qt::AlignTop);
    items->addWidget(detail, row, 2, Qt::AlignTop);
    ++row;
  }
  body->addLayout(items);

  if (!(report.authenticated && report.model_cached)) {
    body->addSpacing(10);
    auto* separator = new QFrame(dialog);
    separator->setProperty("look", QStringLiteral("Separator"));
    separator->setFixedHeight(1);
    body->addWidget(separator);
    body->addSpacing(10);
    auto* section = new QLabel(QStringLiteral("Gemma setup"), dialog);
    section->setObjectName(QStringLiteral("gemma_setup"));
    section->setFont(font(FontSpec{"Segoe UI", 10, true}));
    body->addWidget(section);
    body->addSpacing(3);
    body->addWidget(wrapped(
        dialog,
        QStringLiteral("Gemma requires a Hugging Face account and accepted model terms. Tovrin "
                       "never requests, displays, or stores your token. After accepting "
                       "access, run:  hf auth login"),
        650));
    body->addSpacing(8);
    auto* actions = new QHBoxLayout();
    actions->setSpacing(0);
    QPushButton* page =
        dialog_button(dialog, QStringLiteral("Open Gemma Model Page"), "solid", "secondary");
    connect(page, &QPushButton::clicked, this, [this] { open_url(MODEL_URL); });
    actions->addWidget(page);
    actions->addSpacing(8);
    QPushButton* retry = dialog_button(dialog, QStringLiteral("Retry Check"), "solid", "success");
    retry->setObjectName(QStringLiteral("retry_button"));
    connect(retry, &QPushButton::clicked, this, [this, dialog] {
      dialog->close();
      check_setup();
    });
    actions->addWidget(retry);
    actions->addSpacing(8);
    actions->addStretch(1);
    body->addLayout(actions);
  }

  body->addSpacing(14);
  add_close_row(dialog, body);

  dialog->show();
}

void TovrinApp::show_about() {
  auto* dialog = new QDialog(root_);
  dialog->setObjectName(QStringLiteral("about_dialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  apply_window_icon(dialog);
  dialog->setWindowTitle(QStringLiteral("About Tovrin"));
  dialog->setWindowModality(Qt::NonModal);

  auto* body = new QVBoxLayout(dialog);
  body->setContentsMargins(20, 20, 20, 20);
  body->setSpacing(0);
  body->setSizeConstraint(QLayout::SetFixedSize);
  auto* name = new QLabel(QStringLiteral("Tovrin"), dialog);
  name->setFont(font(FontSpec{"Segoe UI", 18, true}));
  name->setProperty("role", QStringLiteral("success"));
  body->addWidget(name);
  auto* version = new QLabel(QStringLiteral("Version ") + QString::fromLatin1(VERSION), dialog);
  version->setObjectName(QStringLiteral("version"));
  body->addWidget(version);
  body->addSpacing(10);
  body->addWidget(wrapped(
      dialog, QStringLiteral("Video is processed locally and original footage is never modified."),
      440));
  body->addSpacing(12);
  auto* links = new QHBoxLayout();
  links->setSpacing(0);
  // A link this build leaves unset is not offered: it could only fail.
  if (!GITHUB_URL.empty()) {
    QPushButton* github = dialog_button(dialog, QStringLiteral("GitHub"), "link", nullptr);
    connect(github, &QPushButton::clicked, this, [this] { open_url(GITHUB_URL); });
    links->addWidget(github);
    links->addSpacing(8);
  }
  if (!README_URL.empty()) {
    QPushButton* readme = dialog_button(dialog, QStringLiteral("README / Help"), "link", nullptr);
    connect(readme, &QPushButton::clicked, this, [this] { open_url(README_URL); });
    links->addWidget(readme);
    links->addSpacing(8);
  }
  links->addStretch(1);
  if (!GITHUB_URL.empty() || !README_URL.empty()) {
    body->addLayout(links);
    body->addSpacing(12);
  } else {
    delete links;
  }
  add_close_row(dialog, body);

  dialog->show();
}

void TovrinApp::open_url(const std::string& url) {
  const auto [ok, message] =
      open_external_url(url, options_.url_opener ? options_.url_opener : desktop_url_opener());
  if (!ok) show_error(QStringLiteral("Tovrin"), qtext(message));
}

}  // namespace tovrin
