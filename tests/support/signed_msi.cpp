/*
 * Builds the installer packages and certificate chains for signature tests by running wixl,
 * openssl and osslsigncode through the shell. Make produces one set of packages around two roots,
 * and MakeChain a root, CA and leaf with one signed package. The public getters build on first use
 * into static temporary folders and hand out references to the kept result, so later callers share
 * the same files and must not change them. TrustTestRoot and PlacePackage copy such files into a
 * machine prefix.
 */
#include "support/signed_msi.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/files/paths.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

// Source is relative, so payload.txt must lie beside pkg.wxs when wixl runs. Make searches the
// built package for the name HalvornSignedTest to alter it; renaming it here means changing that
// search too.
constexpr char kWxs[] = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="HalvornSignedTest" Language="1033" Version="1.0.0"
           Manufacturer="Halvorn Test" UpgradeCode="6a3c6a7e-3d0b-4c5e-9c1f-2a1b3c4d5e6f">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="p.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="HalvornSignedTest">
          <Component Id="C1" Guid="1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9">
            <File Id="F1" Source="payload.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="C1"/></Feature>
  </Product>
</Wix>
)";

// Runs a shell script in `dir`; any failure ends the test binary, since no test can go on.
void Sh(const std::string& dir, const std::string& script) {
  // The parentheses make the redirection cover every command of the script, and each run replaces
  // build.log, so the exception shows the output of the failing step alone. `dir` stands in single
  // quotes and must not contain one.
  const std::string cmd = "cd '" + dir + "' && (" + script + ") >build.log 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    throw std::runtime_error("making test packages failed: " + script + "\n" +
                             ReadFile(dir + "/build.log"));
  }
}

TestPackages Make(const std::string& d) {
  WriteFile(d + "/pkg.wxs", kWxs);
  WriteFile(d + "/payload.txt", "halvorn signed test payload\n");
  WriteFile(d + "/leaf.ext",
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=codeSigning\n");
  Sh(d, "wixl -o unsigned.msi pkg.wxs");
  // Shared by both roots, so they differ in name and key but not in extensions.
  const std::string root =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 3 -addext "
      "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  Sh(d, root + " -keyout root.key -out root.pem -subj '/CN=Halvorn Test Root'");
  Sh(d, root + " -keyout other.key -out other.pem -subj '/CN=Halvorn Other Root'");
  Sh(d, std::string("openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr ") +
            "-subj '/O=Halvorn Test/CN=" + kTestPublisher + "'");
  // One request, and so one leaf key, is certified by both roots. The "root" round gives serial 11
  // and signed-root.msi, the "other" round serial 12 and signed-other.msi, from the same unsigned
  // package; what separates the two is who issued the leaf.
  for (const char* ca : {"root", "other"}) {
    const std::string c = ca;
    Sh(d, "openssl x509 -req -in leaf.csr -CA " + c + ".pem -CAkey " + c + ".key -set_serial " +
              (c == "root" ? "11" : "12") + " -days 2 -extfile leaf.ext -out leaf-" + c +
              ".pem && cat leaf-" + c + ".pem " + c + ".pem > chain-" + c + ".pem");
    Sh(d, "osslsigncode sign -certs chain-" + c + ".pem -key leaf.key -h sha256 -in unsigned.msi " +
              "-out signed-" + c + ".msi");
  }
  // Rename a folder in the string table: the tables change, the signature stays.
  Sh(d,
     "cp signed-root.msi tampered.msi && "
     "off=$(grep -abo HalvornSignedTest tampered.msi | head -n1 | cut -d: -f1) && "
     "test -n \"$off\" && printf J | dd of=tampered.msi bs=1 seek=$off conv=notrunc");
  // The keys can go only now, after the last signing; the certificates and packages stay for the
  // tests.
  std::filesystem::remove(d + "/root.key");
  std::filesystem::remove(d + "/other.key");
  std::filesystem::remove(d + "/leaf.key");
  // Positional, so the order must follow the fields of TestPackages.
  return {d + "/root.pem", d + "/unsigned.msi", d + "/signed-root.msi", d + "/signed-other.msi",
          d + "/tampered.msi"};
}

std::string Thumbprint(const std::string& dir, const std::string& pem) {
  // openssl prints a label, '=' and colon-separated bytes; cutting at '=' and dropping colons and
  // the newline turns AB:CD into ABCD. The file fp is overwritten by each call.
  Sh(dir,
     "openssl x509 -in " + pem + " -noout -fingerprint -sha256 | cut -d= -f2 | tr -d ':\\n' > fp");
  return ReadFile(dir + "/fp");
}

// `twin_of`: a root whose subject and serial number the new root copies, with a key of its own.
TestChain MakeChain(const std::string& d, LeafUsage usage, const TestChain* twin_of = nullptr) {
  WriteFile(d + "/payload.txt", "halvorn chain test payload\n");
  WriteFile(d + "/pkg.wxs", kWxs);
  WriteFile(d + "/ca.ext",
            "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  std::string leaf_ext = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n";
  // kNone matches neither line, which leaves the leaf with no extended key usage at all.
  if (usage == LeafUsage::kCodeSigning) leaf_ext += "extendedKeyUsage=codeSigning\n";
  if (usage == LeafUsage::kServerAuth) leaf_ext += "extendedKeyUsage=serverAuth\n";
  WriteFile(d + "/leaf.ext", leaf_ext);
  Sh(d, "wixl -o unsigned.msi pkg.wxs");
  // The folder name makes subjects distinct: for name "alpha" with code signing the folder is
  // alpha-0 and the root is "Halvorn Chain alpha-0 Root".
  const std::string subject = "/CN=Halvorn Chain " + std::filesystem::path(d).filename().string();
  std::string root_name = "-subj '" + subject + " Root'";
  // The compat form prints the subject with slashes, as -subj takes it. The serial is printed in
  // hex without a prefix, so sed puts 0x before it; -set_serial would otherwise read it as
  // decimal.
  if (twin_of != nullptr) {
    Sh(d, "openssl x509 -in '" + twin_of->root_pem +
              "' -noout -subject -serial -nameopt compat > twin && "
              "sed -n 's/^subject=//p' twin > twin.subject && "
              "sed -n 's/^serial=/0x/p' twin > twin.serial");
    // Cuts at the first newline, which would otherwise split the shell command the value goes
    // into.
    const auto line = [&](const std::string& f) {
      std::string v = ReadFile(d + "/" + f);
      return v.substr(0, v.find('\n'));
    };
    root_name = "-subj '" + line("twin.subject") + "' -set_serial " + line("twin.serial");
  }
  Sh(d,
     "openssl req -x509 -newkey rsa:2048 -nodes -days 3 -addext basicConstraints=critical,CA:TRUE "
     "-addext keyUsage=critical,keyCertSign,cRLSign -keyout root.key -out root.pem " +
         root_name);
  // The request carries no CA extensions; ca.ext supplies them at signing, and without them the
  // certificate could not issue the leaf.
  Sh(d, "openssl req -newkey rsa:2048 -nodes -keyout ca.key -out ca.csr -subj '" + subject +
            " CA' && openssl x509 -req -in ca.csr -CA root.pem -CAkey root.key -set_serial 21 "
            "-days 2 -extfile ca.ext -out ca.pem");
  // chain.pem holds the leaf and CA but not the root, so a verifier has to get the root from
  // elsewhere.
  Sh(d, std::string("openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr ") +
            "-subj '/O=Halvorn Test/CN=" + kTestPublisher +
            "' && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 22 -days 2 "
            "-extfile leaf.ext -out leaf.pem && cat leaf.pem ca.pem > chain.pem");
  Sh(d,
     "osslsigncode sign -certs chain.pem -key leaf.key -h sha256 -in unsigned.msi -out "
     "signed.msi");
  for (const char* key : {"root.key", "ca.key", "leaf.key"}) std::filesystem::remove(d + "/" + key);
  // Braced initializers run left to right, so the three Thumbprint calls can share the file fp.
  return {d + "/root.pem",           d + "/ca.pem",           d + "/leaf.pem",
          Thumbprint(d, "root.pem"), Thumbprint(d, "ca.pem"), Thumbprint(d, "leaf.pem"),
          d + "/signed.msi"};
}

}  // namespace

const TestChain& TestChain::Get(const std::string& name, LeafUsage usage) {
  static const TempDir dir;
  static std::mutex lock;
  static std::map<std::string, TestChain> made;
  const std::string key = name + "-" + std::to_string(static_cast<int>(usage));
  // Held while the chain is built, so two threads asking for the same key do not build it twice.
  // References into a std::map survive later insertions, so the returned one stays good after the
  // lock is released.
  const std::lock_guard<std::mutex> hold(lock);
  auto it = made.find(key);
  if (it == made.end()) {
    const std::string d = dir / key;
    std::filesystem::create_directories(d);
    it = made.emplace(key, MakeChain(d, usage)).first;
  }
  return it->second;
}

const TestChain& TestChain::TwinOf(const std::string& name) {
  static const TempDir dir;
  static std::mutex lock;
  static std::map<std::string, TestChain> made;
  // Fetched before this function's own lock is taken; Get uses a separate one. The name alone is
  // the key here because the original is always the code-signing chain.
  const TestChain& original = Get(name);
  const std::lock_guard<std::mutex> hold(lock);
  auto it = made.find(name);
  if (it == made.end()) {
    const std::string d = dir / ("twin-" + name);
    std::filesystem::create_directories(d);
    it = made.emplace(name, MakeChain(d, LeafUsage::kCodeSigning, &original)).first;
  }
  return it->second;
}

const TestPackages& TestPackages::Get() {
  static const TempDir dir;
  // Initialized once even with concurrent callers. `dir` must be declared first, as Make works in
  // it.
  static const TestPackages packages = Make(dir.path());
  return packages;
}

void TrustTestRoot(const std::string& prefix) {
  std::filesystem::create_directories(prefix + "/trust");
  // Replaces the whole file, so roots placed there earlier are no longer trusted.
  WriteFile(prefix + "/trust/roots.pem", ReadFile(TestPackages::Get().root_pem));
}

void PlacePackage(const std::string& native_source, const std::string& windows_path) {
  const std::filesystem::path to = platform::NativePath(windows_path);
  std::filesystem::create_directories(to.parent_path());
  WriteFile(to.string(), ReadFile(native_source));
}

}  // namespace halvorn::testing
