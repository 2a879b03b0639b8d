/*
 * Words the refusal shown when somebody else serves the endpoint; pid 0 stands for an unknown
 * process.
 */
#include "server_check.h"

namespace halvorn::pmctl {

std::string NotTheService(const std::string& endpoint, const std::string& user, uint32_t pid) {
  return endpoint + " is served by " + user + " (" +
         (pid != 0 ? "pid " + std::to_string(pid) : std::string("pid unknown")) +
         "), not by the service";
}

}  // namespace halvorn::pmctl
