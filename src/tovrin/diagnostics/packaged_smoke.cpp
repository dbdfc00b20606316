/*
 * Loads the listed runtime components, runs the system check if all of them loaded, and writes the
 * outcome as a JSON report. The loaders and the check arrive as SmokeCheckHooks, built by default
 * from the diagnostics probes plus a widget toolkit probe supplied by the caller. Failures are
 * turned into text by _safe_message, which masks the home and working folders and limits the
 * length before anything enters the report. The report is written for a failed check too, and the
 * return code tells a failed check from a report that could not be saved.
 */
#include "tovrin/diagnostics/packaged_smoke.h"

#include <system_error>

#include "tovrin/desktop/platform.h"
#include "util/atomic_file.h"
#include "util/errors.h"
#include "util/json_writer.h"
#include "util/text.h"
#include "util/version.h"

namespace fs = std::filesystem;

namespace tovrin {
namespace {

// Counted in decoded characters, not bytes, so a message outside ASCII may take more bytes than
// this.
constexpr std::size_t kMaxMessageCharacters = 1000;

void replace_all(std::string& text, const std::string& from, std::string_view to) {
  // An empty search text is found at every position without moving start forward, so the loop
  // below would never end.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  // The search runs over the original text while the result grows separately, so inserted text is
  // never searched again, even if it contains the searched text.
  for (std::size_t hit; (hit = text.find(from, start)) != std::string::npos;
       start = hit + from.size()) {
    out.append(text, start, hit - start);
    out += to;
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// A root folder names nobody's files, and masking it would replace every separator.
bool maskable(const std::string& folder) {
  if (folder.empty()) return false;
  const fs::path path(folder);
  // "/" equals its own root path and is left alone; "/home/x" has the root "/" and is masked.
  return path != path.root_path();
}

std::string masked(std::string_view message, const std::string& home, const std::string& working) {
  std::string text(message);
  // The home folder goes first, so a working folder inside it shows as "%USERPROFILE%/app" and its
  // own marker appears only when it lies elsewhere. Masking comes before the cut because a folder
  // name cut in half would no longer match.
  if (maskable(home)) replace_all(text, home, "%USERPROFILE%");
  if (maskable(working)) replace_all(text, working, "%WORKING_DIRECTORY%");
  std::size_t pos = 0;
  // Steps through whole characters, so pos ends on a character boundary and the resize cannot
  // split a multi-byte one.
  for (std::size_t count = 0; pos < text.size() && count < kMaxMessageCharacters; ++count) {
    decode_utf8(text, pos);
  }
  text.resize(pos);
  return text;
}

// A text inside the failure list, quoted so that it reads back unambiguously.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The casts matter where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and be escaped. Such bytes pass through unchanged, while 0x1b
        // becomes \x1b, one digit from each half of the byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += "'";
  return out;
}

void widget_toolkit_not_built() {
  throw RuntimeError("The widget toolkit is not part of this build.");
}

// In one step (util/atomic_file.h): a report is never seen half-written.
void write_report(const fs::path& output_path, const std::string& text) {
  const fs::path parent = output_path.parent_path();
  // A bare file name has an empty parent, which create_directories would reject. Its
  // filesystem_error is a std::system_error, which the caller turns into SMOKE_CHECK_UNWRITABLE.
  if (!parent.empty()) fs::create_directories(parent);
  write_file_atomically(output_path, text);
}

}  // namespace

std::string _safe_message(std::string_view message, const std::string& home_folder_text,
                          const std::string& working_folder_text) {
  return masked(message, home_folder_text, working_folder_text);
}

std::string _safe_message(const std::exception& error) {
  return masked(error.what(), home_folder().string(), working_folder().string());
}

SmokeCheckHooks default_smoke_check_hooks(std::function<void()> widget_toolkit_probe) {
  SmokeCheckHooks hooks;
  for (const std::string_view identifier : REQUIRED_MODULES) {
    if (identifier == "widget_toolkit") {
      // The probe can be moved out inside the loop because "widget_toolkit" occurs once in
      // REQUIRED_MODULES. Without a probe the failing loader takes its place, so the component is
      // reported as failed rather than left out.
      hooks.modules.push_back({std::string(identifier), widget_toolkit_probe
                                                            ? std::move(widget_toolkit_probe)
                                                            : widget_toolkit_not_built});
    } else {
      // Capturing the string_view by value is enough, since it points at a string literal that
      // lives as long as the program.
      hooks.modules.push_back(
          {std::string(identifier), [identifier] { load_runtime_component(identifier); }});
    }
  }
  hooks.system_check = [](const std::string& device) { return run_system_check(device); };
  return hooks;
}

int run_packaged_smoke_check(const fs::path& output_path,
                             std::function<void()> widget_toolkit_probe) {
  return run_packaged_smoke_check(output_path,
                                  default_smoke_check_hooks(std::move(widget_toolkit_probe)));
}

int run_packaged_smoke_check(const fs::path& output_path, const SmokeCheckHooks& hooks) {
  // 1. Every component is tried, whatever failed before it.
  JsonValue imports = JsonValue::object();
  std::string failures;
  for (const RuntimeComponent& module : hooks.modules) {
    std::string entry = "ok";
    try {
      module.load();
    } catch (const std::exception& error) {
      entry = error_kind(error) + ": " + _safe_message(error);
    } catch (...) {
      entry = "RuntimeError: unknown failure";
    }
    if (entry != "ok") {
      // Builds text such as {'video_library': 'RuntimeError: ...'}. The first failure opens the
      // brace, and the closing one is added where the text is thrown below.
      failures += failures.empty() ? "{" : ", ";
      failures += single_quoted(module.identifier) + ": " + single_quoted(entry);
    }
    imports.set(module.identifier, entry);
  }

  // 2.-4.
  bool success = false;
  std::string diagnostic_status = STATUS_UNAVAILABLE;
  JsonValue diagnostics = JsonValue::array();
  std::string failure_type;
  std::string failure_message;
  try {
    // Thrown inside the try so that failed components and a failed system check take the same path
    // into the report. The joined text is cut to the message limit again there, but the separate
    // entries under "imports" keep what the cut removes.
    if (!failures.empty()) throw RuntimeError("Required module imports failed: " + failures + "}");
    const DiagnosticReport report = hooks.system_check("auto");
    diagnostic_status = report.status;
    for (const DiagnosticItem& item : report.items) {
      diagnostics.push(JsonValue::object()
                           .set("label", item.label)
                           .set("status", item.status)
                           .set("detail", item.detail));
    }
    // Set last, so an exception while the items are copied still counts as a failure. It means
    // that the check ran to its end; what the check found is in diagnostic_status.
    success = true;
  } catch (const std::exception& error) {
    failure_type = error_kind(error);
    failure_message = _safe_message(error);
    // Drops items already copied, so a failed report never carries a partial list.
    diagnostics = JsonValue::array();
  } catch (...) {
    failure_type = "RuntimeError";
    failure_message = "unknown failure";
    diagnostics = JsonValue::array();
  }

  JsonValue report = JsonValue::object();
  report.set("application", "Tovrin")
      .set("version", VERSION)
      .set("platform", os_description())
      .set("imports", std::move(imports))
      .set("success", success)
      .set("diagnostic_status", success ? diagnostic_status : std::string(STATUS_UNAVAILABLE))
      .set("diagnostics", std::move(diagnostics))
      .set("model_loaded", false);
  if (!success) {
    report.set("failure",
               JsonValue::object().set("type", failure_type).set("message", failure_message));
  }

  // 5.-6.
  try {
    // Being unable to write outranks the result: 2 is returned even if the check passed.
    // Exceptions of other types leave the function.
    write_report(output_path, to_json_text(report));
  } catch (const std::system_error&) {
    return SMOKE_CHECK_UNWRITABLE;
  } catch (const OSError&) {
    return SMOKE_CHECK_UNWRITABLE;
  }
  return success ? SMOKE_CHECK_PASSED : SMOKE_CHECK_FAILED;
}

}  // namespace tovrin
