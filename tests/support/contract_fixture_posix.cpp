// The seam contract tests' fixture on POSIX: the stand-ins of support/fake_tools.h, folders and
// registry values inside a machine prefix of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/files/paths.h"
#include "support/contract_fixture.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"

namespace halvorn::testing::contract {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr char kToolName[] = "contract-tool";

// A fresh machine prefix, HALVORN_PREFIX while alive.
class Prefix {
 public:
  Prefix() : env_("HALVORN_PREFIX", dir_.path()) {}

 private:
  // Declared before env_, which takes its path; on destruction the variable is restored first and
  // the folder goes after it.
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace

long NotFoundCode() {
  return ENOENT;
}

struct FakeTool::Impl {
  FakeTools fakes;
};

FakeTool::FakeTool() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
FakeTool::~FakeTool() = default;

platform::ProcessSpec FakeTool::Spec(const ToolScript& script, std::vector<std::string> args) {
  FakeTools::Behaviour b;
  for (const auto& w : script.writes) {
    if (w.to_stderr) {
      b.Err(w.text);
    } else {
      b.Out(w.text);
    }
  }
  if (script.grandchild) b.LeaveGrandchild();
  b.Sleep(script.sleep).Exit(script.exit_code);
  impl_->fakes.Add(kToolName, b);  // a new script, without the calls of the old one
  // The program is given by its full path, so PATH plays no part in finding it.
  return {impl_->fakes.bin_dir() + "/" + kToolName, std::move(args), {}, false};
}

std::string FakeTool::MissingProgram() const {
  return impl_->fakes.bin_dir() + "/absent-tool";
}

std::vector<std::vector<std::string>> FakeTool::Calls() const {
  std::vector<std::vector<std::string>> out;
  for (auto& c : impl_->fakes.Calls(kToolName)) out.push_back(std::move(c.args));
  return out;
}

bool FakeTool::WaitForGrandchild(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto calls = impl_->fakes.Calls(kToolName);
    // A call is listed as soon as its pid is recorded, which is before the grandchild starts.
    // Until then the grandchild reads as -1, so the loop keeps polling.
    if (!calls.empty() && calls.back().grandchild > 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FakeTool::DescendantsEnded(const platform::ProcessResult&,
                                std::chrono::milliseconds timeout) const {
  // Without a recorded grandchild the answer is false, so a run that never started one cannot pass
  // as cleaned up.
  const auto calls = impl_->fakes.Calls(kToolName);
  // The tool leads its process group, which its grandchild stays in.
  return !calls.empty() && calls.back().grandchild > 0 &&
         WaitProcessGroupGone(calls.back().pid, timeout);
}

struct ScratchFolder::Impl {
  Prefix prefix;
  std::string path = "C:\\halvorn-contract";
  // An empty rel means the folder itself; "a\b" becomes C:\halvorn-contract\a\b before it is
  // mapped into the prefix. The prefix member comes first, so HALVORN_PREFIX is already set when
  // this is called.
  std::string Native(const std::string& rel) const {
    return platform::NativePath(rel.empty() ? path : path + "\\" + rel);
  }
};

ScratchFolder::ScratchFolder() : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  fs::create_directories(impl_->Native(""), ec);
  if (ec) ADD_FAILURE() << "make " << impl_->Native("") << ": " << ec.message();
}
ScratchFolder::~ScratchFolder() = default;

const std::string& ScratchFolder::path() const {
  return impl_->path;
}

void ScratchFolder::WriteFile(const std::string& rel, const std::string& bytes) const {
  // Qualified, since the plain name would find this member function instead of the helper.
  testing::WriteFile(impl_->Native(rel), bytes);
}

void ScratchFolder::MakeFolder(const std::string& rel) const {
  std::error_code ec;
  fs::create_directories(impl_->Native(rel), ec);
  if (ec) ADD_FAILURE() << "make " << rel << ": " << ec.message();
}

void ScratchFolder::MakeReadOnly(const std::string& rel) const {
  if (::chmod(impl_->Native(rel).c_str(), 0444) != 0) ADD_FAILURE() << "chmod " << rel;
}

bool ScratchFolder::IsReadOnly(const std::string& rel) const {
  struct stat st {};
  // Looks at the owner's write bit instead of trying to write, because root may write to a 0444
  // file. A missing file counts as not read-only.
  return ::stat(impl_->Native(rel).c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

std::optional<std::string> ScratchFolder::ReadFile(const std::string& rel) const {
  const std::string native = impl_->Native(rel);
  struct stat st {};
  // lstat does not follow links, so a symbolic link gives nullopt even if it leads to a regular
  // file.
  if (::lstat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return testing::ReadFile(native);
}

bool ScratchFolder::Exists(const std::string& rel) const {
  struct stat st {};
  // Also true for a link whose target is missing, as the link itself is examined.
  return ::lstat(impl_->Native(rel).c_str(), &st) == 0;
}

std::vector<std::string> ScratchFolder::List(const std::string& rel) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list and no failure. The order of a directory
  // walk is unspecified, hence the sort.
  for (const auto& e : fs::directory_iterator(impl_->Native(rel), ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool ScratchFolder::MakeFolderLink(const std::string& rel, const std::string& target) const {
  // symlink takes the target first and the new link second, the reverse of this method's
  // parameters.
  return ::symlink(impl_->Native(target).c_str(), impl_->Native(rel).c_str()) == 0;
}

bool ScratchFolder::MakeForeignFolder(const std::string& rel) const {
  MakeFolder(rel);
  // Changing the owner takes privileges; without them the folder stays in place under its old
  // owner and the result is false.
  return ::chown(impl_->Native(rel).c_str(), kNobody, kNobody) == 0;
}

std::string ScratchFolder::ForeignOwner() const {
  return "uid " + std::to_string(kNobody);
}

struct ScratchRegistryKey::Impl {
  Prefix prefix;
  std::string path = "SOFTWARE\\halvorn-contract";
  std::string ValueFile(const std::string& name) const {
    // Spells out the same key as path, with slashes, so the two must be changed together. An empty
    // name gives the key's folder, which the constructor creates.
    return platform::MachinePrefix() + "/registry/HKEY_LOCAL_MACHINE/SOFTWARE/halvorn-contract/" +
           name;
  }
};

ScratchRegistryKey::ScratchRegistryKey() : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  fs::create_directories(fs::path(impl_->ValueFile("")), ec);
  if (ec) ADD_FAILURE() << "make the registry key folder: " << ec.message();
}
ScratchRegistryKey::~ScratchRegistryKey() = default;

const std::string& ScratchRegistryKey::path() const {
  return impl_->path;
}

void ScratchRegistryKey::SetMultiString(const std::string& name,
                                        const std::vector<std::string>& strings) const {
  // The type stands on the first line and each string on its own: {"a", "b"} becomes
  // "REG_MULTI_SZ\na\nb\n", and an empty list leaves just the type line.
  std::string data = "REG_MULTI_SZ\n";
  for (const auto& s : strings) data += s + "\n";
  WriteFile(impl_->ValueFile(name), data);
}

void ScratchRegistryKey::SetString(const std::string& name, const std::string& value) const {
  WriteFile(impl_->ValueFile(name), "REG_SZ\n" + value + "\n");
}

void ScratchRegistryKey::SetDword(const std::string& name, uint32_t value) const {
  // The number is written in decimal, so 16 is stored as "16".
  WriteFile(impl_->ValueFile(name), "REG_DWORD\n" + std::to_string(value) + "\n");
}

}  // namespace halvorn::testing::contract
