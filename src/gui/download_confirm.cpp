// The question before a scan that must first download the model, and its answer.
#include "gui/download_confirm.h"

#include <QMainWindow>
#include <QMessageBox>

#include "tovrin/model/model_download.h"
#include "util/errors.h"

namespace tovrin {

std::optional<std::uint64_t> download_to_confirm(const TovrinAppOptions& options,
                                                 const ScanConfig& config, bool authenticated) {
  if (!authenticated) return std::nullopt;
  std::optional<std::uint64_t> bytes;
  try {
    bytes = options.download_size ? options.download_size(config.model_name)
                                  : std::optional(model_download_bytes(config.model_name));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!bytes || *bytes == 0) return std::nullopt;
  return bytes;
}

void TovrinApp::_confirm_download(std::uint64_t bytes) {
  const QString title = QStringLiteral("Tovrin");
  const QString question =
      QStringLiteral(
          "Gemma is not in the local model cache yet. Download %1 of model files now?\n\n"
          "The scan starts when the download is complete. Cancel Scan stops the download; "
          "the next scan resumes it.")
          .arg(QString::fromStdString(download_size_text(bytes)));
  const bool yes =
      options_.ask_yes_no
          ? options_.ask_yes_no(root, title, question)
          : QMessageBox::question(root, title, question, QMessageBox::Yes | QMessageBox::No) ==
                QMessageBox::Yes;
  if (!yes) {
    _append_log(QStringLiteral("Model download declined; nothing was scanned."));
    _finish_scan(QStringLiteral("Idle"), QStringLiteral("secondary"),
                 QStringLiteral("Model download declined"));
    return;
  }
  _append_log(QStringLiteral("Downloading %1 of model files before the scan.")
                  .arg(QString::fromStdString(download_size_text(bytes))));
  download_confirmed_ = true;
  _start_scan();
}

}  // namespace tovrin
