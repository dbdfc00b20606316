// The built program, run the way packaging runs it: a fresh user with an empty home folder,
// no model-hub token, no model cache and no display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"
#include "tovrin/diagnostics/packaged_smoke.h"
#include "util/json_writer.h"

namespace fs = std::filesystem;

namespace tovrin {
namespace {

// Used as both the user id and the group id when run() gives up root.
constexpr uid_t kNobody = 65534;

// Binary mode keeps the bytes as written, which the byte-for-byte report comparison relies on. A
// file that cannot be opened gives an empty string rather than an error, so a missing report shows
// up later, when the JSON parse fails.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one run() of the program produced. A program ended by a signal of its own still has an exit
// code, 128 plus the signal number.
struct Outcome {
  std::optional<int> exit_code;  // absent when the program was still running at the deadline
  std::string output;            // standard output and error
};

// A new user's world: a home folder and a working folder of their own, side by side.
class NewUser : public ::testing::Test {
 protected:
  // Folders are made first and handed over second, because only existing paths can change owner.
  // Anything a test creates later belongs to the test's own user.
  NewUser() {
    fs::create_directories(home());
    fs::create_directories(work());
    // The superuser would see through every permission; run as nobody instead.
    drop_to_nobody_ = geteuid() == 0;
    // One failed chown turns the switch off, and run() then keeps the current user.
    if (drop_to_nobody_) {
      for (const auto& path : {root_, home(), work()}) {
        if (chown(path.c_str(), kNobody, kNobody) != 0) drop_to_nobody_ = false;
      }
    }
    // This map is the program's whole environment, since run() passes nothing inherited. A token
    // variable or display set on the host therefore cannot change the result; tests add entries
    // before calling run().
    environment_ = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", home().string()}};
  }
  fs::path home() const { return root_ / "home"; }
  fs::path work() const { return root_ / "work"; }

  // Starts the program in the work folder with only environment_, waits up to the deadline, and
  // returns its exit code with both output streams merged. Setup failures in the child appear as
  // exit code 126, and a failed execve as 127.
  Outcome run(const std::vector<std::string>& arguments,
              std::chrono::seconds deadline = std::chrono::seconds(120)) {
    // Kept beside home and work, not inside them, so the log never appears among the files the
    // program sees there.
    const fs::path log = root_ / "program-output.txt";
    std::vector<std::string> args = {TOVRIN_PROGRAM};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env;
    for (const auto& [name, value] : environment_) env.push_back(name + "=" + value);

    const pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      // Opened before the switch of user, while the child can still write to the root folder
      // whatever its permissions. O_TRUNC drops the output of an earlier run in the same test.
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      // The order matters: after setuid the process no longer has the right to change the file's
      // owner or its own group.
      if (drop_to_nobody_ &&
          (fchown(fd, kNobody, kNobody) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
        _exit(126);
      }
      if (chdir(work().c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test process, which would otherwise run or print twice.
      _exit(127);
    }
    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (true) {
      // WNOHANG makes this return 0 at once while the child is still running, so the deadline
      // below gets checked between polls.
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        // For example, a crash with signal 11 is reported as 139.
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > end) {
        // The second, blocking waitpid collects the killed child so that no zombie remains.
        // exit_code stays empty, which is how callers recognise a timeout.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.output = read(log);
    return outcome;
  }

  std::map<std::string, std::string> environment_;
  bool drop_to_nobody_ = false;

 private:
  testing::TempFolder temp_{"new-user"};
  fs::path root_ = temp_.path();
};

// The report rebuilt from what was read, in the order read: byte equality proves the layout.
JsonValue rebuild(const nlohmann::ordered_json& j) {
  if (j.is_object()) {
    JsonValue object = JsonValue::object();
    // ordered_json iterates in file order, so a key written in the wrong place stays there.
    for (const auto& [key, value] : j.items()) object.set(key, rebuild(value));
    return object;
  }
  if (j.is_array()) {
    JsonValue array = JsonValue::array();
    for (const auto& value : j) array.push(rebuild(value));
    return array;
  }
  if (j.is_boolean()) return JsonValue(j.get<bool>());
  if (j.is_string()) return JsonValue(j.get<std::string>());
  // The report holds only objects, arrays, booleans and strings; a number or null fails the test
  // here.
  ADD_FAILURE() << "unexpected JSON value " << j.dump();
  return JsonValue();
}

// Key names in file order, so comparing them checks order as well as presence.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> names;
  for (const auto& [key, value] : j.items()) names.push_back(key);
  return names;
}

TEST_F(NewUser, PassesWithTheExactReportLayout) {
  // The test does not create the reports folder, so passing also shows that the program makes
  // missing parent folders.
  const Outcome outcome = run({"--packaged-smoke-check", "reports/smoke.json"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  EXPECT_EQ(outcome.output, "");

  const fs::path report_path = work() / "reports" / "smoke.json";  // relative to the working folder
  const std::string text = read(report_path);
  const auto report = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(to_json_text(rebuild(report), "\n"), text);
  // The cast is needed where char is signed: byte 0xC3 would be -61 there and pass the comparison.
  for (const char c : text) ASSERT_LT(static_cast<unsigned char>(c), 0x80);

  EXPECT_EQ(keys(report),
            (std::vector<std::string>{"application", "version", "platform", "imports", "success",
                                      "diagnostic_status", "diagnostics", "model_loaded"}));
  EXPECT_EQ(report["application"], "Tovrin");
  EXPECT_EQ(report["version"], "0.1.0");
  EXPECT_EQ(keys(report["imports"]),
            std::vector<std::string>(REQUIRED_MODULES.begin(), REQUIRED_MODULES.end()));
  for (const auto& [name, value] : report["imports"].items()) EXPECT_EQ(value, "ok") << name;
  EXPECT_EQ(report["success"], true);
  EXPECT_EQ(report["model_loaded"], false);
  // No GPU, no token and no cache here: attention, not unavailability.
  EXPECT_EQ(report["diagnostic_status"], "Attention required");

  const std::vector<std::string> labels = {"Runtime",
                                           "PyTorch",
                                           "CUDA",
                                           "Selected device",
                                           "Available VRAM",
                                           "Quantisation library",
                                           "Hugging Face authentication",
                                           "Gemma model",
                                           "Local model cache"};
  // An assertion that stops the test, because the loop and the fixed positions below index into
  // this array.
  ASSERT_EQ(report["diagnostics"].size(), labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& item = report["diagnostics"][i];
    EXPECT_EQ(keys(item), (std::vector<std::string>{"label", "status", "detail"}));
    EXPECT_EQ(item["label"], labels[i]);
  }
  EXPECT_EQ(report["diagnostics"][0]["status"], "Ready");
  EXPECT_EQ(report["diagnostics"][3]["detail"], "CPU");
  EXPECT_EQ(report["diagnostics"][6]["detail"],
            "Not found; accept Gemma terms and run hf auth login");
  EXPECT_EQ(report["diagnostics"][8]["detail"],
            "Model files were not found in the local Hugging Face cache");
}

#ifdef TOVRIN_PROGRAM_HAS_QT
// One plugin folder lies under home and the other under the working folder, so a single failure
// message has to show both masks. The report is still written, with exit code 1.
TEST_F(NewUser, AToolkitThatCannotLoadFailsWithMaskedFolders) {
  fs::create_directories(home() / "plugins");
  fs::create_directories(work() / "qt-plugins");
  environment_["QT_QPA_PLATFORM"] = "no-such-platform";
  environment_["QT_QPA_PLATFORM_PLUGIN_PATH"] = (home() / "plugins").string();
  environment_["QT_PLUGIN_PATH"] = (work() / "qt-plugins").string();
  const Outcome outcome = run({"--packaged-smoke-check", (work() / "smoke.json").string()});
  ASSERT_EQ(outcome.exit_code, 1) << outcome.output;
  EXPECT_EQ(outcome.output, "");

  const std::string text = read(work() / "smoke.json");
  EXPECT_EQ(text.find(home().string()), std::string::npos) << text;
  EXPECT_EQ(text.find(work().string()), std::string::npos) << text;
  const auto report = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(keys(report).back(), "failure");
  EXPECT_EQ(report["success"], false);
  EXPECT_EQ(report["diagnostic_status"], "Unavailable");
  EXPECT_EQ(report["diagnostics"], nlohmann::json::array());
  EXPECT_EQ(report["model_loaded"], false);
  const std::string toolkit = report["imports"]["widget_toolkit"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(toolkit.rfind("RuntimeError: Could not load the Qt platform plugin "
                          "\"no-such-platform\": not found in \"%USERPROFILE%/plugins\", ",
                          0),
            0u)
      << toolkit;
  EXPECT_NE(toolkit.find("\"%WORKING_DIRECTORY%/qt-plugins/platforms\""), std::string::npos)
      << toolkit;
  // One failed import must not change the result of the others.
  for (const auto& [name, value] : report["imports"].items()) {
    if (name != "widget_toolkit") {
      EXPECT_EQ(value, "ok") << name;
    }
  }
  EXPECT_EQ(keys(report["failure"]), (std::vector<std::string>{"type", "message"}));
  EXPECT_EQ(report["failure"]["type"], "RuntimeError");
  // The failure message must quote the toolkit's import error word for word, masks included.
  EXPECT_EQ(report["failure"]["message"],
            "Required module imports failed: {'widget_toolkit': '" + toolkit + "'}");
}
#endif

TEST_F(NewUser, AReportUnderAnExistingFileGivesTwoAndPrintsNothing) {
  // A plain file stands where the report's parent folder would have to be, so the report cannot be
  // written. That gives exit code 2, distinct from 1, where the check fails but its report exists.
  std::ofstream(work() / "occupied") << "x";
  const Outcome outcome = run({"--packaged-smoke-check", "occupied/smoke.json"});
  EXPECT_EQ(outcome.exit_code, 2);
  EXPECT_EQ(outcome.output, "");
}

TEST_F(NewUser, OnlyTheExactCommandLineRunsTheCheck) {
  // Anything else is the window's command line; the window must not start here, so point
  // it at a platform that does not exist and give it a short while.
  environment_["QT_QPA_PLATFORM"] = "no-such-platform";
  // One case has no report path and the other has one too many.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--packaged-smoke-check"}, {"--packaged-smoke-check", "a.json", "b.json"}}) {
    const Outcome outcome = run(arguments, std::chrono::seconds(20));
    // It ended (the window was tried on a platform that does not exist, or is not built).
    ASSERT_TRUE(outcome.exit_code.has_value());
    EXPECT_FALSE(fs::exists(work() / "a.json"));
    EXPECT_FALSE(fs::exists(work() / "b.json"));
    // A clean exit is accepted only if the output mentions the window.
    if (outcome.exit_code == 0) {
      EXPECT_NE(outcome.output.find("window"), std::string::npos);
    }
  }
}

TEST_F(NewUser, TheTokenIsTestedForPresenceOnly) {
  const std::string marker = "hf_MARKER7f3c2a91d0e54b6c8a1f";
  fs::create_directories(home() / ".cache" / "huggingface");
  // The marker is only the beginning of the stored token, so the searches below also catch a token
  // that was cut short after it.
  std::ofstream(home() / ".cache" / "huggingface" / "token") << marker << "-file\n";
  // These paths were created after the constructor's handover, so as root they need their own
  // change of owner.
  if (drop_to_nobody_) {
    for (const auto& path : {home() / ".cache", home() / ".cache" / "huggingface",
                             home() / ".cache" / "huggingface" / "token"}) {
      ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
  }
  const Outcome outcome = run({"--packaged-smoke-check", "smoke.json"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
  const std::string text = read(work() / "smoke.json");
  EXPECT_EQ(text.find(marker), std::string::npos);
  EXPECT_EQ(outcome.output.find(marker), std::string::npos);
  const auto report = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(report["diagnostics"][6]["status"], "Ready");
  EXPECT_EQ(report["diagnostics"][6]["detail"], "Available; token is not displayed");
}

}  // namespace
}  // namespace tovrin
