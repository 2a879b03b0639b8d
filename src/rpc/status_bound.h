#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace halvorn::rpc {

// gRPC carries a status text in a header, percent-encoding every byte outside printable ASCII, and
// clients refuse headers beyond 8 KiB (C core, grpc-java): a longer text would reach the client as
// a transport error instead of the answer. Texts are kept within this many bytes as sent.
inline constexpr size_t kMaxStatusTextBytes = 4096;

// `text` with its middle left out, so that it takes at most `max_bytes` bytes once
// percent-encoded: the start and the end kept whole (a UTF-8 character is never cut), the gap
// marked " … N bytes left out … ". Unchanged when it fits.
std::string ShortenMiddle(std::string_view text, size_t max_bytes);

// `st` with its text shortened to kMaxStatusTextBytes as above.
grpc::Status BoundStatusText(grpc::Status st);

}  // namespace halvorn::rpc
