// The stand-in's root store: the PEM certificates of $HALVORN_PREFIX/trust/roots.pem.
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "common/certificate.h"
#include "platform/files/machine_roots.h"
#include "platform/files/paths.h"
#include "platform/posix/syserror_posix.h"

namespace halvorn::platform {

// Compares whole encodings byte for byte: a certificate with the same name or key but other bytes
// does not match.
Result<bool> MachineTrustsRoot(std::string_view der) {
  const std::string path = MachinePrefix() + "/trust/roots.pem";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file is an empty store; other failures, such as a folder that may not be searched,
    // are errors.
    if (errno == ENOENT) return false;
    return SysError("read " + path, errno);
  }
  std::ifstream in(path, std::ios::binary);
  // stat needs no read permission on the file, so opening it can still fail.
  if (!in) return Error("read " + path + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  auto certs = CertificatesInFile(text.str());
  if (!certs.ok()) return false;  // nothing readable in it: nothing trusted
  for (const auto& c : certs.value()) {
    if (c == der) return true;
  }
  return false;
}

}  // namespace halvorn::platform
