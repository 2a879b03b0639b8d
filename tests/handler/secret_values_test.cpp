/*
 * Checks which strings secretValues picks out of a request message: the filled secret fields
 * alone, a nested one included, and an empty list when there is nothing to mask.
 */
#include "handler/secret_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "halvorn/pm/windows/v1/windows.pb.h"

namespace halvorn::testing {
namespace {

namespace pb = ::halvorn::pm::windows::v1;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SecretValuesTest, TheSecretFieldsOfEachRequest) {
  pb::InstallNessusAgentRequest nessus;
  nessus.set_key("K3y");
  // An ordinary field, set so that the exact match below shows it is left out.
  nessus.set_server("server");
  EXPECT_THAT(handler::secretValues(nessus), ElementsAre("K3y"));

  pb::ImportMachineCertificateRequest pfx;
  pfx.set_password("pw");
  EXPECT_THAT(handler::secretValues(pfx), ElementsAre("pw"));

  // Nested below the request.
  pb::StartWireguardRequest wg;
  // params is still unset here, so an absent submessage must yield nothing rather than an empty
  // string.
  EXPECT_THAT(handler::secretValues(wg), IsEmpty());
  wg.mutable_params()->set_conf("[Interface]\nPrivateKey = x");
  EXPECT_THAT(handler::secretValues(wg), ElementsAre("[Interface]\nPrivateKey = x"));

  // Nothing to mask: an empty secret, a request without secrets.
  nessus.clear_key();
  EXPECT_THAT(handler::secretValues(nessus), IsEmpty());
  pb::InstallSamAgentRequest sam;
  sam.set_msi_file("C:\\a.msi");
  EXPECT_THAT(handler::secretValues(sam), IsEmpty());
}

}  // namespace
}  // namespace halvorn::testing
