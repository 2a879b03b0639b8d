#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::pmctl {

// The standard gRPC health check (grpc.health.v1): a HealthCheckRequest holds the service name as
// field 1, a HealthCheckResponse its status as field 1. Two fields do not warrant a second
// generated contract.
inline constexpr char kHealthCheckPath[] = "/grpc.health.v1.Health/Check";

std::string HealthRequest(const std::string& service);

// The status number of an encoded HealthCheckResponse (0 when absent).
Result<int> HealthStatus(const std::string& response);

// "SERVING" for 1; the protocol's names, or the number for one it does not name.
std::string HealthStatusName(int status);

inline constexpr int kServing = 1;

}  // namespace halvorn::pmctl
