#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace halvorn {

// What trust decisions need of one X.509 certificate, read from its DER encoding.
struct CertificateInfo {
  std::string der;         // the certificate, exactly as encoded
  std::string thumbprint;  // SHA-256 of `der`, upper-case hex (Sha256Hex)
  std::string serial;   // the serial number's bytes as upper-case hex, leading zero bytes dropped
  std::string issuer;   // the issuer name, DER
  std::string subject;  // the subject name, DER
  // Authenticode's rule: no extended key usage at all, or one that lists code signing.
  bool code_signing = true;
};

// Parses one DER certificate; bytes after it are an error.
Result<CertificateInfo> ParseCertificate(std::string_view der);

// The certificates a PKCS #7 SignedData (a ContentInfo, DER) carries, as DER, in their order.
Result<std::vector<std::string>> Pkcs7Certificates(std::string_view der);

// The certificates of a certificate file in any of the forms Windows imports as one: DER, a
// PKCS #7 bundle (DER), either of them base64-encoded, or PEM blocks ("CERTIFICATE",
// "X509 CERTIFICATE", "TRUSTED CERTIFICATE", "PKCS7"). Anything else is an error: a file whose
// certificates cannot be told must not be imported.
Result<std::vector<std::string>> CertificatesInFile(std::string_view bytes);

}  // namespace halvorn
