/*
 * Encodes and decodes the two health check messages directly with protobuf's wire-format helpers,
 * and turns a status number into its name. The health command sends the encoded request as raw
 * bytes and hands the raw answer to the decoder. Nothing here does any I/O or keeps state.
 */
#include "health.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace halvorn::pmctl {
namespace {

using google::protobuf::internal::WireFormatLite;
namespace pbio = google::protobuf::io;

}  // namespace

std::string HealthRequest(const std::string& service) {
  std::string out;
  if (service.empty()) return out;  // proto3 leaves an empty string out
  pbio::StringOutputStream raw(&out);
  pbio::CodedOutputStream coded(&raw);
  WireFormatLite::WriteString(1, service, &coded);
  return out;
}

Result<int> HealthStatus(const std::string& response) {
  pbio::CodedInputStream in(reinterpret_cast<const uint8_t*>(response.data()),
                            static_cast<int>(response.size()));
  int status = 0;
  bool ok = true;
  while (const uint32_t tag = in.ReadTag()) {
    // The bytes 08 01 give tag 8 (field 1, varint) and then status 1, SERVING. Other fields are
    // skipped, so additions to the message do no harm, and a repeated status field overwrites the
    // earlier one.
    if (tag == WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_VARINT)) {
      uint32_t v = 0;
      ok = in.ReadVarint32(&v);
      status = static_cast<int>(v);
    } else {
      ok = WireFormatLite::SkipField(&in, tag);
    }
    if (!ok) break;
  }
  // ReadTag answers 0 at the end and on a broken tag; only the end leaves nothing unread.
  if (!ok || in.CurrentPosition() != static_cast<int>(response.size())) {
    return Error("health answer does not decode");
  }
  return status;
}

std::string HealthStatusName(int status) {
  switch (status) {
    case 0:
      return "UNKNOWN";
    case 1:
      return "SERVING";
    case 2:
      return "NOT_SERVING";
    case 3:
      return "SERVICE_UNKNOWN";
    default:
      return std::to_string(status);
  }
}

}  // namespace halvorn::pmctl
