// The local machine's trusted roots, as the chain engine sees them.
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <cstring>

#include "platform/files/machine_roots.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {

Result<bool> MachineTrustsRoot(std::string_view der) {
  // The logical store: roots from the registry, group policy and the enterprise together.
  HCERTSTORE store = ::CertOpenStore(
      CERT_STORE_PROV_SYSTEM_W, 0, 0,
      CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG,
      L"Root");
  if (store == nullptr) return win32::LastError("open the machine's root store");
  bool found = false;
  for (PCCERT_CONTEXT c = nullptr; !found && (c = ::CertEnumCertificatesInStore(store, c));) {
    found = c->cbCertEncoded == der.size() &&
            std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0;
    if (found) ::CertFreeCertificateContext(c);
  }
  ::CertCloseStore(store, 0);
  return found;
}

}  // namespace halvorn::platform
