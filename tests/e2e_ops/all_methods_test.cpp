/*
 * Starts a helper process among fake tools, sends it a table of sixteen RPCs and compares each
 * returned status with the expected one. AllSixteen builds the table, and Call wraps a stub
 * method, its request and an optional payload check into one callable, so rows with different
 * message types fit one vector. The fixture lays out files and fakes before a test starts the
 * helper, because the requests name those files. One test plays the table over TCP and the pipe
 * and then counts tool runs; the other plays it once over TCP on a prefix built by a script.
 */
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/fake_tools.h"
#include "support/helper_process.h"
#include "support/signed_msi.h"
#include "support/temp_dir.h"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
namespace pb = ::halvorn::pm::windows::v1;
using Stub = pb::WindowsPrivilegedHelperService::Stub;
using Behaviour = FakeTools::Behaviour;

// Stored with a trailing newline by the fixture but compared without one, so the method has to
// strip it.
constexpr char kUuid[] = "6f1c2a7e-3b9d-4c55-8e21-0a9b7c3d4e5f";

// `want` covers the call's status alone; a wrong payload is reported from inside `call`, so a row
// can fail although its status matches.
struct MethodCall {
  const char* method;
  grpc::StatusCode want;
  // Runs the call and checks its payload.
  std::function<grpc::Status(Stub&, grpc::ClientContext&)> call;
};

template <class Req, class Resp>
using Rpc = grpc::Status (Stub::*)(grpc::ClientContext*, const Req&, Resp*);

// Req and Resp are deduced from the stub method when no check is given. A lambda does not deduce
// against std::function, so rows with a check spell out both types. The request is captured by
// value, so the returned function outlives the locals of AllSixteen and can run once per endpoint.
template <class Req, class Resp>
std::function<grpc::Status(Stub&, grpc::ClientContext&)> Call(
    Rpc<Req, Resp> rpc, Req req, std::function<void(const Resp&)> check = nullptr) {
  return [rpc, req, check](Stub& stub, grpc::ClientContext& cc) {
    Resp resp;
    auto st = (stub.*rpc)(&cc, req, &resp);
    // A failed gRPC call delivers no response message, so the payload is looked at only after OK.
    if (st.ok()) {
      EXPECT_EQ(resp.status().type(), core::status::STATUS_CODE_OK);
      if (check) check(resp);
    }
    return st;
  };
}

// The real binary on a prepared machine prefix, with recording fakes for every tool.
class AllMethodsTest : public ::testing::Test {
 protected:
  AllMethodsTest() {
    for (const char* tool : {"netsh", "net", "sc", "icacls", "msiexec.exe", "powershell.exe"}) {
      fakes_.Add(tool);
    }
    // Apart from the leading backslash this is the name IsTaskScheduled asks for, so that call
    // must report the task as scheduled.
    fakes_.Add("schtasks", Behaviour().Out("TaskName: \\SAM Agent Scan\r\nStatus: Ready\r\n"));
    fakes_.AddAt(C("Program Files/Tenable/Nessus Agent/nessuscli.exe"),
                 Behaviour().Out("nessuscli (Nessus Agent) 10.4.1 [build 20012]\n"));
    Put("ProgramData/Tenable/Nessus Agent/nessus/uuid", std::string(kUuid) + "\n");
    for (const char* f : {"lan-profile.xml", "eapuserdata.xml", "intermediate.cer"}) {
      Put(std::string("Demo/") + f, "x");
    }
    Put("Demo/root.cer", ReadFile(TestPackages::Get().root_pem));
    TrustTestRoot(prefix_.path());
    // The three package names hold the same signed bytes, so the install calls differ in method
    // and path, not in package content.
    for (const char* f : {"sam-agent.msi", "cisco-secure-client.msi", "nessus-agent.msi"}) {
      Put(std::string("Demo/") + f, ReadFile(TestPackages::Get().signed_msi));
    }
  }

  // Maps a path on the helper's drive C: to the host: C("Demo/root.cer") is
  // <prefix>/drive_c/Demo/root.cer, which the requests call C:\Demo\root.cer.
  std::string C(const std::string& rel) const { return prefix_.path() + "/drive_c/" + rel; }
  void Put(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(C(rel)).parent_path());
    WriteFile(C(rel), content);
  }

  // Only builds the rows and contacts nothing. Both tests use the same rows, so a file named here
  // must exist under Demo in the fixture's prefix and in the scripted demo prefix alike.
  std::vector<MethodCall> AllSixteen() const {
    std::vector<MethodCall> calls;
    auto add = [&](const char* m, grpc::StatusCode want, auto fn) {
      calls.push_back({m, want, fn});
    };
    const auto ok = grpc::StatusCode::OK;
    const auto unimplemented = grpc::StatusCode::UNIMPLEMENTED;

    pb::ImportRootCertificatesRequest roots;
    roots.set_root_cert_file("C:\\Demo\\root.cer");
    roots.set_intermediate_cert_file("C:\\Demo\\intermediate.cer");
    add("ImportRootCertificates", ok, Call(&Stub::ImportRootCertificates, roots));
    pb::ImportMachineCertificateRequest pfx;
    pfx.set_pfx_file("C:\\Demo\\machine.pfx");
    // Holds both kinds of quote, so a password that needs quoting is part of the run.
    pfx.set_password("p'w\"d");
    add("ImportMachineCertificate", ok, Call(&Stub::ImportMachineCertificate, pfx));
    pb::RemoveMachineCertificateRequest serial;
    serial.set_serial("0A1B2C");
    add("RemoveMachineCertificate", ok, Call(&Stub::RemoveMachineCertificate, serial));

    add("GetNessusAgentUuid", ok,
        Call<pb::GetNessusAgentUuidRequest, pb::GetNessusAgentUuidResponse>(
            &Stub::GetNessusAgentUuid, {}, [](const auto& r) { EXPECT_EQ(r.uuid(), kUuid); }));
    add("GetNessusAgentVersion", ok,
        Call<pb::GetNessusAgentVersionRequest, pb::GetNessusAgentVersionResponse>(
            &Stub::GetNessusAgentVersion, {}, [](const auto& r) {
              EXPECT_EQ(r.version().major(), 10);
              EXPECT_EQ(r.version().minor(), 4);
              EXPECT_EQ(r.version().patch(), 1);
            }));
    pb::InstallNessusAgentRequest nessus;
    nessus.set_msi_file("C:\\Demo\\nessus-agent.msi");
    nessus.set_key("k");
    add("InstallNessusAgent", ok, Call(&Stub::InstallNessusAgent, nessus));

    pb::InstallLanProfileRequest lan;
    lan.set_profile_file("C:\\Demo\\lan-profile.xml");
    lan.add_interfaces("Ethernet 2");
    lan.set_eapuserdata_file("C:\\Demo\\eapuserdata.xml");
    add("InstallLanProfile", ok, Call(&Stub::InstallLanProfile, lan));
    pb::RemoveLanProfilesRequest remove;
    remove.add_interfaces("Ethernet");
    add("RemoveLanProfiles", ok, Call(&Stub::RemoveLanProfiles, remove));
    add("EnsureWiredAutoConfigService", ok,
        Call(&Stub::EnsureWiredAutoConfigService, pb::EnsureWiredAutoConfigServiceRequest()));

    pb::InstallSamAgentRequest sam;
    sam.set_msi_file("C:\\Demo\\sam-agent.msi");
    sam.set_org_unit("Sales Dept");
    add("InstallSamAgent", ok, Call(&Stub::InstallSamAgent, sam));
    pb::IsTaskScheduledRequest task;
    task.set_name("SAM Agent Scan");
    add("IsTaskScheduled", ok,
        Call<pb::IsTaskScheduledRequest, pb::IsTaskScheduledResponse>(
            &Stub::IsTaskScheduled, task, [](const auto& r) { EXPECT_TRUE(r.scheduled()); }));

    pb::InstallCiscoSecureClientRequest cisco;
    cisco.set_msi_file("C:\\Demo\\cisco-secure-client.msi");
    add("InstallCiscoSecureClient", ok, Call(&Stub::InstallCiscoSecureClient, cisco));
    pb::InstallVpnProfileRequest vpn;
    // Slash and colon cannot stay in the file name: the first test expects Staff-VPN- Main.xml,
    // with a hyphen for each of them and the space kept.
    vpn.mutable_profile()->set_tungroup("Staff/VPN: Main");
    vpn.mutable_profile()->set_content("<AnyConnectProfile/>\r\n");
    add("InstallVpnProfile", ok, Call(&Stub::InstallVpnProfile, vpn));

    add("StartWireguard", unimplemented, Call(&Stub::StartWireguard, pb::StartWireguardRequest()));
    add("StopWireguard", unimplemented, Call(&Stub::StopWireguard, pb::StopWireguardRequest()));
    add("StatusWireguard", unimplemented,
        Call(&Stub::StatusWireguard, pb::StatusWireguardRequest()));
    return calls;
  }

  // Both belong to the fixture and so outlast the helper, which is a local of the test body and is
  // destroyed first.
  TempDir prefix_;
  FakeTools fakes_;
};

TEST_F(AllMethodsTest, EveryMethodAnswersOverBothEndpoints) {
  HelperProcess::Options opts;
  opts.env = {{"PATH", fakes_.SearchPath()}, {"PROGRAMDATA", ""}};
  opts.prefix = prefix_.path();
  HelperProcess helper(opts);
  const auto calls = AllSixteen();
  // The tool counts at the end rest on this table, so a row added or dropped should stop the test
  // here first.
  ASSERT_EQ(calls.size(), 16u);

  struct Endpoint {
    const char* name;
    std::unique_ptr<Stub> stub;
  };
  Endpoint endpoints[] = {{"tcp", helper.TcpStub()}, {"pipe", helper.PipeStub()}};
  // Both stubs talk to one helper process on one prefix, so the pipe round meets whatever the TCP
  // round left behind and must still get the same statuses.
  for (auto& ep : endpoints) {
    // Deleted by a successful import, so placed anew for each endpoint.
    Put("Demo/machine.pfx", "x");
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(ep.name) + " " + c.method);
      // A ClientContext serves a single call, hence a new one per row; the deadline turns a hang
      // into a failed status.
      grpc::ClientContext cc;
      cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      const auto st = c.call(*ep.stub, cc);
      EXPECT_EQ(st.error_code(), c.want) << st.error_message();
      if (c.want == grpc::StatusCode::UNIMPLEMENTED) {
        EXPECT_EQ(st.error_message(), "wireguard not implemented on Windows");
      }
    }
  }

  // The tools really ran, as often as the two rounds ask.
  EXPECT_EQ(fakes_.CallCount("msiexec.exe"), 2u * 3);
  // The factor 2 stands for the two endpoint rounds: four runs per round make 8 here, and six per
  // round make 12 for netsh below. A method that starts a tool once more or once less changes
  // these sums.
  EXPECT_EQ(fakes_.CallCount("powershell.exe"), 2u * 4);
  EXPECT_EQ(fakes_.CallCount("netsh"), 2u * 6);
  EXPECT_EQ(fakes_.CallCount("icacls"), 2u);
  // Both rounds wrote this file, so finding the content once shows that the second write replaced
  // the first and did not append.
  EXPECT_EQ(ReadFile(C("ProgramData/Cisco/Cisco Secure Client/VPN/Profile/Staff-VPN- Main.xml")),
            "<AnyConnectProfile/>\r\n");
}

// What `make run` offers a person: the demo prefix and the stand-in tools answer every method
// plausibly.
TEST_F(AllMethodsTest, DemoPrefixAndStandInsServeEveryMethod) {
  TempDir demo;
  const std::string src = HALVORN_SOURCE_DIR;
  ASSERT_EQ(
      std::system(("'" + src + "/scripts/demo-prefix' '" + demo.path() + "' >/dev/null").c_str()),
      0);
  HelperProcess::Options opts;
  const char* path = std::getenv("PATH");
  opts.env = {{"PATH", src + "/tools/standins:" + (path != nullptr ? path : "/usr/bin:/bin")},
              {"PROGRAMDATA", ""}};
  opts.prefix = demo.path();
  HelperProcess helper(opts);
  auto stub = helper.TcpStub();
  // One round is enough for the single machine.pfx, which a successful import deletes.
  for (const auto& c : AllSixteen()) {
    SCOPED_TRACE(c.method);
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    const auto st = c.call(*stub, cc);
    EXPECT_EQ(st.error_code(), c.want) << st.error_message();
  }
}

}  // namespace
}  // namespace halvorn::testing
