/*
 * Applies the hardening calls one after another and collects refusals instead of stopping, so a
 * step the system lacks does not keep later ones from being tried. Three steps apply to every
 * caller, and `helper` adds three mitigation policies.
 */
#include <windows.h>

#include "platform/process/mitigations.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

// The system call is evaluated as the argument `ok`, so the last error still belongs to it when it
// is read here.
void Step(std::vector<std::string>* refused, const char* what, BOOL ok) {
  if (!ok) refused->push_back(win32::LastError(what).Text());
}

// The size passed on is that of `Policy`, so the struct must be the one that belongs to `kind`;
// the compiler does not check the pairing.
template <class Policy>
void Mitigate(std::vector<std::string>* refused, const char* what, PROCESS_MITIGATION_POLICY kind,
              Policy policy) {
  Step(refused, what, ::SetProcessMitigationPolicy(kind, &policy, sizeof policy));
}

}  // namespace

std::vector<std::string> HardenProcess(bool helper) {
  std::vector<std::string> refused;
  Step(&refused, "dll search in system32 only",
       ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32));
  // The empty string takes the current directory out of the search, while a null pointer would
  // restore the default order.
  Step(&refused, "no dll search in the current directory", ::SetDllDirectoryW(L""));
  Step(&refused, "heap termination on corruption",
       ::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0));
  if (!helper) return refused;

  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extension{};
  extension.DisableExtensionPoints = 1;
  Mitigate(&refused, "extension point disable policy", ProcessExtensionPointDisablePolicy,
           extension);
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY image{};
  image.NoRemoteImages = 1;
  image.NoLowMandatoryLabelImages = 1;
  image.PreferSystem32Images = 1;
  Mitigate(&refused, "image load policy", ProcessImageLoadPolicy, image);
  PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handles{};
  handles.RaiseExceptionOnInvalidHandleReference = 1;
  handles.HandleExceptionsPermanentlyEnabled = 1;
  Mitigate(&refused, "strict handle check policy", ProcessStrictHandleCheckPolicy, handles);
  return refused;
}

}  // namespace halvorn::platform
