#pragma once

#include <string>

namespace halvorn::testing {

// The common name of the throw-away code-signing certificate the test packages are signed with.
inline constexpr char kTestPublisher[] = "Halvorn Test Publisher";

// Installer packages for signature tests, made once per test binary run (wixl builds the MSI,
// openssl a throw-away root and code-signing leaf, osslsigncode signs): native paths of files
// in a private temporary folder. No key outlives the run.
struct TestPackages {
  std::string root_pem;       // the root to trust
  std::string unsigned_msi;   // a valid MSI without a signature
  std::string signed_msi;     // signed by kTestPublisher, chain ending in root_pem
  std::string untrusted_msi;  // signed by kTestPublisher, chain ending in another root
  std::string tampered_msi;   // signed_msi with one byte of its tables changed after signing

  static const TestPackages& Get();
};

// What msiexec is handed on POSIX in place of the caller's path: the helper's private copy.
inline constexpr char kPinnedCopyRegex[] =
    R"(C:\\ProgramData\\halvorn-pm\\packages\\[0-9a-f]{32}\.msi)";

// Makes the test root the one trusted root of the machine prefix `prefix` (trust/roots.pem).
void TrustTestRoot(const std::string& prefix);

// Copies the test package `native_source` to where the Windows path `windows_path` lives in the
// current machine prefix (parent folders created).
void PlacePackage(const std::string& native_source, const std::string& windows_path);

}  // namespace halvorn::testing
