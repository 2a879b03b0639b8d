/*
 * Runs the program with -install and -uninstall as a child process against a temporary unit folder
 * and prefix, then checks exit status, output and the files left behind. Run passes both folders
 * through the environment, and the tests compare the results with texts from UnitText and Fatal.
 * Where a run must be refused, a Snapshot taken before it is compared with one taken after it.
 * Child output goes to a folder of its own, so it does not disturb those snapshots.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "e2e_service/spawn.h"
#include "support/temp_dir.h"

namespace halvorn::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Exists;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Relative to the prefix, where registry keys are folders and values are files; SourceKey and
// AuditLogKey put the prefix in front.
const char kSourceKey[] =
    "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/EventLog/Application/halvorn-pm";
const char kAuditLogKey[] =
    "registry/HKEY_LOCAL_MACHINE/SYSTEM/CurrentControlSet/Services/EventLog/Halvorn";

struct Outcome {
  int status;
  std::string out, err;
};

// Every file below `root` with its content (links as "-> target"), to show that nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the folders were read
  // in. Permissions and times are not recorded: equality speaks for names, contents and link
  // targets.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).string();
    if (rel == "stdout" || rel == "stderr") continue;
    // Must be asked first, because is_regular_file follows links: a link to a file would be stored
    // as that file's content, and a dangling one as "dir".
    if (e.is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      files[rel] = ReadFile(e.path().string());
    } else {
      files[rel] = "dir";
    }
  }
  return files;
}

// The structured log writes a fatal message with its quotes escaped.
std::string Fatal(const std::string& text) {
  // Example: service "x" becomes service \"x\", and each backslash is doubled. Callers search for
  // the result inside standard error rather than compare the whole, so whatever stands before
  // level= does not matter.
  std::string escaped;
  for (const char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "level=INFO msg=\"halvorn-pm: " + escaped + "\"\n";
}

class Install : public ::testing::Test {
 protected:
  // One test runs the program from this folder as another user, who must be able to enter it.
  Install() { ::chmod(root_.path().c_str(), 0755); }

  // Waits for the child to exit before reading its output, so the texts are complete. By default
  // it runs the built program as uid 0.
  Outcome Run(const std::string& flag, const std::string& binary = HALVORN_BIN, uid_t uid = 0) {
    Child c({{binary, flag},
             {{"HALVORN_UNIT_DIR", units_}, {"HALVORN_PREFIX", prefix_}},
             out_.path(),
             uid});
    const int status = c.Wait();
    return {status, c.Stdout(), c.Stderr()};
  }

  std::string Unit() const { return units_ + "/halvorn-pm.service"; }
  // systemd starts a unit with multi-user.target when this folder holds a link to it.
  std::string WantsLink() const { return units_ + "/multi-user.target.wants/halvorn-pm.service"; }
  std::string SourceKey() const { return prefix_ + "/" + kSourceKey; }
  std::string AuditLogKey() const { return prefix_ + "/" + kAuditLogKey; }

  // The complete expected file, so an extra or missing line fails the comparison. The caller
  // passes `exec_start` exactly as it should appear, with quotes if the path needs them.
  static std::string UnitText(const std::string& exec_start) {
    return "[Unit]\n"
           "Description=Halvorn Privileged Manager\n"
           "X-Description=Privileged helper for Halvorn \u2014 manages network profiles and system "
           "settings. Runs as Local System.\n"
           "\n[Service]\n"
           "Type=notify\n"
           "ExecStart=" +
           exec_start +
           "\n"
           "\n[Install]\n"
           "WantedBy=multi-user.target\n";
  }

  // Stays ahead of `units_` and `prefix_`, which are initialised from it in order of declaration.
  TempDir root_;
  TempDir out_;
  std::string units_ = root_ / "units";
  std::string prefix_ = root_ / "prefix";

  void SetUp() override {
    fs::create_directories(units_);
    fs::create_directories(prefix_);
  }
};

TEST_F(Install, InstallTwiceThenUninstallTwice) {
  // Links are resolved here because the program is expected to report and register its resolved
  // path.
  const std::string exe = fs::canonical(HALVORN_BIN).string();

  auto r = Run("-install");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "service \"halvorn-pm\" installed (binary: " + exe + ")\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(Unit()), UnitText(exe));
  EXPECT_EQ(fs::read_symlink(WantsLink()).string(), Unit());
  // The events' texts come from the program's own message table.
  const std::map<std::string, std::string> values = {
      {"CustomSource", "REG_DWORD\n1\n"},
      {"EventMessageFile", "REG_EXPAND_SZ\n" + exe + "\n"},
      {"TypesSupported", "REG_DWORD\n7\n"},
  };
  // Compares the whole key, so a value beyond these three would fail too.
  EXPECT_EQ(Snapshot(SourceKey()), values);
  // The audit trail's own log, which only SYSTEM and administrators may read and write.
  const std::map<std::string, std::string> audit = {
      {"CustomSD", "REG_SZ\nO:SYG:SYD:(A;;0x7;;;SY)(A;;0x7;;;BA)\n"},
      {"halvorn-pm-audit", "dir"},
      {"halvorn-pm-audit/CustomSource", "REG_DWORD\n1\n"},
      {"halvorn-pm-audit/EventMessageFile", "REG_EXPAND_SZ\n" + exe + "\n"},
      {"halvorn-pm-audit/TypesSupported", "REG_DWORD\n6\n"},
  };
  EXPECT_EQ(Snapshot(AuditLogKey()), audit);

  // Covers units and registry files together, so the comparison after the second install shows
  // that the refused run changed neither.
  const auto installed = Snapshot(root_.path());
  r = Run("-install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(
      r.err.find(Fatal("create service \"halvorn-pm\": unit file " + Unit() + ": file exists")),
      std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(root_.path()), installed);

  r = Run("-uninstall");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "service \"halvorn-pm\" marked for deletion\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(Unit()));
  EXPECT_FALSE(Exists(WantsLink()));
  EXPECT_FALSE(Exists(SourceKey()));
  EXPECT_FALSE(Exists(AuditLogKey()));

  // Serves the same purpose for the second uninstall, which must fail and recreate nothing.
  const auto removed = Snapshot(root_.path());
  r = Run("-uninstall");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(Fatal("open service \"halvorn-pm\": unit file " + Unit() +
                             ": no such file or directory")),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Snapshot(root_.path()), removed);
}

TEST_F(Install, LeftOverOrMissingEventSource) {
  // Only the source is registered: the service is created, then the source step fails and the
  // source keeps its values.
  WriteFile(SourceKey() + "/CustomSource", "REG_DWORD\n0\n");
  auto r = Run("-install");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(Fatal("install event log source: SYSTEM\\CurrentControlSet\\Services\\"
                             "EventLog\\Application\\halvorn-pm registry key already exists")),
            std::string::npos)
      << r.err;
  // The failed install is not rolled back: it exits with 1 yet leaves the unit, which is what the
  // uninstall below then removes.
  EXPECT_TRUE(Exists(Unit()));
  EXPECT_EQ(Snapshot(SourceKey()),
            (std::map<std::string, std::string>{{"CustomSource", "REG_DWORD\n0\n"}}));

  // The source is gone by the time the service is removed: only a warning.
  fs::remove_all(SourceKey());
  r = Run("-uninstall");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "service \"halvorn-pm\" marked for deletion\n");
  // Missing keys do not change the exit status of 0. The audit log is missing as well, since the
  // install stopped at the source step. These warnings are plain text, not log fields, so their
  // backslashes are not doubled as in Fatal.
  EXPECT_EQ(r.err,
            "warning: remove event log source: delete key SYSTEM\\CurrentControlSet\\Services\\"
            "EventLog\\Application\\halvorn-pm: no such file or directory\n"
            "warning: remove audit log: delete key SYSTEM\\CurrentControlSet\\Services\\"
            "EventLog\\Halvorn: no such file or directory\n");
  EXPECT_FALSE(Exists(Unit()));
}

TEST_F(Install, ProgramPathWithASpace) {
  const std::string dir = root_ / "Halvorn PM";
  fs::create_directories(dir);
  const std::string exe = dir + "/halvorn-pm";
  std::error_code ec;
  // A hard link cannot cross file systems; the error code keeps that from throwing, and a copy is
  // made instead.
  fs::create_hard_link(HALVORN_BIN, exe, ec);
  if (ec) fs::copy_file(HALVORN_BIN, exe);

  const auto r = Run("-install", exe);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "service \"halvorn-pm\" installed (binary: " + exe + ")\n");
  // systemd splits ExecStart at spaces, so the path is quoted in the unit file, though not in the
  // message above.
  EXPECT_EQ(ReadFile(Unit()), UnitText("\"" + exe + "\""));
}

// A service runs its program as root at every start: one that ordinary users can replace, or
// beside which they can plant a library, is not registered.
TEST_F(Install, ProgramOrdinaryUsersCanChangeIsRefused) {
  TempDir prog;  // apart from root_, whose snapshots would read the program's copy
  ::chmod(prog.path().c_str(), 0755);
  const std::string dir = prog / "shared";
  fs::create_directories(dir);
  const std::string exe = dir + "/halvorn-pm";
  fs::copy_file(HALVORN_BIN, exe);  // a copy: the modes below must not reach the build's file
  // First the folder alone is writable by others, then the file alone, so either must be enough
  // for a refusal. The trace prints the modes in decimal: 0777 shows as 511 and 0755 as 493.
  for (const auto& [folder_mode, file_mode] : {std::pair{0777, 0755}, std::pair{0755, 0777}}) {
    SCOPED_TRACE(std::to_string(folder_mode) + " " + std::to_string(file_mode));
    ::chmod(dir.c_str(), folder_mode);
    ::chmod(exe.c_str(), file_mode);
    const auto before = Snapshot(root_.path());
    const auto r = Run("-install", exe);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(Fatal("install: " + exe + " can be changed by ordinary users")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Snapshot(root_.path()), before);
  }
}

TEST_F(Install, LinkPlantedAtTheUnitNameIsNotFollowed) {
  const std::string target = root_ / "elsewhere/target";
  // The target's folder exists but the target does not. Without the folder, writing through the
  // link would fail anyway, and the missing target would prove nothing.
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(target, Unit());
  const auto r = Run("-install");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file exists"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(target));
  EXPECT_EQ(fs::read_symlink(Unit()).string(), target);
  // The source key was not written either, so the install stopped at the unit file, before the
  // event log step.
  EXPECT_FALSE(Exists(SourceKey()));
}

TEST_F(Install, WithoutRightsNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as another user";
  // The program must be reachable for that user.
  const std::string exe = root_ / "halvorn-pm";
  std::error_code ec;
  fs::create_hard_link(HALVORN_BIN, exe, ec);
  if (ec) fs::copy_file(HALVORN_BIN, exe);
  const uid_t nobody = 65534;

  // Taken after the program was placed, because that file lies under `root_` and would otherwise
  // count as a change.
  const auto before = Snapshot(root_.path());
  for (const char* flag : {"-install", "-uninstall"}) {
    SCOPED_TRACE(flag);
    const auto r = Run(flag, exe, nobody);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Both flags must stop at the unit folder with the same message, before either gets to its own
    // work.
    EXPECT_NE(r.err.find(Fatal("connect to SCM: unit folder " + units_ + ": permission denied")),
              std::string::npos)
        << r.err;
  }
  EXPECT_EQ(Snapshot(root_.path()), before);
}

}  // namespace
}  // namespace halvorn::e2e
