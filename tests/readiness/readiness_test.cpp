#include "tovrin/diagnostics/readiness.h"
#include "tovrin/scan/results_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/env_guard.h"
#include "support/temp_folder.h"
#include "util/errors.h"

namespace fs = std::filesystem;

namespace tovrin {
namespace {
using testing::EnvGuard;
using testing::TempFolder;

// Creates the missing parent folders, since opening an ofstream does not, and replaces the content
// of a file that already exists.
void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs `body` in a child process, as nobody when this process is the superuser (for whom
// permissions do not bind), and returns the text it produced.
std::string as_unprivileged(const fs::path& tree, const std::function<std::string()>& body) {
  constexpr uid_t kNobody = 65534;
  // The child must own the tree, so that the owner bits set by a test are the ones that apply to
  // it. The recursive iterator does not yield the root itself, which therefore gets its own chown,
  // and lchown changes a link rather than the file it points to.
  if (geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(tree)) {
      EXPECT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(chown(tree.c_str(), kNobody, kNobody), 0);
  }
  // The child works on its own copy of memory, so the pipe is the way its result gets back.
  // Counters it changes and expectations that fail inside body do not show up in the parent;
  // whatever a test wants to check has to be in the returned text.
  int channel[2];
  if (pipe(channel) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    // The group goes first: once the user id has been dropped, the process no longer has the right
    // to change its group.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
    const std::string text = body();
    const ssize_t written = write(channel[1], text.data(), text.size());
    // _exit skips destructors and exit handlers, so the child neither removes the temporary
    // folders the parent still uses nor carries on with the test run.
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  // Without this the parent would hold a write end of its own pipe, and the read loop would never
  // see end of file.
  close(channel[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  close(channel[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that could not drop its rights or wrote its text only in part exits with 1, which
  // fails the test here instead of passing on a misleading string.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

// Versions are built relative to the constant, so the cases keep their meaning when the minimum is
// raised. minimum(0, 1) is one minor version above it.
std::string minimum(int major_delta = 0, int minor_delta = 0) {
  return std::to_string(MINIMUM_RUNTIME_VERSION[0] + major_delta) + "." +
         std::to_string(MINIMUM_RUNTIME_VERSION[1] + minor_delta);
}

// A CPU machine on which everything needed is present, with a token stored.
DoctorInfo cpu_record() {
  return {
      {"Runtime version", minimum()},
      {"Operating system", "Linux"},
      {"PyTorch version", "1.13.1"},
      {"Model runtime version", "0.1.0"},
      {"Device placement version", "0.1.0"},
      {"Quantisation library", "0.1.0"},
      {"CUDA available", "False"},
      {"PyTorch CUDA version", "n/a"},
      {"CUDA device count", "0"},
      {"Selected GPU index", "n/a"},
      {"Selected device name", "CPU"},
      {"Total VRAM", "n/a"},
      {"Selected Tovrin model", "google/gemma-3-4b-it"},
      {"Hugging Face authentication", "available"},
      {"Required imports", "working"},
      {"Recommended preset", "safe"},
  };
}

// Overwrites the five values that tell a CUDA machine from the CPU one; the rest, such as the
// versions and the stored token, stays as in cpu_record.
DoctorInfo gpu_record() {
  DoctorInfo info = cpu_record();
  for (auto& [key, value] : info) {
    if (key == "CUDA available") value = "True";
    if (key == "CUDA device count") value = "1";
    if (key == "Selected GPU index") value = "0";
    if (key == "Selected device name") value = "RTX 4090";
    if (key == "Total VRAM") value = "24.00 GiB";
  }
  return info;
}

// Takes the record by value, so the caller's copy is unchanged and calls can be nested. A value
// replaces the entry in its place or is appended when the key is absent; nullopt removes the key,
// which is how a record with a missing line is made.
DoctorInfo with(DoctorInfo info, const std::string& key, std::optional<std::string> value) {
  for (auto it = info.begin(); it != info.end(); ++it) {
    if (it->first != key) continue;
    if (value) {
      it->second = *value;
    } else {
      // Erasing invalidates the iterator, so the loop must not go on after this; the return below
      // ends it.
      info.erase(it);
    }
    return info;
  }
  if (value) info.emplace_back(key, *value);
  return info;
}

// Status letters of the nine items: R(eady), A(ttention required), U(navailable).
std::string statuses(const DiagnosticReport& report) {
  // The letters follow the order of the items: runtime, PyTorch, CUDA, device, VRAM, quantisation,
  // authentication, model, cache. "RRARAARRR" thus asks for attention to CUDA, VRAM and
  // quantisation.
  std::string letters;
  for (const DiagnosticItem& item : report.items) letters += item.status.substr(0, 1);
  return letters;
}

TEST(MapDiagnosticReport, LabelsDetailsAndFlagsOfAReadyMachine) {
  const DiagnosticReport report = map_diagnostic_report(gpu_record(), true);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"Runtime", "Ready", "Runtime " + minimum() + "; imports working"},
      {"PyTorch", "Ready", "1.13.1"},
      {"CUDA", "Ready", "Available"},
      {"Selected device", "Ready", "RTX 4090"},
      {"Available VRAM", "Ready", "24.00 GiB"},
      {"Quantisation library", "Ready", "0.1.0"},
      {"Hugging Face authentication", "Ready", "Available; token is not displayed"},
      {"Gemma model", "Ready", "google/gemma-3-4b-it"},
      {"Local model cache", "Ready", "Model files appear cached locally"},
  };
  // An ASSERT, because the loop below indexes both lists and must not run past the end of a
  // shorter one.
  ASSERT_EQ(report.items.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(report.items[i].label, std::get<0>(expected[i]));
    EXPECT_EQ(report.items[i].status, std::get<1>(expected[i]));
    EXPECT_EQ(report.items[i].detail, std::get<2>(expected[i]));
  }
  EXPECT_EQ(report.status, "Ready");
  EXPECT_TRUE(report.authenticated);
  EXPECT_TRUE(report.model_cached);
}

// The overall status is the worst of the nine: one U makes it Unavailable, otherwise one A makes
// it Attention required. The same finding can weigh differently by device: a missing quantisation
// library is A when the CPU is selected but U on a GPU, and also U in the empty record, which
// names no device.
TEST(MapDiagnosticReport, GradingRules) {
  struct Case {
    std::string name;
    DoctorInfo info;
    bool cached;
    std::string letters;  // the nine statuses
    std::string overall;
  };
  const DoctorInfo cpu_no_quant = with(cpu_record(), "Quantisation library", "not installed");
  // When CUDA is requested but absent, the index reads "error" and the device name holds the
  // explanation. Both the CUDA and the device item then become U, whereas a plain CPU machine gets
  // A and R for them.
  const DoctorInfo no_cuda_request =
      with(with(cpu_record(), "Selected GPU index", "error"), "Selected device name",
           "CUDA device 'cuda' was requested, but PyTorch reports CUDA is unavailable.");
  const std::vector<Case> cases = {
      {"cpu, quantisation not installed", cpu_no_quant, true, "RRARAARRR", "Attention required"},
      {"gpu, quantisation not installed",
       with(gpu_record(), "Quantisation library", "not installed"), true, "RRRRRURRR",
       "Unavailable"},
      {"a component fails to load",
       with(gpu_record(), "Required imports", "failed (quantisation: OSError)"), true, "URRRRRRRR",
       "Unavailable"},
      {"cuda requested without cuda", no_cuda_request, true, "RRUUARRRR", "Unavailable"},
      {"vram figure without cuda", with(cpu_record(), "Total VRAM", "8.00 GiB"), true, "RRARARRRR",
       "Attention required"},
      {"no token, not cached", with(gpu_record(), "Hugging Face authentication", "not found"),
       false, "RRRRRRARA", "Attention required"},
      {"token lookup failed",
       with(gpu_record(), "Hugging Face authentication",
            "unavailable (model hub client import failed)"),
       true, "RRRRRRARR", "Attention required"},
      {"tensor runtime version empty", with(gpu_record(), "PyTorch version", ""), true, "RURRRRRRR",
       "Unavailable"},
      {"tensor runtime unavailable", with(gpu_record(), "PyTorch version", "unavailable"), true,
       "RURRRRRRR", "Unavailable"},
      {"tensor runtime missing", with(gpu_record(), "PyTorch version", std::nullopt), true,
       "RURRRRRRR", "Unavailable"},
      {"cuda text is not exactly True", with(gpu_record(), "CUDA available", "true"), true,
       "RRARARRRR", "Attention required"},
      {"empty record", {}, false, "UUARAUARA", "Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DiagnosticReport report = map_diagnostic_report(c.info, c.cached);
    EXPECT_EQ(statuses(report), c.letters);
    EXPECT_EQ(report.status, c.overall);
  }
}

TEST(MapDiagnosticReport, DetailsOfFailuresAndDefaults) {
  // The list of failed components in parentheses reaches the operator word for word, after the
  // version, so the detail names the component as well as the error type.
  const auto failing =
      map_diagnostic_report(with(cpu_record(), "Required imports",
                                 "failed (quantisation: OSError, video_library: RuntimeError)"),
                            false);
  EXPECT_EQ(failing.items[0].detail, "Runtime " + minimum() +
                                         "; imports failed (quantisation: OSError, "
                                         "video_library: RuntimeError)");
  const auto no_cuda = map_diagnostic_report(
      with(with(cpu_record(), "Selected GPU index", "error"), "Selected device name",
           "CUDA device 'cuda' was requested, but PyTorch reports CUDA is unavailable."),
      false);
  // The CUDA item has a fixed text of its own; the reason for the failed request is shown by the
  // device item that follows it.
  EXPECT_EQ(no_cuda.items[2].detail, "Not available; CPU can be selected explicitly");
  EXPECT_EQ(no_cuda.items[3].detail,
            "CUDA device 'cuda' was requested, but PyTorch reports CUDA is unavailable.");
  EXPECT_EQ(no_cuda.items[8].detail, "Model files were not found in the local Hugging Face cache");

  // A record without any keys must still give nine items. Each detail falls back to a default, and
  // the model item names the default model.
  const auto empty = map_diagnostic_report({}, false);
  EXPECT_EQ(empty.items[0].detail, "Runtime unknown; imports unknown");
  EXPECT_EQ(empty.items[1].detail, "not installed");
  EXPECT_EQ(empty.items[3].detail, "unavailable");
  EXPECT_EQ(empty.items[4].detail, "n/a");
  EXPECT_EQ(empty.items[5].detail, "not installed");
  EXPECT_EQ(empty.items[6].detail, "Not found; accept Gemma terms and run hf auth login");
  EXPECT_EQ(empty.items[7].detail, "google/gemma-3-4b-it");
  EXPECT_FALSE(empty.authenticated);
}

// Major and minor are compared as numbers, major first, so the next major with minor 0 passes
// although its minor may be lower. The twenty-digit major does not fit in 64 bits and must still
// count as newer, not as unreadable. Text without two numeric leading parts is refused.
TEST(MapDiagnosticReport, RuntimeVersionAgainstTheMinimum) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {minimum(), true},
      {minimum(0, 1), true},
      {minimum(1, -MINIMUM_RUNTIME_VERSION[1]), true},  // next major, minor 0
      {minimum() + ".7", true},
      {minimum() + ".beta", true},  // only the first two parts are read
      {"99999999999999999999.0", true},
      {minimum(0, -1), false},
      {std::to_string(MINIMUM_RUNTIME_VERSION[0]), false},  // agrees but is shorter
      {std::to_string(MINIMUM_RUNTIME_VERSION[0]) + ".x", false},
      {"unknown", false},
      {"", false},
      {"." + std::to_string(MINIMUM_RUNTIME_VERSION[1]), false},
      {std::nullopt, false},
  };
  for (const auto& [version, ready] : cases) {
    SCOPED_TRACE(version.value_or("<absent>"));
    // The nullopt case removes the key altogether, which has to grade like an unreadable version.
    const auto report = map_diagnostic_report(with(cpu_record(), "Runtime version", version), true);
    EXPECT_EQ(report.items[0].status, ready ? "Ready" : "Unavailable");
  }
}

// Both sources are passed in as functions, so no real device or cache is touched. The shared list
// of calls shows the order, that the device text arrives unchanged, and that the cache is asked
// about the default model.
TEST(RunSystemCheck, AsksTheCollectorThenTheCacheForTheDefaultModel) {
  std::vector<std::string> calls;
  const auto report = run_system_check(
      "cuda:1",
      [&](const std::string& device) {
        calls.push_back("collect " + device);
        return gpu_record();
      },
      [&](const std::string& model) {
        calls.push_back("cache " + model);
        return false;
      });
  EXPECT_EQ(calls, (std::vector<std::string>{"collect cuda:1", "cache google/gemma-3-4b-it"}));
  EXPECT_FALSE(report.model_cached);
  // An error from the collector reaches the caller as it is; it is not turned into an Unavailable
  // report.
  EXPECT_THROW(run_system_check("auto",
                                [](const std::string&) -> DoctorInfo {
                                  throw OSError("tensor runtime missing");
                                }),
               OSError);
}

// HF_HUB_CACHE wins and is used as it stands; next comes HF_HOME with "hub" appended, then the
// default below HOME. An empty variable counts as unset: with an empty HF_HUB_CACHE and
// HF_HOME=/srv/hf the root is /srv/hf/hub.
TEST(HuggingfaceCacheRoot, EnvironmentRules) {
  EnvGuard home("HOME", "/home/operator");
  {
    EnvGuard hub("HF_HUB_CACHE", "/srv/hub-cache");
    EnvGuard hf_home("HF_HOME", "/srv/hf");
    EXPECT_EQ(huggingface_cache_root(), fs::path("/srv/hub-cache"));
  }
  {
    EnvGuard hub("HF_HUB_CACHE", "");
    EnvGuard hf_home("HF_HOME", "/srv/hf");
    EXPECT_EQ(huggingface_cache_root(), fs::path("/srv/hf/hub"));
  }
  {
    EnvGuard hub("HF_HUB_CACHE", std::nullopt);
    EnvGuard hf_home("HF_HOME", "");
    EXPECT_EQ(huggingface_cache_root(), fs::path("/home/operator/.cache/huggingface/hub"));
  }
}

// Builds a hub cache by hand below a temporary root. The model's folder is "models--" plus its
// identifier with each slash written as "--". cached() names the root explicitly, so the machine's
// own cache variables play no part in the answer.
class ModelCache : public ::testing::Test {
 protected:
  fs::path snapshots(const std::string& folder = "models--google--gemma-3-4b-it") {
    return dir.path() / "hub" / folder / "snapshots";
  }
  bool cached() { return model_files_cached("google/gemma-3-4b-it", dir.path() / "hub"); }
  TempFolder dir;
};

TEST_F(ModelCache, HubLayoutWithLinksIntoBlobs) {
  const fs::path model = dir.path() / "hub" / "models--google--gemma-3-4b-it";
  touch(model / "blobs" / "aaa", "{}");
  touch(model / "blobs" / "bbb", "weights");
  fs::create_directories(model / "snapshots" / "rev1");
  // A relative link is resolved from the folder that holds it: from snapshots/rev1, two levels up
  // is the model folder, where blobs lies. Both the config and the weights are links here, so a
  // lookup that skipped links would find nothing.
  fs::create_symlink("../../blobs/aaa", model / "snapshots" / "rev1" / "config.json");
  fs::create_symlink("../../blobs/bbb",
                     model / "snapshots" / "rev1" / "model-00001-of-00002.safetensors");
  EXPECT_TRUE(cached());
  // The same through HF_HUB_CACHE, without naming the root.
  EnvGuard hub("HF_HUB_CACHE", (dir.path() / "hub").string());
  EXPECT_TRUE(model_files_cached());
}

TEST_F(ModelCache, BinTwoFoldersDown) {
  touch(snapshots() / "rev1" / "config.json");
  // Weights are searched for at any depth shown here and may be .bin as well as .safetensors,
  // while config.json sits at the top of the snapshot.
  touch(snapshots() / "rev1" / "sub" / "deeper" / "pytorch_model.bin");
  EXPECT_TRUE(cached());
}

// One snapshot has to hold both the config and the weights. rev1 with weights alone is not enough,
// and it does not spoil the answer once rev2 is complete.
TEST_F(ModelCache, MissingConfigUnlessAnotherSnapshotQualifies) {
  touch(snapshots() / "rev1" / "model.safetensors");
  EXPECT_FALSE(cached());
  touch(snapshots() / "rev2" / "config.json");
  touch(snapshots() / "rev2" / "model.safetensors");
  EXPECT_TRUE(cached());
}

TEST_F(ModelCache, PlainFilesLinksAndMissingFolders) {
  EXPECT_FALSE(cached());                    // no folder for the model at all
  // Both needed names are present, but beside the snapshots rather than inside one, so they do not
  // count.
  touch(snapshots() / "model.safetensors");  // a plain file directly in snapshots
  touch(snapshots() / "config.json");
  EXPECT_FALSE(cached());

  // A snapshot whose config.json is a dangling link does not qualify.
  touch(snapshots() / "rev1" / "model.safetensors");
  fs::create_symlink(dir.path() / "nowhere.json", snapshots() / "rev1" / "config.json");
  EXPECT_FALSE(cached());

  // Weights only inside a linked sub-folder are not looked for.
  touch(dir.path() / "elsewhere" / "model.safetensors");
  // rev1 now has weights without a usable config and rev2 a config without weights of its own, so
  // a true result here would mean that files from different snapshots had been combined.
  touch(snapshots() / "rev2" / "config.json");
  fs::create_directory_symlink(dir.path() / "elsewhere", snapshots() / "rev2" / "linked");
  EXPECT_FALSE(cached());

  // A snapshot that is itself a link to a folder is followed.
  touch(dir.path() / "real-snapshot" / "config.json");
  touch(dir.path() / "real-snapshot" / "model.safetensors");
  fs::create_directory_symlink(dir.path() / "real-snapshot", snapshots() / "rev3");
  EXPECT_TRUE(cached());
}

TEST_F(ModelCache, NestedModelIdentifierAndUnreadableSnapshots) {
  touch(snapshots("models--a--b--c") / "r" / "config.json");
  touch(snapshots("models--a--b--c") / "r" / "w.safetensors");
  EXPECT_TRUE(model_files_cached("a/b/c", dir.path() / "hub"));
  // "a/b" maps to models--a--b, which is only the beginning of the existing folder's name; the
  // name has to match in full.
  EXPECT_FALSE(model_files_cached("a/b", dir.path() / "hub"));

  touch(snapshots() / "r" / "config.json");
  touch(snapshots() / "r" / "w.safetensors");
  // The mode is taken away only after the files are in place, and given back at the end so that
  // the folder can be removed. The snapshot is complete, so "not cached" can come only from the
  // denied access, which is an answer and not an error.
  fs::permissions(snapshots(), fs::perms::none);
  EXPECT_EQ(as_unprivileged(dir.path(), [&] { return cached() ? "cached" : "not cached"; }),
            "not cached");
  fs::permissions(snapshots(), fs::perms::owner_all);
}

// The check creates the folder with its parents and tries a real write, then removes its own file.
// The second round shows that an existing report stays: the folder holds exactly one entry
// afterwards.
TEST(OutputFolderWritable, CreatesParentsAndLeavesNothingBehind) {
  TempFolder dir;
  const fs::path target = dir.path() / "a" / "b" / "results";
  EXPECT_EQ(output_folder_writable(target), std::make_pair(true, std::string()));
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(fs::is_empty(target));
  touch(target / "report.csv", "keep");
  EXPECT_TRUE(output_folder_writable(target).first);
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

TEST(OutputFolderWritable, OsErrorsBecomeTheOperatorsMessage) {
  TempFolder dir;
  touch(dir.path() / "file");
  EXPECT_EQ(output_folder_writable(dir.path() / "file"),
            std::make_pair(false,
                           "The output folder cannot be created or written: [Errno 20] Not a "
                           "directory: '" +
                               (dir.path() / "file").string() + "'"));
  // Only the start of the message is compared, so the test does not fix which part of the path the
  // error names.
  const auto under_file = output_folder_writable(dir.path() / "file" / "out");
  EXPECT_FALSE(under_file.first);
  EXPECT_EQ(under_file.second.rfind("The output folder cannot be created or written: [Errno 20] "
                                    "Not a directory: '",
                                    0),
            0u)
      << under_file.second;
  // An empty path is not taken as the current folder; it fails like a missing one.
  EXPECT_EQ(output_folder_writable(""),
            std::make_pair(false, std::string("The output folder cannot be created or written: "
                                              "[Errno 2] No such file or directory: ''")));

  fs::create_directory(dir.path() / "locked");
  // The folder can be listed and entered but not written, so it passes as an existing folder and
  // fails only when the probe file is created. The message names that file, and the comparison
  // stops before the rest of its name.
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const std::string locked = as_unprivileged(
      dir.path(), [&] { return output_folder_writable(dir.path() / "locked").second; });
  EXPECT_EQ(locked.rfind("The output folder cannot be created or written: [Errno 13] "
                         "Permission denied: '" +
                             (dir.path() / "locked").string() + "/tovrin-write-check-",
                         0),
            0u)
      << locked;
}

// Starts from an input folder with one clip and an output path that is not created yet, so a test
// can tell whether a check made it.
class Preflight : public ::testing::Test {
 protected:
  Preflight() {
    fs::create_directories(input());
    touch(input() / "clip.mp4");
  }
  fs::path input() const { return dir.path() / "in"; }
  fs::path output() const { return dir.path() / "out"; }
  PreflightResult run(const DiagnosticReport& report, const fs::path& in, const fs::path& out) {
    // The checker returns the prepared report in place of a real system check, and counts its
    // calls so that a test can see that it ran once.
    return run_preflight(in, out, "auto", [&](const std::string& device) {
      ++checks;
      EXPECT_EQ(device, "auto");
      return report;
    });
  }
  TempFolder dir;
  int checks = 0;
};

// The checks rank as follows: input folder, clips, output folder, report status, then token or
// cache. Most rows break later conditions too, so the expected message shows which one wins. For
// example, the first row combines a missing input with a bad output and an unavailable report, and
// still speaks of the input.
TEST_F(Preflight, OrderOfChecksAndEveryMessage) {
  const DiagnosticReport ready = map_diagnostic_report(gpu_record(), true);
  const DiagnosticReport unavailable = map_diagnostic_report(
      with(cpu_record(), "Required imports", "failed (video_library: RuntimeError)"), true);
  const DiagnosticReport anonymous =
      map_diagnostic_report(with(gpu_record(), "Hugging Face authentication", "not found"), false);
  touch(dir.path() / "a-file");
  // Each entry here resembles a clip but must not count: a folder named x.mp4, a text file, a clip
  // one level deeper, a name that is only an extension, one with a trailing dot, and a link
  // without a target.
  fs::create_directories(dir.path() / "no-clips" / "x.mp4");
  touch(dir.path() / "no-clips" / "notes.txt");
  touch(dir.path() / "no-clips" / "deeper" / "clip.mp4");
  touch(dir.path() / "no-clips" / ".mp4");
  touch(dir.path() / "no-clips" / "clip.mp4.");
  fs::create_symlink(dir.path() / "missing.mp4", dir.path() / "no-clips" / "dangling.mp4");
  const fs::path bad_output = dir.path() / "a-file";
  const std::string bad_output_message =
      "The output folder cannot be created or written: [Errno "
      "20] Not a directory: '" +
      bad_output.string() + "'";
  const std::string not_cached =
      "Gemma is not cached and Hugging Face authentication was not found. Accept the model "
      "terms, then run 'hf auth login'.";

  struct Case {
    std::string name;
    DiagnosticReport report;
    fs::path in, out;
    bool can_start;
    std::string message;
    Refusal refusal;  // what the command line's exit code follows
  };
  const std::vector<Case> cases = {
      {"missing input beats everything", unavailable, dir.path() / "nowhere", bad_output, false,
       "Choose an existing input folder.", Refusal::NO_INPUT_FOLDER},
      {"input is a file", ready, dir.path() / "a-file", output(), false,
       "Choose an existing input folder.", Refusal::NO_INPUT_FOLDER},
      {"empty input text", ready, "", output(), false, "Choose an existing input folder.", Refusal::NO_INPUT_FOLDER},
      {"no clip beats a bad output", unavailable, dir.path() / "no-clips", bad_output, false,
       "The input folder contains no supported videos.", Refusal::NO_SUPPORTED_VIDEOS},
      {"bad output beats an unavailable report", unavailable, input(), bad_output, false,
       bad_output_message, Refusal::OUTPUT_FOLDER_UNUSABLE},
      {"unavailable beats no token and no cache",
       map_diagnostic_report(
           with(with(cpu_record(), "Required imports", "failed (video_library: RuntimeError)"),
                "Hugging Face authentication", "not found"),
           false),
       input(), output(), false,
       "Runtime " + minimum() + "; imports failed (video_library: RuntimeError)",
       Refusal::RUNTIME_UNAVAILABLE},
      {"no token and no cache", anonymous, input(), output(), false, not_cached, Refusal::MODEL_INACCESSIBLE},
      {"ready", ready, input(), output(), true, "Setup is ready for inference.", Refusal::NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checks = 0;
    const PreflightResult result = run(c.report, c.in, c.out);
    // The checker runs even when the input folder alone already decides the refusal, so the result
    // can carry the full report in every case.
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(result.can_start, c.can_start);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(result.refusal, c.refusal);
    EXPECT_EQ(result.report.status, c.report.status);
    EXPECT_EQ(statuses(result.report), statuses(c.report));
  }
}

TEST_F(Preflight, AResultsFolderThatAnotherScanHoldsIsRefusedBeforeAnythingIsWritten) {
  const DiagnosticReport ready = map_diagnostic_report(gpu_record(), true);
  fs::create_directories(output());
  {
    // The lock is held by a named object until the inner block ends. The folder is still empty
    // while it is held, so neither the lock nor the refused check leaves a file in it.
    const ResultsLock held = ResultsLock::acquire(output());
    const PreflightResult result = run(ready, input(), output());
    EXPECT_FALSE(result.can_start);
    EXPECT_EQ(result.message, "Another Tovrin scan is writing to " + output().string());
    EXPECT_EQ(result.refusal, Refusal::OUTPUT_FOLDER_UNUSABLE);
    EXPECT_TRUE(fs::is_empty(output()));
  }
  // With the lock gone, the same call on the same folder succeeds, so the earlier refusal came
  // from the lock and not from the folder.
  EXPECT_TRUE(run(ready, input(), output()).can_start);
}

// The first unavailable item in report order supplies the message. With CUDA requested but absent,
// both CUDA and the device are unavailable, and the CUDA text is used because that item comes
// first. A report that is unavailable without naming an item falls back to a general sentence.
TEST_F(Preflight, WhichUnavailableItemSpeaks) {
  const std::vector<std::pair<DiagnosticReport, std::string>> cases = {
      {map_diagnostic_report(
           with(with(cpu_record(), "Selected GPU index", "error"), "Selected device name",
                "CUDA device 'cuda' was requested, but PyTorch reports CUDA "
                "is unavailable."),
           true),
       "Not available; CPU can be selected explicitly"},
      {map_diagnostic_report(with(gpu_record(), "Quantisation library", "not installed"), true),
       "not installed"},
      {DiagnosticReport{
           .status = "Unavailable", .items = {}, .authenticated = true, .model_cached = true},
       "Required runtime component unavailable"},
  };
  for (const auto& [report, message] : cases) {
    const PreflightResult result = run(report, input(), output());
    EXPECT_FALSE(result.can_start);
    EXPECT_EQ(result.message, message);
  }
}

// Only Unavailable blocks a scan; here CUDA, VRAM and quantisation all ask for attention and it
// may still start. A token allows the model to be fetched and a cached model needs no token, so a
// refusal takes the lack of both.
TEST_F(Preflight, AttentionNeverStopsAScanAndEitherTokenOrCacheIsEnough) {
  const DiagnosticReport cpu_attention =
      map_diagnostic_report(with(cpu_record(), "Quantisation library", "not installed"), true);
  ASSERT_EQ(cpu_attention.status, "Attention required");
  EXPECT_TRUE(run(cpu_attention, input(), output()).can_start);
  const DiagnosticReport token_only = map_diagnostic_report(gpu_record(), false);
  EXPECT_TRUE(run(token_only, input(), output()).can_start);
  const DiagnosticReport cache_only =
      map_diagnostic_report(with(gpu_record(), "Hugging Face authentication", "not found"), true);
  EXPECT_TRUE(run(cache_only, input(), output()).can_start);
}

TEST_F(Preflight, ClipNamesAndLinks) {
  const DiagnosticReport ready = map_diagnostic_report(gpu_record(), true);
  // The extension is compared without regard to case and needs a name before it: "a.b.mkv" counts
  // by its last part, while ".mp4" is a name without an extension and "mp4" has no dot.
  const std::vector<std::pair<std::string, bool>> names = {
      {"CLIP.MP4", true}, {"a.b.mkv", true},    {"x.Mov", true},     {"y.avi", true},
      {".mp4", false},    {"clip.mp4.", false}, {"clip.mp3", false}, {"mp4", false}};
  for (const auto& [name, counts] : names) {
    SCOPED_TRACE(name);
    // A fresh folder for each name, so that a clip from an earlier round cannot make a later one
    // pass.
    TempFolder folder;
    touch(folder.path() / name);
    EXPECT_EQ(run(ready, folder.path(), output()).can_start, counts);
  }
  TempFolder linked;
  fs::create_symlink(input() / "clip.mp4", linked.path() / "link.mp4");
  EXPECT_TRUE(run(ready, linked.path(), output()).can_start);
}

TEST_F(Preflight, CheckerFailuresPassThroughBeforeAnythingIsCreated) {
  EXPECT_THROW(run_preflight(input(), output(), "auto",
                             [](const std::string&) -> DiagnosticReport {
                               throw RuntimeError("tensor runtime failed to load");
                             }),
               RuntimeError);
  // The checker is asked before the output folder is probed. If the order were reversed, the
  // folder would be left behind by a check that failed.
  EXPECT_FALSE(fs::exists(output()));
}

TEST_F(Preflight, UnreadableInputFolder) {
  // Without the read bit the folder exists but cannot be listed, which must give its own message
  // and not the one for a folder without videos.
  fs::permissions(input(), fs::perms::owner_write);
  const DiagnosticReport ready = map_diagnostic_report(gpu_record(), true);
  const std::string message =
      as_unprivileged(dir.path(), [&] { return run(ready, input(), output()).message; });
  fs::permissions(input(), fs::perms::owner_all);
  EXPECT_EQ(message, "The input folder cannot be read: [Errno 13] Permission denied: '" +
                         input().string() + "'");
}

// Approval is an exact match of the whole string. A trailing slash, a leading space, a query, a
// capitalised scheme or a final newline is enough for a refusal, and the opener is then not called
// at all.
TEST(OpenExternalUrl, OnlyApprovedLinksReachTheOpener) {
  ASSERT_EQ(MODEL_URL, "https://huggingface.co/google/gemma-3-4b-it");
  EXPECT_TRUE(ALLOWED_EXTERNAL_URLS.count(MODEL_URL));
  // GITHUB_URL and README_URL may be absent from the set, but nothing beyond these three may be in
  // it, and no entry may be empty.
  for (const std::string& link : ALLOWED_EXTERNAL_URLS) {
    EXPECT_TRUE(link == MODEL_URL || link == GITHUB_URL || link == README_URL) << link;
    EXPECT_FALSE(link.empty());
  }

  std::vector<std::string> opened;
  const UrlOpener opener = [&](const std::string& url) { opened.push_back(url); };
  for (const std::string& url :
       {MODEL_URL + "/", std::string(""), std::string(" ") + MODEL_URL, MODEL_URL + "?x=1",
        std::string("HTTPS://huggingface.co/google/gemma-3-4b-it"),
        std::string("file:///etc/passwd"),
        std::string("https://huggingface.co/google/gemma-3-4b-it\n")}) {
    EXPECT_EQ(open_external_url(url, opener),
              std::make_pair(false, std::string("URL is not an approved Tovrin link.")));
  }
  EXPECT_TRUE(opened.empty());

  for (const std::string& link : ALLOWED_EXTERNAL_URLS) {
    EXPECT_EQ(open_external_url(link, opener), std::make_pair(true, std::string()));
  }
  EXPECT_EQ(opened,
            std::vector<std::string>(ALLOWED_EXTERNAL_URLS.begin(), ALLOWED_EXTERNAL_URLS.end()));

  // A failure of the opener itself comes back as false with the reason, so the caller gets a
  // message to show instead of an exception.
  EXPECT_EQ(open_external_url(MODEL_URL,
                              [](const std::string&) {
                                throw OSError("[Errno 2] No such file or directory: 'xdg-open'");
                              }),
            std::make_pair(false, std::string("Could not open the link: [Errno 2] No such file or "
                                              "directory: 'xdg-open'")));
}

}  // namespace
}  // namespace tovrin
