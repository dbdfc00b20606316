// The main window as a column of panes, top to bottom, with the gaps between them; how the
// panes are wired to the controller and to each other; the keyboard shortcuts.
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSplitter>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/action_bar.h"
#include "gui/activity_log.h"
#include "gui/configuration_pane.h"
#include "gui/evidence_pane.h"
#include "gui/filter_bar.h"
#include "gui/header_bar.h"
#include "gui/progress_pane.h"
#include "gui/results_table.h"
#include "gui/summary_cards.h"
#include "gui/theme.h"
#include "gui/tovrin_app.h"

namespace tovrin {

namespace {

// Size and place from the saved geometry text, read by parse_window_geometry; a text it
// refuses leaves the window where the toolkit puts it.
void restore_geometry(QMainWindow* window, const std::string& text) {
  const std::optional<WindowGeometry> geometry = parse_window_geometry(text);
  if (!geometry) return;
  window->resize(std::max(geometry->width, 1060), std::max(geometry->height, 720));
  if (const auto& place = geometry->place) {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1920, 1080);
    const int x = place->x_from_right ? area.width() - window->width() - place->x : place->x;
    const int y = place->y_from_bottom ? area.height() - window->height() - place->y : place->y;
    window->move(x, y);
  }
}

}  // namespace

void TovrinApp::build() {
  root_->setWindowTitle(QStringLiteral("Tovrin"));
  root_->setMinimumSize(1060, 720);
  restore_geometry(root_, preferences_.window_geometry);
  root_->setPalette(dark_palette());
  root_->setStyleSheet(stylesheet());

  QFrame* app = widgets::frame(root_, "App");
  root_->setCentralWidget(app);
  column_ = new QVBoxLayout(app);
  column_->setContentsMargins(24, 20, 24, 14);
  column_->setSpacing(0);
  spacing_.give_way(column_, QMargins(24, 20, 24, 14), QMargins(24, 10, 24, 8));

  header_ = new HeaderBar(app, ui_images_);
  column_->addWidget(header_);
  spacing_.gap(column_, 18, 8);
  configuration_ = new ConfigurationPane(
      app, ui_images_, spacing_, preferences_,
      [this](const QString& title, const QString& start) { return choose_folder(title, start); });
  column_->addWidget(configuration_);
  spacing_.gap(column_, 12, 6);
  actions_ = new ActionBar(app, ui_images_);
  // Tab goes from "Maximum frames" straight on to "Start Scan", as it always has; the
  // pre-roll, a playback setting, comes after the result actions.
  configuration_->place_preroll_after(actions_->last_control());
  column_->addWidget(actions_);
  spacing_.gap(column_, 12, 6);
  progress_ = new ProgressPane(app, spacing_);
  column_->addWidget(progress_);
  spacing_.gap(column_, 12, 6);
  summary_ = new SummaryCards(app, spacing_);
  column_->addWidget(summary_);
  spacing_.gap(column_, 12, 6);
  filters_ = new FilterBar(app);
  column_->addWidget(filters_);
  spacing_.gap(column_, 8, 4);

  auto* content = new QSplitter(Qt::Horizontal, app);
  content->setObjectName(QStringLiteral("content_split"));
  content->setChildrenCollapsible(false);
  content->setHandleWidth(6);
  table_ = new ResultsTable(content);
  evidence_ = new EvidencePane(content, ui_images_);
  content->addWidget(table_);
  content->addWidget(evidence_);
  content->setStretchFactor(0, 66);
  content->setStretchFactor(1, 34);
  content->setSizes({660, 340});
  // The table and the log share what the fixed panels leave; the table keeps at least the
  // rows its own minimum asks for.
  column_->addWidget(content, 3);

  spacing_.gap(column_, 8, 4);
  log_ = new ActivityLog(app);
  column_->addWidget(log_->toggle_button(), 0, Qt::AlignLeft);
  spacing_.gap(column_, 7, 3);
  QLabel* footer = widgets::label(
      app, QString::fromUtf8("LOCAL PROCESSING  \u00b7  Original footage is never modified"),
      "Muted");
  footer->setObjectName(QStringLiteral("footer"));
  footer->setFont(font("small"));
  column_->addWidget(footer, 0, Qt::AlignLeft);
  // The log panel, hidden at start, takes the last place in the column, below the footer.
  column_->addWidget(log_, 1);

  connect_panes();
  build_shortcuts();
  app->ensurePolished();
  fit_spacing();
}

void TovrinApp::connect_panes() {
  connect(header_, &HeaderBar::check_requested, this, &TovrinApp::check_setup);
  connect(header_, &HeaderBar::about_requested, this, &TovrinApp::show_about);
  connect(actions_, &ActionBar::start_requested, this, &TovrinApp::start_scan);
  connect(actions_, &ActionBar::cancel_requested, this, &TovrinApp::cancel_scan);
  connect(actions_, &ActionBar::next_unreviewed_requested, table_,
          &ResultsTable::select_next_unreviewed);
  connect(actions_, &ActionBar::mark_reviewed_requested, table_,
          &ResultsTable::mark_reviewed_and_next);
  connect(actions_, &ActionBar::load_results_requested, this, &TovrinApp::choose_results);
  connect(actions_, &ActionBar::open_results_folder_requested, this,
          &TovrinApp::open_results_folder);
  connect(actions_, &ActionBar::export_requested, this, &TovrinApp::export_shown);
  connect(filters_, &FilterBar::filter_chosen, table_, &ResultsTable::set_filter);
  connect(table_, &ResultsTable::counts_changed, summary_, &SummaryCards::show_counts);
  connect(table_, &ResultsTable::counts_changed, filters_, &FilterBar::show_counts);
  connect(table_, &ResultsTable::review_message, filters_, &FilterBar::show_message);
  connect(table_, &ResultsTable::log_line, log_, &ActivityLog::append);
  connect(table_, &ResultsTable::rows_replaced, evidence_,
          [this] { evidence_->clear(QStringLiteral("Select a result to view evidence")); });
  connect(table_, &ResultsTable::result_selected, evidence_, &EvidencePane::show_result);
  connect(table_, &ResultsTable::play_requested, this, &TovrinApp::play_result);
  connect(evidence_, &EvidencePane::open_requested, this, &TovrinApp::open_path);
  connect(evidence_, &EvidencePane::full_size_requested, this, &TovrinApp::show_evidence_frame);
  connect(log_, &ActivityLog::shown_changed, this, [this] { fit_spacing(); });
}

void TovrinApp::build_shortcuts() {
  auto* open = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_O), root_);
  connect(open, &QShortcut::activated, this, [this] {
    if (actions_->can_load_results()) choose_results();
  });
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* start = new QShortcut(QKeySequence(Qt::CTRL | key), root_);
    connect(start, &QShortcut::activated, this, [this] {
      if (actions_->can_start()) start_scan();
    });
  }
  auto* cancel = new QShortcut(QKeySequence(Qt::Key_Escape), root_);
  connect(cancel, &QShortcut::activated, this, &TovrinApp::cancel_on_escape);

  // Single letters, so that a night's review needs one hand; none of them acts while the
  // operator types into a field (the field takes the letter).
  const std::vector<std::pair<Qt::Key, std::function<void()>>> review_keys = {
      {Qt::Key_J, [this] { table_->move_selection(1); }},
      {Qt::Key_K, [this] { table_->move_selection(-1); }},
      {Qt::Key_N, [this] { table_->select_next_unreviewed(); }},
      {Qt::Key_P,
       [this] {
         if (evidence_->shown_result()) play_result(*evidence_->shown_result());
       }},
      {Qt::Key_R, [this] { table_->mark_reviewed_and_next(); }},
      {Qt::Key_U, [this] { table_->toggle_selected_mark(); }},
      {Qt::Key_E, [this] { show_evidence_frame(); }},
  };
  for (const auto& [key, action] : review_keys) {
    auto* shortcut = new QShortcut(QKeySequence(key), root_);
    connect(shortcut, &QShortcut::activated, this, [this, action] {
      if (!typing_in_field()) action();
    });
  }
}

void TovrinApp::fit_spacing() {
  if (column_ == nullptr || log_ == nullptr || fitting_) return;
  fitting_ = true;
  // The column's minimum with every gap at its smallest: the height below which nothing can
  // give way any more.
  column_->invalidate();
  const int tightest = column_->minimumSize().height() - (spacing_.room() - spacing_.taken());
  // The gaps give way before the table drops below the rows it asks for; only once they are
  // at their smallest does the table lose rows. So a taller window never shows fewer rows:
  // the table stays put while the gaps fill, then grows.
  const int spare = root_->height() - tightest - table_->asks_extra_height();
  if (spacing_.take(spacing_.room() - std::clamp(spare, 0, spacing_.room()))) {
    // The panels cache their size hints in the column; tell every one of them to ask again.
    for (QWidget* panel : root_->centralWidget()->findChildren<QWidget*>()) {
      panel->updateGeometry();
    }
    column_->invalidate();
  }
  fitting_ = false;
}

}  // namespace tovrin
