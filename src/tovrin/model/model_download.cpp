/*
 * Sizes or fetches a model's files through the hub library, passing on the caller's cancellation
 * and progress hooks. A scope object installs its hooks for the current thread and puts the
 * previous ones back when it ends, so scopes nest and must end in reverse order on the thread that
 * made them.
 */
#include "tovrin/model/model_download.h"

#include "vlm/hub/download.h"
#include "vlm/hub/download_meter.h"

namespace tovrin {

namespace {

thread_local const ModelLoadHooks* t_current_hooks = nullptr;

}  // namespace

ModelLoadScope::ModelLoadScope(ModelLoadHooks hooks)
    : hooks_(std::move(hooks)), previous_(t_current_hooks) {
  t_current_hooks = &hooks_;
}

ModelLoadScope::~ModelLoadScope() { t_current_hooks = previous_; }

const ModelLoadHooks& current_model_load_hooks() {
  static const ModelLoadHooks none;
  return t_current_hooks != nullptr ? *t_current_hooks : none;
}

std::uint64_t model_download_bytes(const std::string& model_name) {
  return vlm::hub::plan_model_download(model_name).bytes_to_fetch();
}

std::filesystem::path download_model_files(const std::string& model_name,
                                           const ModelLoadHooks& hooks) {
  vlm::hub::HubOptions options;
  options.cancelled = hooks.cancelled;
  if (hooks.progress) {
    // Shared because std::function copies its callable, and each copy must feed the same meter. An
    // update that yields no line is not reported.
    auto meter = std::make_shared<vlm::hub::DownloadMeter>();
    options.progress = [meter, report = hooks.progress](const vlm::hub::DownloadProgress& p) {
      if (auto line = meter->update(p)) {
        report(ModelDownloadProgress{
            .done_bytes = p.all_done, .total_bytes = p.all_total, .line = std::move(*line)});
      }
    };
  }
  return vlm::hub::ensure_model_files(model_name, options);
}

std::string download_size_text(std::uint64_t bytes) { return vlm::hub::human_size(bytes); }

}  // namespace tovrin
