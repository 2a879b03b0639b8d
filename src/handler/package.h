#pragma once

#include <grpcpp/support/status.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "handler/windows_handler.h"

namespace halvorn::handler {

// Installs the package a caller named with "msiexec.exe", as Local System, only if machine
// policy trusts it. The package is opened once and held until msiexec has ended; its signature is
// checked on the held bytes, and msiexec is handed the held file's own path (PinForTool), never
// the caller's name for it, so that the bytes checked are the bytes installed.
//  - a missing package: NOT_FOUND "msi not found at <msi_file>";
//  - refused by policy: PERMISSION_DENIED "<prefix>: package not trusted: <reason>", and msiexec
//    does not run. Besides the signature and the publisher list, a chain containing a root that
//    was imported through this service is refused ("<path>: root <THUMBPRINT> was imported
//    through this service"), unless policy pins a certificate of that chain by thumbprint: any
//    caller may import a root, so such a root vouches for nothing by itself;
//  - a failed open, copy or check (the record of imported roots included), or a failed
//    installer: INTERNAL "<prefix>: <error>".
// `args` builds msiexec's argument list around the path to install; "/norestart" and a verbose
// log "/l*v <path>" (newInstallerLog, named after `method`) follow it: a package that asks for a
// restart must not have msiexec restart the machine under its user's hands. `secrets` (the values
// of secret request fields among the arguments) are masked in the installer's output, and in its
// log once msiexec has ended, whatever its outcome (maskInstallerLog; a log that cannot be masked
// is deleted, which does not fail the call).
grpc::Status installPackage(CallContext& ctx, const std::string& msi_file, std::string_view method,
                            std::string_view prefix,
                            const std::function<std::vector<std::string>(const std::string&)>& args,
                            std::span<const std::string> secrets = {});

}  // namespace halvorn::handler
