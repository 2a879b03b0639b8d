// halvorn-pmctl without a helper to talk to: usage, the method list from the contract, and a
// helper that cannot be reached.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "halvorn/pm/windows/v1/windows.pb.h"
#include "run_pmctl.h"

namespace halvorn::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CommandLine, HelpStatesUsageAndExitStatuses) {
  // Asking for help is a success, status 0, yet the text is expected on standard error rather than
  // standard output.
  const auto run = RunPmctl({"-h"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.err, StartsWith("Usage: halvorn-pmctl [flags] METHOD [REQUEST]\n"));
  // Substring checks leave the order and the spacing between these lines open; only the usage line
  // above is pinned to the very start of the output.
  for (const char* line :
       {"  -addr string\n", "  -key-stdin\n", "  -password-stdin\n", "  -pipe\n",
        "  -timeout int\n", "  0  the call succeeded", "  1  the helper answered with an error",
        "  2  bad command line or bad input", "  3  the helper could not be reached"}) {
    EXPECT_THAT(run.err, HasSubstr(line));
  }
}

TEST(CommandLine, VersionPrintsTheProgramAndItsVersion) {
  const auto run = RunPmctl({"-version"});
  EXPECT_EQ(run.status, 0);
  // regex_match has to cover the whole output, final newline included. "halvorn-pmctl 1.0.0",
  // "1.0.0+0123456789ab" and "1.0.0+0123456789ab-dirty" after the program name all pass; a suffix
  // of 11 hex digits, or "-dirty" without the digits, does not.
  EXPECT_TRUE(
      std::regex_match(run.out, std::regex(R"(halvorn-pmctl 1\.0\.0(\+[0-9a-f]{12}(-dirty)?)?\n)")))
      << run.out;
  EXPECT_EQ(run.err, "");
}

TEST(CommandLine, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case passes no arguments at all. A usage error must leave standard output empty, so
  // that a script reading it never takes an error text for a reply.
  const Case cases[] = {
      {{}, "missing METHOD"},
      {{"-addr", "127.0.0.1:1", "-pipe", "health"}, "-addr and -pipe exclude each other"},
      {{"-timeout", "soon", "health"}, "invalid value \"soon\" for flag -timeout"},
      {{"-verbose", "health"}, "flag provided but not defined: -verbose"},
      {{"methods", "extra"}, "methods takes no arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto run = RunPmctl(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// Every method of the service, in its order, each followed by its request fields (sub-messages
// indented below their field); the secrets marked with the switch that reads them.
TEST(CommandLine, MethodsListsTheContract) {
  const auto run = RunPmctl({"methods"});
  ASSERT_EQ(run.status, 0) << run.err;
  // What the output says: each method's top-level field names, in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> listed;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can match only at the start of the line, so this asks whether the line
    // lacks a two-space indent; such a line is a method name and opens a new entry.
    if (line.rfind("  ", 0) != 0) {
      listed.push_back({line, {}});
    } else if (line[2] != ' ' && !listed.empty()) {
      // Only lines indented by exactly two spaces get here; deeper ones belong to a sub-message
      // and are skipped. For "  profile: VpnProfile" the colon is at index 9, so 9 - 2 = 7
      // characters from index 2 give "profile".
      listed.back().second.push_back(line.substr(2, line.find(':') - 2));
    }
  }
  // The expected list comes from the descriptor compiled into the test, reached through one of the
  // file's messages, so a method added to the contract needs no edit here.
  const auto* service =
      halvorn::pm::windows::v1::GetNessusAgentUuidRequest::descriptor()->file()->service(0);
  // This must be an ASSERT: the loop below indexes listed by the service's method numbers and
  // would run past its end if the output were short.
  ASSERT_EQ(listed.size(), static_cast<size_t>(service->method_count())) << run.out;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    std::vector<std::string> fields;
    for (int f = 0; f < m->input_type()->field_count(); ++f) {
      fields.push_back(m->input_type()->field(f)->name());
    }
    EXPECT_EQ(listed[i].first, m->name());
    EXPECT_EQ(listed[i].second, fields) << m->name();
  }
  // These samples cover what the loop above leaves out: field types, "repeated", nested fields and
  // the notes on secrets.
  for (const char* part : {"  interfaces: repeated string\n",
                           "  profile: VpnProfile\n    tungroup: string\n    content: string\n",
                           "  password: string  (secret; -password-stdin reads it from standard "
                           "input)\n",
                           "  key: string  (secret; -key-stdin reads it from standard input)\n",
                           "    dns: WireguardDnsConfig\n      network_service: string\n"}) {
    EXPECT_THAT(run.out, HasSubstr(part));
  }
}

// Nothing listens: the client says so promptly, with status 3, over either endpoint.
TEST(CommandLine, UnreachableHelper) {
  // Used as HALVORN_PREFIX below, this fresh directory holds no pipe/halvorn-pm, so the -pipe case
  // finds no socket whatever is installed on the machine.
  TempDir empty_prefix;
  const std::string tcp = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each expected text ends at the colon and blank before the cause, which is left unchecked.
  const Case cases[] = {
      {{"-addr", tcp, "GetNessusAgentUuid"}, "halvorn-pmctl: could not connect to " + tcp + ": "},
      {{"-addr", tcp, "health"}, "halvorn-pmctl: could not connect to " + tcp + ": "},
      {{"-pipe", "GetNessusAgentUuid"},
       "halvorn-pmctl: could not connect to " + empty_prefix.path() + "/pipe/halvorn-pm: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto run = RunPmctl(c.args, {{"HALVORN_PREFIX", empty_prefix.path()}});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.err));
    // Four seconds is far below RunPmctl's default limit of 30, so a client that keeps retrying
    // fails here even if it ends with the right status.
    EXPECT_LT(run.took, std::chrono::seconds(4));
  }
}

}  // namespace
}  // namespace halvorn::testing
