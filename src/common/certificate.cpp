/*
 * Reads X.509 certificates from raw bytes with a small DER reader. Take cuts one element off the
 * front of a view, and the parsers walk a structure by calling it in the order the standard lays
 * the fields out. CertificatesInFile tells the file's form, decodes it to DER and hands it to
 * FromDer, which tries a single certificate first and a PKCS #7 bundle second. Parsing works on
 * views into the input; results are copied into strings. Signatures and validity dates are not
 * checked here.
 */
#include "common/certificate.h"

#include <cstdint>
#include <optional>

#include "common/sha256.h"

namespace halvorn {
namespace {

// Whole tag bytes: class, constructed bit and number together. SEQUENCE is number 0x10 with the
// constructed bit 0x20, hence 0x30; 0xA0 and 0xA3 are the constructed context tags [0] and [3].
constexpr uint8_t kInteger = 0x02, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30, kSet = 0x31,
                  kContext0 = 0xA0, kContext3 = 0xA3;

// id-ce-extKeyUsage 2.5.29.37 and id-kp-codeSigning 1.3.6.1.5.5.7.3.3, encoded.
constexpr std::string_view kExtKeyUsage = "\x55\x1D\x25";
// The first two arcs share a byte: 1.3 becomes 1 * 40 + 3 = 0x2B. These views are measured up to
// the first NUL, so an OID containing a zero byte would need an explicit length.
constexpr std::string_view kCodeSigning = "\x2B\x06\x01\x05\x05\x07\x03\x03";
// id-signedData 1.2.840.113549.1.7.2, encoded.
constexpr std::string_view kSignedData = "\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02";

// Both views point into the parsed input and are valid only as long as it is.
struct Tlv {
  uint8_t tag = 0;
  std::string_view body;   // the contents
  std::string_view whole;  // tag, length and contents
};

// Takes one definite-length element off the front of `in`.
bool Take(std::string_view& in, Tlv& out) {
  if (in.size() < 2) return false;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  out.tag = byte(0);
  if ((out.tag & 0x1F) == 0x1F) return false;  // multi-byte tags: none in what we read
  size_t len = byte(1), at = 2;
  // Long form: the low seven bits count the length bytes that follow. For 82 01 0A, n is 2, len
  // becomes 0x010A = 266 and the contents start at offset 4.
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return false;  // indefinite or absurd
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | byte(2 + i);
    at += n;
  }
  // Written as a subtraction because at + len could wrap where size_t has 32 bits; the checks
  // above keep `at` within in.size().
  if (in.size() - at < len) return false;
  out.body = in.substr(at, len);
  out.whole = in.substr(0, at + len);
  in.remove_prefix(at + len);
  return true;
}

// Unlike TakeIf, this consumes the element even when its tag is wrong, so after a false answer
// `in` must not be used to try another tag.
bool TakeTag(std::string_view& in, uint8_t tag, Tlv& out) {
  return Take(in, out) && out.tag == tag;
}

// Whether the next element has tag `tag` (and, if so, takes it).
bool TakeIf(std::string_view& in, uint8_t tag, Tlv& out) {
  // Works on a copy, so `in` stays put on a mismatch and an optional field can be skipped. `out`
  // may be overwritten all the same.
  std::string_view peek = in;
  if (!Take(peek, out) || out.tag != tag) return false;
  in = peek;
  return true;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Whether the extensions (the contents of [3]) allow code signing.
bool AllowsCodeSigning(std::string_view extensions_field, bool& ok) {
  Tlv seq;
  ok = TakeTag(extensions_field, kSequence, seq);
  if (!ok) return false;
  std::string_view exts = seq.body;
  while (!exts.empty()) {
    Tlv ext, oid, value;
    if (!TakeTag(exts, kSequence, ext)) return ok = false;
    std::string_view e = ext.body;
    if (!TakeTag(e, kOid, oid)) return ok = false;
    // DER omits this boolean when it is false. It is stepped over, whatever its value, to reach
    // the octet string behind it.
    Tlv critical;
    (void)TakeIf(e, 0x01, critical);
    if (!TakeTag(e, kOctetString, value)) return ok = false;
    if (oid.body != kExtKeyUsage) continue;
    std::string_view usages_field = value.body;
    Tlv usages;
    if (!TakeTag(usages_field, kSequence, usages)) return ok = false;
    for (std::string_view u = usages.body; !u.empty();) {
      Tlv usage;
      if (!TakeTag(u, kOid, usage)) return ok = false;
      if (usage.body == kCodeSigning) return true;
    }
    return false;
  }
  return true;  // no extended key usage: any use
}

Error NotCertificate() {
  return Error("not a certificate");
}

std::optional<std::string> Base64(std::string_view text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      padded = true;
      continue;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    } else {
      return std::nullopt;
    }
    if (padded) return std::nullopt;
    // "MI" gives 12 << 6 | 8 = 0x308, twelve bits: the top eight go out as 0x30 and four wait for
    // the next character. Older bits shift out of acc harmlessly.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The certificates of one DER element: a certificate, or a PKCS #7 bundle. Bytes after the first
// element are ignored, as Windows ignores them.
Result<std::vector<std::string>> FromDer(std::string_view der) {
  Tlv first;
  if (!Take(der, first) || first.tag != kSequence) return NotCertificate();
  // Both forms start with a SEQUENCE, but a bundle's first inner element is an OID, so it cannot
  // pass as a certificate. first.whole is passed because ParseCertificate refuses trailing bytes.
  if (ParseCertificate(first.whole).ok()) return std::vector<std::string>{std::string(first.whole)};
  auto bundle = Pkcs7Certificates(first.whole);
  if (!bundle.ok()) return NotCertificate();
  return bundle;
}

}  // namespace

Result<CertificateInfo> ParseCertificate(std::string_view der) {
  std::string_view in = der;
  Tlv cert, tbs, serial, alg, issuer, validity, subject, spki, field;
  if (!TakeTag(in, kSequence, cert) || !in.empty()) return NotCertificate();
  std::string_view c = cert.body;
  if (!TakeTag(c, kSequence, tbs)) return NotCertificate();
  std::string_view t = tbs.body;
  (void)TakeIf(t, kContext0, field);  // version
  // The || chain runs left to right, and that order is the order of the fields in the certificate;
  // moving one call breaks all those after it.
  if (!TakeTag(t, kInteger, serial) || !TakeTag(t, kSequence, alg) ||
      !TakeTag(t, kSequence, issuer) || !TakeTag(t, kSequence, validity) ||
      !TakeTag(t, kSequence, subject) || !TakeTag(t, kSequence, spki)) {
    return NotCertificate();
  }
  CertificateInfo info;
  while (!t.empty()) {  // issuer and subject unique ids, then the extensions
    if (!Take(t, field)) return NotCertificate();
    if (field.tag != kContext3) continue;
    bool ok = false;
    info.code_signing = AllowsCodeSigning(field.body, ok);
    // Unreadable extensions fail the whole certificate rather than leave a usable answer in
    // code_signing.
    if (!ok) return Error("certificate extensions cannot be read");
  }
  // DER puts a zero byte before a positive number whose top bit is set: 00 9F 01 becomes "9F01".
  // One byte is always kept, so serial 0 gives "00".
  std::string_view s = serial.body;
  while (s.size() > 1 && s.front() == '\0') s.remove_prefix(1);
  info.der = std::string(cert.whole);
  info.thumbprint = Sha256Hex(info.der);
  info.serial = Hex(s);
  info.issuer = std::string(issuer.whole);
  info.subject = std::string(subject.whole);
  return info;
}

Result<std::vector<std::string>> Pkcs7Certificates(std::string_view der) {
  const Error bad("not a PKCS #7 signature");
  Tlv info, oid, explicit0, signed_data, version, algs, content, certs;
  if (!TakeTag(der, kSequence, info)) return bad;
  std::string_view i = info.body;
  if (!TakeTag(i, kOid, oid) || oid.body != kSignedData || !TakeTag(i, kContext0, explicit0)) {
    return bad;
  }
  std::string_view e = explicit0.body;
  if (!TakeTag(e, kSequence, signed_data)) return bad;
  std::string_view sd = signed_data.body;
  if (!TakeTag(sd, kInteger, version) || !TakeTag(sd, kSet, algs) ||
      !TakeTag(sd, kSequence, content)) {
    return bad;
  }
  std::vector<std::string> out;
  // The certificate set is optional: without it the answer is an empty list, not an error.
  if (!TakeIf(sd, kContext0, certs)) return out;
  for (std::string_view rest = certs.body; !rest.empty();) {
    Tlv one;
    if (!Take(rest, one)) return bad;
    // Other certificate choices (attribute certificates, tagged) are no X.509 certificates.
    if (one.tag == kSequence) out.emplace_back(one.whole);
  }
  return out;
}

Result<std::vector<std::string>> CertificatesInFile(std::string_view bytes) {
  constexpr std::string_view kBegin = "-----BEGIN ", kDashes = "-----";
  if (bytes.find(kBegin) == std::string_view::npos) {
    // Base64 text of a SEQUENCE begins with 'M', never with the byte 0x30, so this test does not
    // mistake it for DER.
    if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) == kSequence) return FromDer(bytes);
    const auto decoded = Base64(bytes);
    if (!decoded) return NotCertificate();
    return FromDer(*decoded);
  }
  std::vector<std::string> out;
  for (size_t at = bytes.find(kBegin); at != std::string_view::npos;
       at = bytes.find(kBegin, at + 1)) {
    const size_t label_at = at + kBegin.size();
    const size_t label_end = bytes.find(kDashes, label_at);
    if (label_end == std::string_view::npos) return NotCertificate();
    const std::string_view label = bytes.substr(label_at, label_end - label_at);
    const size_t body_at = label_end + kDashes.size();
    const std::string end = "-----END " + std::string(label) + std::string(kDashes);
    // Comes before the label is judged, so a block that will be skipped must also have its
    // matching END line.
    const size_t body_end = bytes.find(end, body_at);
    if (body_end == std::string_view::npos) return NotCertificate();
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE" && label != "TRUSTED CERTIFICATE" &&
        label != "PKCS7") {
      continue;  // a key or a request beside the certificates
    }
    const auto der = Base64(bytes.substr(body_at, body_end - body_at));
    if (!der) return NotCertificate();
    auto certs = FromDer(*der);
    // One unreadable certificate block fails the whole file, even when earlier blocks were good.
    if (!certs.ok()) return certs.error();
    for (auto& c : certs.value()) out.push_back(std::move(c));
    at = body_end;
  }
  if (out.empty()) return NotCertificate();
  return out;
}

}  // namespace halvorn
