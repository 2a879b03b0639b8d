// The pipe stand-in on POSIX: a Unix socket in the machine prefix, which gRPC speaks natively.
#include <cstdlib>
#include <filesystem>

#include "endpoint.h"

namespace halvorn::pmctl {
namespace {

// PipeHelp spells this path out in its text, so the two must change together.
constexpr char kDefaultPrefix[] = "/var/lib/halvorn-pm";

}  // namespace

Result<Endpoint> TcpEndpoint(const std::string& addr) {
  Endpoint e;
  e.name = addr;
  // The address is not checked here; a bad one only shows when the channel connects.
  e.target = addr;
  e.args = BaseChannelArgs();
  return e;
}

Result<Endpoint> PipeEndpoint() {
  const char* env = std::getenv("HALVORN_PREFIX");
  // An empty variable counts as unset.
  const std::string prefix = env != nullptr && *env != '\0' ? env : kDefaultPrefix;
  std::error_code ec;
  // A relative prefix is resolved against the current directory: "run" in /tmp gives
  // /tmp/run/pipe/halvorn-pm. Passing ec turns a failure into an Error instead of an exception.
  const auto socket = std::filesystem::absolute(prefix + "/pipe/halvorn-pm", ec);
  if (ec) return Error("pipe socket of " + prefix + ": " + ec.message(), ec.value());
  Endpoint e;
  e.name = socket.string();
  e.target = "unix:" + e.name;
  e.args = BaseChannelArgs();
  return e;
}

std::string PipeHelp() {
  return "call over the pipe's stand-in $HALVORN_PREFIX/pipe/halvorn-pm (default prefix "
         "/var/lib/halvorn-pm) instead of TCP";
}

}  // namespace halvorn::pmctl
