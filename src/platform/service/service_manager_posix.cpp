// The service manager under systemd: a service is a unit file "<name>.service" in the unit folder
// ($HALVORN_UNIT_DIR, default /etc/systemd/system); automatic start is the unit's link in
// multi-user.target.wants/, as `systemctl enable` makes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/names.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "platform/service/service_manager.h"

namespace halvorn::platform {
namespace {

constexpr char kWantsDir[] = "multi-user.target.wants";

std::string UnitDir() {
  const char* d = std::getenv("HALVORN_UNIT_DIR");
  return d != nullptr && *d != '\0' ? d : "/etc/systemd/system";
}

// Specifiers ("%n", …) are expanded in most unit settings; "%%" is a literal percent sign.
std::string EscapeSpecifiers(const std::string& s) {
  std::string out;
  for (const char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// The program path as the first word of ExecStart=: enclosed in double quotes when it contains
// white space or a quote, with backslash, quote and control characters escaped so that no path
// can end the word early or start another command.
std::string ExecStartWord(const std::string& path) {
  bool quote = false;
  std::string body;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '"' || c == '\'') quote = true;
    if (c == '\\' || c == '"') {
      body += '\\';
      body += ch;
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      body += hex;
    } else if (c == '%') {
      body += "%%";
    } else {
      body += ch;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

// systemd has one human-readable title: the display name. The longer description rides along
// as an extension key, which systemd ignores.
std::string UnitText(const ServiceConfig& c) {
  std::string t = "[Unit]\n";
  t += "Description=" + EscapeSpecifiers(c.display_name) + "\n";
  t += "X-Description=" + c.description + "\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + ExecStartWord(c.binary_path) + "\n";
  if (c.start_type == kServiceAutoStart) t += "\n[Install]\nWantedBy=multi-user.target\n";
  return t;
}

using Fd = UniqueFd;

MaybeError WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", errno);
    s.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

class UnitService final : public InstalledService {
 public:
  UnitService(std::shared_ptr<Fd> dir, std::string dir_path, std::string unit)
      : dir_(std::move(dir)), dir_path_(std::move(dir_path)), unit_(std::move(unit)) {}

  MaybeError MarkForDeletion() override {
    // A running service keeps running; systemd forgets it once it stopped and was reloaded.
    if (::unlinkat(dir_->get(), unit_.c_str(), 0) != 0) {
      return SysError("remove unit file " + dir_path_ + "/" + unit_, errno);
    }
    return RemoveWantsLink(*dir_, dir_path_, unit_);
  }

  static MaybeError RemoveWantsLink(const Fd& dir, const std::string& dir_path,
                                    const std::string& unit) {
    const std::string link = std::string(kWantsDir) + "/" + unit;
    if (::unlinkat(dir.get(), link.c_str(), 0) != 0 && errno != ENOENT && errno != ENOTDIR) {
      return SysError("remove " + dir_path + "/" + link, errno);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<Fd> dir_;
  std::string dir_path_;
  std::string unit_;
};

class UnitFolder final : public ServiceManager {
 public:
  UnitFolder(std::shared_ptr<Fd> dir, std::string path)
      : dir_(std::move(dir)), path_(std::move(path)) {}

  Result<std::unique_ptr<InstalledService>> CreateService(const ServiceConfig& c) override {
    const std::string unit = c.name + ".service";
    if (auto err = CreateUnit(unit, UnitText(c))) return *err;
    if (c.start_type == kServiceAutoStart) {
      if (auto err = Enable(unit)) {
        ::unlinkat(dir_->get(), unit.c_str(), 0);  // nothing stays registered
        return *err;
      }
    }
    return std::unique_ptr<InstalledService>(std::make_unique<UnitService>(dir_, path_, unit));
  }

  Result<std::unique_ptr<InstalledService>> OpenService(const std::string& name) override {
    const std::string unit = name + ".service";
    struct stat st {};
    if (::fstatat(dir_->get(), unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SysError("unit file " + path_ + "/" + unit, errno);
    }
    if (!S_ISREG(st.st_mode))
      return Error("unit file " + path_ + "/" + unit + ": not a regular file");
    return std::unique_ptr<InstalledService>(std::make_unique<UnitService>(dir_, path_, unit));
  }

 private:
  // Written under a temporary name and linked into place: the unit appears complete or not at
  // all, an existing unit is never replaced, and a link planted at the name is not followed
  // (link() fails on any existing name).
  MaybeError CreateUnit(const std::string& unit, const std::string& text) {
    const std::string target = path_ + "/" + unit;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      tmp = RandomName("." + unit + ".tmp-", "");
      fd = ::openat(dir_->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
      if (fd < 0 && errno != EEXIST) return SysError("unit file " + target, errno);
    }
    if (fd < 0) return SysError("unit file " + target, EEXIST);
    const Fd f(fd);
    MaybeError err = WriteAll(f.get(), text);
    if (!err && ::fchmod(f.get(), 0644) != 0) err = SysError("chmod", errno);
    if (!err && ::fsync(f.get()) != 0) err = SysError("fsync", errno);
    if (!err && ::linkat(dir_->get(), tmp.c_str(), dir_->get(), unit.c_str(), 0) != 0) {
      err = SysError("", errno);
    }
    ::unlinkat(dir_->get(), tmp.c_str(), 0);
    if (err) return Error::Wrap("unit file " + target, *err);
    return std::nullopt;
  }

  MaybeError Enable(const std::string& unit) {
    const std::string wants = path_ + "/" + kWantsDir;
    if (::mkdirat(dir_->get(), kWantsDir, 0755) != 0 && errno != EEXIST) {
      return SysError("mkdir " + wants, errno);
    }
    Fd w(::openat(dir_->get(), kWantsDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (w.get() < 0) return SysError("open " + wants, errno);
    const std::string target = path_ + "/" + unit;
    if (::symlinkat(target.c_str(), w.get(), unit.c_str()) == 0) return std::nullopt;
    const int e = errno;
    // A link left behind by an earlier installation already points here.
    char buf[4096];
    const ssize_t n = ::readlinkat(w.get(), unit.c_str(), buf, sizeof buf);
    if (e == EEXIST && n >= 0 && std::string(buf, static_cast<size_t>(n)) == target) {
      return std::nullopt;
    }
    return SysError("link " + wants + "/" + unit, e);
  }

  std::shared_ptr<Fd> dir_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  const std::string path = UnitDir();
  auto dir = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->get() < 0) return SysError("unit folder " + path, errno);
  // Full access means the right to add and remove units.
  if (::faccessat(dir->get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return SysError("unit folder " + path, errno);
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<UnitFolder>(std::move(dir), path));
}

}  // namespace halvorn::platform
