// The question before a scan that must first download the model, and its answer.
#include "gui/download_confirm.h"

#include "gui/activity_log.h"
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

void TovrinApp::confirm_download(std::uint64_t bytes) {
  const QString size = QString::fromStdString(download_size_text(bytes));
  const bool yes = ask_yes_no(
      QStringLiteral(
          "Gemma is not in the local model cache yet. Download %1 of model files now?\n\n"
          "The scan starts when the download is complete. Cancel Scan stops the download; "
          "the next scan resumes it.")
          .arg(size));
  if (!yes) {
    log_->append(QStringLiteral("Model download declined; nothing was scanned."));
    finish_scan(QStringLiteral("Idle"), QStringLiteral("secondary"),
                QStringLiteral("Model download declined"));
    return;
  }
  log_->append(QStringLiteral("Downloading %1 of model files before the scan.").arg(size));
  download_confirmed_ = true;
  start_scan();
}

}  // namespace tovrin
