#pragma once
// The model-hub access token stored on this machine, found by the hub client's own
// conventions. The value is handed only to the code that authenticates downloads; it is
// never printed, logged or written anywhere by Tovrin.

#include <filesystem>
#include <optional>
#include <string>

namespace tovrin::vlm::hub {

// Holds a token without offering any way to print it; `reveal()` is for the one place that
// builds the Authorization header.
class HubToken {
 public:
  explicit HubToken(std::string value) : value_(std::move(value)) {}
  HubToken(const HubToken&) = default;
  HubToken& operator=(const HubToken&) = default;
  ~HubToken();
  const std::string& reveal() const { return value_; }

 private:
  std::string value_;
};

// Where the token file is: HF_TOKEN_PATH (set and not empty); otherwise "token" in HF_HOME
// (set and not empty); otherwise ~/.cache/huggingface/token.
std::filesystem::path token_file_path();

// The stored token: HF_TOKEN, else the legacy HUGGING_FACE_HUB_TOKEN, else the token file.
// Line breaks are removed and white space is trimmed; an empty value counts as no token.
// A missing file is "no token"; a file that exists but cannot be read throws OSError
// (whose message names the file, never its contents).
std::optional<HubToken> stored_token();

// Whether a token is stored, without exposing it. Throws like stored_token().
bool has_stored_token();

}  // namespace tovrin::vlm::hub
