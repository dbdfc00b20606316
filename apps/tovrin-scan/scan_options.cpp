#include "scan_options.h"

#include <charconv>
#include <cmath>
#include <regex>

#include "tovrin/model/cpu_precision.h"
#include "tovrin/model/cpu_threads.h"
#include "util/errors.h"
#include "util/text.h"

namespace tovrin::cli {

std::string usage_text() {
  return R"(Usage: tovrin-scan INPUT_FOLDER OUTPUT_FOLDER [options]
       tovrin-scan --login                         store a model-hub token (read from stdin)
       tovrin-scan --download-model [--model ID]   fetch the model into the hub cache now
       tovrin-scan merge OUTPUT_FOLDER PART_FOLDER...
       tovrin-scan report RESULTS_FOLDER           write its report.html contact sheet again
       tovrin-scan export RESULTS_FOLDER DEST [--status TEXT]... [--unreviewed] [--clip NAME]...

Scans every clip of INPUT_FOLDER (not its sub-folders) and writes the same results folder as
the window: report.csv, benchmark.json, evidence_frames/, flagged_clips/ and needs_review/,
and a contact sheet of them, report.html.

Options:
  --device auto|cpu|cuda|cuda:N   where the model runs (default auto: a GPU when there is one)
  --preset safe|balanced          GPU loading preset: safe = 4-bit weights, balanced = full
                                  precision, needs 12 GiB of GPU memory (default safe; the CPU
                                  ignores it)
  --cpu-precision float32|bfloat16|int8|auto
                                  what the model computes in on the CPU: float32 (on the
                                  checkpoint's bfloat16 weights, about 9.5 GB of RAM), bfloat16
                                  (several times faster where the processor multiplies bfloat16
                                  natively; float32's arithmetic elsewhere), int8 (8-bit text
                                  weights, about 6 GB, close to but not float32's answers) or
                                  auto (bfloat16 exactly where it is native, else float32).
                                  Default: TOVRIN_CPU_PRECISION, else float32
  --threads N                     threads the model computes on on the CPU (default
                                  TOVRIN_THREADS, else every core this process may use; fewer
                                  leave cores to other programs)
  --strategy hybrid|uniform|motion
                                  how frames are planned: evenly along the timeline, at motion
                                  peaks, or both (default hybrid)
  --max-frames N                  frame budget per clip, 1 to 100 (default 12)
  --max-frame-size N              longest side in pixels of the frames given to the model
                                  (default 896; larger frames are shrunk)
  --motion-interval S             seconds between motion measurements when planning (default 0.5)
  --fixed-rate FPS                sample FPS frames per second instead of planning (no budget)
  --model ID                      model-hub identifier (default google/gemma-3-4b-it)
  --json-events                   print one JSON object per scan event instead of progress
  --resume                        keep the rows of clips that OUTPUT_FOLDER's earlier scan of
                                  the same folder decided and that are unchanged; scan the rest
  --shard K/N                     scan only part K of N of the clips (chosen by file name, so
                                  each machine of a cluster can take one part); `merge` then
                                  makes one results folder of the N parts
  -h, --help                      show this help
  --                              ends the options: later arguments are folders, even when
                                  they begin with a dash

Exit codes: 0 completed, 1 failed (reason on stderr), 2 bad arguments or a results folder
that another scan is writing to, 3 completed but some clips failed (their rows carry the
error), 130 cancelled.
Ctrl-C (or SIGTERM) once finishes the current frame and writes the report; twice stops at
once.
)";
}

namespace {

int parse_int(const std::string& option, const std::string& text) {
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    throw ValueError(option + " needs a whole number, not '" + text + "'");
  }
  return value;
}

double parse_positive(const std::string& option, const std::string& text) {
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value) ||
      value <= 0.0) {
    throw ValueError(option + " needs a number above 0, not '" + text + "'");
  }
  return value;
}

bool valid_device(const std::string& text) {
  static const std::regex form("auto|cpu|cuda|cuda:[0-9]+");
  return std::regex_match(ascii_lower(strip_unicode_space(text)), form);
}

}  // namespace

ScanOptions parse_scan_options(const std::vector<std::string>& args) {
  ScanOptions options;
  std::vector<std::string> positional;
  std::optional<std::string> strategy;
  std::optional<double> fixed_rate;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        args.end());
      break;
    }
    if (arg == "-h" || arg == "--help") {
      options.help = true;
      return options;
    }
    if (arg == "--json-events") {
      options.json_events = true;
      continue;
    }
    if (arg == "--resume") {
      options.config.resume = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) throw ValueError(arg + " needs a value");
    const std::string& value = args[++i];
    if (arg == "--device") {
      if (!valid_device(value)) {
        throw ValueError("--device must be one of: auto, cpu, cuda, cuda:0, cuda:1, ...");
      }
      options.config.device = value;
    } else if (arg == "--cpu-precision") {
      options.cpu_precision = parse_cpu_precision(value, "--cpu-precision");
    } else if (arg == "--threads") {
      options.cpu_threads = parse_cpu_threads(value, "--threads");
    } else if (arg == "--preset") {
      if (value != "safe" && value != "balanced") {
        throw ValueError("--preset must be 'safe' or 'balanced'");
      }
      options.config.preset = value;
    } else if (arg == "--strategy") {
      if (!sampling_strategy_from_text(value)) {
        throw ValueError("--strategy must be hybrid, uniform or motion, not '" + value + "'");
      }
      strategy = value;
    } else if (arg == "--max-frames") {
      const int n = parse_int(arg, value);
      if (n < 1 || n > 100) throw ValueError("--max-frames must be between 1 and 100");
      options.config.max_frames = n;
    } else if (arg == "--max-frame-size") {
      const int n = parse_int(arg, value);
      if (n < 1) throw ValueError("--max-frame-size must be at least 1");
      options.config.max_frame_size = n;
    } else if (arg == "--motion-interval") {
      options.config.motion_interval_seconds = parse_positive(arg, value);
    } else if (arg == "--fixed-rate") {
      fixed_rate = parse_positive(arg, value);
    } else if (arg == "--shard") {
      options.config.shard = parse_shard(value);
    } else if (arg == "--model") {
      if (value.empty()) throw ValueError("--model needs a model-hub identifier");
      options.config.model_name = value;
    } else {
      throw ValueError("unknown option " + arg + " (see --help)");
    }
  }
  if (positional.size() != 2) {
    throw ValueError("expected INPUT_FOLDER and OUTPUT_FOLDER (see --help)");
  }
  if (positional[0].empty()) throw ValueError("Choose an input folder.");
  if (positional[1].empty()) throw ValueError("Choose an output folder.");
  if (fixed_rate && strategy) {
    throw ValueError("--fixed-rate and --strategy cannot be combined");
  }
  options.config.input_folder = positional[0];
  options.config.output_folder = positional[1];
  if (fixed_rate) {
    options.config.sampling_strategy = std::nullopt;
    options.config.samples_per_second = *fixed_rate;
  } else if (strategy) {
    options.config.sampling_strategy = *strategy;
  }
  return options;
}

}  // namespace tovrin::cli
