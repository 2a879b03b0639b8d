// The registry stand-in: key HIVE\A\B is the folder $HALVORN_PREFIX/registry/HIVE/A/B/, value V of
// it the file V in that folder (first line the type, then one line per string of a multi-string).
// Names match without regard to ASCII case, as they do on Windows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include "common/strings.h"
#include "platform/files/paths.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_dir_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "platform/registry.h"

namespace halvorn::platform {

struct RegistryKey::Handle {
  UniqueFd fd;
};

namespace {

using Fd = UniqueFd;

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// The entry of folder `dir` named `name` (exact spelling first, else the first case-insensitive
// match in byte order) that is a folder (`want_dir`) or not one. Empty when there is none; an
// error when the folder cannot be listed.
Result<std::optional<std::string>> FindEntry(int dir, std::string_view name, bool want_dir) {
  const UniqueDir d = ListDir(dir);
  if (!d) return SysError("list", errno);
  std::optional<std::string> found;
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == ".." || !EqualFoldAscii(entry, name)) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode) != want_dir) continue;
    if (entry == name) {
      found = std::string(entry);
      break;
    }
    if (!found || entry < *found) found = std::string(entry);
  }
  if (err != 0) return SysError("list", err);
  return found;
}

const char* HiveName(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

constexpr std::string_view kTypes[] = {"REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD"};

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

Result<RegistryKey> RegistryKey::OpenForQuery(RegistryRoot root, std::string_view path) {
  const std::string full = std::string(HiveName(root)) + "\\" + std::string(path);
  const auto fail = [&](const Error& cause) {
    return Error::Wrap("open registry key " + full, cause);
  };

  Fd cur(::open((MachinePrefix() + "/registry").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return fail(SysError("", errno));
  // Components are matched against listed entries, never joined into a path, so "..", "." and
  // "/" inside a name cannot leave the registry folder.
  std::string_view rest = full;
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    const std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (part.empty()) continue;
    auto entry = FindEntry(cur.get(), part, true);
    if (!entry.ok()) return fail(entry.error());
    if (!entry.value()) return fail(SysError("", ENOENT));
    Fd next(::openat(cur.get(), entry.value()->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return fail(SysError("", errno));
    cur.reset(next.release());
  }
  auto h = std::make_unique<Handle>();
  h->fd = std::move(cur);
  return RegistryKey(std::move(h));
}

namespace {

// The whole file of value `name` of the key folder `key`; nullopt when there is no such value.
Result<std::optional<std::string>> ReadValueFile(int key, std::string_view name) {
  auto entry = FindEntry(key, name, false);
  if (!entry.ok()) return entry.error();
  if (!entry.value()) return std::optional<std::string>();
  Fd f(::openat(key, entry.value()->c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return SysError("", errno);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("", errno);
    if (n == 0) return std::optional<std::string>(std::move(data));
    data.append(buf, static_cast<size_t>(n));
  }
}

bool KnownType(std::string_view type) {
  for (const auto known : kTypes) {
    if (type == known) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> RegistryKey::ReadMultiString(std::string_view name) const {
  const auto fail = [&](const Error& cause) {
    return Error::Wrap("read registry value " + Quote(name), cause);
  };
  auto file = ReadValueFile(h_->fd.get(), name);
  if (!file.ok()) return fail(file.error());
  if (!file.value()) return std::vector<std::string>{};  // a missing value is an empty list
  const std::string& data = *file.value();

  const size_t eol = data.find('\n');
  const std::string_view type = std::string_view(data).substr(0, eol);
  if (type != "REG_MULTI_SZ") {
    if (KnownType(type)) return fail(Error("value is " + std::string(type) + ", not REG_MULTI_SZ"));
    return fail(Error("unknown value type " + Quote(type)));
  }
  std::vector<std::string> out;
  if (eol == std::string::npos) return out;
  std::string_view lines = std::string_view(data).substr(eol + 1);
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    out.emplace_back(lines.substr(0, nl));
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
  }
  return out;
}

Result<std::optional<uint32_t>> RegistryKey::ReadDword(std::string_view name) const {
  const auto fail = [&](const Error& cause) {
    return Error::Wrap("read registry value " + Quote(name), cause);
  };
  auto file = ReadValueFile(h_->fd.get(), name);
  if (!file.ok()) return fail(file.error());
  if (!file.value()) return std::optional<uint32_t>();
  const std::string_view data = *file.value();
  const size_t eol = data.find('\n');
  const std::string_view type = data.substr(0, eol);
  if (!KnownType(type)) return fail(Error("unknown value type " + Quote(type)));
  if (type != "REG_DWORD") return std::optional<uint32_t>();
  // Stored as the decimal number on the second line; anything else is no DWORD at all.
  std::string_view digits = eol == std::string_view::npos ? "" : data.substr(eol + 1);
  if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
  uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return fail(Error("REG_DWORD data " + Quote(digits) + " is not a number"));
  }
  return std::optional<uint32_t>(v);
}

}  // namespace halvorn::platform
