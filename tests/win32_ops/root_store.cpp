// Adds a PEM certificate to the machine's trusted roots or removes it again, as an administrator
// would (tests/wine_ops: Wine's certutil is a stub):
//   root_store.exe add|remove FILE.pem
// Prints "ok" or "failed <step> error=<GetLastError>"; the exit code is 0 only on success.
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int Fail(const char* step) {
  std::printf("failed %s error=%lu\n", step, ::GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const bool add = argc == 3 && std::wcscmp(argv[1], L"add") == 0;
  if (argc != 3 || (!add && std::wcscmp(argv[1], L"remove") != 0)) {
    std::fprintf(stderr, "usage: root_store add|remove FILE.pem\n");
    return 2;
  }
  HANDLE f =
      ::CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail("open");
  std::string pem(1 << 16, '\0');
  DWORD got = 0;
  const BOOL read = ::ReadFile(f, pem.data(), static_cast<DWORD>(pem.size()), &got, nullptr);
  ::CloseHandle(f);
  if (!read) return Fail("read");
  DWORD der_size = 0;
  if (!::CryptStringToBinaryA(pem.data(), got, CRYPT_STRING_BASE64HEADER, nullptr, &der_size,
                              nullptr, nullptr)) {
    return Fail("decode");
  }
  std::vector<BYTE> der(der_size);
  if (!::CryptStringToBinaryA(pem.data(), got, CRYPT_STRING_BASE64HEADER, der.data(), &der_size,
                              nullptr, nullptr)) {
    return Fail("decode");
  }
  // The registry store under the machine's ROOT: Wine's ROOT system store answers a deletion
  // with success and keeps the certificate.
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return Fail("open store");
  int rc = 0;
  if (add) {
    if (!::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), der_size,
                                            CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      rc = Fail("add");
    }
  } else {
    PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der_size);
    PCCERT_CONTEXT found = wanted == nullptr
                               ? nullptr
                               : ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                              CERT_FIND_EXISTING, wanted, nullptr);
    if (found == nullptr) {
      rc = Fail("find");
    } else if (!::CertDeleteCertificateFromStore(found)) {  // frees `found`
      rc = Fail("remove");
    }
    if (wanted != nullptr) ::CertFreeCertificateContext(wanted);
  }
  ::CertCloseStore(store, 0);
  if (rc == 0) std::printf("ok\n");
  return rc;
}
