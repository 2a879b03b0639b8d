// The event log under POSIX: events go to syslog under the source's name; the source's
// registration lives in the registry stand-in of the machine prefix, with the same key and values
// as on Windows.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/strings.h"
#include "platform/files/paths.h"
#include "platform/posix/syserror_posix.h"
#include "platform/posix/unique_dir_posix.h"
#include "platform/posix/unique_fd_posix.h"
#include "platform/service/event_log.h"

namespace halvorn::platform {
namespace {

// A type other than error or warning, even an unknown one, is logged as informational.
int Priority(uint16_t type) {
  switch (type) {
    case kEventError:
      return LOG_ERR;
    case kEventWarning:
      return LOG_WARNING;
  }
  return LOG_INFO;
}

// Whether a log daemon listens on /dev/log, looked at most every few seconds: with none, syslog
// tries to connect again for every record, a cost for nothing (the record is lost either way).
bool LogDaemonListens() {
  // A daemon may offer /dev/log as a datagram or as a stream socket, and connecting with the wrong
  // type fails, so both are tried before the answer is no.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    UniqueFd s(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/dev/log");
    if (s.get() >= 0 && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      return true;
    }
  }
  return false;
}

// Whether a value reads unambiguously without quotes in a line of name=value fields.
bool Bare(std::string_view v) {
  // An empty value is quoted, so that it shows as present but empty.
  if (v.empty()) return false;
  for (const char c : v) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control characters. With it, UTF-8 text such as the byte 0xC3 counts as bare.
    const auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == '=' || b == '"' || b == '\\' || b == 0x7F) return false;
  }
  return true;
}

// Turns each event into one syslog line. The mutex guards the cached answer about the daemon, so
// several threads may report through one source. The event's account is not used here.
class SyslogSource final : public EventSource {
 public:
  // openlog keeps the pointer, so the name lives as long as the source.
  explicit SyslogSource(std::string name) : name_(std::move(name)) {
    ::openlog(name_.c_str(), LOG_PID, LOG_DAEMON);
  }
  ~SyslogSource() override { ::closelog(); }

  MaybeError Report(const Event& e) override {
    // With code 101 and the fields caller=bob and outcome="access denied", the line starts
    // "event=101 caller=bob outcome=" and the last value goes through Quote because of its space.
    // An unnamed field "hello" under code 1 gives "event=1 hello".
    std::string line = "event=" + std::to_string(e.message.code);
    for (const auto& f : e.fields) {
      line += ' ';
      if (f.name.empty()) {
        line += f.value;
        continue;
      }
      line += f.name + "=" + (Bare(f.value) ? f.value : Quote(f.value));
    }
    // The line is built from the caller's event alone, so the lock is needed only from here on.
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_look_) {
      listening_ = LogDaemonListens();
      next_look_ = now + kLookEvery;
    }
    // The text is data, never a format.
    if (listening_) {
      ::syslog(Priority(e.message.type), "%.*s", static_cast<int>(line.size()), line.data());
    }
    // Success is reported even when no daemon listens and the event was dropped; callers cannot
    // learn of the loss from this result.
    return std::nullopt;
  }

 private:
  static constexpr std::chrono::seconds kLookEvery{5};
  std::string name_;
  std::mutex mu_;
  bool listening_ = false;
  // Starts at the clock's epoch, so the first report looks for the daemon at once.
  std::chrono::steady_clock::time_point next_look_{};
};

using Fd = UniqueFd;

// Splits a registry path at its backslashes and drops empty parts, so doubled, leading or trailing
// backslashes do no harm. For "A\B" the first round takes "A" and sets i to 2, the second finds no
// backslash, takes "B" and sets i to 4, past the size of 3, which ends the loop.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= key.size()) {
    size_t j = key.find('\\', i);
    if (j == std::string_view::npos) j = key.size();
    if (j > i) parts.emplace_back(key.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// The entry of `dir` named `name` that is a folder (`want_dir`) or not one: the exact spelling,
// else a match without regard to ASCII case. Empty when there is none.
std::string FindEntry(int dir, const std::string& name, bool want_dir) {
  // A folder that cannot be listed gives the same empty answer as one without a match.
  const UniqueDir d = ListDir(dir);
  if (!d) return "";
  std::string found;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == ".." || ::strcasecmp(e->d_name, name.c_str()) != 0) continue;
    struct stat st {};
    // The entry itself is examined, not what it points to, so a symbolic link to a folder never
    // counts as a key.
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) != want_dir) continue;
    // A match that differs in case is kept while the search goes on, since the exact spelling may
    // still come and takes precedence.
    found = n;
    if (n == name) break;
  }
  return found;
}

// Opens (with `create`, makes) the key folder `parts` below the prefix's HKEY_LOCAL_MACHINE.
// Symbolic links are never followed, so a planted link cannot redirect the writes.
Result<Fd> OpenKey(const std::vector<std::string>& parts, bool create) {
  std::string path = MachinePrefix() + "/registry/HKEY_LOCAL_MACHINE";
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 && errno == ENOENT && create) {
    // Makes the folders from the top down. For "/p/registry" the first round makes "/p"; then find
    // answers npos, substr yields the whole path, and the loop ends after making it.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
      const std::string sub = path.substr(0, at);
      if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST)
        return SysError("mkdir " + sub, errno);
      if (at == std::string::npos) break;
    }
    dir = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.get() < 0) return SysError("open " + path, errno);
  for (const auto& part : parts) {
    // Registry names ignore case, so an existing folder "system" is used for "SYSTEM" instead of
    // making a second one beside it.
    std::string name = FindEntry(dir.get(), part, true);
    if (name.empty()) {
      if (!create) return SysError("open " + path + "/" + part, ENOENT);
      name = part;
      // EEXIST is no failure: another process may have made the folder since the search. Should
      // the name belong to something other than a folder, the open below refuses it.
      if (::mkdirat(dir.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return SysError("mkdir " + path + "/" + name, errno);
      }
    }
    path += "/" + name;
    // Each level is opened relative to the descriptor of the level above, not by its full path, so
    // O_NOFOLLOW covers every part of the key and not just the last; `path` serves only the error
    // texts.
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return SysError("open " + path, errno);
    dir = std::move(next);
  }
  return dir;
}

// Writes the value `name` of the key folder `key`; `replace` overwrites one that exists (never
// through a link).
MaybeError WriteValue(int key, const char* name, const std::string& content, bool replace = false) {
  // Without `replace`, O_EXCL makes any existing entry of that name an error. With it, the old
  // content is cut off first, and the file keeps the mode it had, as 0644 applies only to a new
  // one.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
  Fd f(::openat(key, name, flags, 0644));
  if (f.get() < 0) return SysError(std::string("write value ") + name, errno);
  std::string_view rest = content;
  // A write may take only part of the data or be interrupted by a signal; the loop goes on with
  // what is left.
  while (!rest.empty()) {
    const ssize_t n = ::write(f.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError(std::string("write value ") + name, errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// A value is a file whose first line is the registry type and whose second is the data: `types` 7
// is stored as "REG_DWORD\n7\n". The first failure ends the sequence, and values already written
// stay.
MaybeError WriteSourceValues(int key, const std::string& message_file, uint32_t types,
                             bool replace) {
  if (auto err = WriteValue(key, "CustomSource", "REG_DWORD\n1\n", replace)) return err;
  if (auto err =
          WriteValue(key, "EventMessageFile", "REG_EXPAND_SZ\n" + message_file + "\n", replace)) {
    return err;
  }
  return WriteValue(key, "TypesSupported", "REG_DWORD\n" + std::to_string(types) + "\n", replace);
}

// Deletes the key folder `name` below `parent` with its values; a key with subkeys stays.
MaybeError DeleteKey(int parent, const std::string& name, const std::string& key_name) {
  Fd key(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (key.get() < 0) return SysError("delete key " + key_name, errno);
  std::vector<std::string> values;
  {
    const UniqueDir d = ListDir(key.get());
    if (!d) return SysError("delete key " + key_name, errno);
    bool has_subkeys = false;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // An entry that cannot be examined is left out; if it is still there at the end, removing
      // the folder fails.
      if (::fstatat(key.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) has_subkeys = true;
      values.emplace_back(n);
    }
    // Checked before the first unlink, so a key that is refused keeps all its values.
    if (has_subkeys) return SysError("delete key " + key_name, ENOTEMPTY);
  }
  // The names were collected first, so the folder is not changed while it is being read.
  for (const auto& v : values) {
    if (::unlinkat(key.get(), v.c_str(), 0) != 0 && errno != ENOENT) {
      return SysError("delete key " + key_name, errno);
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    return SysError("delete key " + key_name, errno);
  }
  return std::nullopt;
}

}  // namespace

// Opening does not depend on a running log daemon; each report settles that for itself.
Result<std::unique_ptr<EventSource>> OpenEventSource(const std::string& source) {
  return std::unique_ptr<EventSource>(std::make_unique<SyslogSource>(source));
}

MaybeError InstallEventSource(const std::string& source, const std::string& message_file,
                              uint32_t types_supported) {
  auto app = OpenKey(SplitKey(kEventSourcesKey), true);
  if (!app.ok()) return app.error();
  const std::string key_name = std::string(kEventSourcesKey) + "\\" + source;
  // This search also catches an existing key whose name differs only in case, which mkdirat would
  // let pass.
  if (!FindEntry(app.value().get(), source, true).empty()) {
    return Error(key_name + " registry key already exists");
  }
  if (::mkdirat(app.value().get(), source.c_str(), 0755) != 0) {
    // Another process may have created the key after the search; mkdirat decides which of them
    // owns it.
    if (errno == EEXIST) return Error(key_name + " registry key already exists");
    return SysError("create key " + key_name, errno);
  }
  Fd key(
      ::openat(app.value().get(), source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (key.get() < 0) return SysError("open key " + key_name, errno);
  return WriteSourceValues(key.get(), message_file, types_supported, false);
}

MaybeError RemoveEventSource(const std::string& source) {
  auto app = OpenKey(SplitKey(kEventSourcesKey), false);
  if (!app.ok()) return app.error();
  // The folder may be spelled differently from `source`: the deletion uses the spelling found, the
  // error texts the caller's.
  const std::string name = FindEntry(app.value().get(), source, true);
  const std::string key_name = std::string(kEventSourcesKey) + "\\" + source;
  if (name.empty()) return SysError("delete key " + key_name, ENOENT);
  return DeleteKey(app.value().get(), name, key_name);
}

// Works over an existing registration: OpenKey accepts folders that are there, and the values are
// written with `replace`. The rights are set before the source is made.
MaybeError InstallEventLog(const EventLogRegistration& r) {
  auto parts = SplitKey(kEventLogsKey);
  parts.push_back(r.log);
  auto log = OpenKey(parts, true);
  if (!log.ok()) return log.error();
  if (auto err = WriteValue(log.value().get(), "CustomSD", "REG_SZ\n" + r.custom_sd + "\n", true)) {
    return err;
  }
  parts.push_back(r.source);
  auto source = OpenKey(parts, true);
  if (!source.ok()) return source.error();
  return WriteSourceValues(source.value().get(), r.message_file, r.types_supported, true);
}

MaybeError RemoveEventLog(const std::string& log, const std::string& source) {
  const std::string log_name = std::string(kEventLogsKey) + "\\" + log;
  auto logs = OpenKey(SplitKey(kEventLogsKey), false);
  if (!logs.ok()) return logs.error();
  const std::string name = FindEntry(logs.value().get(), log, true);
  if (name.empty()) return SysError("delete key " + log_name, ENOENT);
  {
    // The log's key must be emptied of its source first, since DeleteKey refuses a key with
    // subkeys. A missing source is passed over, so a half-finished registration can be removed
    // too; a further source in the log makes the last step fail.
    auto key = OpenKey(
        [&] {
          auto parts = SplitKey(kEventLogsKey);
          parts.push_back(name);
          return parts;
        }(),
        false);
    if (!key.ok()) return key.error();
    const std::string src = FindEntry(key.value().get(), source, true);
    if (!src.empty()) {
      if (auto err = DeleteKey(key.value().get(), src, log_name + "\\" + source)) return err;
    }
  }
  return DeleteKey(logs.value().get(), name, log_name);
}

}  // namespace halvorn::platform
