// Runs the built service as a process with a prepared environment and talks to it over
// real sockets.
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/http_client.h"
#include "test/support/process.h"

using namespace std::chrono_literals;
using testsupport::HttpDo;
using testsupport::Process;

namespace {

// The two units differ on purpose: the first has a numeric sortingNumber and both operated flags,
// the second has its sortingNumber as the text "2" and no flags. One accepted POST therefore
// covers both spellings and the absent fields.
const std::string kValid = R"({"header":{"vantrelNumber":"1","messageCreation":"2024-01-26T12:16:54.123+01:00",
 "sequenceNumber":7,"messageType":"vantrelcomposition"},"vantrelComposition":{"source":"x",
 "measurementTime":"2024-01-26T12:16:54+01:00","vantrelUnits":[
 {"sortingNumber":1,"cabA":"A1","cabAOperated":true,"cabB":"B1","cabBOperated":false,"vantrelUnit":"93001"},
 {"sortingNumber":"2","cabA":"A2","cabB":"B2","vantrelUnit":"93002"}]}})";

using Env = std::map<std::string, std::string>;

// Members are destroyed in reverse order, so proc goes before spool, whose directory the process
// was given.
class Service {
 public:
  // The overrides are applied last and so win over the defaults. The value "<unset>" removes a
  // variable, whereas an empty string keeps it defined but empty, as the VED2_VTC_HOST row below
  // needs. The constructor does not wait for the service: a test calls WaitReady when it expects
  // it to serve, or proc->Wait when it expects it to end.
  explicit Service(std::map<std::string, std::string> overrides = {}, std::vector<std::string> args = {}) {
    // The port must be chosen before ServiceEnv is called, because it goes into the environment
    // and is later used by the requests.
    port = testsupport::FreePort();
    auto env = testsupport::ServiceEnv(port, spool.Path());
    // Switch and train type in lower case: both are read without regard to case.
    env["ULVO_VTU_ZQX_TYPE"] = "bwl";
    env["ULVO_VTU_VED2"] = "yes";
    for (const auto& [k, v] : overrides) {
      if (v == "<unset>") {
        env.erase(k);
      } else {
        env[k] = v;
      }
    }
    proc = std::make_unique<Process>(VANTREL_BINARY, args, env);
  }
  // Polls /livez until it answers 200, for about 20 s. A connection that fails gives status 0 from
  // HttpDo rather than an exception, so the attempts before the service listens simply go round
  // again.
  bool WaitReady() {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (HttpDo(port, "GET", "/livez", "", {}, 1000).status == 200) return true;
      // A process that has already ended cannot become ready, so a failed start is reported at
      // once instead of after the full wait.
      if (!proc->Running()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  testsupport::TempDir spool;
  int port = 0;
  std::unique_ptr<Process> proc;
};

// An unsupported setup is a normal end with status 0, unlike the fatal conditions further down.
// The second case also lacks ULVO_VTU_NR, which by itself ends with status 1 in
// FatalAndStopConditions, so it shows that the VED2 gate comes before that check.
TEST(Startup, GatesEndWithStatusZero) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {{{"ULVO_VTU_ZQX_TYPE", "ICE"}}, "This VED2 service is not supported on train type ICE. Exiting."},
      {{{"ULVO_VTU_ZQX_TYPE", "OZRA"}, {"ULVO_VTU_VED2", "<unset>"}, {"ULVO_VTU_NR", "<unset>"}},
       "This service only supports VED2. Exiting."},
  };
  for (const auto& c : cases) {
    Service s(c.env);
    EXPECT_EQ(s.proc->Wait(20s), 0) << s.proc->Stderr();
    EXPECT_NE(s.proc->Stderr().find(c.line), std::string::npos) << s.proc->Stderr();
  }
}

TEST(Startup, TypeLineShowsEmptySubtypeAndSwitch) {
  // With the switch off the process ends by itself, so Wait can come first and the output is
  // searched after the end.
  Service s(Env{{"ULVO_VTU_ZQX_TYPE", "BWL"}, {"ULVO_VTU_VED2", "no"}});
  EXPECT_EQ(s.proc->Wait(20s), 0);
  EXPECT_NE(s.proc->Stderr().find("Vantrel type: BWL-- "), std::string::npos) << s.proc->Stderr();
}

// Each row changes one setting or adds one argument to an otherwise valid setup, so the status and
// the text can be traced to that single cause.
TEST(Startup, FatalAndStopConditions) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // Here 2 stands for a wrong ULVO_VTU_VED2 value and for an unknown flag, and 1 for the other
    // rows.
    int status;
    std::string text;
  } cases[] = {
      {{{"ULVO_VTU_NR", "0"}}, {}, 1, "ULVO_VTU_NR is 0 but should be larger than 0"},
      {{{"ULVO_VTU_NR", "abc"}}, {}, 1, "ULVO_VTU_NR is abc but should be an integer"},
      {{{"ULVO_VTU_NR", "<unset>"}}, {}, 1, "No ULVO_VTU_NR defined"},
      {{{"ULVO_VTU_TYPE", "<unset>"}}, {}, 1, "no ULVO_VTU_TYPE defined"},
      {{{"ULVO_VTU_ZQX_TYPE", "<unset>"}}, {}, 1, "No ULVO_VTU_ZQX_TYPE defined"},
      {{{"ULVO_VTU_VED2", "on"}}, {}, 2, "Found wrong value for ULVO_VTU_VED2. Expected YES, NO, TRUE, FALSE"},
      {{{"LOG_JSON", "yes"}}, {}, 1, "Cannot load configuration."},
      // A plain value where a section belongs, also with the aliases of that section set.
      {{{"VANTREL__API", "x"}}, {}, 1, "Cannot load configuration."},
      {{{"VANTREL__METRICS", "5"}}, {}, 1, "Cannot load configuration."},
      {{{"VED2_VTC_HOST", ""}}, {}, 1, "Cannot start service due to invalid VED2 host"},
      {{}, {"-x"}, 2, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    Service s(c.env, c.args);
    EXPECT_EQ(s.proc->Wait(20s), c.status) << c.text << "\n" << s.proc->Stderr();
    EXPECT_NE(s.proc->Stderr().find(c.text), std::string::npos) << s.proc->Stderr();
  }
}

// The same failure is run at two levels. At "panic" the fatal line is suppressed, yet the exit
// status must still be 1, so a silent log does not hide the failure from whoever started the
// process.
TEST(Startup, FatalLineObeysTheLevel) {
  for (const char* level : {"panic", "fatal"}) {
    Service s(Env{{"ULVO_VTU_NR", "0"}, {"VANTREL__LOGGING__LEVEL", level}});
    EXPECT_EQ(s.proc->Wait(20s), 1) << level << "\n" << s.proc->Stderr();
    bool written = s.proc->Stderr().find("ULVO_VTU_NR is 0 but should be larger than 0") != std::string::npos;
    // Compares two truth values, so it fails both when the line is missing at "fatal" and when it
    // appears at "panic".
    EXPECT_EQ(written, std::string(level) == "fatal") << level << "\n" << s.proc->Stderr();
  }
}

TEST(Service, HealthIntakeAndOrderlyShutdown) {
  Service s({}, {"-p"});
  ASSERT_TRUE(s.WaitReady()) << s.proc->Stderr();

  auto live = HttpDo(s.port, "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "");
  EXPECT_EQ(HttpDo(s.port, "GET", "/readyz").status, 200);
  auto info = HttpDo(s.port, "GET", "/infoz");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.Header("Content-Type"), "application/json");
  EXPECT_EQ(info.body, R"({"service_name":"vantrel","readiness_conditions":{}})");
  EXPECT_EQ(HttpDo(s.port, "GET", "/nothing").status, 404);

  auto ok = HttpDo(s.port, "POST", "/v1/vantrelcomposition", kValid, {{"Content-Type", "application/json"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  // The number comes from the first unit, 93001, not from the header's "1", and the source is VED2
  // although the body says "x".
  EXPECT_EQ(ok.body, "{\"message\":\"success\",\"vantrelNumber\":\"93001\",\"source\":\"VED2\"}\n");

  struct Bad {
    std::string body;
    // Text that the error must quote. An empty one is found at position 0 of whatever is searched,
    // so those rows check just the status and the form of the answer.
    std::string error_part;
  } bad[] = {
      {"", ""},
      {"not json", ""},
      {"{\"header\":", ""},
      {"[]", ""},
      {R"({"vantrelComposition":{"vantrelUnits":[{"sortingNumber":"0x2"}]}})", "0x2"},
      {R"({"vantrelComposition":{"vantrelUnits":[{"cabAOperated":"yes"}]}})", "yes"},
  };
  for (const auto& b : bad) {
    auto r = HttpDo(s.port, "POST", "/v1/vantrelcomposition", b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    // With exceptions turned off, an unparsable answer becomes a discarded value, which is not an
    // object, and the next assertion then prints the raw body.
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.body;
    EXPECT_EQ(j["message"], "bad request");
    std::string err = j["error"];
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(err.rfind("cannot parse [POST /v1/vantrelcomposition], error [", 0), 0u) << err;
    EXPECT_NE(err.find(b.error_part), std::string::npos) << err;
    EXPECT_EQ(r.body.back(), '\n');
  }

  // This is 1,048,577 blanks, one more than 1 MiB. Blanks alone are not valid JSON, so getting 413
  // instead of 400 shows that the size decides.
  auto big = HttpDo(s.port, "POST", "/v1/vantrelcomposition", std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.Header("Content-Type"), "application/json");
  EXPECT_EQ(big.body, "{\"message\":\"bad request\",\"error\":\"request body too large\"}\n");

  s.proc->Signal(SIGTERM);
  // The repeated signal must not turn the orderly stop into an abrupt one: the status stays 0 and
  // both shutdown lines still appear.
  s.proc->Signal(SIGTERM);
  EXPECT_EQ(s.proc->Wait(30s), 0);
  std::string log = s.proc->Stderr();
  auto pos = [&](const std::string& t) { return log.find(t); };
  // Both lines are asserted before their order is compared, because a missing second line would
  // give npos, the largest value, and pass the comparison.
  ASSERT_NE(pos("http server shutdown complete"), std::string::npos) << log;
  ASSERT_NE(pos("KEL DOR Vantrel service Shutting down."), std::string::npos) << log;
  EXPECT_LT(pos("http server shutdown complete"), pos("KEL DOR Vantrel service Shutting down."));
  EXPECT_NE(pos("Starting KEL DOR vantrel service. Version '0.0.0_"), std::string::npos) << log;
  EXPECT_NE(pos("Registering VED2 HTTP handler for VantrelComposition"), std::string::npos);
}

TEST(Service, UnitTypeWithoutCodeServesHealthOnly) {
  Service s(Env{{"ULVO_VTU_TYPE", "XBWL"}});
  ASSERT_TRUE(s.WaitReady()) << s.proc->Stderr();
  // The body is the one accepted in the test above, so the 404 comes from the absent route and not
  // from the content.
  EXPECT_EQ(HttpDo(s.port, "POST", "/v1/vantrelcomposition", kValid).status, 404);
  EXPECT_NE(s.proc->Stderr().find("VED2 HAL HTTP handler for VantrelComposition is disabled."), std::string::npos);
  // SIGINT is used here and SIGTERM above, so both signals are shown to end the service with
  // status 0.
  s.proc->Signal(SIGINT);
  EXPECT_EQ(s.proc->Wait(30s), 0);
}

}  // namespace
