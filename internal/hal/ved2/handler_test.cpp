/*
 * Tests the VED2 intake from a posted body to the queued measurement, the JSON answer and the log
 * lines. The Intake fixture joins a handler to a queue of 100, a fake clock and a log capture; its
 * tests post through the handler, then look at the answer, the queue and the captured lines.
 * Further groups cover waiting behind a full queue, the memory budget with its holds, and large
 * bodies decoded on the handler's own thread. The last tests take respond, handlerEnabled and
 * GetVED2HTTPHandler by themselves.
 */
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/hal/ved2/handler.h"
#include "pkg/logging/json_capture.h"
#include "pkg/logging/logging.h"
#include "pkg/util/context.h"
#include "pkg/util/oneshot.h"
#include "modules/vantrel/testing.h"

namespace ved2 {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPath = "/v1/vantrelcomposition";
// The whole answer with its key order and final newline; the number is the one SetUpTestSuite puts
// in the environment.
const std::string kSuccess = "{\"message\":\"success\",\"vantrelNumber\":\"2401\",\"source\":\"VED2\"}\n";
const std::string kGap = "period between requests takes more than 90 seconds";

// The unit number and the source differ on purpose from 2401 and VED2, so that a test can see the
// handler overwrite them.
const std::string kValid = R"({
  "header": {"vantrelNumber": "9999", "messageCreation": "2024-01-26T12:16:54+01:00", "sequenceNumber": 8,
             "messageType": "vantrelcomposition"},
  "vantrelComposition": {"source": "somewhere", "measurementTime": "2024-01-26T12:16:54Z",
    "vantrelUnits": [{"sortingNumber": 1, "cabA": "A", "cabAOperated": "true", "vantrelUnit": "2401"}]}})";

// Shared ground of the intake tests. Time moves only when a test advances clock_, so a gap report
// appears only where a test asks for one.
class Intake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("ULVO_VTU_NR", "2401", 1);
    // The number may have been read and cached by an earlier suite; without the reset the new
    // value would not be seen.
    vantrel::ResetCacheForTest();
  }

  void SetUp() override {
    logs_.emplace();
    queue_ = std::make_shared<MeasurementQueue>(100);
    clock_ = std::make_shared<util::FakeClock>();
    // Comes last, since the handler's constructor starts the gap timer at the clock's current time
    // and keeps the queue.
    handler_ = newHandler(queue_, clock_);
  }

  void TearDown() override { logs_.reset(); }

  // The writer is made without a context and does not hand its answer over, so a full queue blocks
  // the caller in here. Tests that need a handover build a writer with a context instead.
  util::RecordingResponseWriter Serve(const std::string& body, const std::string& method = "POST",
                                      util::ContextPtr ctx = util::Background()) {
    util::Request r;
    r.method = method;
    r.target = kPath;
    r.path = kPath;
    r.body = body;
    r.ctx = std::move(ctx);
    util::RecordingResponseWriter w;
    (*handler_)(w, r);
    return w;
  }

  std::vector<json> Lines() { return logs_->Lines(); }
  // Matches part of the message, so it also finds the count lines, which wrap the text as
  // "(repeated 5x) [...]".
  std::vector<json> LinesWithMessage(const std::string& msg) {
    std::vector<json> out;
    for (auto& l : Lines()) {
      if (l["message"].get<std::string>().find(msg) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void ClearLines() { logs_->Clear(); }

  // Waits at most 10 seconds, so that a missing measurement fails the test instead of hanging it;
  // the caller then gets an empty one.
  vantrelcomposition::VTCMeasurement PopNow() {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), seconds(10));
    auto m = queue_->Pop(ctx);
    cancel();
    EXPECT_TRUE(m.has_value());
    return m ? *m : vantrelcomposition::VTCMeasurement{};
  }

  // The 100 must equal the capacity given in SetUp: one less leaves room, one more would block for
  // good. Fillers have an empty VantrelNumber, which tells them from stamped measurements.
  void FillQueue() {
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(queue_->Push(util::Background(), {}));
  }

  std::shared_ptr<MeasurementQueue> queue_;
  std::shared_ptr<util::FakeClock> clock_;
  std::shared_ptr<VED2Handler> handler_;

 private:
  std::optional<logging::JSONLineCapture> logs_;
};

TEST_F(Intake, ValidBodyIsStampedQueuedAndConfirmed) {
  auto w = Serve(kValid);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kSuccess);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  ASSERT_EQ(queue_->Size(), 1u);
  auto m = PopNow();
  EXPECT_EQ(m.Header.VantrelNumber, "2401");
  EXPECT_EQ(m.VantrelComposition.Source, "VED2");
  // The sequence number and the measurement time pass through as posted; only the unit number and
  // the source are stamped.
  EXPECT_EQ(m.Header.SequenceNumber, 8);
  EXPECT_EQ(m.VantrelComposition.MeasurementTime, "2024-01-26T12:16:54Z");
  ASSERT_EQ(vantrelcomposition::UnitsOf(m).size(), 1u);
  EXPECT_TRUE(vantrelcomposition::UnitsOf(m)[0].CabAOperated);
  // A request that succeeds in time writes no log line at all.
  EXPECT_TRUE(Lines().empty());
}

// Unknown keys are skipped, null leaves the measurement empty, and text after the first JSON value
// is not read. Such bodies are still stamped and queued like others.
TEST_F(Intake, BodiesDecodedIntoAnEmptyMeasurementAreQueued) {
  for (const std::string body : {"{}", "null", R"({"unknown":{"header":1}})", R"({"header":{}} and more text)"}) {
    auto w = Serve(body);
    EXPECT_EQ(w.Code(), 200) << body;
    EXPECT_EQ(w.Body(), kSuccess) << body;
    auto m = PopNow();
    EXPECT_EQ(m.Header.VantrelNumber, "2401") << body;
    EXPECT_EQ(m.VantrelComposition.Source, "VED2") << body;
    EXPECT_TRUE(vantrelcomposition::UnitsOf(m).empty()) << body;
  }
}

struct BadCase {
  const char* name;
  std::string body;
  const char* cause;  // part of the decoding error
};

// Names the case in test listings.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to Intake, so that each bad body gets a fresh handler, queue and
// deduplicator.
class BadBody : public Intake, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadBody, Answers400AndQueuesNothing) {
  auto w = Serve(GetParam().body);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  ASSERT_FALSE(w.Body().empty());
  EXPECT_EQ(w.Body().back(), '\n');
  json answer = json::parse(w.Body());
  // Exactly message and error: the unit number and the source are left out of a failure.
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_THAT(w.Body(), StartsWith("{\"message\":\"bad request\",\"error\":\"cannot parse [POST /v1/vantrelcomposition], error ["));
  std::string text = answer["error"];
  EXPECT_THAT(text, HasSubstr(GetParam().cause));
  // The blank after the bracket belongs to the text, in the answer as in the log.
  EXPECT_EQ(text.substr(text.size() - 2), "] ");
  EXPECT_EQ(queue_->Size(), 0u);

  auto lines = Lines();
  // One line only: the clock has not moved, so no gap report joins the parse error.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["message"], text);
  EXPECT_EQ(lines[0]["hal"], "ved2");
  EXPECT_EQ(lines[0]["service"], "vantrel");
  EXPECT_THAT(lines[0]["error"].get<std::string>(), HasSubstr(GetParam().cause));
  // The body never enters the answer.
  if (GetParam().body.size() > 3) {
    // An empty body would be found in any text, which the length check keeps out.
    EXPECT_THAT(text, ::testing::Not(HasSubstr(GetParam().body)));
  }
}

// The causes here are parts of the error; whole texts are compared in AnswersForCommonFaults. A
// sortingNumber given as text is parsed, so "2.0" fails as an integer, while a sequenceNumber
// given as text is refused even when it holds a whole number.
INSTANTIATE_TEST_SUITE_P(
    Table, BadBody,
    ::testing::Values(BadCase{"Empty", "", "unexpected end of input"},
                      BadCase{"Blanks", "  \r\n ", "unexpected end of input"},
                      BadCase{"PlainText", "hello there", "syntax error"},
                      BadCase{"CutShort", R"({"header":{"vantrelNumber":"1")", "syntax error"},
                      BadCase{"List", R"([{"header":{}}])", "cannot unmarshal array"},
                      BadCase{"SortingNumberText", R"({"vantrelComposition":{"vantrelUnits":[{"sortingNumber":"2.0"}]}})",
                              "parsing \"2.0\": invalid syntax"},
                      BadCase{"CabWord", R"({"vantrelComposition":{"vantrelUnits":[{"cabAOperated":"yes"}]}})",
                              "parsing \"yes\""},
                      BadCase{"SequenceText", R"({"header":{"sequenceNumber":"7"}})", "header.sequenceNumber"}),
    [](const auto& info) { return info.param.name; });

// Compares whole error texts, so a change in the decoder's wording shows here. The literal nul
// breaks at the brace where its last letter should be, 12a breaks after the number 12, and the
// byte C3 opens a two-byte UTF-8 character that the bracket after it cannot complete.
TEST_F(Intake, AnswersForCommonFaults) {
  const std::string prefix = "cannot parse [POST /v1/vantrelcomposition], error [";
  const std::pair<std::string, std::string> cases[] = {
      {"", "syntax error: unexpected end of input"},
      {R"({"header":{"vantrelNumber":"1")", "syntax error: unexpected end of input"},
      {"hello there", "syntax error: invalid character 'h' looking for beginning of value"},
      {R"({"header":{"sequenceNumber":nul}})", "syntax error: invalid character '}' in literal"},
      {R"({"header":{"sequenceNumber":12a}})", "syntax error: invalid character 'a' after object key:value pair"},
      {"{\"header\":{\"vantrelNumber\":\"9\xC3(\"}}", "syntax error: invalid UTF-8 in string literal"},
      {R"({"header":{"vantrelNumber":"1",}})", "syntax error: invalid character '}' looking for beginning of object key string"},
      {R"([{"header":{}}])", "json: cannot unmarshal array into value of type VTCMeasurement"},
      {R"({"header":{"vantrelNumber":93001}})",
       "json: cannot unmarshal number 93001 into field header.vantrelNumber of type string"},
      {R"({"vantrelComposition":{"vantrelUnits":[{"sortingNumber":"2.0"}]}})",
       "strconv.ParseInt: parsing \"2.0\": invalid syntax"},
      {R"({"vantrelComposition":{"vantrelUnits":[{"cabAOperated":"yes"}]}})",
       "strconv.ParseBool: parsing \"yes\": invalid syntax"},
  };
  for (const auto& [body, cause] : cases) {
    auto w = Serve(body);
    EXPECT_EQ(w.Code(), 400) << body;
    // Compared after parsing, so that JSON escapes in the answer, such as those of quotes, do not
    // matter.
    EXPECT_EQ(json::parse(w.Body())["error"], prefix + cause + "] ") << body;
  }
}

TEST_F(Intake, ErrorTextIsEscapedForHTML) {
  auto w = Serve(R"({"vantrelComposition":{"vantrelUnits":[{"sortingNumber":"<b>&"}]}})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_THAT(w.Body(), HasSubstr(R"(parsing \"\u003cb\u003e\u0026\": invalid syntax)"));
  EXPECT_THAT(w.Body(), ::testing::Not(HasSubstr("<")));
}

TEST_F(Intake, RepeatedFailuresAreDeduplicated) {
  // The same method, path and cause give the same text each time, so the six failures count as one
  // message repeated.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Serve("x").Code(), 400);
  auto lines = Lines();
  // 1st error, 2nd nothing, 3rd-5th debug, 6th the count line at warn.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["level"], "error");
  for (int i = 1; i < 4; ++i) EXPECT_EQ(lines[i]["level"], "debug");
  EXPECT_EQ(lines[4]["level"], "warning");
  EXPECT_THAT(lines[4]["message"].get<std::string>(), StartsWith("(repeated 5x) [cannot parse [POST"));
}

TEST_F(Intake, OptionsWritesNothingAndLeavesTheTimer) {
  clock_->Advance(seconds(60));
  auto w = Serve("", "OPTIONS");
  // Status stays 0 when the handler has written no header, while Code gives the 200 that such an
  // answer amounts to.
  EXPECT_EQ(w.Status(), 0);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_TRUE(w.Body().empty());
  EXPECT_EQ(queue_->Size(), 0u);
  // Had OPTIONS updated the timer, this gap would be 60 seconds.
  clock_->Advance(seconds(60));
  EXPECT_EQ(Serve(kValid).Code(), 200);
  EXPECT_EQ(LinesWithMessage(kGap).size(), 1u);
  // Only exactly "OPTIONS" is answered empty.
  EXPECT_EQ(Serve("", "options").Code(), 400);
}

// Tries both sides of the limit. The 89 seconds run from the handler's creation and the 90 from
// the first request, as every request but OPTIONS moves the timer's last time forward.
TEST_F(Intake, GapTimer) {
  clock_->Advance(seconds(89));
  EXPECT_EQ(Serve(kValid).Code(), 200);
  EXPECT_TRUE(LinesWithMessage(kGap).empty());

  clock_->Advance(seconds(90));
  auto w = Serve(kValid);
  EXPECT_EQ(w.Code(), 200);  // handled as any other
  EXPECT_EQ(w.Body(), kSuccess);
  auto gap = LinesWithMessage(kGap);
  ASSERT_EQ(gap.size(), 1u);
  EXPECT_EQ(gap[0]["level"], "error");
  EXPECT_EQ(gap[0]["message"], kGap);
  EXPECT_EQ(gap[0]["error"], "rate of incoming requests from VED2 is too low");
  EXPECT_EQ(gap[0]["hal"], "ved2");
}

// The timer's own first update never counts a gap; the handler makes that update when it is
// created, which is why its first request can report one.
TEST_F(Intake, FirstRequestLongAfterCreationReportsTheGap) {
  clock_->Advance(seconds(90));
  EXPECT_EQ(Serve("not json").Code(), 400);  // also failing requests update the timer
  ASSERT_EQ(LinesWithMessage(kGap).size(), 1u);
}

TEST_F(Intake, RepeatedGapsGoThroughTheDeduplicator) {
  std::vector<std::string> levels;
  for (int gap = 1; gap <= 6; ++gap) {
    // Leaves only this round's lines to look at; the deduplicator's own count goes on.
    ClearLines();
    clock_->Advance(seconds(100));
    Serve(kValid);
    auto lines = LinesWithMessage(kGap);
    // The timely request in each round clears the timer but not the deduplicator, so the six gaps
    // still count as repetitions: an error, nothing, three debug lines, then the count line as a
    // warning.
    levels.push_back(lines.empty() ? "none" : lines[0]["level"].get<std::string>());
    if (gap == 6) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["message"], "(repeated 5x) [" + kGap + "]");
    }
    // A request within 90 seconds clears the count.
    clock_->Advance(seconds(1));
    Serve(kValid);
    PopNow();
    PopNow();
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"error", "none", "debug", "debug", "debug", "warning"}));
}

// Requests racing each other right after a gap: the one that ends the gap reports it,
// whatever the others do to the timer in the meantime.
TEST_F(Intake, RacingRequestsNeverLoseTheGapReport) {
  constexpr int kRounds = 150;
  constexpr int kThreads = 8;
  // The barrier runs this step once per round while all eight threads are held, so the clock jumps
  // 95 seconds exactly once before they post. The first update then sees a gap of 95 seconds, and
  // the other seven see 0 and clear it. The step must be noexcept for std::barrier.
  std::barrier start(kThreads, [this]() noexcept { clock_->Advance(seconds(95)); });
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i) {
    ts.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        // A body that fails to parse never enters the queue; 1200 valid ones would fill its 100
        // places and block the threads.
        Serve("not json");
      }
    });
  }
  for (auto& t : ts) t.join();
  // One report per round; through the deduplicator every report but the second is a line.
  EXPECT_EQ(LinesWithMessage(kGap).size(), static_cast<size_t>(kRounds - 1));
}

TEST_F(Intake, FullQueueWaitsUntilTheStreamTakesOne) {
  FillQueue();
  util::OneShot<util::RecordingResponseWriter> done;
  // Serve blocks on the full queue, so it needs a thread of its own; done carries the answer back
  // and lets the test wait with a time limit.
  std::thread poster([&] { done.Set(Serve(kValid)); });
  // Still waiting a while later; then one Pop lets it through.
  auto [shortCtx, cancelShort] = util::WithTimeout(util::Background(), std::chrono::milliseconds(200));
  EXPECT_FALSE(done.Wait(shortCtx).has_value());
  cancelShort();
  auto first = PopNow();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), seconds(10));
  auto w = done.Wait(ctx);
  cancel();
  poster.join();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), kSuccess);
  EXPECT_EQ(first.Header.VantrelNumber, "");  // the filler
  // Full again: of 100 fillers one was taken, and the waiting measurement took its place.
  EXPECT_EQ(queue_->Size(), 100u);
}

TEST_F(Intake, ShutdownEndsTheWaitWith503) {
  FillQueue();
  auto [reqCtx, cancelReq] = util::WithCancel(util::Background());
  util::OneShot<util::RecordingResponseWriter> done;
  std::thread poster([&, ctx = reqCtx] { done.Set(Serve(kValid, "POST", ctx)); });
  // The cancel may come before the poster waits or while it does. The queue stays full, so both
  // orders end in the 503.
  cancelReq();
  auto [ctx, cancel] = util::WithTimeout(util::Background(), seconds(10));
  auto w = done.Wait(ctx);
  cancel();
  poster.join();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->Code(), 503);
  EXPECT_EQ(w->Body(), "{\"message\":\"service unavailable\",\"error\":\"context canceled\"}\n");
  EXPECT_EQ(w->Header().Get("Content-Type"), "application/json");
  // Only the fillers are left; the measurement given up was not queued.
  EXPECT_EQ(queue_->Size(), 100u);
  EXPECT_EQ(LinesWithMessage("service unavailable").size(), 1u);
}

// Behind a full queue the handler returns at once and the answer follows the take that lets
// the measurement in; a poster that gives up meanwhile leaves nothing in the queue.
TEST_F(Intake, FullQueueHandsTheAnswerOverAndGivesUpWithItsPoster) {
  FillQueue();
  // This writer has a context and can hand its answer over, so post returns behind a full queue
  // without a second thread. It is shared because the answer is written after post has returned.
  auto post = [&](const util::ContextPtr& ctx) {
    auto w = std::make_shared<util::RecordingResponseWriter>(ctx);
    util::Request r;
    r.method = "POST";
    r.path = kPath;
    r.body = kValid;
    r.ctx = ctx;
    (*handler_)(*w, r);
    return w;
  };
  auto [goneCtx, gone] = util::WithCancel(util::Background());
  // The one that leaves stands ahead of the one that stays, so the test also shows that its going
  // does not block the line behind it.
  auto leaving = post(goneCtx);
  auto staying = post(util::Background());
  EXPECT_FALSE(leaving->HandedOverFinished());
  EXPECT_FALSE(staying->HandedOverFinished());
  EXPECT_EQ(leaving->Status(), 0);
  EXPECT_EQ(queue_->Waiting(), 2u);

  // The cancel itself brings the answer, so it can be checked on the next line without waiting.
  gone();
  ASSERT_TRUE(leaving->HandedOverFinished());
  EXPECT_EQ(leaving->Code(), 503);
  EXPECT_EQ(leaving->Body(), "{\"message\":\"service unavailable\",\"error\":\"context canceled\"}\n");
  EXPECT_EQ(queue_->Waiting(), 1u);

  // Taking one filler lets the waiting measurement in and finishes its answer before Pop returns
  // here.
  EXPECT_EQ(PopNow().Header.VantrelNumber, "");  // a filler
  ASSERT_TRUE(staying->HandedOverFinished());
  EXPECT_EQ(staying->Code(), 200);
  EXPECT_EQ(staying->Body(), kSuccess);
  EXPECT_EQ(staying->Header().Get("Content-Type"), "application/json");
  // The queue holds 99 fillers and the one that stayed; nothing of the one that left.
  int stamped = 0;
  while (queue_->Size() > 0) stamped += PopNow().Header.VantrelNumber == "2401" ? 1 : 0;
  EXPECT_EQ(stamped, 1);
}

// Eight threads of ten posts make 80 measurements, below the 100 places, so no post has to wait
// for room.
TEST_F(Intake, ConcurrentPostsAreAllQueued) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([this] {
      for (int k = 0; k < 10; ++k) EXPECT_EQ(Serve(kValid).Code(), 200);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(queue_->Size(), 80u);
}

// What a connection holds outside the budget, as the server's budget has it.
constexpr std::size_t kShare = std::size_t{16} << 10;
// The answer Refuse gives when the budget has no room for a measurement.
const std::string kBusy = "{\"message\":\"service unavailable\",\"error\":\"too many large requests at once\"}\n";

// A body of a few kilobytes that decodes into thousands of units.
std::string ManyUnits(int n) {
  // Starts with one unit and adds n - 1, at three bytes each. 2000 units take about 6000 bytes and
  // stay below kShare, so they are decoded on the caller's thread; 20000 take about 60000 and go
  // to the handler's own.
  std::string units = "{}";
  for (int i = 1; i < n; ++i) units += ",{}";
  return R"({"header":{"messageType":"vantrelcomposition"},"vantrelComposition":{"vantrelUnits":[)" + units + "]}}";
}

TEST_F(Intake, OrdinaryMeasurementNeedsNoRoomOnTheBudget) {
  // With no room at all beyond the share, even one byte charged to the budget would be refused.
  auto budget = std::make_shared<util::MemoryBudget>(0, kShare);
  handler_->WithBudget(budget);
  auto w = Serve(kValid);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), kSuccess);
  auto m = PopNow();
  EXPECT_EQ(m.Header.SequenceNumber, 8);
  // Nothing was charged, so the handler attaches no reservation.
  EXPECT_EQ(m.Hold, nullptr);
  EXPECT_EQ(budget->Used(), 0u);
}

TEST_F(Intake, LargeMeasurementWithoutRoomIsRefusedAndNotQueued) {
  const std::string body = ManyUnits(2000);
  // The body itself is below the share, but the units it decodes into need more than the share and
  // these 102400 bytes together.
  auto budget = std::make_shared<util::MemoryBudget>(100 << 10, kShare);
  handler_->WithBudget(budget);
  auto w = Serve(body);
  EXPECT_EQ(w.Code(), 503);
  EXPECT_EQ(w.Body(), kBusy);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(queue_->Size(), 0u);
  EXPECT_EQ(queue_->Waiting(), 0u);
  // What was covered before the room ran out is given back when Take returns and its reservation
  // ends.
  EXPECT_EQ(budget->Used(), 0u);
  auto lines = LinesWithMessage("service unavailable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "too many large requests at once");

  // The refusal leaves the ordinary ones alone.
  EXPECT_EQ(Serve(kValid).Code(), 200);
  EXPECT_EQ(queue_->Size(), 1u);
}

// Wherever a large measurement waits, its share of the budget is held until the last copy of
// it is gone, and only then.
struct HoldCase {
  const char* name;
  bool line;           // waits in the line behind a full queue
  bool poster_leaves;  // its poster gives up while it waits there
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class LargeMeasurement : public Intake, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(LargeMeasurement, HoldsTheBudgetUntilItsLastCopyIsGone) {
  const auto& c = GetParam();
  auto budget = std::make_shared<util::MemoryBudget>(std::size_t{64} << 20, kShare);
  handler_->WithBudget(budget);
  if (c.line) FillQueue();

  auto [ctx, leave] = util::WithCancel(util::Background());
  auto w = std::make_shared<util::RecordingResponseWriter>(ctx);
  util::Request r;
  r.method = "POST";
  r.path = kPath;
  r.body = ManyUnits(2000);
  r.ctx = ctx;
  (*handler_)(*w, r);
  const std::size_t held = budget->Used();
  // The share is not charged to the budget, so the charge may be smaller than the units by up to
  // kShare, but no more.
  EXPECT_GT(held, 2000 * sizeof(vantrelcomposition::VantrelUnit) - kShare);

  if (c.line) {
    EXPECT_FALSE(w->HandedOverFinished());
    EXPECT_EQ(queue_->Waiting(), 1u);
    if (c.poster_leaves) {
      leave();
      ASSERT_TRUE(w->HandedOverFinished());
      EXPECT_EQ(w->Code(), 503);
      EXPECT_EQ(queue_->Waiting(), 0u);
      // The hold belongs to the measurement, so dropping it from the line must give the room back
      // without any further step.
      EXPECT_EQ(budget->Used(), 0u) << "the dropped measurement kept its hold";
      return;
    }
    PopNow();  // a filler: lets it in
    ASSERT_TRUE(w->HandedOverFinished());
    // With the filler just taken, these 99 make up the 100, leaving the large measurement alone in
    // the queue.
    for (int i = 0; i < 99; ++i) PopNow();
  }
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), kSuccess);
  ASSERT_EQ(queue_->Size(), 1u);
  EXPECT_EQ(budget->Used(), held);

  // Kept in an optional so that reset can destroy it at a chosen point, with the budget checked
  // before and after.
  std::optional<vantrelcomposition::VTCMeasurement> taken = PopNow();
  ASSERT_EQ(vantrelcomposition::UnitsOf(*taken).size(), 2000u);
  ASSERT_NE(taken->Hold, nullptr);
  EXPECT_EQ(taken->Hold->Held(), held);
  EXPECT_EQ(budget->Used(), held) << "given back while the stream task still has it";
  // A copy shares the same reservation: it charges nothing more, and the room comes back only when
  // the last of them goes.
  std::optional<vantrelcomposition::VTCMeasurement> copy = *taken;
  taken.reset();
  EXPECT_EQ(budget->Used(), held) << "given back while a copy is left";
  copy.reset();
  EXPECT_EQ(budget->Used(), 0u);
  leave();
}

// There is no row for a poster that leaves without a line, since poster_leaves is read only when
// the measurement waits in one.
INSTANTIATE_TEST_SUITE_P(Table, LargeMeasurement,
                         ::testing::Values(HoldCase{"Queued", false, false}, HoldCase{"LetInFromTheLine", true, false},
                                           HoldCase{"DroppedFromTheLine", true, true}),
                         [](const auto& info) { return info.param.name; });

// A body past the share may decode into far more than it is: the server's thread hands its
// answer over at once and the body is decoded elsewhere, on the budget.
struct OffThreadCase {
  const char* name;
  std::string body;
  std::size_t room;   // beyond the share
  bool poster_gone;   // before its body is decoded
  bool full_queue;
  int code;
  std::string answer;  // part of it
  // How many measurements the request itself adds, not counting the fillers.
  std::size_t queued;
};

void PrintTo(const OffThreadCase& c, std::ostream* os) { *os << c.name; }

class LargeBody : public Intake, public ::testing::WithParamInterface<OffThreadCase> {
 protected:
  // Serves r with a writer that can hand its answer over, and waits for the answer.
  std::shared_ptr<util::RecordingResponseWriter> ServeHandedOver(const std::string& body, util::ContextPtr ctx,
                                                                 bool wait = true) {
    auto w = std::make_shared<util::RecordingResponseWriter>(ctx);
    util::Request r;
    r.method = "POST";
    r.path = kPath;
    r.body = body;
    r.ctx = ctx;
    (*handler_)(*w, r);
    EXPECT_TRUE(r.body.empty()) << "the body was copied rather than handed over";
    // Without the wait the answer may still be open on return, which lets a test make room in the
    // queue first and call WaitFor afterwards.
    if (wait) WaitFor(*w);
    return w;
  }
  // Only an answer handed over is finished this way: one decoded on the server's thread, with
  // room in the queue, is answered when the handler returns.
  static void WaitFor(const util::RecordingResponseWriter& w) {
    // The answer comes from another thread, so it is polled every 2 milliseconds, for at most 20
    // seconds so that a lost answer fails rather than hangs.
    const auto until = std::chrono::steady_clock::now() + seconds(20);
    while (!w.HandedOverFinished() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(w.HandedOverFinished()) << "not handed over, or never finished";
  }
};

// Each unit takes over 50 bytes, so 1000 of them pass 50000 bytes, well above the 16384 of kShare.
std::string LargeValid(int units) {
  std::string list;
  for (int i = 1; i <= units; ++i) {
    if (i > 1) list += ',';
    list += R"({"sortingNumber":)" + std::to_string(i) + R"(,"cabA":"A","vantrelUnit":"2401"})";
  }
  return R"({"header":{"messageCreation":"2024-01-26T12:16:54Z","messageType":"vantrelcomposition"},)"
         R"("vantrelComposition":{"vantrelUnits":[)" + list + "]}}";
}

TEST_P(LargeBody, IsDecodedOffTheServersThread) {
  const auto& c = GetParam();
  // A smaller body would be decoded on the caller's thread, and the case would test nothing of the
  // handover.
  ASSERT_GT(c.body.size(), kShare);
  auto budget = std::make_shared<util::MemoryBudget>(c.room, kShare);
  handler_->WithBudget(budget);
  if (c.full_queue) FillQueue();
  auto [ctx, leave] = util::WithCancel(util::Background());
  // Leaves before the body is posted, so the decoding thread is sure to find the context done and
  // answers without decoding.
  if (c.poster_gone) leave();
  auto w = ServeHandedOver(c.body, ctx, !c.full_queue);
  if (c.full_queue) {
    // Gives the decoding thread time to reach the full queue; the answer must still be open then,
    // until the pop below makes room.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(w->HandedOverFinished()) << "answered while the queue was full";
    PopNow();
    WaitFor(*w);
  }
  EXPECT_EQ(w->Code(), c.code);
  EXPECT_THAT(w->Body(), HasSubstr(c.answer));
  // One filler of the 100 was taken above, so 99 remain beside what the request added: 100 - 99 =
  // 1.
  EXPECT_EQ(queue_->Size() - (c.full_queue ? 99u : 0u), c.queued);
  EXPECT_EQ(queue_->Waiting(), 0u);
  // Take's reservation ends before the answer is finished, so the budget can be read at once.
  // After a 200 the queued measurement may still hold its part.
  if (c.code != 200) EXPECT_EQ(budget->Used(), 0u);
  leave();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LargeBody,
    ::testing::Values(
        OffThreadCase{"Queued", LargeValid(1000), std::size_t{64} << 20, false, false, 200, "success", 1},
        OffThreadCase{"WaitsInLineWhenTheQueueIsFull", LargeValid(1000), std::size_t{64} << 20, false, true, 200,
                      "success", 1},
        OffThreadCase{"NoRoomForWhatItDecodesInto", ManyUnits(20000), 100 << 10, false, false, 503,
                      "too many large requests at once", 0},
        OffThreadCase{"TrailingTextIsNotRead", LargeValid(1000) + "]", std::size_t{64} << 20, false, false, 200, "success", 1},
        OffThreadCase{"NotJSON", std::string(20000, 'x'), std::size_t{64} << 20, false, false, 400,
                      "cannot parse [POST /v1/vantrelcomposition]", 0},
        OffThreadCase{"PosterGoneBeforeItsTurn", LargeValid(1000), std::size_t{64} << 20, true, false, 503,
                      "context canceled", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A crowd meets the spent budget alike: the refusal is told once until the budget is empty
// again, whether the server or the handler refuses.
TEST_F(LargeBody, RefusalIsToldOncePerEpisode) {
  auto budget = std::make_shared<util::MemoryBudget>(100 << 10, kShare);
  handler_->WithBudget(budget);
  auto refuse = [&] {
    // Waits for the answer, so the refusals come one after another and the count of log lines is
    // exact.
    auto w = ServeHandedOver(ManyUnits(20000), util::Background());
    EXPECT_EQ(w->Code(), 503);
  };
  {
    // Another holder keeps the episode open.
    util::Reservation other(budget);
    // One byte over the share is charged, which is enough to keep the budget from becoming empty
    // between refusals.
    ASSERT_TRUE(other.Cover(kShare + 1));
    for (int i = 0; i < 3; ++i) refuse();
    EXPECT_EQ(LinesWithMessage("service unavailable").size(), 1u);
  }
  // The other holder is gone and the budget was empty in between, so this refusal starts a new
  // episode and is told again.
  refuse();
  auto lines = LinesWithMessage("service unavailable");
  ASSERT_EQ(lines.size(), 2u);
  // Again an error in full: refusals are logged directly, whereas the deduplicator writes nothing
  // for a second occurrence.
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["error"], "too many large requests at once");
  EXPECT_EQ(queue_->Size(), 0u);
}

// An empty Message is still written, unlike the other fields. The line separator U+2028 leaves as
// an escape and not as the raw character.
TEST(Respond, KeysInOrderAndEmptyOnesLeftOut) {
  struct Case {
    Response r;
    int status;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"success", "", "2401", "VED2"}, 200, "{\"message\":\"success\",\"vantrelNumber\":\"2401\",\"source\":\"VED2\"}\n"},
           {{"bad request", "e", "", ""}, 400, "{\"message\":\"bad request\",\"error\":\"e\"}\n"},
           {{"", "", "", ""}, 500, "{\"message\":\"\"}\n"},
           {{"m", "a\u2028b", "", ""}, 400, "{\"message\":\"m\",\"error\":\"a\\u2028b\"}\n"}}) {
    util::RecordingResponseWriter w;
    // Set beforehand to show that respond replaces the content type and does not add a second
    // value.
    w.Header().Set("Content-Type", "text/plain");
    EXPECT_FALSE(respond(w, c.status, c.r));
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(w.Body(), c.want);
    EXPECT_EQ(w.Header().Values("Content-Type"), std::vector<std::string>{"application/json"});
  }
}

// The type is matched by its beginning and without regard to case: XBWL has BWL in the wrong
// place, and OZR is one letter short of OZRA.
TEST(HandlerEnabled, ByUnitTypeAndSwitch) {
  struct Case {
    const char* type;
    bool ved2;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{"bwl-x", true, true}, {"BWL", true, true}, {"OZRA-7", true, true},
                                         {"ozra", true, true}, {"BWL-X", false, false}, {"XBWL", true, false},
                                         {"OZR", true, false}, {"", true, false}}) {
    EXPECT_EQ(handlerEnabled(c.type, c.ved2), c.want) << c.type << " " << c.ved2;
  }
}

class GetHandler : public ::testing::Test {
 protected:
  // The messages under test are logged at Info, so the capture must take in that level.
  void SetUp() override { logs_.emplace(logging::Level::Info); }
  void TearDown() override {
    logs_.reset();
    // Changes to the environment outlast a test, so the switch is removed and the cached values
    // dropped for those that follow.
    unsetenv("ULVO_VTU_VED2");
    vantrel::ResetCacheForTest();
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& l : logs_->Lines()) out.push_back(l["message"]);
    return out;
  }

 private:
  std::optional<logging::JSONLineCapture> logs_;
};

TEST_F(GetHandler, FollowsTheSwitchAndTheUnitType) {
  struct Case {
    const char* ved2;
    const char* type;
    bool exists;
  };
  for (const auto& c : std::vector<Case>{{"NO", "BWL-X", false}, {"YES", "bwl-x", true}, {"yes", "XBWL", false},
                                         {"1", "OZR", false}, {"TRUE", "OZRA", true}}) {
    setenv("ULVO_VTU_VED2", c.ved2, 1);
    setenv("ULVO_VTU_TYPE", c.type, 1);
    // Without this the unit type cached in the round before could decide the next one.
    vantrel::ResetCacheForTest();
    // The capture goes on over all rounds, so each round checks the two messages added after this
    // mark.
    auto before = Messages().size();
    auto h = GetVED2HTTPHandler(std::make_shared<MeasurementQueue>(100));
    EXPECT_EQ(h != nullptr, c.exists) << c.ved2 << " " << c.type;
    auto msgs = Messages();
    ASSERT_EQ(msgs.size(), before + 2);
    // NO is the only row that turns the switch off; YES, yes, 1 and TRUE all turn it on, whatever
    // the unit type then decides.
    EXPECT_EQ(msgs[before], std::string("isVED2? ") + (std::string(c.ved2) == "NO" ? "false" : "true"));
    EXPECT_EQ(msgs[before + 1], c.exists ? "Registering VED2 HTTP handler for VantrelComposition"
                                         : "VED2 HAL HTTP handler for VantrelComposition is disabled.");
  }
}

TEST_F(GetHandler, AsHandlerServesThroughTheSharedHandler) {
  setenv("ULVO_VTU_NR", "2401", 1);
  vantrel::ResetCacheForTest();
  auto queue = std::make_shared<MeasurementQueue>(100);
  // The returned function holds the only reference to the new handler and so keeps it alive for
  // the call below.
  util::Handler h = AsHandler(newHandler(queue));
  util::Request r;
  r.method = "POST";
  r.path = kPath;
  r.body = "{}";
  util::RecordingResponseWriter w;
  h(w, r);
  EXPECT_EQ(w.Body(), kSuccess);
  EXPECT_EQ(queue->Size(), 1u);
}

}  // namespace
}  // namespace ved2
