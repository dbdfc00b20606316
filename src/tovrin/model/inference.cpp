/*
 * Runs a Gemma vision-language model on single frames, from loading to teardown. The public
 * constructors end in the private one, which fixes the device and weight options and then calls
 * load() to fill the Runtime, with the consistency checks placed before the weights are read.
 * analyse_frame() needs a filled Runtime: it turns the prompt and frame into ids and pixels, times
 * generation alone and decodes the answer. close() empties the Runtime, after which
 * analyse_frame() throws. The factories at the end differ only in where the CPU precision comes
 * from.
 */
#include "tovrin/model/inference.h"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#ifdef TOVRIN_WITH_CUDA
#include <c10/cuda/CUDACachingAllocator.h>
#include <c10/cuda/CUDAFunctions.h>
#endif

#include "tovrin/model/cpu_threads.h"
#include "tovrin/model/model_download.h"
#include "util/errors.h"
#include "util/text.h"
#include "vlm/cpu_features.h"
#include "vlm/cpu_precision_plan.h"
#include "vlm/gemma3/generation_config.h"
#include "vlm/gemma3/model.h"
#include "vlm/huge_pages.h"
#include "vlm/ops/parallel_products.h"
#include "vlm/text/chat_template.h"
#include "vlm/text/tokenizer.h"
#include "vlm/vision/image_processor.h"
#include "vlm/weights/safetensors.h"

namespace tovrin {

const char* const PROMPT =
    "You are assisting with privacy-conscious CCTV triage.\n"
    "Look only for whether a person is likely visible in this frame. Do not identify anyone.\n"
    "Return only JSON with these keys:\n"
    "{\n"
    "  \"person_status\": \"present\" or \"absent\" or \"uncertain\",\n"
    "  \"assessment_confidence\": \"low\" or \"medium\" or \"high\",\n"
    "  \"description\": \"brief neutral description\"\n"
    "}\n"
    "Confidence means confidence in the complete visual assessment. Do not decide whether\n"
    "human review is required; Tovrin applies that policy deterministically.\n"
    "A clear scene with definitely no person can be absent with high confidence.\n"
    "A small, obscured, or distant possible figure must be uncertain.\n"
    "A clearly visible person must be present.\n"
    "If frame quality prevents a reliable decision, use uncertain or low confidence.\n";

namespace {

constexpr std::int64_t kBalancedMinimumVram = 12884901888;  // 12 GiB

constexpr const char* kLoadOutOfMemory =
    "CUDA ran out of memory while loading Gemma. Close GPU applications and retry with "
    "--preset safe; Tovrin did not fall back to CPU.";
constexpr const char* kInferenceOutOfMemory =
    "CUDA ran out of memory during inference. Close GPU applications or reduce image size, then "
    "retry with --preset safe; Tovrin did not fall back to CPU.";

std::string load_failure(const std::string& model_name, const std::string& details) {
  return "Could not load '" + model_name +
         "'. Confirm Gemma licence access, run 'hf auth login', and check the local "
         "cache/network. Details: " +
         details;
}

// A name other than these two gives float32 without an error; for a GPU, select_device() yields
// only these two.
at::ScalarType scalar_type_named(const std::string& name) {
  if (name == "bfloat16") return at::kBFloat16;
  if (name == "float16") return at::kHalf;
  return at::kFloat;
}

// The ids that end an answer: the generation configuration's (else the model
// configuration's) end ids, and the end-of-turn token the chat format closes a turn with.
std::vector<std::int64_t> stop_ids(const std::filesystem::path& snapshot,
                                   const vlm::Gemma3Config& config, std::int64_t end_of_turn) {
  std::vector<std::int64_t> ids;
  const auto path = snapshot / "generation_config.json";
  if (std::filesystem::exists(path)) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw_os_error(errno, "Cannot read " + path.string() + ": ");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ids = vlm::parse_generation_config(text, path.string()).eos_token_ids;
  }
  // Still empty when the file is missing or names no end id; the two lists are never merged.
  if (ids.empty()) ids = config.eos_token_ids;
  // Added only when absent, so that generation also stops where the turn ends: with end_of_turn 7,
  // {1} becomes {1, 7} and {1, 7} stays as it is.
  if (std::find(ids.begin(), ids.end(), end_of_turn) == ids.end()) ids.push_back(end_of_turn);
  return ids;
}

// The device record with the CPU's precision in it: on the CPU the model runs in the chosen
// precision rather than always in float32; a GPU keeps its own data type.
DeviceInfo with_cpu_precision(DeviceInfo info, CpuPrecision resolved) {
  if (info.device_type == "cpu") info.torch_dtype = std::string(cpu_precision_name(resolved));
  return info;
}

// Decoding streams every weight once per token, so it runs on the threads that read memory at
// its full rate, measured on the tied embedding (the largest weight, read as a decoding step
// reads it) for about a second. A model small enough to sit in the caches tells nothing about
// memory, and keeps every thread.
void size_decoding_team(const vlm::Gemma3TextModel& text) {
  // 512 × 2^20 = 536,870,912 bytes; a text model of exactly this size is measured.
  constexpr std::int64_t kMeasuredFrom = std::int64_t{512} << 20;
  if (text.weight_bytes() < kMeasuredFrom) return;
  at::NoGradGuard no_grad;
  // The embedding of token id 0 serves as a hidden state of the right shape. Computed outside the
  // lambda, it is not part of the work being measured.
  const auto probe = text.embed(at::zeros({1}, at::kLong));
  vlm::size_bandwidth_team([&] { (void)text.logits(probe); });
}

vlm::CpuPrecision runtime_precision(CpuPrecision resolved) {
  switch (resolved) {
    case CpuPrecision::BFLOAT16:
      return vlm::CpuPrecision::BFloat16;
    case CpuPrecision::INT8:
      return vlm::CpuPrecision::Int8;
    case CpuPrecision::FLOAT32:
    case CpuPrecision::AUTO:  // resolved before it gets here
      return vlm::CpuPrecision::Float32;
  }
  return vlm::CpuPrecision::Float32;
}

// CUDA work is queued and the call that starts it can return early, so a clock read without this
// wait would miss work still running. On the CPU it does nothing.
void synchronise([[maybe_unused]] const DeviceInfo& info) {
#ifdef TOVRIN_WITH_CUDA
  if (info.device_type == "cuda") c10::cuda::device_synchronize();
#endif
}

}  // namespace

// What load() fills and close() empties. The constructor sets weights before load() runs, and
// close() leaves it alone; its device also tells analyse_frame() where the pixels go.
struct GemmaVisionModel::Runtime {
  std::optional<vlm::Tokenizer> tokenizer;
  std::optional<vlm::ImageProcessor> processor;
  std::unique_ptr<vlm::Gemma3Model> model;
  std::vector<std::int64_t> stop_ids;
  vlm::WeightOptions weights;
};

// The text is parsed before the delegated constructor starts, so a bad precision is reported
// before any device is queried, even if a GPU would have been chosen.
GemmaVisionModel::GemmaVisionModel(const std::string& model_name, const std::string& device,
                                   const std::string& preset, const CudaQueries& cuda,
                                   const std::string& cpu_precision)
    : GemmaVisionModel(model_name, device, preset, cuda,
                       parse_cpu_precision(cpu_precision, "The CPU precision")) {}

GemmaVisionModel::GemmaVisionModel(const std::string& model_name, const std::string& device,
                                   const std::string& preset, const CudaQueries& cuda,
                                   CpuPrecision cpu_precision)
    : GemmaVisionModel(model_name, select_device(device, cuda), preset,
                       resolve_cpu_precision(cpu_precision,
                                             vlm::cpu_features().native_bfloat16())) {}

// A throw from here leaves no object, so the destructor does not run; members already built are
// still destroyed. An unknown preset is refused only on a GPU: on the CPU it is stored and has no
// other effect.
GemmaVisionModel::GemmaVisionModel(const std::string& model_name, DeviceInfo device,
                                   const std::string& preset, CpuPrecision resolved)
    : model_name_(model_name),
      device_info_(with_cpu_precision(std::move(device), resolved)),
      preset_(preset) {
  vlm::WeightOptions weights;
  if (device_info_.device_type == "cpu") {
    const auto plan = vlm::plan_cpu_precision(runtime_precision(resolved), vlm::cpu_features());
    weights = plan.weights;
    if (plan.bfloat16_as_float32) load_notice_ = BFLOAT16_AS_FLOAT32_NOTICE;
  } else {
    weights.dtype = scalar_type_named(device_info_.torch_dtype);
  }
  if (device_info_.device_type == "cuda") {
    if (preset_ == "safe") {
      weights.nf4 = true;
    } else if (preset_ == "balanced") {
      // An unknown memory size counts as 0 and is refused; exactly 12 GiB passes.
      if (device_info_.total_vram_bytes.value_or(0) < kBalancedMinimumVram) {
        throw ModelLoadError(
            "The balanced preset requires at least 12 GiB VRAM; use --preset safe on this GPU.");
      }
    } else {
      throw ValueError("Preset must be 'safe' or 'balanced'.");
    }
    // Every weight on the selected device.
    weights.device = at::Device(device_info_.device);
  }
  runtime_ = std::make_unique<Runtime>();
  runtime_->weights = weights;
  try {
    load();
  } catch (const c10::OutOfMemoryError&) {
    // Destroying the members would free the model but leave its blocks in the allocator's cache;
    // close() hands those back too, before the operator is told to retry.
    close();
    std::throw_with_nested(CudaOutOfMemoryError(kLoadOutOfMemory));
  } catch (const CudaOutOfMemoryError&) {
    // Passes on unchanged, ahead of the handlers below, so that the licence and login advice is
    // not wrapped around a memory error.
    throw;
  } catch (const ModelLoadError& e) {
    std::throw_with_nested(ModelLoadError(load_failure(model_name_, e.what())));
  } catch (const OSError& e) {
    std::throw_with_nested(ModelLoadError(load_failure(model_name_, e.what())));
  } catch (const ValueError& e) {
    std::throw_with_nested(ModelLoadError(load_failure(model_name_, e.what())));
  } catch (const TypeError& e) {
    std::throw_with_nested(ModelLoadError(load_failure(model_name_, e.what())));
  } catch (const nlohmann::json::exception& e) {
    std::throw_with_nested(ModelLoadError(load_failure(model_name_, e.what())));
  }
}

GemmaVisionModel::~GemmaVisionModel() {
  try {
    close();
  } catch (...) {
    // Releasing memory in a destructor must not throw.
  }
}

int cpu_threads_in_use() { return vlm::compute_threads(); }

// The order matters: thread count and huge pages are set before the weights are loaded, the
// configuration files are checked against each other before the checkpoint is opened, and loaded()
// stays false until the whole model has been constructed. Failures are left to the constructor,
// which adds the operator's message.
void GemmaVisionModel::load() {
  vlm::use_threads(requested_cpu_threads());
  vlm::use_huge_pages_for_large_tensors();
  auto& rt = *runtime_;
  const auto snapshot = download_model_files(model_name_, current_model_load_hooks());
  // The processor: tokenizer and image pre-processing.
  rt.tokenizer.emplace(vlm::Tokenizer::from_file(snapshot / "tokenizer.json"));
  rt.processor.emplace(vlm::ImageProcessor::from_config(snapshot / "preprocessor_config.json"));
  const auto token_ids = vlm::Gemma3TokenIds::from(*rt.tokenizer);
  // The model.
  const auto config = vlm::load_gemma3_config(snapshot / "config.json");
  const auto& pc = rt.processor->config();
  // The processor must produce the square picture the vision tower takes, and its token count must
  // equal the model's; otherwise the prompt would reserve a different number of image positions
  // than the model fills.
  if (pc.height != config.vision.image_size || pc.width != config.vision.image_size ||
      pc.image_seq_length != config.mm_tokens_per_image) {
    throw ValueError("preprocessor_config.json does not fit the vision tower in config.json");
  }
  // The image placeholder must be the same id on both sides, or the model would not find where the
  // picture goes. id_limit() may equal vocab_size but not exceed it, since larger ids have no
  // embedding row.
  if (token_ids.image_soft_token != config.image_token_index ||
      rt.tokenizer->id_limit() > config.text.vocab_size) {
    throw ValueError("tokenizer.json does not fit the vocabulary in config.json");
  }
  rt.stop_ids = stop_ids(snapshot, config, token_ids.end_of_turn);
  const auto checkpoint = vlm::SafetensorsCheckpoint::open(snapshot);
  rt.model = std::make_unique<vlm::Gemma3Model>(*checkpoint, config, rt.weights);
  // What loading allocated for a moment (8-bit quantisation's slices, widened copies) need not
  // stay cached beside the weights.
  vlm::release_cached_tensor_memory();
  if (device_info_.device_type == "cpu") size_decoding_team(rt.model->text());
}

bool GemmaVisionModel::loaded() const { return runtime_ && runtime_->model; }

InferenceResult GemmaVisionModel::analyse_frame(const cv::Mat& frame_bgr) {
  if (!loaded()) throw RuntimeError("The vision model is closed.");
  if (frame_bgr.empty() || frame_bgr.type() != CV_8UC3) {
    throw ValueError("A frame must be an 8-bit, three-channel image.");
  }
  auto& rt = *runtime_;
  cv::Mat rgb;
  cv::cvtColor(frame_bgr, rgb, cv::COLOR_BGR2RGB);
  const auto& pc = rt.processor->config();
  // The picture's place in the prompt is widened to image_seq_length tokens, the count load()
  // matched against the model.
  const auto text = vlm::expand_image_tokens(vlm::render_chat_prompt(PROMPT), pc.image_seq_length);
  const auto ids = rt.tokenizer->encode(text);
  const auto pixels =
      rt.processor->preprocess(rgb.data, rgb.rows, rgb.cols, static_cast<std::size_t>(rgb.step));
  const auto id_tensor = at::tensor(ids, at::kLong);
  const auto device_pixels = pixels.to(rt.weights.device);

  vlm::GenerationOptions options;
  options.max_new_tokens = vlm::MAX_NEW_TOKENS;
  options.stop_ids = rt.stop_ids;
  std::vector<std::int64_t> tokens;
  double seconds = 0;
  try {
#ifdef TOVRIN_WITH_CUDA
    if (device_info_.device_type == "cuda") {
      // Restarts the peak at the present level, so the figure read after generation belongs to
      // this frame, loaded weights included, and not to an earlier one.
      c10::cuda::CUDACachingAllocator::resetPeakStats(device_info_.device_index.value_or(0));
    }
#endif
    // Waits out earlier GPU work, such as the pixel copy, so it is not counted in this frame's
    // time.
    synchronise(device_info_);
    const auto start = std::chrono::steady_clock::now();
    tokens = rt.model->generate(id_tensor, device_pixels, options);
    synchronise(device_info_);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } catch (const c10::OutOfMemoryError&) {
    // The model is not closed here, so loaded() stays true and the caller decides whether to go
    // on.
    std::throw_with_nested(CudaOutOfMemoryError(kInferenceOutOfMemory));
  }

  InferenceResult result;
  result.raw_response = strip_unicode_space(rt.tokenizer->decode(tokens, true));
  result.inference_seconds = seconds;
#ifdef TOVRIN_WITH_CUDA
  if (device_info_.device_type == "cuda") {
    const auto stats =
        c10::cuda::CUDACachingAllocator::getDeviceStats(device_info_.device_index.value_or(0));
    result.peak_gpu_memory_bytes = stats.allocated_bytes[0].peak;
  }
#endif
  return result;
}

// The model goes before the caches are cleared, because a cache can give back only memory that no
// tensor holds. runtime_ itself stays, so loaded() sees a null model, and a second call has
// nothing to reset and merely clears the caches again.
void GemmaVisionModel::close() {
  if (runtime_) {
    runtime_->model.reset();
    runtime_->processor.reset();
    runtime_->tokenizer.reset();
  }
  vlm::release_cached_tensor_memory();
#ifdef TOVRIN_WITH_CUDA
  if (device_info_.device_type == "cuda") c10::cuda::CUDACachingAllocator::emptyCache();
#endif
}

// For example, int8 with cpu_threads 1 gives "Using cpu (CPU, int8) on 1 thread". A GPU's data
// type and the thread count are left out of its line, while a load notice is added for either
// device.
std::string model_loaded_message(const VisionModel& model, int cpu_threads) {
  const DeviceInfo& info = model.device_info();
  std::string line = "Using " + info.device + " (" + info.device_name;
  if (info.device_type == "cpu" && !info.torch_dtype.empty() &&
      info.torch_dtype != cpu_precision_name(CpuPrecision::FLOAT32)) {
    line += ", " + info.torch_dtype;
  }
  line += ")";
  if (info.device_type == "cpu" && cpu_threads > 0) {
    line += " on " + std::to_string(cpu_threads) + (cpu_threads == 1 ? " thread" : " threads");
  }
  if (const std::string notice = model.load_notice(); !notice.empty()) line += ". " + notice;
  return line;
}

std::unique_ptr<VisionModel> build_gemma_vision_model(const std::string& model_name,
                                                      const std::string& device,
                                                      const std::string& preset,
                                                      CpuPrecision cpu_precision) {
  return std::make_unique<GemmaVisionModel>(model_name, device, preset, default_cuda_queries(),
                                            cpu_precision);
}

std::unique_ptr<VisionModel> build_gemma_vision_model(const std::string& model_name,
                                                      const std::string& device,
                                                      const std::string& preset) {
  // The variable is read at each build, not when the factory is made, so a bad value throws only
  // when a model is built, even if a GPU is requested.
  return build_gemma_vision_model(model_name, device, preset, cpu_precision_from_environment());
}

ModelFactory default_model_factory() {
  return [](const std::string& model_name, const std::string& device, const std::string& preset) {
    return build_gemma_vision_model(model_name, device, preset);
  };
}

ModelFactory model_factory_with_cpu_precision(CpuPrecision cpu_precision) {
  // Captured by value, so the factory can outlive the caller's variable and gives every model it
  // builds the same precision.
  return [cpu_precision](const std::string& model_name, const std::string& device,
                         const std::string& preset) {
    return build_gemma_vision_model(model_name, device, preset, cpu_precision);
  };
}

}  // namespace tovrin
