#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/env/scoped_env.h"
#include "pkg/logging/logging.h"
#include "internal/streams/vantrelcomposition/stream.h"
#include "internal/streams/vantrelcomposition/yq_form.h"
#include "modules/qoamqp/qoamqp.h"
#include "modules/qoamqp/recording_connection.h"
#include "pkg/util/context.h"
#include "pkg/util/time.h"
#include "test/support/http_server.h"

namespace vantrelcomposition {
namespace {

constexpr std::string_view kMark = "…(cut)";

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct CutCase {
  const char* name;
  std::string in;
  std::string want;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutLogTextTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLogTextTable, CutsAtACharacterBoundaryWithAMark) {
  const std::string got = CutLogText(GetParam().in);
  EXPECT_EQ(got, GetParam().want);
  EXPECT_LE(got.size(), kLogTextBytes + kMark.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CutLogTextTable,
    ::testing::Values(
        CutCase{"Empty", "", ""},
        CutCase{"Short", "A1", "A1"},
        CutCase{"ShortMultiByte", "Führerstand ä€😀", "Führerstand ä€😀"},
        CutCase{"Exactly64ASCII", std::string(64, 'x'), std::string(64, 'x')},
        CutCase{"Exactly64EndingInMultiByte", std::string(62, 'x') + "ä", std::string(62, 'x') + "ä"},
        CutCase{"Exactly64FourByteChars", Repeat("😀", 16), Repeat("😀", 16)},
        CutCase{"ASCII65", std::string(65, 'x'), std::string(64, 'x') + std::string(kMark)},
        CutCase{"ASCII900K", std::string(900 * 1024, 'x'), std::string(64, 'x') + std::string(kMark)},
        CutCase{"TwoByteStraddles64", std::string(63, 'x') + "äyz", std::string(63, 'x') + std::string(kMark)},
        CutCase{"ThreeByteStraddles64", std::string(62, 'x') + "€yz", std::string(62, 'x') + std::string(kMark)},
        CutCase{"FourByteStraddles64", std::string(61, 'x') + "😀yz", std::string(61, 'x') + std::string(kMark)},
        CutCase{"MultiByteAllTheWay", Repeat("ä", 40), Repeat("ä", 32) + std::string(kMark)},
        CutCase{"FourByteAllTheWay", Repeat("😀", 17), Repeat("😀", 16) + std::string(kMark)}),
    [](const auto& info) { return std::string(info.param.name); });

VTCMeasurement Ordinary() {
  VTCMeasurement m;
  m.Header = {"2401", "2024-01-26T11:16:54Z", 7, "vantrelcomposition"};
  m.VantrelComposition.Source = "VED2";
  m.VantrelComposition.MeasurementTime = "2024-01-26T11:16:53Z";
  m.VantrelComposition.VantrelUnits->push_back(VantrelUnit{1, "A", true, "B", false, "2401"});
  return m;
}

constexpr std::string_view kOrdinaryForm =
    "{Header:{VantrelNumber:2401 MessageCreation:2024-01-26T11:16:54Z SequenceNumber:7 "
    "MessageType:vantrelcomposition} VantrelComposition:{Source:VED2 MeasurementTime:2024-01-26T11:16:53Z "
    "VantrelUnits:[{SortingNumber:1 CabA:A CabAOperated:true CabB:B CabBOperated:false VantrelUnit:2401}]}}";

TEST(FormatMeasurementNamedForLog, OrdinaryMeasurementIsTheFullForm) {
  EXPECT_EQ(FormatMeasurementNamedForLog(Ordinary()), kOrdinaryForm);
  EXPECT_EQ(FormatMeasurementNamed(Ordinary()), kOrdinaryForm);
}

// Every text 100 bytes of one letter; cabA operated as given, cabB operated.
VTCMeasurement LongTexts(bool cabAOperated) {
  const auto text = [](char c) { return std::string(100, c); };
  VTCMeasurement m;
  m.Header = {text('n'), text('c'), 7, text('t')};
  m.VantrelComposition.Source = text('s');
  m.VantrelComposition.MeasurementTime = text('m');
  m.VantrelComposition.VantrelUnits->push_back(VantrelUnit{1, text('a'), cabAOperated, text('b'), true, text('u')});
  return m;
}

std::string Cut(char c) { return std::string(64, c) + std::string(kMark); }

TEST(FormatMeasurementNamedForLog, EveryTextIsCut) {
  const VTCMeasurement m = LongTexts(false);
  const auto cut = Cut;
  const std::string want = fmt::format(
      "{{Header:{{VantrelNumber:{} MessageCreation:{} SequenceNumber:7 MessageType:{}}} "
      "VantrelComposition:{{Source:{} MeasurementTime:{} VantrelUnits:[{{SortingNumber:1 CabA:{} "
      "CabAOperated:false CabB:{} CabBOperated:true VantrelUnit:{}}}]}}}}",
      cut('n'), cut('c'), cut('t'), cut('s'), cut('m'), cut('a'), cut('b'), cut('u'));
  EXPECT_EQ(FormatMeasurementNamedForLog(m), want);
}

TEST(MeasurementLogValue, OrdinaryMeasurementIsTheFullForm) {
  const VTCMeasurement m = Ordinary();
  const logging::Value v = MeasurementLogValue(m);
  EXPECT_EQ(v.Text(), FormatMeasurement(m));
  EXPECT_EQ(v.Json(), MeasurementJSON(m));
}

TEST(MeasurementLogValue, EveryTextIsCutInBothForms) {
  const VTCMeasurement m = LongTexts(true);
  const auto cut = Cut;
  const logging::Value v = MeasurementLogValue(m);
  EXPECT_EQ(v.Text(), fmt::format("{{{{{} {} 7 {}}} {{{} {} [{{1 {} true {} true {}}}]}}}}", cut('n'), cut('c'),
                                  cut('t'), cut('s'), cut('m'), cut('a'), cut('b'), cut('u')));
  const nlohmann::json want = {
      {"header",
       {{"vantrelNumber", cut('n')}, {"messageCreation", cut('c')}, {"sequenceNumber", 7}, {"messageType", cut('t')}}},
      {"vantrelComposition",
       {{"source", cut('s')},
        {"measurementTime", cut('m')},
        {"vantrelUnits",
         {{{"sortingNumber", 1},
           {"cabA", cut('a')},
           {"cabAOperated", true},
           {"cabB", cut('b')},
           {"cabBOperated", true},
           {"vantrelUnit", cut('u')}}}}}},
  };
  EXPECT_EQ(v.Json(), want);
}

// Runs the stream task of unit 2401, without AMQP and with no usable YQ address, over the measurements
// with the service logger at debug level, and keeps every line it writes.
class StreamLog : public ::testing::Test {
 protected:
  void TearDown() override {
    logging::SetOutputForTest(nullptr);
    logging::ResetForTest();
  }

  std::vector<std::string> Run(std::vector<VTCMeasurement> ms, bool json) {
    logging::ResetForTest();
    auto lines = std::make_shared<Lines>();
    logging::SetOutputForTest([lines](std::string_view line) {
      std::lock_guard<std::mutex> g(lines->mu);
      lines->all.emplace_back(line);
    });
    logging::InitWithConfig({"vantrel", "kel", logging::Level::Debug, json});
    env::ScopedEnv scope;
    scope.Set("ULVO_VTU_NR", "2401");
    scope.Set("YQ_VTC_URL", "abc");

    auto ctx = util::Background();
    auto queue = std::make_shared<MeasurementQueue>(ms.size() + 1);
    for (auto& m : ms) EXPECT_FALSE(queue->Push(ctx, std::move(m)));
    // A closed queue lets the task take what it holds and then return.
    queue->Close();
    configs::ConnectionConfig cfg;
    VantrelCompositionFlow(ctx, cfg, queue, nullptr, util::SystemClock());

    std::lock_guard<std::mutex> g(lines->mu);
    return lines->all;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
};

std::size_t Longest(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n = std::max(n, l.size());
  return n;
}

// The lines holding msg.
std::vector<std::string> With(const std::vector<std::string>& lines, std::string_view msg) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.find(msg) != std::string::npos) out.push_back(l);
  }
  return out;
}

struct LongTextCase {
  const char* name;
  void (*put)(VTCMeasurement&, std::string);
  const char* message;  // the line that shows the measurement in its field
  bool json;
  std::string_view mark = kMark;  // what follows the shown start of the text
  std::size_t lines = 1;          // how many lines hold the message
};

void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }

void PutCleanedCab(VTCMeasurement& m, std::string s) {
  VantrelUnit& u = (*m.VantrelComposition.VantrelUnits)[0];
  u.CabBOperated = true;
  u.CabA = std::move(s);
}

class LongText : public StreamLog, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(LongText, NoLineReachesEightKilobytes) {
  const std::string big(900 * 1024, 'x');
  VTCMeasurement m = Ordinary();
  GetParam().put(m, big);
  const auto lines = Run({m}, GetParam().json);

  ASSERT_FALSE(lines.empty());
  EXPECT_LT(Longest(lines), 8u * 1024u);
  std::vector<std::string> shown = With(lines, GetParam().message);
  if (std::string_view(GetParam().message) == "resumed delivery") {
    const auto debug = With(lines, "measurement: {Header:");
    shown.insert(shown.end(), debug.begin(), debug.end());
    ASSERT_EQ(shown.size(), 2u);
  } else {
    ASSERT_EQ(shown.size(), GetParam().lines);
  }
  for (const auto& l : shown) {
    EXPECT_NE(l.find(std::string(64, 'x') + std::string(GetParam().mark)), std::string::npos) << l.substr(0, 400);
    EXPECT_EQ(l.find(std::string(65, 'x')), std::string::npos) << l.substr(0, 400);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongText,
    ::testing::Values(
        LongTextCase{"InvalidMessageTypeText", [](VTCMeasurement& m, std::string s) { m.Header.MessageType = s; },
                     "invalid vantrelcomposition message", false},
        LongTextCase{"InvalidMessageTypeJSON", [](VTCMeasurement& m, std::string s) { m.Header.MessageType = s; },
                     "invalid vantrelcomposition message", true},
        LongTextCase{"InvalidUnitText",
                     [](VTCMeasurement& m, std::string s) {
                       (*m.VantrelComposition.VantrelUnits)[0].SortingNumber = 2;
                       (*m.VantrelComposition.VantrelUnits)[0].VantrelUnit = s;
                     },
                     "invalid vantrelcomposition message", false},
        LongTextCase{"ValidCabText",
                     [](VTCMeasurement& m, std::string s) { (*m.VantrelComposition.VantrelUnits)[0].CabB = s; },
                     "resumed delivery", false},
        LongTextCase{"ValidCabJSON",
                     [](VTCMeasurement& m, std::string s) { (*m.VantrelComposition.VantrelUnits)[0].CabB = s; },
                     "resumed delivery", true},
        LongTextCase{"ValidSourceText", [](VTCMeasurement& m, std::string s) { m.VantrelComposition.Source = s; },
                     "resumed delivery", false},
        // The YQ step fails on the time; its error quotes the time's start.
        LongTextCase{"UnreadableMeasurementTimeText",
                     [](VTCMeasurement& m, std::string s) { m.VantrelComposition.MeasurementTime = s; },
                     "parsing time", false, "..."},
        LongTextCase{"UnreadableMeasurementTimeJSON",
                     [](VTCMeasurement& m, std::string s) { m.VantrelComposition.MeasurementTime = s; },
                     "parsing time", true, "..."},
        // Both cabs of a lone unit operated: cleaned, and each cleaning line shows the measurement.
        LongTextCase{"CleanedCabText", PutCleanedCab, "Clean operated cabs", false, kMark, 2},
        LongTextCase{"CleanedCabJSON", PutCleanedCab, "Clean operated cabs", true, kMark, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamLog, OrdinaryMeasurementIsLoggedInFull) {
  const auto lines = Run({Ordinary()}, true);
  std::vector<nlohmann::json> info;
  std::vector<nlohmann::json> debug;
  for (const auto& l : lines) {
    auto j = nlohmann::json::parse(l);
    const std::string msg = j.value("message", "");
    if (msg == "resumed delivery of vantrelcomposition message to amqp") info.push_back(j);
    if (msg.rfind("measurement: ", 0) == 0) debug.push_back(j);
  }
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["measurement"], kOrdinaryForm);
  EXPECT_EQ(info[0]["level"], "info");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0]["message"], "measurement: " + std::string(kOrdinaryForm));
  EXPECT_EQ(debug[0]["level"], "debug");
}

TEST_F(StreamLog, OrdinaryInvalidMeasurementIsLoggedInFullInTheTextForm) {
  VTCMeasurement m = Ordinary();
  (*m.VantrelComposition.VantrelUnits)[0].SortingNumber = 2;
  std::string form(kOrdinaryForm);
  form.replace(form.find("SortingNumber:1"), 15, "SortingNumber:2");
  const auto lines = With(Run({m}, false), "invalid vantrelcomposition message, no publish to amqp");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("=\"" + form + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("=\"sorting number is invalid\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(kMark), std::string::npos) << lines[0];
}

TEST(StreamTask, StampsTheMessagesAndTheYQFormWithTheGivenClock) {
  testsupport::RecordingHttpServer yq;
  env::ScopedEnv scope;
  scope.Set("ULVO_VTU_NR", "2401");
  scope.Set("YQ_VTC_URL", yq.URL(yqEndpoint));
  auto clock = std::make_shared<util::FakeClock>(util::Time{1706267814, 123456789, 0});
  auto conn = std::make_shared<qoamqp::RecordingConnection>();

  auto ctx = util::Background();
  auto queue = std::make_shared<MeasurementQueue>(2);
  ASSERT_FALSE(queue->Push(ctx, Ordinary()));
  queue->Close();
  configs::ConnectionConfig cfg;
  VantrelCompositionFlow(ctx, cfg, queue, conn, clock);

  ASSERT_EQ(conn->sent.size(), 2u);  // on board and to shore
  for (const auto& [address, msg] : conn->sent) EXPECT_EQ(msg->creation_time().milliseconds(), 1706267814123LL);
  auto puts = yq.Requests();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(puts[0].body)["ZQX-Header"]["timeOfGeneration"], "2024-01-26T11:16:54.123Z");
}

}  // namespace
}  // namespace vantrelcomposition
