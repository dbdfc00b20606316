/*
 * Proves that the runtime libraries work by giving them small jobs with known answers, then
 * gathers the results, library versions and device facts into a labelled text record. A probe
 * reports trouble only by throwing, so the same loader serves both the guarded loop in
 * collect_doctor_info and a direct call through load_runtime_component. What the record asks of
 * the machine comes through DoctorCollaborators; the one-argument collect_doctor_info fills that
 * with the real loaders and queries. The tensor runtime must load before the device is selected or
 * CUDA is queried, and a failure there ends the collection, while a failed component is only
 * noted. format_doctor_info then turns the finished record into aligned lines.
 */
#include "tovrin/diagnostics/doctor.h"

#include <ATen/ATen.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>

#include "tovrin/desktop/platform.h"
#include "tovrin/model/inference.h"
#include "util/errors.h"
#include "util/numbers.h"
#include "util/text.h"
#include "vlm/hub/token.h"
#include "vlm/quant/linear.h"
#include "vlm/runtime_version.h"
#include "vlm/text/tokenizer.h"
#include "vlm/weights/safetensors.h"

#ifdef TOVRIN_WITH_CUDA
#include <ATen/detail/CUDAHooksInterface.h>
#endif

namespace tovrin {
namespace {

// LibTorch's own errors carry a multi-line backtrace in what(); the operator gets one line.
template <typename Fn>
auto without_backtrace(Fn&& fn) {
  // Only c10::Error is translated. The RuntimeError that a probe throws for a wrong answer, and
  // any other exception, passes through with its own type, which matters because callers report
  // the kind of the error.
  try {
    return fn();
  } catch (const c10::Error& error) {
    throw RuntimeError(error.what_without_backtrace());
  }
}

// A folder of our own under the temporary folder, removed again on every way out.
class ScratchFolder {
 public:
  ScratchFolder() {
    std::random_device seed;
    std::mt19937_64 random(seed());
    const auto base = std::filesystem::temp_directory_path();
    // create_directory returns true only when this call made the folder, so the destructor can
    // never delete one that was there before. It returns false without an error when the name is
    // already a folder, and the loop then draws another number.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / ("tovrin-probe-" + std::to_string(random() % 1000000000000ULL));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
      // A name clash is worth another attempt, but an error such as a missing permission would
      // meet the next name too, so it ends the search at once.
      if (error && error != std::errc::file_exists) {
        throw OSError("[Errno " + std::to_string(error.value()) + "] " + error.message() + ": '" +
                      candidate.string() + "'");
      }
    }
    throw OSError("no unique temporary folder could be created under '" + base.string() + "'");
  }
  // The error_code overload keeps a failed removal from throwing. The destructor also runs while a
  // probe's exception is unwinding, and a second exception leaving it would end the program.
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would share the path, and whichever object died first would remove the folder under the
  // other.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A 2x3 by 3x2 float product goes through the BLAS that LibTorch was built with.
void load_tensor_runtime() {
  without_backtrace([] {
    // With a = [[1, 2, 3], [4, 5, 6]], a times its transpose is [[14, 32], [32, 77]]: 1+4+9 = 14,
    // 4+10+18 = 32 and 16+25+36 = 77. Whole numbers this small are exact in float, so the check
    // below can compare without a tolerance.
    const at::Tensor a = at::arange(1, 7, at::kFloat).reshape({2, 3});
    const at::Tensor product = at::mm(a, a.t());
    const float* values = product.contiguous().data_ptr<float>();
    if (values[0] != 14.0F || values[1] != 32.0F || values[2] != 32.0F || values[3] != 77.0F) {
      throw RuntimeError("the tensor runtime computed a wrong matrix product");
    }
  });
}

// Weights made in memory, asked for by name and shape like a checkpoint.
class MemoryTensors final : public vlm::TensorSource {
 public:
  // Adding a name a second time replaces the earlier tensor.
  void add(const std::string& name, at::Tensor tensor) { tensors_[name] = std::move(tensor); }
  bool contains(const std::string& name) const override { return tensors_.count(name) > 0; }
  // The shape must match exactly; nothing is reshaped or broadcast. When the stored tensor already
  // has the requested dtype, to() returns it without copying, so the result then shares memory
  // with the stored tensor.
  at::Tensor get(const std::string& name, const std::vector<std::int64_t>& shape,
                 at::ScalarType dtype) const override {
    const auto it = tensors_.find(name);
    if (it == tensors_.end() || it->second.sizes().vec() != shape) {
      throw ModelLoadError("probe tensor " + name + " is missing or has the wrong shape");
    }
    return it->second.to(dtype);
  }

 private:
  std::map<std::string, at::Tensor> tensors_;
};

// A tokenizer.json with Gemma 3's pipeline and a five-entry vocabulary.
constexpr std::string_view kProbeTokenizer = R"({
  "version": "1.0",
  "added_tokens": [
    {"id": 0, "content": "<pad>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "<eos>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "<bos>", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true}
  ],
  "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
  "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious", "invert": false},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
             {"SpecialToken": {"id": "<bos>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
    "special_tokens": {"<bos>": {"id": "<bos>", "ids": [2], "tokens": ["<bos>"]}}},
  "decoder": {"type": "Sequence", "decoders": [
    {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
    {"type": "ByteFallback"}, {"type": "Fuse"}]},
  "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
    "end_of_word_suffix": null, "fuse_unk": true, "byte_fallback": true, "ignore_merges": false,
    "vocab": {"<pad>": 0, "<eos>": 1, "<bos>": 2, "<unk>": 3, "a": 4, "b": 5, "ab": 6,
              "\u2581": 7, "\u2581ab": 8},
    "merges": [["a", "b"], ["\u2581", "ab"]]}
})";

// A safetensors file holding one float32 2x2 tensor "w" = [[1, 2], [3, 4]].
std::string probe_safetensors() {
  std::string header = R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  // Pads the header with spaces, which JSON ignores at its end, to a multiple of 8. The text is 57
  // bytes long, so (8 - 57 % 8) % 8 = 7 spaces bring it to 64; the outer % 8 keeps an already
  // aligned header from gaining 8 more.
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string bytes;
  // The file starts with the header length as 8 little-endian bytes, here 0x40 and seven zeros.
  // The length counts the padding, so the header must be padded first. The data offsets count from
  // the end of the header, and four floats fill their 0 to 16, giving 8 + 64 + 16 = 88 bytes in
  // all.
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((header.size() >> (8 * i)) & 0xff);
  bytes += header;
  for (const float value : {1.0F, 2.0F, 3.0F, 4.0F}) {
    char raw[sizeof(float)];
    std::memcpy(raw, &value, sizeof(float));
    bytes.append(raw, sizeof(float));  // little-endian on every platform the program runs on
  }
  return bytes;
}

// The tokenizer encodes and decodes; the weights readers check a header in memory and read
// a tensor back from a file.
void load_model_runtime() {
  without_backtrace([] {
    const auto tokenizer = vlm::Tokenizer::from_json_text(kProbeTokenizer, "probe tokenizer");
    // The normaliser turns the space into U+2581. BPE then merges a and b in both words, and
    // U+2581 with the second "ab", leaving "ab" (6) and the joined piece (8). The template puts
    // <bos> (2) in front, and decoding must drop it again to give back the input text.
    const std::vector<std::int64_t> ids = tokenizer.encode("ab ab", true);
    if (ids != std::vector<std::int64_t>{2, 6, 8} || tokenizer.decode(ids) != "ab ab") {
      throw RuntimeError("the model runtime's tokenizer gave a wrong answer");
    }

    const std::string bytes = probe_safetensors();
    const auto header = vlm::parse_safetensors_header(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), "probe weights");
    if (header.tensors.size() != 1 || header.tensors[0].shape != std::vector<std::int64_t>{2, 2}) {
      throw RuntimeError("the model runtime's weights reader misread a header");
    }
    // Declared before the checkpoint and the tensor, so it is destroyed after them. Whatever hold
    // they have on the file is gone by the time the folder is removed, which matters where an open
    // file cannot be deleted.
    const ScratchFolder scratch;
    const auto file = scratch.path() / "model.safetensors";
    {
      // The inner scope ends the stream's life before the checkpoint opens the file; until the
      // stream is closed, the bytes may still sit in its buffer.
      std::ofstream out(file, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      if (!out)
        throw OSError("the model runtime's probe file cannot be written in " +
                      scratch.path().string());
    }
    const auto checkpoint = vlm::SafetensorsCheckpoint::open(file);
    const at::Tensor w = checkpoint->get("w", {2, 2});
    if (!at::equal(w, at::arange(1, 5, at::kFloat).reshape({2, 2}))) {
      throw RuntimeError("the model runtime's weights reader misread a tensor");
    }
  });
}

// Weights go to the compute device in the compute type, as the model's loader puts them.
void load_device_placement() {
  without_backtrace([] {
    MemoryTensors source;
    // The values 0 to 7 are chosen to survive the compute type. bfloat16 keeps 8 significant bits,
    // so these come back exactly and at::equal can be used, whereas 257 needs 9 bits and would be
    // rounded.
    const at::Tensor weight = at::arange(0, 8, at::kFloat).reshape({2, 4});
    source.add("layer.weight", weight);
    // The CPU is named outright, so the probe gives the same answer on a machine without a GPU.
    const vlm::WeightOptions options{
        .dtype = at::kBFloat16, .device = at::Device(at::kCPU), .nf4 = false};
    const at::Tensor placed = vlm::load_dense(source, "layer.weight", {2, 4}, options);
    if (placed.scalar_type() != at::kBFloat16 || placed.device() != options.device ||
        !at::equal(placed.to(at::kFloat), weight)) {
      throw RuntimeError("the device-placement layer changed a weight");
    }
  });
}

// A 4-bit linear layer answers close to its dense original.
void load_quantisation() {
  without_backtrace([] {
    MemoryTensors source;
    // 128 evenly spaced values from -1 to 1, in four rows of 32. The tensor is stored as
    // "proj.weight" because the layer is loaded below under the prefix "proj".
    const at::Tensor weight = at::linspace(-1.0, 1.0, 4 * 32, at::kFloat).reshape({4, 32});
    source.add("proj.weight", weight);
    const vlm::WeightOptions options{
        .dtype = at::kFloat, .device = at::Device(at::kCPU), .nf4 = true};
    const vlm::Linear layer = vlm::Linear::load(source, "proj", 4, 32, false, options);
    // An input of ones makes the outputs the row sums of the weight, about -24.2, -8.1, 8.1 and
    // 24.2. Rounding errors of 32 weights add up in each output, so the limit of 2.0 allows a mean
    // signed error of 0.0625 per weight.
    const at::Tensor x = at::ones({1, 32}, at::kFloat);
    const at::Tensor error = (layer(x) - at::mm(x, weight.t())).abs().max();
    // The quantised() test is needed beside the error limit: a layer that had stayed dense would
    // show almost no error and pass.
    if (!layer.quantised() || error.item<float>() > 2.0F) {
      throw RuntimeError("the 4-bit quantisation layer gave a wrong product");
    }
  });
}

// JPEG and PNG both encode and decode; PNG must give back the same pixels.
void load_image_library() {
  // The gradient peaks at 7 * 30 = 210, so no value wraps in its 8-bit channel. Three 8-bit
  // channels are also what IMREAD_COLOR returns, which lets the type be compared after decoding.
  cv::Mat image(8, 8, CV_8UC3);
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<uchar>(x * 30), static_cast<uchar>(y * 30), 128);
    }
  }
  for (const char* extension : {".jpg", ".png"}) {
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes) || bytes.empty()) {
      throw RuntimeError(std::string("the image library cannot encode ") + extension);
    }
    const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (decoded.empty() || decoded.size() != image.size() || decoded.type() != image.type()) {
      throw RuntimeError(std::string("the image library cannot decode ") + extension);
    }
    // JPEG is lossy, so for it only size and type are checked. NORM_INF is the largest difference
    // in any channel, so zero means identical pixels. The string_view makes == compare text; two
    // char pointers would compare addresses.
    if (std::string_view(extension) == ".png" && cv::norm(decoded, image, cv::NORM_INF) != 0) {
      throw RuntimeError("the image library changed PNG pixels");
    }
  }
}

// Writes a four-frame clip in the container the footage uses most and decodes it again
// through the same back-end choice as real clips.
void load_video_library() {
  const ScratchFolder scratch;
  const auto clip = scratch.path() / "probe.mp4";
  const cv::Size size(32, 32);
  {
    // The writer's scope must end before the clip is opened. Its destructor finishes the MP4,
    // whose index is written on closing, and without that index the file cannot be read.
    cv::VideoWriter writer(clip.string(), cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 4.0, size);
    if (!writer.isOpened()) {
      throw RuntimeError("the video library cannot write a test clip");
    }
    for (int i = 0; i < 4; ++i) {
      writer.write(cv::Mat(size, CV_8UC3, cv::Scalar(40.0 * i, 80, 160)));
    }
  }
  // The capture is declared after the scratch folder and so closes the clip before the folder is
  // removed.
  cv::VideoCapture capture(clip.string());
  if (!capture.isOpened()) {
    throw RuntimeError("the video library cannot open a test clip");
  }
  cv::Mat frame;
  // Reading the first frame is enough to exercise the decoder. Only its size is compared, because
  // the codec is lossy and the colours may shift.
  if (!capture.read(frame) || frame.size() != size) {
    throw RuntimeError("the video library cannot decode a test clip");
  }
}

std::string torch_version() { return vlm::tensor_library_version(); }

std::optional<std::string> torch_cuda_version() {
#ifdef TOVRIN_WITH_CUDA
  // The number is major * 1000 + minor * 10, so 11080 gives 11080 / 1000 = 11 and 80 / 10 = 8,
  // which reads "11.8".
  const long version = at::detail::getCUDAHooks().versionCUDART();
  return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10);
#else
  return std::nullopt;
#endif
}

// The hub client's own lookup; only its yes or no leaves it.
bool stored_token_present() { return vlm::hub::has_stored_token(); }

// Counts code points rather than bytes, so a two-byte letter such as "é" takes one column of
// padding. The loop relies on decode_utf8 moving pos forward on each call.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) decode_utf8(text, pos);
  return count;
}

std::string vram_text(const std::optional<std::int64_t>& bytes) {
  // A reported size of zero is shown like an unknown one. Otherwise bytes are divided by 2^30, so
  // 8589934592 becomes "8.00 GiB".
  if (!bytes || *bytes == 0) return "n/a";
  return format_fixed(static_cast<double>(*bytes) / 1073741824.0, 2) + " GiB";
}

}  // namespace

// The match is exact and the first one wins. The pointer leads into the caller's record, so it is
// valid only while that record lives and is not changed.
const std::string* doctor_value(const DoctorInfo& info, std::string_view key) {
  for (const auto& [k, v] : info) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::vector<RuntimeComponent> default_runtime_components() {
  // load_runtime_component finds a loader by comparing these texts, so they must stay equal to the
  // names in DOCTOR_COMPONENTS and to those the packaged smoke check asks for.
  return {
      {"tensor_runtime", load_tensor_runtime},     {"model_runtime", load_model_runtime},
      {"device_placement", load_device_placement}, {"quantisation", load_quantisation},
      {"image_library", load_image_library},       {"video_library", load_video_library},
  };
}

// What the loader throws reaches the caller unchanged; the ValueError below is only for a name
// that matches no entry.
void load_runtime_component(std::string_view identifier) {
  for (const auto& component : default_runtime_components()) {
    if (component.identifier == identifier) {
      component.load();
      return;
    }
  }
  throw ValueError("Unknown runtime component: " + std::string(identifier));
}

std::optional<std::string> installed_version(const std::string& distribution) {
  // Every layer of the model runtime ships inside this program and carries its version.
  if (distribution == MODEL_RUNTIME_DISTRIBUTION || distribution == DEVICE_PLACEMENT_DISTRIBUTION ||
      distribution == QUANTISATION_DISTRIBUTION) {
    return vlm::runtime_version();
  }
  // These two versions come from the libraries themselves. A name that matches nothing gives
  // nullopt, which _version turns into "not installed".
  if (distribution == "libtorch") return vlm::tensor_library_version();
  if (distribution == "opencv") return cv::getVersionString();
  return std::nullopt;
}

std::string _version(const std::string& distribution, const VersionLookup& lookup) {
  if (auto version = lookup(distribution)) return *version;
  return "not installed";
}

DoctorCollaborators default_doctor_collaborators() {
  // The tensor runtime's loader appears twice: in the components, where its failure is noted, and
  // by itself, where its failure stops the collection. The cuda pointer is not owned, so the
  // object behind it must outlive this structure.
  return DoctorCollaborators{
      .components = default_runtime_components(),
      .load_tensor_runtime = load_tensor_runtime,
      .tensor_runtime_version = torch_version,
      .tensor_runtime_cuda_version = torch_cuda_version,
      .runtime_version = c_runtime_version,
      .operating_system = os_description,
      .version_lookup = installed_version,
      .cuda = &default_cuda_queries(),
      .token_stored = stored_token_present,
  };
}

DoctorInfo collect_doctor_info(const std::string& device) {
  return collect_doctor_info(device, default_doctor_collaborators());
}

DoctorInfo collect_doctor_info(const std::string& device, const DoctorCollaborators& with) {
  // 1. Every component is tried; only the kind of a failure is kept.
  std::vector<std::string> failures;
  // A failure does not stop the loop, so one run names all broken components. An entry reads like
  // "image_library: OSError"; something thrown that is not a std::exception has no kind to ask for
  // and is entered as RuntimeError.
  for (const auto& component : with.components) {
    try {
      component.load();
    } catch (const std::exception& error) {
      failures.push_back(component.identifier + ": " + error_kind(error));
    } catch (...) {
      failures.push_back(component.identifier + ": RuntimeError");
    }
  }

  // 2. Without the tensor runtime nothing below can be asked.
  with.load_tensor_runtime();

  // 3. The device a scan would use.
  std::string index_text;
  std::string name_text;
  std::string memory_text;
  std::string recommendation;
  // Both ways through this block fill all four texts, so the record has the same entries whether
  // or not a device was found. Only DeviceSelectionError counts as an answer; other exceptions
  // leave the function.
  try {
    const DeviceInfo info = select_device(device, *with.cuda);
    index_text = info.device_index ? std::to_string(*info.device_index) : "n/a";
    name_text = info.device_name;
    memory_text = vram_text(info.total_vram_bytes);
    // The limit is 12 GiB (12 * 2^30 bytes). A CUDA device with 8 GiB gets "safe", one with
    // exactly 12 GiB gets "balanced", and an unknown size counts as 0 and so gets "safe".
    recommendation = info.device_type == "cuda" && info.total_vram_bytes.value_or(0) < 12884901888LL
                         ? "safe"
                         : "balanced";
    // Replaces the "balanced" that the expression above gives to a device other than CUDA.
    if (info.device_type == "cpu") recommendation = "safe (CPU inference may be very slow)";
  } catch (const DeviceSelectionError& error) {
    // The reason for the failure is shown in the device name's place, and the rest of the record
    // is still produced.
    index_text = "error";
    name_text = error.what();
    memory_text = "n/a";
    recommendation = "unavailable";
  }

  // 4. Presence of a token only; its value never reaches this code.
  std::string authentication;
  try {
    // A lookup that throws is reported apart from "not found", so a broken lookup is not mistaken
    // for a missing token.
    authentication = with.token_stored() ? "available" : "not found";
  } catch (...) {
    authentication = "unavailable (model hub client import failed)";
  }

  // 5.
  std::string imports = "working";
  // Two failures read "failed (image_library: RuntimeError, video_library: RuntimeError)".
  if (!failures.empty()) {
    imports = "failed (";
    for (std::size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) imports += ", ";
      imports += failures[i];
    }
    imports += ")";
  }
  DoctorInfo info;
  // The labels double as the keys for doctor_value and the order is the order of the printed
  // lines, so renaming or moving an entry changes what callers see.
  info.emplace_back("Runtime version", with.runtime_version());
  info.emplace_back("Operating system", with.operating_system());
  info.emplace_back("PyTorch version", with.tensor_runtime_version());
  info.emplace_back("Model runtime version",
                    _version(MODEL_RUNTIME_DISTRIBUTION, with.version_lookup));
  info.emplace_back("Device placement version",
                    _version(DEVICE_PLACEMENT_DISTRIBUTION, with.version_lookup));
  info.emplace_back("Quantisation library",
                    _version(QUANTISATION_DISTRIBUTION, with.version_lookup));
  const bool cuda_available = with.cuda->is_available();
  info.emplace_back("CUDA available", cuda_available ? "True" : "False");
  info.emplace_back("PyTorch CUDA version", with.tensor_runtime_cuda_version().value_or("n/a"));
  // The device count is asked for only when CUDA is available; otherwise the entry is "0" without
  // a query.
  info.emplace_back("CUDA device count",
                    with.cuda->is_available() ? std::to_string(with.cuda->device_count()) : "0");
  info.emplace_back("Selected GPU index", index_text);
  info.emplace_back("Selected device name", name_text);
  info.emplace_back("Total VRAM", memory_text);
  info.emplace_back("Selected Tovrin model", DEFAULT_MODEL_NAME);
  info.emplace_back("Hugging Face authentication", authentication);
  info.emplace_back("Required imports", imports);
  info.emplace_back("Recommended preset",
                    recommendation + " (advisory; inference has not been tested by doctor)");
  return info;
}

std::string format_doctor_info(const DoctorInfo& info) {
  if (info.empty()) throw ValueError("The diagnostics record is empty.");
  std::size_t width = 0;
  // The first pass finds the longest key in characters. That width is at least the length of any
  // key, so the subtraction below cannot wrap round. With the 27 characters of "Hugging Face
  // authentication" as the longest, "Total VRAM" gets 17 spaces.
  for (const auto& entry : info) width = std::max(width, character_count(entry.first));
  std::string text;
  for (std::size_t i = 0; i < info.size(); ++i) {
    if (i > 0) text += "\n";
    text += info[i].first;
    text.append(width - character_count(info[i].first), ' ');
    text += " : ";
    text += info[i].second;
  }
  return text;
}

}  // namespace tovrin
