#include "support/signed_msi.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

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
  const std::string root =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 3 -addext "
      "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  Sh(d, root + " -keyout root.key -out root.pem -subj '/CN=Halvorn Test Root'");
  Sh(d, root + " -keyout other.key -out other.pem -subj '/CN=Halvorn Other Root'");
  Sh(d, std::string("openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr ") +
            "-subj '/O=Halvorn Test/CN=" + kTestPublisher + "'");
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
  std::filesystem::remove(d + "/root.key");
  std::filesystem::remove(d + "/other.key");
  std::filesystem::remove(d + "/leaf.key");
  return {d + "/root.pem", d + "/unsigned.msi", d + "/signed-root.msi", d + "/signed-other.msi",
          d + "/tampered.msi"};
}

}  // namespace

const TestPackages& TestPackages::Get() {
  static const TempDir dir;
  static const TestPackages packages = Make(dir.path());
  return packages;
}

void TrustTestRoot(const std::string& prefix) {
  std::filesystem::create_directories(prefix + "/trust");
  WriteFile(prefix + "/trust/roots.pem", ReadFile(TestPackages::Get().root_pem));
}

void PlacePackage(const std::string& native_source, const std::string& windows_path) {
  const std::filesystem::path to = platform::NativePath(windows_path);
  std::filesystem::create_directories(to.parent_path());
  WriteFile(to.string(), ReadFile(native_source));
}

}  // namespace halvorn::testing
