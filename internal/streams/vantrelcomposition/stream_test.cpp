/*
 * Checks how a measurement is shortened for the log and that the stream task keeps its log lines
 * bounded while sending its payloads whole. The first tests call the cutting and formatting
 * functions directly; the later ones push measurements into a queue, close it and call
 * VantrelCompositionFlow, which drains the queue and returns before the checks start.
 * StreamLog::Run prepares logger and environment, runs the task and returns the captured lines,
 * which With, Longest and Total then filter and measure. The logger is shared by the whole
 * process, so each StreamLog test drops its sink and configuration again at the end.
 */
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

// The ellipsis takes three bytes in UTF-8 and "(cut)" five, so a cut text is at most 64 + 8 = 72
// bytes long.
constexpr std::string_view kMark = "…(cut)";

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// in goes through CutLogText and has to come out as want; name becomes the test's name.
struct CutCase {
  const char* name;
  std::string in;
  std::string want;
};

// gtest finds this by argument-dependent lookup and prints the case by name, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutLogTextTable : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutLogTextTable, CutsAtACharacterBoundaryWithAMark) {
  const std::string got = CutLogText(GetParam().in);
  EXPECT_EQ(got, GetParam().want);
  // The limit counts bytes before the mark, so the mark comes on top of it.
  EXPECT_LE(got.size(), kLogTextBytes + kMark.size());
}

// The straddling cases put a character across byte 64: with 63 letters before a two-byte
// character, that character would end at byte 65, so it is dropped whole and 63 bytes remain. With
// 40 two-byte characters, 32 of them fill the 64 bytes exactly and the rest goes. Texts of exactly
// 64 bytes stay as they are, without a mark.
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

// A valid measurement whose lone unit has sorting number 1 and only cab A operated, so the task
// neither rejects nor cleans it. Tests change one property of it to reach another path.
VTCMeasurement Ordinary() {
  VTCMeasurement m;
  m.Header = {"2401", "2024-01-26T11:16:54Z", 7, "vantrelcomposition"};
  m.VantrelComposition.Source = "VED2";
  m.VantrelComposition.MeasurementTime = "2024-01-26T11:16:53Z";
  m.VantrelComposition.VantrelUnits->push_back(VantrelUnit{1, "A", true, "B", false, "2401"});
  return m;
}

// Has to match Ordinary() field for field; the stream tests compare logged lines with it too, so
// the two change together.
constexpr std::string_view kOrdinaryForm =
    "{Header:{VantrelNumber:2401 MessageCreation:2024-01-26T11:16:54Z SequenceNumber:7 "
    "MessageType:vantrelcomposition} VantrelComposition:{Source:VED2 MeasurementTime:2024-01-26T11:16:53Z "
    "VantrelUnits:[{SortingNumber:1 CabA:A CabAOperated:true CabB:B CabBOperated:false VantrelUnit:2401}]}}";

// With every text under the limit, the log form and the uncut form have to be the same string.
TEST(FormatMeasurementNamedForLog, OrdinaryMeasurementIsTheFullForm) {
  EXPECT_EQ(FormatMeasurementNamedForLog(Ordinary()), kOrdinaryForm);
  EXPECT_EQ(FormatMeasurementNamed(Ordinary()), kOrdinaryForm);
}

// Every text 100 bytes of one letter; cabA operated as given, cabB operated.
VTCMeasurement LongTexts(bool cabAOperated) {
  // At 100 bytes each text is over the 64-byte limit, and each field gets its own letter so that
  // swapped fields show up in a comparison.
  const auto text = [](char c) { return std::string(100, c); };
  VTCMeasurement m;
  m.Header = {text('n'), text('c'), 7, text('t')};
  m.VantrelComposition.Source = text('s');
  m.VantrelComposition.MeasurementTime = text('m');
  m.VantrelComposition.VantrelUnits->push_back(VantrelUnit{1, text('a'), cabAOperated, text('b'), true, text('u')});
  return m;
}

// What is left of a LongTexts field of this letter after cutting: 64 of its 100 bytes, then the
// mark.
std::string Cut(char c) { return std::string(64, c) + std::string(kMark); }

TEST(FormatMeasurementNamedForLog, EveryTextIsCut) {
  const VTCMeasurement m = LongTexts(false);
  const auto cut = Cut;
  // Doubled braces are fmt's escape for a single literal brace; the single pairs are the places
  // for the cut texts.
  const std::string want = fmt::format(
      "{{Header:{{VantrelNumber:{} MessageCreation:{} SequenceNumber:7 MessageType:{}}} "
      "VantrelComposition:{{Source:{} MeasurementTime:{} VantrelUnits:[{{SortingNumber:1 CabA:{} "
      "CabAOperated:false CabB:{} CabBOperated:true VantrelUnit:{}}}]}}}}",
      cut('n'), cut('c'), cut('t'), cut('s'), cut('m'), cut('a'), cut('b'), cut('u'));
  EXPECT_EQ(FormatMeasurementNamedForLog(m), want);
}

// The log value carries two renderings, one for text output and one for JSON output. Both have to
// equal the uncut forms when nothing is long enough to cut.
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
  // The text rendering has no field names, so only the position tells the values apart.
  EXPECT_EQ(v.Text(), fmt::format("{{{{{} {} 7 {}}} {{{} {} [{{1 {} true {} true {}}}]}}}}", cut('n'), cut('c'),
                                  cut('t'), cut('s'), cut('m'), cut('a'), cut('b'), cut('u')));
  // nlohmann reads a brace list of key and value pairs as an object. The units have one more level
  // of braces around them, which makes an array holding one object.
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
  // Without this, the sink and the level set by Run would stay in force for the tests that follow
  // in the same process.
  void TearDown() override {
    logging::SetOutputForTest(nullptr);
    logging::ResetForTest();
  }

  std::vector<std::string> Run(std::vector<VTCMeasurement> ms, bool json) {
    // A null connection means no AMQP, and no YQ address can be formed from "abc", so the YQ step
    // ends in an error instead of a PUT.
    return Run(std::move(ms), json, logging::Level::Debug, nullptr, "abc");
  }

  // The same at the given level, with this AMQP connection and YQ address.
  std::vector<std::string> Run(std::vector<VTCMeasurement> ms, bool json, logging::Level level,
                               const std::shared_ptr<qoamqp::Connection>& conn, const std::string& yq_url) {
    logging::ResetForTest();
    // The sink stays installed after Run returns, until TearDown, so it shares ownership of the
    // lines instead of pointing into this stack frame.
    auto lines = std::make_shared<Lines>();
    // Installed before the logger is configured and the task starts, so that no line is written
    // past it. Writing and the final copy both take the mutex.
    logging::SetOutputForTest([lines](std::string_view line) {
      std::lock_guard<std::mutex> g(lines->mu);
      lines->all.emplace_back(line);
    });
    logging::InitWithConfig({"vantrel", "kel", level, json});
    // The variables have to be set before the flow starts, because the YQ step reads its address
    // when it is created, and scope has to live until the flow has returned.
    env::ScopedEnv scope;
    scope.Set("ULVO_VTU_NR", "2401");
    scope.Set("YQ_VTC_URL", yq_url);

    auto ctx = util::Background();
    // All measurements are pushed before anything consumes them, so the queue needs room for the
    // whole list; with too little, Push could not finish on this thread. The extra place keeps the
    // capacity above zero for an empty list.
    auto queue = std::make_shared<MeasurementQueue>(ms.size() + 1);
    for (auto& m : ms) EXPECT_FALSE(queue->Push(ctx, std::move(m)));
    // A closed queue lets the task take what it holds and then return.
    queue->Close();
    configs::ConnectionConfig cfg;
    // Runs on the calling thread and comes back once the closed queue is empty, so the lines can
    // be collected right after it.
    VantrelCompositionFlow(ctx, cfg, queue, conn, util::SystemClock());

    std::lock_guard<std::mutex> g(lines->mu);
    return lines->all;
  }

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> all;
  };
};

// Gives 0 for an empty list, so an upper bound on the result also holds when nothing was logged.
// Tests therefore check separately that the expected lines exist.
std::size_t Longest(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n = std::max(n, l.size());
  return n;
}

// The lines holding msg.
std::vector<std::string> With(const std::vector<std::string>& lines, std::string_view msg) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The text may stand anywhere in the line, also in a field: "parsing time" is looked up this
    // way although it belongs to an error.
    if (l.find(msg) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Each case puts one huge text into an otherwise ordinary measurement and names the line on which
// its shortened start has to appear.
struct LongTextCase {
  const char* name;
  // A plain function pointer, so a case can give a lambda without captures or a function such as
  // PutCleanedCab.
  void (*put)(VTCMeasurement&, std::string);
  const char* message;  // the line that shows the measurement in its field
  bool json;
  std::string_view mark = kMark;  // what follows the shown start of the text
  std::size_t lines = 1;          // how many lines hold the message
};

void PrintTo(const LongTextCase& c, std::ostream* os) { *os << c.name; }

// Ordinary() already has cab A operated; operating cab B as well makes the lone unit contradictory
// and triggers the cleaning. The long text goes into cab A, so both cleaning lines have to cut it.
void PutCleanedCab(VTCMeasurement& m, std::string s) {
  VantrelUnit& u = (*m.VantrelComposition.VantrelUnits)[0];
  u.CabBOperated = true;
  u.CabA = std::move(s);
}

// StreamLog is a plain fixture, so the parameter comes in through WithParamInterface and TEST_F
// tests can still use the same base.
class LongText : public StreamLog, public ::testing::WithParamInterface<LongTextCase> {};

TEST_P(LongText, NoLineReachesEightKilobytes) {
  const std::string big(900 * 1024, 'x');
  VTCMeasurement m = Ordinary();
  GetParam().put(m, big);
  const auto lines = Run({m}, GetParam().json);

  // Longest would give 0 for no lines and let the next check pass.
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(Longest(lines), 8u * 1024u);
  std::vector<std::string> shown = With(lines, GetParam().message);
  // A published measurement appears on two lines, the info line with the message and a debug line
  // that starts with the full form. Both have to be cut, so the debug line is added to those
  // checked.
  if (std::string_view(GetParam().message) == "resumed delivery") {
    const auto debug = With(lines, "measurement: {Header:");
    shown.insert(shown.end(), debug.begin(), debug.end());
    ASSERT_EQ(shown.size(), 2u);
  } else {
    ASSERT_EQ(shown.size(), GetParam().lines);
  }
  for (const auto& l : shown) {
    // The first 64 letters have to be there, followed at once by the mark, while a run of 65 must
    // not occur. Together they fix the cut at exactly 64 bytes. A failure prints only the first
    // 400 bytes of the line.
    EXPECT_NE(l.find(std::string(64, 'x') + std::string(GetParam().mark)), std::string::npos) << l.substr(0, 400);
    EXPECT_EQ(l.find(std::string(65, 'x')), std::string::npos) << l.substr(0, 400);
  }
}

// A long message type, or sorting number 2 on the lone unit, makes the measurement invalid; a long
// cab or source leaves it valid. The time cases expect "..." instead of the usual mark, because
// there the text is seen through the time parser's error.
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
    // rfind with position 0 can only match at the start, so this asks whether the message begins
    // with the prefix.
    if (msg.rfind("measurement: ", 0) == 0) debug.push_back(j);
  }
  ASSERT_EQ(info.size(), 1u);
  // The info line holds the form in a field of its own, while the debug line has it inside the
  // message.
  EXPECT_EQ(info[0]["measurement"], kOrdinaryForm);
  EXPECT_EQ(info[0]["level"], "info");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0]["message"], "measurement: " + std::string(kOrdinaryForm));
  EXPECT_EQ(debug[0]["level"], "debug");
}

TEST_F(StreamLog, OrdinaryInvalidMeasurementIsLoggedInFullInTheTextForm) {
  // A lone unit has to be number 1, so 2 makes the measurement invalid and it is not published.
  VTCMeasurement m = Ordinary();
  (*m.VantrelComposition.VantrelUnits)[0].SortingNumber = 2;
  std::string form(kOrdinaryForm);
  // "SortingNumber:1" is 15 characters long, and the replacement has the same length.
  form.replace(form.find("SortingNumber:1"), 15, "SortingNumber:2");
  const auto lines = With(Run({m}, false), "invalid vantrelcomposition message, no publish to amqp");
  ASSERT_EQ(lines.size(), 1u);
  // The text form writes a field as key="value". Starting the search at the equals sign ties the
  // match to a whole value without fixing the key.
  EXPECT_NE(lines[0].find("=\"" + form + "\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("=\"sorting number is invalid\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(kMark), std::string::npos) << lines[0];
}

// Lines stay under 32 KB whatever was posted.
constexpr std::size_t kLineBytes = 32000;

// Sums the line lengths, to catch output that is large through many lines even when each one is
// short enough.
std::size_t Total(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

// Ordinary units numbered 1 to n, none operated.
VTCMeasurement Large(std::size_t n) {
  // Starts from Ordinary() for the header and swaps its unit for n new ones, from number 1 with
  // unit 2401 up to number n with unit 2400 + n. us refers to the list inside m, so filling it
  // fills the measurement.
  VTCMeasurement m = Ordinary();
  Units& us = *m.VantrelComposition.VantrelUnits;
  us.clear();
  for (std::size_t i = 1; i <= n; ++i) {
    us.push_back(VantrelUnit{static_cast<int64_t>(i), "A", false, "B", false, std::to_string(2400 + i)});
  }
  return m;
}

// A measurement of 9,000 units whose cabs are cleaned goes through the task with AMQP up and YQ
// reachable, logged down to trace level.
class LargeMeasurement : public StreamLog, public ::testing::WithParamInterface<bool> {};

TEST_P(LargeMeasurement, EveryLineShowsTheFirstUnitsAndTheCountLeftOut) {
  const bool json = GetParam();
  // The unit at index 4500 then gets an operated cab in the middle of the composition, which is
  // what makes the task clean it. That unit is far beyond those shown in the log.
  VTCMeasurement m = Large(9000);
  (*m.VantrelComposition.VantrelUnits)[4500].CabAOperated = true;
  auto conn = std::make_shared<qoamqp::RecordingConnection>();
  testsupport::RecordingHttpServer yq;
  const auto lines = Run({m}, json, logging::Level::Trace, conn, yq.URL(yqEndpoint));

  // The first bound is for a single line, the second for the whole run: 128 * 1024 = 131,072
  // bytes, with trace level on and both payloads logged.
  EXPECT_LT(Longest(lines), kLineBytes);
  EXPECT_LT(Total(lines), 128u * 1024u);
  // 64 units are shown, and 9,000 - 64 = 8,936 are counted as left out. The closing brackets make
  // sure the count stands at the end of the unit list.
  const std::string more = "…(8936 more)]}}";
  const auto resumed = With(lines, "resumed delivery of vantrelcomposition message to amqp");
  const auto debug = With(lines, "measurement: {Header:");
  const auto cleaned = With(lines, "Clean operated cabs because of invalid operated cabs composition");
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_EQ(debug.size(), 1u);
  // One line comes through the deduplicator and one from the cleaning itself.
  ASSERT_EQ(cleaned.size(), 2u);
  EXPECT_NE(resumed[0].find(more), std::string::npos);
  EXPECT_NE(debug[0].find(more), std::string::npos);
  for (const auto& l : cleaned) {
    if (json) {
      // In JSON output the cleaning lines hold the measurement as an object, so the count left out
      // has its own key beside the 64 units instead of standing in the text.
      const auto composition = nlohmann::json::parse(l)["measurement"]["vantrelComposition"];
      EXPECT_EQ(composition["vantrelUnits"].size(), 64u);
      EXPECT_EQ(composition["vantrelUnitsOmitted"], 8936);
    } else {
      EXPECT_NE(l.find(more), std::string::npos);
    }
  }
  // The payloads are cut in the trace lines, and sent whole.
  const auto published = With(lines, "Publishing data to AMQP");
  const auto put = With(lines, "Doing HTTP call");
  ASSERT_EQ(published.size(), 2u);
  ASSERT_EQ(put.size(), 1u);
  for (const auto& l : published) EXPECT_NE(l.find("…(cut from "), std::string::npos);
  EXPECT_NE(put[0].find("…(cut from "), std::string::npos);
  // One message on board and one to shore.
  EXPECT_EQ(conn->sent.size(), 2u);
  const auto puts = yq.Requests();
  ASSERT_EQ(puts.size(), 1u);
  const auto units = nlohmann::json::parse(puts[0].body)["VantrelComposition"]["VantrelUnitInComposition"];
  ASSERT_EQ(units.size(), 9000u);
  // The unit operated at the start arrives with its cab no longer operated, so the cleaning came
  // before the PUT and reached a unit that the log leaves out.
  EXPECT_EQ(units[4500]["cabAOperated"], false);
}

// Bool() runs the test once with false, the text form, and once with true, the JSON form.
INSTANTIATE_TEST_SUITE_P(Forms, LargeMeasurement, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "JSON" : "Text"); });

// A queued body of about 1 MB holding 333,333 empty units, invalid for their sorting numbers.
class EmptyUnits : public StreamLog, public ::testing::WithParamInterface<bool> {};

TEST_P(EmptyUnits, InvalidLineEndsWithTheCountLeftOut) {
  std::string body =
      R"({"header":{"vantrelNumber":"2401","messageCreation":"2024-01-26T11:16:54Z","messageType":"vantrelcomposition"},)"
      R"("vantrelComposition":{"vantrelUnits":[{})";
  // The body already holds one empty unit, so the loop adds 333,332 more. At three bytes each,
  // with the comma, this makes about 1 MB.
  for (int i = 1; i < 333333; ++i) body += ",{}";
  body += "]}}";
  ASSERT_GT(body.size(), 999000u);
  // Decoding real JSON, instead of filling the struct, shows that so many units get through Decode
  // and leaves each with its default values.
  auto [m, err] = Decode(body);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(UnitsOf(m).size(), 333333u);

  const bool json = GetParam();
  const auto lines = Run({std::move(m)}, json);
  EXPECT_LT(Longest(lines), kLineBytes);
  const auto invalid = With(lines, "invalid vantrelcomposition message, no publish to amqp");
  ASSERT_EQ(invalid.size(), 1u);
  // An empty unit has sorting number 0 and empty texts, which gives this form for each unit shown.
  // The count is 333,333 - 64 = 333,269.
  const std::string end = "{SortingNumber:0 CabA: CabAOperated:false CabB: CabBOperated:false VantrelUnit:} …(333269 more)]}}";
  if (json) {
    const auto j = nlohmann::json::parse(invalid[0]);
    // On the invalid line the measurement is a string even in JSON output, unlike on the cleaning
    // lines. The failure text shows just the last 300 bytes, where the count should be.
    EXPECT_TRUE(j["measurement"].get<std::string>().ends_with(end)) << invalid[0].substr(invalid[0].size() - 300);
    EXPECT_EQ(j["error"], "sorting number is invalid");
  } else {
    EXPECT_NE(invalid[0].find(end + "\""), std::string::npos) << invalid[0].substr(invalid[0].size() - 300);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, EmptyUnits, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "JSON" : "Text"); });

// These cases aim at the longest lines possible, with texts that grow when escaped. If a control
// character becomes a six-byte escape, a 64-byte text takes 384 bytes, and 64 units with three
// such texts take 73,728. Limiting the number of units alone would then not keep a line under
// 32,000 bytes.
struct WorstCase {
  const char* name;
  std::string piece;   // repeated into every text: 64 bytes in a unit, 1,000 in the header
  bool json;
  bool times_valid;    // else the YQ step fails on the measurement's time
  bool amqp_fails;
  bool invalid;        // a long message type: the measurement is not published
};

void PrintTo(const WorstCase& c, std::ostream* os) { *os << c.name; }

class WorstTexts : public StreamLog, public ::testing::WithParamInterface<WorstCase> {};

TEST_P(WorstTexts, NoLineReaches32KB) {
  const WorstCase& c = GetParam();
  // Adds whole pieces while they fit, so a piece is not split and the result does not pass the
  // given size: the four-byte piece goes 16 times into 64. An empty piece would never end the
  // loop.
  auto fill = [&](std::size_t bytes) {
    std::string out;
    while (out.size() + c.piece.size() <= bytes) out += c.piece;
    return out;
  };
  // Exactly at the 64-byte limit, so the unit texts are as long as they can be without being cut.
  // The header texts are well over it and do get cut.
  const std::string unit_text = fill(64);
  const std::string header_text = fill(1000);
  VTCMeasurement m;
  m.Header = {header_text, c.times_valid ? "2024-01-26T11:16:54Z" : header_text, 7,
              c.invalid ? header_text : "vantrelcomposition"};
  m.VantrelComposition.Source = header_text;
  m.VantrelComposition.MeasurementTime = c.times_valid ? "2024-01-26T11:16:53Z" : header_text;
  // A hundred units are more than a line shows. Number 50 has an operated cab in the middle of the
  // composition, so the cleaning lines are written too.
  for (int i = 1; i <= 100; ++i) {
    m.VantrelComposition.VantrelUnits->push_back(VantrelUnit{i, unit_text, i == 50, unit_text, false, unit_text});
  }
  auto conn = std::make_shared<qoamqp::RecordingConnection>();
  // Makes both the on-board and the shore topic fail. The 2401 in the shore topic is the unit
  // number that Run puts in the environment, since the header holds only filler here.
  if (c.amqp_fails) conn->failing = {vtuTopics[0], "pubsub/ulvo/toshore/2401/kel/full/vantrelcomposition"};
  testsupport::RecordingHttpServer yq;
  const auto lines = Run({m}, c.json, logging::Level::Trace, conn, yq.URL(yqEndpoint));

  EXPECT_LT(Longest(lines), kLineBytes);
  // An invalid measurement is not published, so the checks on the later steps do not apply to it.
  if (c.invalid) {
    EXPECT_EQ(With(lines, "invalid vantrelcomposition message").size(), 1u);
    return;
  }
  EXPECT_EQ(With(lines, "resumed delivery").size(), 1u);
  // Expected with an unreadable time as well, where buildVTCForYQ returns before its own cleaning,
  // so these lines do not depend on the YQ step.
  EXPECT_EQ(With(lines, "Clean operated cabs").size(), 2u);
  EXPECT_EQ(With(lines, "Publishing data to AMQP").size(), 2u);
  // Both topics fail, yet one line is expected for the measurement, and the delivery line above is
  // still written.
  EXPECT_EQ(With(lines, "Failed to send VantrelComposition to AMQP.").size(), c.amqp_fails ? 1u : 0u);
  // An unreadable time stops the YQ step before the request, so there is neither a trace line nor
  // a PUT.
  EXPECT_EQ(With(lines, "Doing HTTP call").size(), c.times_valid ? 1u : 0u);
  EXPECT_EQ(yq.Count(), c.times_valid ? 1u : 0u);
}

// The cases with "Sent" in their name have readable times, so their payload goes to the server and
// its trace line is measured too. Unreadable times add the parser's error instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorstTexts,
    ::testing::Values(
        WorstCase{"ControlCharactersText", "\x01", false, false, false, false},
        WorstCase{"ControlCharactersJSON", "\x01", true, false, false, false},
        WorstCase{"ControlCharactersSentText", "\x01", false, true, false, false},
        WorstCase{"ControlCharactersSentJSON", "\x01", true, true, false, false},
        WorstCase{"LessThanSentJSON", "<", true, true, false, false},
        WorstCase{"MixedSentText", "\x01<\"\\", false, true, false, false},
        WorstCase{"MixedSentJSON", "\x01<\"\\", true, true, false, false},
        WorstCase{"AMQPFailsText", "\x01", false, true, true, false},
        WorstCase{"AMQPFailsJSON", "\x01", true, true, true, false},
        WorstCase{"InvalidText", "\x01", false, false, false, true},
        WorstCase{"InvalidJSON", "\x01", true, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The clock stands still, so both messages and the form have to carry the same instant. Its
// 123,456,789 ns are cut to 123 ms, a fraction that the measurement's own times lack, so a stamp
// copied from the header would fail the test.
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
