#include "model_commands.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "tovrin/model/inference.h"
#include "tovrin/model/model_download.h"
#include "util/cancelled.h"
#include "util/errors.h"
#include "util/text.h"
#include "vlm/hub/cache.h"
#include "vlm/hub/login.h"
#include "vlm/hub/token.h"

namespace tovrin::cli {

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitCancelled = 130;

bool offline_mode() {
  const auto value = vlm::hub::non_empty_env("HF_HUB_OFFLINE");
  if (!value) return false;
  const std::string v = ascii_lower(strip_unicode_space(*value));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

int fail(const std::string& message, int code = kExitFailed) {
  std::fflush(stdout);
  std::cerr << "tovrin-scan: " << message << "\n";
  return code;
}

// ---------------------------------------------------------------------------------------
// --download-model

int download_model(const std::vector<std::string>& args, const CancelFlag& cancel) {
  std::string model = DEFAULT_MODEL_NAME;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--model" && i + 1 < args.size() && !args[i + 1].empty()) {
      model = args[++i];
    } else {
      return fail("--download-model takes only --model ID (see --help)", kExitBadArguments);
    }
  }
  const bool live = ::isatty(STDOUT_FILENO) != 0;
  // On a terminal the line is redrawn a few times a second; in a log, a line every few
  // seconds is plenty.
  auto last_plain = std::chrono::steady_clock::time_point{};
  bool drawn = false;
  ModelLoadHooks hooks;
  hooks.cancelled = [&cancel] { return cancel.is_set(); };
  hooks.progress = [&](const ModelDownloadProgress& progress) {
    const std::string& line = progress.line;
    if (live) {
      std::fprintf(stdout, "\r\x1b[2K%s", line.c_str());
      drawn = true;
    } else if (const auto now = std::chrono::steady_clock::now();
               now - last_plain >= std::chrono::seconds(5)) {
      last_plain = now;
      std::fprintf(stdout, "%s\n", line.c_str());
    }
    std::fflush(stdout);
  };
  const auto end_line = [&] {
    if (drawn) std::fprintf(stdout, "\r\x1b[2K");
  };
  try {
    if (offline_mode()) {
      // A complete copy needs no network; anything else cannot be fetched.
      try {
        if (model_download_bytes(model) == 0) {
          std::fprintf(stdout, "The files of %s are complete in the model-hub cache.\n",
                       model.c_str());
          return kExitDone;
        }
      } catch (const ModelLoadError&) {
      }
      return fail("offline mode is on (HF_HUB_OFFLINE); unset it to download " + model);
    }
    std::fprintf(stdout, "Checking the files of %s with the model hub...\n", model.c_str());
    std::fflush(stdout);
    const auto snapshot = download_model_files(model, hooks);
    end_line();
    std::fprintf(stdout, "The files of %s are complete in %s\n", model.c_str(),
                 snapshot.string().c_str());
    return kExitDone;
  } catch (const CancelledError&) {
    end_line();
    return fail("download cancelled; what arrived is kept, run again to resume", kExitCancelled);
  } catch (const ValueError& error) {
    end_line();
    return fail(error.what(), kExitBadArguments);
  } catch (const std::exception& error) {
    end_line();
    return fail(error.what());
  }
}

// ---------------------------------------------------------------------------------------
// --login

termios g_saved_terminal{};
volatile sig_atomic_t g_echo_off = 0;

// Ctrl-C while the token is typed: give the terminal its echo back before leaving.
void restore_terminal_and_exit(int) {
  if (g_echo_off != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  constexpr char note[] = "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, note, 1);
  ::_exit(kExitCancelled);
}

std::string read_token_text() {
  std::string text;
  if (::isatty(STDIN_FILENO) != 0) {
    std::cerr << "Model-hub access token (typing is not shown): " << std::flush;
    if (::tcgetattr(STDIN_FILENO, &g_saved_terminal) == 0) {
      termios quiet = g_saved_terminal;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      struct sigaction action {};
      action.sa_handler = restore_terminal_and_exit;
      ::sigaction(SIGINT, &action, nullptr);
      ::sigaction(SIGTERM, &action, nullptr);
      g_echo_off = 1;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::getline(std::cin, text);
    if (g_echo_off != 0) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
      g_echo_off = 0;
    }
    std::cerr << "\n";
  } else {
    std::getline(std::cin, text);
  }
  return text;
}

int login(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return fail("--login takes no other arguments; it reads the token from standard input",
                kExitBadArguments);
  }
  if (offline_mode()) {
    return fail("offline mode is on (HF_HUB_OFFLINE); the token cannot be checked with the "
                "model hub, nothing was stored");
  }
  std::string text = read_token_text();
  std::optional<vlm::hub::HubToken> token;
  if (std::string cleaned = strip_unicode_space(text); !cleaned.empty()) {
    token.emplace(std::move(cleaned));
  }
  std::fill(text.begin(), text.end(), '\0');
  if (!token) return fail("no token was given on standard input", kExitBadArguments);
  try {
    const std::string account = vlm::hub::check_token(*token);
    const auto path = vlm::hub::token_file_path();
    vlm::hub::store_token(*token, path);
    std::fprintf(stdout, "Logged in%s; the token is stored in %s\n",
                 account.empty() ? "" : (" as " + account).c_str(), path.string().c_str());
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}) {
      if (vlm::hub::non_empty_env(name)) {
        std::fprintf(stdout, "Note: %s is set and is used instead of the stored token.\n", name);
        break;
      }
    }
    return kExitDone;
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

bool is_model_command(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "--login" || args[0] == "--download-model");
}

int run_model_command(const std::vector<std::string>& args, const CancelFlag& cancel) {
  return args[0] == "--login" ? login(args) : download_model(args, cancel);
}

}  // namespace tovrin::cli
