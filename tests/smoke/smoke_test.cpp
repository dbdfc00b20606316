#include "tovrin/diagnostics/packaged_smoke.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/env_guard.h"
#include "support/temp_folder.h"
#include "tovrin/desktop/platform.h"
#include "util/errors.h"
#include "util/json_writer.h"

namespace fs = std::filesystem;

namespace tovrin {
namespace {
using testing::EnvGuard;
using testing::TempFolder;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SafeMessage, MasksHomeThenWorkingFolderAndCuts) {
  struct Case {
    std::string message, home, working, expected;
  };
  const std::vector<Case> cases = {
      {R"(cannot open C:\Users\operator\build\lib\x.dll)", R"(C:\Users\operator)",
       R"(C:\Users\operator\build)", R"(cannot open %USERPROFILE%\build\lib\x.dll)"},
      {R"(cannot open D:\build\lib)", R"(C:\Users\operator)", R"(D:\build)",
       R"(cannot open %WORKING_DIRECTORY%\lib)"},
      {"/home/op/a and /home/op/b", "/home/op", "", "%USERPROFILE%/a and %USERPROFILE%/b"},
      {"/HOME/OP/a", "/home/op", "", "/HOME/OP/a"},  // exact, case-sensitive
      {"/srv/app/x", "", "/srv/app", "%WORKING_DIRECTORY%/x"},
      // A bare root names no one's folder; masking it would replace every separator.
      {"/srv/app/x", "/", "/", "/srv/app/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_safe_message(c.message, c.home, c.working), c.expected) << c.message;
  }
  EXPECT_EQ(_safe_message(std::string(1500, 'x'), "", ""), std::string(1000, 'x'));
  // Characters, not bytes: 999 ASCII letters then two-byte characters.
  const std::string accented = std::string(999, 'a') + "\xc3\xa9\xc3\xa9";
  EXPECT_EQ(_safe_message(accented, "", ""), std::string(999, 'a') + "\xc3\xa9");

  const std::string home = home_folder().string();
  const std::string working = working_folder().string();
  ASSERT_FALSE(working.empty());
  const std::string masked = _safe_message(RuntimeError("in " + home + "/x and " + working + "/y"));
  EXPECT_EQ(masked.find(home + "/"), std::string::npos) << masked;
  EXPECT_EQ(masked.find(working), std::string::npos) << masked;
}

SmokeCheckHooks fake_hooks(std::vector<std::string>* order = nullptr) {
  SmokeCheckHooks hooks;
  for (auto id : REQUIRED_MODULES) {
    hooks.modules.push_back({std::string(id), [order, id] {
                               if (order) order->emplace_back(id);
                             }});
  }
  hooks.system_check = [](const std::string& device) {
    EXPECT_EQ(device, "auto");
    DiagnosticReport report;
    report.status = "Attention required";
    report.items = {{"Runtime", "Ready", "Runtime 2.36; imports working"},
                    {"Gemma model", "Ready", "caf\xc3\xa9 \"q\" \\ \t"}};
    return report;
  };
  return hooks;
}

std::string expected_head(const std::string& imports_body) {
  return "{\n  \"application\": \"Tovrin\",\n  \"version\": \"0.1.0\",\n  \"platform\": " +
         json_quote(os_description()) + ",\n  \"imports\": {\n" + imports_body + "\n  },\n";
}

TEST(RunPackagedSmokeCheck, SuccessReportByteForByte) {
  TempFolder dir;
  std::vector<std::string> order;
  const fs::path out = dir.path() / "new" / "deeper" / "smoke.json";
  EXPECT_EQ(run_packaged_smoke_check(out, fake_hooks(&order)), 0);
  EXPECT_EQ(order, std::vector<std::string>(REQUIRED_MODULES.begin(), REQUIRED_MODULES.end()));
  const std::string expected =
      expected_head(
          "    \"device_placement\": \"ok\",\n    \"quantisation\": \"ok\",\n"
          "    \"video_library\": \"ok\",\n    \"image_library\": \"ok\",\n"
          "    \"tensor_runtime\": \"ok\",\n    \"model_runtime\": \"ok\",\n"
          "    \"widget_toolkit\": \"ok\"") +
      "  \"success\": true,\n"
      "  \"diagnostic_status\": \"Attention required\",\n"
      "  \"diagnostics\": [\n"
      "    {\n"
      "      \"label\": \"Runtime\",\n"
      "      \"status\": \"Ready\",\n"
      "      \"detail\": \"Runtime 2.36; imports working\"\n"
      "    },\n"
      "    {\n"
      "      \"label\": \"Gemma model\",\n"
      "      \"status\": \"Ready\",\n"
      "      \"detail\": \"caf\\u00e9 \\\"q\\\" \\\\ \\t\"\n"
      "    }\n"
      "  ],\n"
      "  \"model_loaded\": false\n"
      "}";
  EXPECT_EQ(read(out), expected);
  // Replacing an existing report, and no temporary file left beside it.
  EXPECT_EQ(run_packaged_smoke_check(out, fake_hooks()), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);
}

TEST(RunPackagedSmokeCheck, FailingModulesSkipTheSystemCheck) {
  TempFolder dir;
  SmokeCheckHooks hooks = fake_hooks();
  bool checked = false;
  hooks.system_check = [&](const std::string&) {
    checked = true;
    return DiagnosticReport{};
  };
  hooks.modules[2].load = [] { throw OSError(R"(C:\codecs\ffmpeg.dll: it's gone)"); };
  hooks.modules[6].load = [] { throw RuntimeError("no platform plugin\nfound"); };
  const fs::path out = dir.path() / "smoke.json";
  EXPECT_EQ(run_packaged_smoke_check(out, hooks), 1);
  EXPECT_FALSE(checked);
  const std::string expected =
      expected_head(
          "    \"device_placement\": \"ok\",\n    \"quantisation\": \"ok\",\n"
          "    \"video_library\": \"OSError: C:\\\\codecs\\\\ffmpeg.dll: it's gone\",\n"
          "    \"image_library\": \"ok\",\n"
          "    \"tensor_runtime\": \"ok\",\n    \"model_runtime\": \"ok\",\n"
          "    \"widget_toolkit\": \"RuntimeError: no platform plugin\\nfound\"") +
      "  \"success\": false,\n"
      "  \"diagnostic_status\": \"Unavailable\",\n"
      "  \"diagnostics\": [],\n"
      "  \"model_loaded\": false,\n"
      "  \"failure\": {\n"
      "    \"type\": \"RuntimeError\",\n"
      "    \"message\": \"Required module imports failed: {'video_library': 'OSError: "
      "C:\\\\\\\\codecs\\\\\\\\ffmpeg.dll: it\\\\'s gone', 'widget_toolkit': 'RuntimeError: no "
      "platform plugin\\\\nfound'}\"\n"
      "  }\n"
      "}";
  EXPECT_EQ(read(out), expected);
}

TEST(RunPackagedSmokeCheck, SystemCheckFailureIsRecordedMasked) {
  TempFolder dir;
  SmokeCheckHooks hooks = fake_hooks();
  const std::string working = working_folder().string();
  hooks.system_check = [&](const std::string&) -> DiagnosticReport {
    throw OSError("libtorch missing under " + working + "/lib");
  };
  const fs::path out = dir.path() / "smoke.json";
  EXPECT_EQ(run_packaged_smoke_check(out, hooks), 1);
  const std::string text = read(out);
  const std::string tail =
      "  \"success\": false,\n"
      "  \"diagnostic_status\": \"Unavailable\",\n"
      "  \"diagnostics\": [],\n"
      "  \"model_loaded\": false,\n"
      "  \"failure\": {\n"
      "    \"type\": \"OSError\",\n"
      "    \"message\": \"libtorch missing under %WORKING_DIRECTORY%/lib\"\n"
      "  }\n"
      "}";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(RunPackagedSmokeCheck, UnwritableReportGivesTwo) {
  TempFolder dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(run_packaged_smoke_check(dir.path() / "file" / "smoke.json", fake_hooks()), 2);
  fs::create_directory(dir.path() / "a-folder");
  EXPECT_EQ(run_packaged_smoke_check(dir.path() / "a-folder", fake_hooks()), 2);
  EXPECT_TRUE(fs::is_directory(dir.path() / "a-folder"));
}

TEST(RunPackagedSmokeCheck, WithoutAToolkitProbeTheToolkitFails) {
  const SmokeCheckHooks hooks = default_smoke_check_hooks();
  ASSERT_EQ(hooks.modules.size(), REQUIRED_MODULES.size());
  EXPECT_THROW(hooks.modules.back().load(), RuntimeError);
  bool probed = false;
  default_smoke_check_hooks([&] { probed = true; }).modules.back().load();
  EXPECT_TRUE(probed);
}

// Every text that diagnostics, the preflight and the smoke check produce, and every file
// they leave, is searched for the stored token's value.
TEST(StoredToken, OnlyItsPresenceIsEverReported) {
  const std::string marker = "hf_TOKENMARKER5d1e0c7b9a2f";
  TempFolder dir;
  fs::create_directories(dir.path() / "home" / ".cache" / "huggingface");
  std::ofstream(dir.path() / "home" / ".cache" / "huggingface" / "token") << marker << "-file\n";
  fs::create_directories(dir.path() / "in");
  std::ofstream(dir.path() / "in" / "clip.mp4") << "not really a clip";
  const EnvGuard home("HOME", (dir.path() / "home").string());
  const EnvGuard hf_home("HF_HOME", std::nullopt);
  const EnvGuard token_path("HF_TOKEN_PATH", std::nullopt);
  const EnvGuard legacy("HUGGING_FACE_HUB_TOKEN", std::nullopt);

  for (const std::optional<std::string>& from_environment :
       {std::optional<std::string>(), std::optional<std::string>(marker + "-env")}) {
    const EnvGuard token("HF_TOKEN", from_environment);
    std::string seen;
    const DoctorInfo info = collect_doctor_info("cpu");
    EXPECT_EQ(*doctor_value(info, "Hugging Face authentication"), "available");
    seen += format_doctor_info(info);
    const DiagnosticReport report = run_system_check("cpu");
    EXPECT_TRUE(report.authenticated);
    for (const DiagnosticItem& item : report.items) seen += item.label + item.status + item.detail;
    const PreflightResult preflight = run_preflight(dir.path() / "in", dir.path() / "out", "cpu");
    EXPECT_TRUE(preflight.can_start) << preflight.message;
    seen += preflight.message;
    EXPECT_EQ(run_packaged_smoke_check(dir.path() / "out" / "smoke.json", [] {}), 0);
    EXPECT_EQ(seen.find(marker), std::string::npos);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (!entry.is_regular_file() || entry.path().filename() == "token") continue;
      EXPECT_EQ(read(entry.path()).find(marker), std::string::npos) << entry.path();
    }
  }

  // A token file that cannot be read: the lookup failed, and still nothing of it shows.
  const EnvGuard token("HF_TOKEN", std::nullopt);
  const EnvGuard unreadable("HF_TOKEN_PATH", (dir.path() / "in").string());
  const DoctorInfo info = collect_doctor_info("cpu");
  EXPECT_EQ(*doctor_value(info, "Hugging Face authentication"),
            "unavailable (model hub client import failed)");
  EXPECT_EQ(format_doctor_info(info).find(marker), std::string::npos);
}

}  // namespace
}  // namespace tovrin
