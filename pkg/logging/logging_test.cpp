/*
 * Checks the logger by the text of the lines it writes. The LogCapture fixture puts a sink in
 * place of standard error and collects the lines, so a test logs something and then compares or
 * measures the result. WrittenSize builds on it to hold the size estimates against real lines in
 * three forms, and the deduplicator tests look at which repetitions write a line. The logger's
 * state belongs to the process, so a test that changes it there must put it back, through TearDown
 * or by hand.
 */
#include <algorithm>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/logging/dedup.h"
#include "pkg/logging/logging.h"

namespace logging {
namespace {

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // Without this the plain form would turn coloured when the tests run in a terminal.
    SetTerminalForTest(false);
    SetOutputForTest([this](std::string_view l) { lines.emplace_back(l); });
  }
  // The sink holds this, so it has to go before the fixture does. ResetForTest leaves the sink and
  // the terminal override alone, hence the two calls ahead of it.
  void TearDown() override {
    SetOutputForTest(nullptr);
    SetTerminalForTest(std::nullopt);
    ResetForTest();
  }
  std::vector<std::string> lines;
};

// Accepts both Z and a numeric offset, so the tests do not depend on the time zone.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";

TEST_F(LogCapture, InitWithConfigTextFormAndLevel) {
  Entry svc = InitWithConfig(Config{"vantrel", "kel", Level::Debug, false});
  ASSERT_EQ(lines.size(), 1u);
  std::string msg = "Logging from debug level.";
  // The message has 25 characters and gets 19 blanks to reach 44. The two further blanks in the
  // pattern are the one Format puts after the message and the one before each field.
  std::string padded = msg + std::string(44 - msg.size(), ' ');
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("\x1b\\[36mINFO\x1b\\[0m\\[" + kStamp + "\\] " +
                                                    std::regex_replace(padded, std::regex("\\."), "\\.") +
                                                    "  \x1b\\[36mservice\x1b\\[0m=vantrel \x1b\\[36mteam\x1b\\[0m=kel\n")))
      << lines[0];
  svc.Debug("d");
  svc.Trace("t");
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(GetLevel(), Level::Debug);
}

TEST_F(LogCapture, JsonFormSortsKeysAndWritesErrors) {
  Entry svc = InitWithConfig(Config{"vantrel", "kel", Level::Info, true});
  lines.clear();
  svc.WithError(util::Error::New("boom <x>")).Warn("careful");
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["error"], "boom <x>");
  EXPECT_EQ(j["level"], "warning");
  EXPECT_EQ(j["message"], "careful");
  EXPECT_EQ(j["service"], "vantrel");
  EXPECT_TRUE(std::regex_match(j["@timestamp"].get<std::string>(), std::regex(kStamp)));
  // Keys in byte order, and < > escaped.
  EXPECT_LT(lines[0].find("\"@timestamp\""), lines[0].find("\"error\""));
  EXPECT_LT(lines[0].find("\"error\""), lines[0].find("\"level\""));
  EXPECT_LT(lines[0].find("\"message\""), lines[0].find("\"service\""));
  EXPECT_NE(lines[0].find("\\u003cx\\u003e"), std::string::npos);
}

TEST_F(LogCapture, WarnThresholdHidesSetupLine) {
  InitWithConfig(Config{"vantrel", "kel", Level::Warn, false});
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogCapture, EmptyServiceConfiguresNothing) {
  Entry e = InitWithConfig(Config{"", "kel", Level::Debug, true});
  // No service logger exists, so the entry returned has no fields; the line below is still plain
  // text although the config asks for JSON.
  EXPECT_TRUE(e.GetFields().empty());
  EXPECT_TRUE(lines.empty());
  e.Info("plain");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("time=\"" + kStamp + "\" level=info msg=plain\n"))) << lines[0];
}

TEST_F(LogCapture, PlainFormQuotesAndEscapes) {
  ProcessLogger()
      .WithFields({{"a", "has blank"}, {"b", "ok-1.2/x@y^z+w_v"}, {"c", 7}, {"level", "x"}})
      .Info("line\nforged level=error");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" msg=\"line\\nforged level=error\""), std::string::npos) << lines[0];
  // b holds each punctuation mark that needs no quotes. Renaming happens as the fields are
  // written, after the map has sorted them, so fields.level stands where level sorts.
  EXPECT_NE(lines[0].find(" a=\"has blank\" b=ok-1.2/x@y^z+w_v c=7 fields.level=x\n"), std::string::npos)
      << lines[0];
}

TEST_F(LogCapture, ColouredFormEscapesControlCharactersAndDropsOneNewline) {
  InitWithConfig(Config{"vantrel", "kel", Level::Info, false});
  lines.clear();
  ProcessLogger().WithField("k", "a\"b").Error("one\ntwo\n");
  ASSERT_EQ(lines.size(), 1u);
  // The one line break left is the one that ends the line: the inner one is escaped and the
  // trailing one dropped.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << lines[0];
  EXPECT_NE(lines[0].find("one\\ntwo "), std::string::npos);
  EXPECT_NE(lines[0].find("\x1b[31mk\x1b[0m=\"a\\\"b\""), std::string::npos);
}

TEST_F(LogCapture, PaddingCountsCodePoints) {
  InitWithConfig(Config{"vantrel", "kel", Level::Info, false});
  lines.clear();
  ProcessLogger().Info("\xc3\xa4\xc3\xb6");  // two letters, four bytes
  ASSERT_EQ(lines.size(), 1u);
  // 44 - 2 = 42 blanks of padding, then the blank that Format adds after the message. Counting
  // bytes would give 40.
  EXPECT_NE(lines[0].find("\xc3\xa4\xc3\xb6" + std::string(42, ' ') + " \n"), std::string::npos);
}

TEST_F(LogCapture, ContextLogger) {
  util::ContextPtr bare = util::Background();
  EXPECT_TRUE(GetContextLogger(bare).GetFields().empty());
  Entry svc = InitWithConfig(Config{"vantrel", "kel", Level::Info, false});
  // The same context now yields the service entry, as the fallback is looked up at each call.
  EXPECT_EQ(GetContextLogger(bare).GetFields().count("service"), 1u);
  auto ctx = ContextWithLogger(bare, svc.WithField("sender", "x"));
  auto [child, cancel] = util::WithTimeout(ctx, std::chrono::seconds(5));
  EXPECT_EQ(GetContextLogger(child).GetFields().at("sender").Text(), "x");
  cancel();
}

enum class LineForm { Plain, Coloured, JSON };

struct WrittenCase {
  const char* name;
  std::string piece;  // repeated 64 times: more code points than the message's padding
  bool tight;         // the worst form writes it in exactly the estimated bytes
};

void PrintTo(const WrittenCase& c, std::ostream* os) { *os << c.name; }

class WrittenSize : public LogCapture, public ::testing::WithParamInterface<WrittenCase> {
 protected:
  // Plain is the state that ResetForTest leaves. The terminal override from SetUp outlasts the
  // reset, so that form stays uncoloured.
  void Use(LineForm form) {
    ResetForTest();
    if (form != LineForm::Plain) InitWithConfig(Config{"vantrel", "kel", Level::Info, form == LineForm::JSON});
  }
  // What s adds to a line as a field value, over the empty value.
  std::size_t AsField(const std::string& s) {
    lines.clear();
    ProcessLogger().WithField("v", s).Info("m");
    ProcessLogger().WithField("v", "").Info("m");
    // Both lines share the rest of their text and have stamps of equal length, so the difference
    // is the escaped value plus any quotation marks added around it.
    return lines.at(0).size() - lines.at(1).size();
  }
  // What s adds to a line as its message, over the empty message (padded to 44 blanks in
  // the coloured form, which a message of 44 code points or more is not).
  std::size_t AsMessage(const std::string& s) {
    lines.clear();
    ProcessLogger().Info(s);
    ProcessLogger().Info(std::string(44, 'm'));
    // The second line holds 44 letters of its own, so they are added back: for 64 letters the
    // lines differ by 20, and 20 + 44 = 64.
    return lines.at(0).size() + 44 - lines.at(1).size();
  }
};

TEST_P(WrittenSize, EstimateBoundsEveryLineForm) {
  std::string s;
  for (int i = 0; i < 64; ++i) s += GetParam().piece;
  const std::size_t estimate = WrittenBytes(s);
  std::size_t worst = 0;
  for (LineForm form : {LineForm::Plain, LineForm::Coloured, LineForm::JSON}) {
    Use(form);
    // The text forms may put the value in quotation marks.
    const std::size_t field = AsField(s);
    const std::size_t message = AsMessage(s);
    EXPECT_LE(field, estimate + 2) << static_cast<int>(form);
    EXPECT_LE(message, estimate + 2) << static_cast<int>(form);
    worst = std::max({worst, field, message});
  }
  // For the other cases the estimate only has to be high enough. 64 line breaks are estimated at
  // 384 bytes but take 128 as \n, and in Mixed the broken byte is longest in text while "<" is
  // longest in JSON, so no single form reaches the sum.
  if (GetParam().tight) {
    EXPECT_GE(worst, estimate);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WrittenSize,
    ::testing::Values(WrittenCase{"Letters", "x", true}, WrittenCase{"ControlCharacters", "\x01", true},
                      WrittenCase{"Delete", "\x7f", false}, WrittenCase{"LineBreaks", "\n", false},
                      WrittenCase{"LessThan", "<", true}, WrittenCase{"Ampersand", "&", true},
                      WrittenCase{"QuotationMarks", "\"", true}, WrittenCase{"Backslashes", "\\", true},
                      WrittenCase{"BrokenUTF8", "\xff", true}, WrittenCase{"LineSeparator", "\xe2\x80\xa8", true},
                      WrittenCase{"TwoByteLetters", "\xc3\xa4", true},
                      WrittenCase{"FourByteCharacters", "\xf0\x9f\x98\x80", true},
                      WrittenCase{"Mixed", "a \"<\x01\xff\xc3\xa4\\", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CutWritten, KeepsTheLongestStartWrittenWithinTheBound) {
  const std::string big(900 * 1024, 'x');
  // max bounds the escaped size, while want shows the raw start. Quotation marks cost two each, so
  // a max of 5 keeps two of the three; a three-byte character after "ab" would make 5 and is left
  // out at 4; "<" costs six and does not fit in 5, which leaves the marker alone.
  struct Case {
    const char* name;
    std::string in;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"Empty", "", 10, ""},
      {"Fits", "abc", 3, "abc"},
      {"OneOver", "abcd", 3, "abc…(cut from 4 bytes)"},
      // Six bytes each in JSON: 60 bytes hold ten of them.
      {"ControlCharacters", std::string(20, '\x01'), 60, std::string(10, '\x01') + "…(cut from 20 bytes)"},
      {"ControlCharactersFit", std::string(10, '\x01'), 60, std::string(10, '\x01')},
      {"LessThan", "<<<<", 12, "<<…(cut from 4 bytes)"},
      {"EscapedQuotes", "\"\"\"", 5, "\"\"…(cut from 3 bytes)"},
      {"NoSplitCharacter", "ab\xe2\x82\xac", 4, "ab…(cut from 5 bytes)"},
      {"BrokenUTF8ByteAlone", "\xff\xfe", 4, "\xff…(cut from 2 bytes)"},
      {"NothingFits", "<", 5, "…(cut from 1 bytes)"},
      {"Payload", big, 16 * 1024, std::string(16 * 1024, 'x') + "…(cut from 921600 bytes)"},
  };
  for (const auto& c : cases) {
    const std::string got = CutWritten(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.name;
    // Measures the part before the marker. In an uncut result find gives npos, and min turns that
    // into the whole length.
    EXPECT_LE(WrittenBytes(got.substr(0, std::min(got.size(), got.find("…(cut")))), c.max) << c.name;
  }
}

TEST(LogFatal, EndsProcessWithStatusOne) {
  // The statement runs in a child process, so the exit does not end the test run, and gtest
  // matches the pattern against the child's standard error.
  EXPECT_EXIT(ProcessLogger().Fatal("going down"), ::testing::ExitedWithCode(1), "going down");
}

TEST(LogFatal, LineObeysTheLevelButTheProcessStillEnds) {
  // Called inside EXPECT_EXIT, so the level changes in the child process alone and needs no
  // putting back.
  auto fatal_at = [](Level l) {
    SetLevel(l);
    ProcessLogger().Fatal("going down");
  };
  // Fatal (1) lies beyond the threshold of panic (0), so standard error has to stay empty.
  EXPECT_EXIT(fatal_at(Level::Panic), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(fatal_at(Level::Fatal), ::testing::ExitedWithCode(1), "level=fatal msg=\"going down\"");
}

TEST(Levels, ParseAndName) {
  struct Case {
    const char* in;
    std::optional<Level> want;
  } cases[] = {{"panic", Level::Panic}, {"FATAL", Level::Fatal}, {"Error", Level::Error}, {"warn", Level::Warn},
               {"WARNING", Level::Warn}, {"info", Level::Info},  {"debug", Level::Debug}, {"trace", Level::Trace},
               {"verbose", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;
  EXPECT_EQ(LevelName(Level::Warn), "warning");
}

// The deduplicator, one message repeated: what each occurrence writes.
TEST_F(LogCapture, DeduplicatorCountsRepetitions) {
  // Some count lines are written at debug level, which the default of info would hide.
  SetLevel(Level::Trace);
  LogDeduplicator ld;
  DupliSpec spec{"", Level::Error, Level::Warn};
  // Occurrence i is repetition i - 1: the 6th, 26th and 126th report 5, 25 and 125 and come as
  // warnings, the other counts listed as debug lines.
  std::vector<std::pair<int, std::string>> expect = {
      {1, "level=error msg=abc"},
      {2, ""},
      {3, "level=debug msg=\"(repeated 2x) [abc]\""},
      {5, "level=debug msg=\"(repeated 4x) [abc]\""},
      {6, "level=warning msg=\"(repeated 5x) [abc]\""},
      {25, "level=debug msg=\"(repeated 24x) [abc]\""},
      {26, "level=warning msg=\"(repeated 25x) [abc]\""},
      {126, "level=warning msg=\"(repeated 125x) [abc]\""},
  };
  std::size_t next = 0;
  for (int i = 1; i <= 126; ++i) {
    lines.clear();
    ld.Log(ProcessLogger(), spec, "abc");
    // next moves on at a match only, so the table has to be in rising order; occurrences it does
    // not list are not checked.
    if (next < expect.size() && expect[next].first == i) {
      if (expect[next].second.empty()) {
        EXPECT_TRUE(lines.empty()) << "occurrence " << i;
      } else {
        ASSERT_EQ(lines.size(), 1u) << "occurrence " << i;
        EXPECT_NE(lines[0].find(expect[next].second), std::string::npos) << "occurrence " << i << ": " << lines[0];
      }
      ++next;
    }
  }
}

TEST_F(LogCapture, DeduplicatorNoArgumentsAndFieldsPerCall) {
  SetLevel(Level::Trace);
  LogDeduplicator ld;
  DupliSpec spec{"fail", Level::Error, Level::Warn};
  ld.Log(ProcessLogger(), spec);
  ld.Log(ProcessLogger(), spec);
  ld.Log(ProcessLogger().WithField("k", "second"), spec);
  // Three calls, two lines: the second occurrence is silent. The count line carries the fields of
  // the call that wrote it.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"no message\""), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"(repeated 2x) [no message]\" k=second"), std::string::npos) << lines[1];
}

// Fields are built for the lines that are written, and only for those.
TEST_F(LogCapture, DeduplicatorBuildsFieldsOnlyForWrittenLines) {
  SetLevel(Level::Info);
  LogDeduplicator ld;
  DupliSpec spec{"", Level::Info, Level::Warn};
  int built = 0;
  auto make = [&] {
    // Counts first, so the field n tells which build a line came from.
    ++built;
    return ProcessLogger().WithField("n", built);
  };
  for (int i = 1; i <= 6; ++i) ld.LogWith(make, spec, "abc");
  // The first line, and the count line at 5 repetitions; the debug lines are dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(built, 2);
  EXPECT_NE(lines[0].find("level=info msg=abc n=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("level=warning msg=\"(repeated 5x) [abc]\" n=2"), std::string::npos) << lines[1];

  SetLevel(Level::Debug);
  // The seventh call is repetition 6; its debug line now passes the level, so fields are built for
  // it.
  ld.LogWith(make, spec, "abc");
  EXPECT_EQ(built, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("level=debug msg=\"(repeated 6x) [abc]\" n=3"), std::string::npos) << lines[2];
}

TEST(LogDeduplicator, GroupsAndLookBack) {
  // There is no fixture here: this sink swallows the lines, and the last statement of the test
  // removes it.
  SetOutputForTest([](std::string_view) {});
  LogDeduplicator ld;
  DupliSpec fail{"fail", Level::Error, Level::Warn};
  DupliSpec none{"", Level::Error, Level::Warn};
  for (auto m : {"f1", "f2", "f3"}) ld.Log(ProcessLogger(), fail, m);
  ld.Log(ProcessLogger(), fail, "f4");
  EXPECT_EQ(ld.Snapshot().size(), 4u);
  ld.Log(ProcessLogger(), none, "n1");
  // A message of another group displaces the run of four, so only the new one is left.
  ASSERT_EQ(ld.Snapshot().size(), 1u);
  EXPECT_EQ(ld.Snapshot()[0].Msg, "n1");

  // Same text under another group counts as the same message and keeps its group.
  ld.Log(ProcessLogger(), fail, "n1");
  EXPECT_EQ(ld.Snapshot()[0].RepeatCount, 1);
  EXPECT_EQ(ld.Snapshot()[0].RepeatGroup, "");

  // A full list forgets its oldest entry, whatever the groups.
  LogDeduplicator full;
  for (int i = 0; i < 10; ++i) full.Log(ProcessLogger(), none, fmt::format("m{}", i));
  full.Log(ProcessLogger(), fail, "f");
  ASSERT_EQ(full.Snapshot().size(), 11u);
  full.Log(ProcessLogger(), none, "new");
  // The snapshot runs from newest to oldest: new, f and m9 down to m1 make 11, so m0 is gone.
  auto snap = full.Snapshot();
  ASSERT_EQ(snap.size(), 11u);
  EXPECT_EQ(snap[0].Msg, "new");
  EXPECT_EQ(snap[1].Msg, "f");
  EXPECT_EQ(snap.back().Msg, "m1");
  // m0 was forgotten: it is a first occurrence again.
  full.Log(ProcessLogger(), none, "m0");
  EXPECT_EQ(full.Snapshot().front().RepeatCount, 0);
  SetOutputForTest(nullptr);
}

}  // namespace
}  // namespace logging
