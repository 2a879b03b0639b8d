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

// What follows the operation's own arguments to msiexec: no restart, and a verbose log in the
// helper's log folder named after the method.
inline constexpr char kNoRestart[] = "/norestart";
inline constexpr char kVerboseLog[] = "/l*v";
inline std::string InstallerLogRegex(const std::string& method) {
  return R"(C:\\ProgramData\\halvorn-pm\\logs\\msiexec-)" + method +
         R"(-[0-9]{8}T[0-9]{6}\.[0-9]{3}Z\.log)";
}

// Makes the test root the one trusted root of the machine prefix `prefix` (trust/roots.pem).
void TrustTestRoot(const std::string& prefix);

// The leaf's extended key usage in a TestChain.
enum class LeafUsage { kCodeSigning, kNone, kServerAuth };

// A throw-away chain root → CA → leaf (the leaf named kTestPublisher) and a package signed by the
// leaf carrying the leaf and the CA, made once per `name` and usage in a test binary run. Paths
// are native; thumbprints are SHA-256, upper-case hex, as openssl computes them.
struct TestChain {
  std::string root_pem, ca_pem, leaf_pem;
  std::string root_thumbprint, ca_thumbprint, leaf_thumbprint;
  std::string signed_msi;

  static const TestChain& Get(const std::string& name, LeafUsage usage = LeafUsage::kCodeSigning);
  // A chain whose root has the subject and serial number of Get(name)'s root but a key of its
  // own: a twin only the key tells apart.
  static const TestChain& TwinOf(const std::string& name);
};

// Copies the test package `native_source` to where the Windows path `windows_path` lives in the
// current machine prefix (parent folders created).
void PlacePackage(const std::string& native_source, const std::string& windows_path);

}  // namespace halvorn::testing
