/*
 * Checks the configuration loader from its text conversions up to whole layered loads. The YAML
 * and decoding tests turn short documents into a tree with ParseYAML and decode it into Sample,
 * whose fields are tied to keys by the Schema specialisations below. The fixture tests go through
 * LoadMultiple, which merges in-memory files, prefixed environment variables and aliases before
 * the same decoder runs. Those tests depend on environment variables, so the fixture clears the
 * names they use before each one. The last test drives the tree alone.
 */
#include "modules/config/loader.h"

#include <gtest/gtest.h>

#include "pkg/env/scoped_env.h"

namespace {

using namespace std::chrono_literals;

// Nested under the "api" key. The 16-bit port gives the tests a narrow range: 65535 is its largest
// value and 70000 is refused.
struct Endpoint {
  std::string Host;
  uint16_t Port = 0;
};

// The field types reach different Decode overloads: bool, signed and unsigned integers of several
// widths, duration, level, text and a nested record. The initialisers matter, because an absent or
// null key leaves its field untouched.
struct Sample {
  Endpoint API;
  bool Flag = false;
  int8_t Small = 0;
  uint32_t Count = 0;
  int64_t Big = 0;
  std::chrono::nanoseconds Wait{0};
  logging::Level Level = logging::Level::Info;
  std::string Name;
};

}  // namespace

// This has to come before Sample's specialisation, whose Describe hands an Endpoint to Field;
// decoding it needs Record<Endpoint> to hold.
template <>
struct config::Schema<Endpoint> {
  static void Describe(Fields& f, Endpoint& e) { f.Field("host", e.Host).Field("port", e.Port); }
};

template <>
struct config::Schema<Sample> {
  // Fields collects errors as the Field calls run, so this order, not that of the YAML text, fixes
  // the order of lines in a joined error.
  static void Describe(Fields& f, Sample& s) {
    f.Field("api", s.API)
        .Field("flag", s.Flag)
        .Field("small", s.Small)
        .Field("count", s.Count)
        .Field("big", s.Big)
        .Field("wait", s.Wait)
        .Field("level", s.Level)
        .Field("name", s.Name);
  }
};

namespace config {
namespace {

// Only these exact spellings count, so mixed case such as "tRuE" and a leading space fail. Empty
// text is false without an error.
TEST(ConversionTest, Bool) {
  const std::pair<const char*, bool> good[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},  {"true", true},  {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
      {"", false},
  };
  for (const auto& [text, want] : good) {
    auto [v, err] = ParseBool(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(v, want) << text;
  }
  for (const char* bad : {"yes", "no", "on", "tRuE", " true", "2"}) {
    EXPECT_TRUE(ParseBool(bad).second) << bad;
  }
}

struct IntCase {
  const char* text;
  int bits;
  bool is_signed;
  // The largest uint64_t is written as -1, the value it takes when converted to int64_t.
  int64_t want;  // unsigned results fit here in the table
  bool ok;
};

// The prefix picks the base, and a bare leading zero means octal: 05020 is 5*512 + 2*8 = 2576,
// while 08 fails because 8 is no octal digit. An underscore may stand between digits or right
// after a prefix, but not first, last or doubled. Signs are accepted for signed types only, and
// the limits are tested on both sides.
TEST(ConversionTest, Integers) {
  const IntCase cases[] = {
      {"", 16, false, 0, true},
      {"5020", 16, false, 5020, true},
      {"0x1F90", 16, false, 8080, true},
      {"0X1f90", 16, false, 8080, true},
      {"05020", 16, false, 2576, true},
      {"0o17", 16, false, 15, true},
      {"0b101", 16, false, 5, true},
      {"1_000", 16, false, 1000, true},
      {"0x_1F", 16, false, 31, true},
      {"0_7", 16, false, 7, true},
      {"0", 16, false, 0, true},
      {"65535", 16, false, 65535, true},
      {"65536", 16, false, 0, false},
      {"-1", 16, false, 0, false},
      {"+1", 16, false, 0, false},
      {"abc", 16, false, 0, false},
      {"08", 16, false, 0, false},
      {"0x", 16, false, 0, false},
      {"1__0", 16, false, 0, false},
      {"_1", 16, false, 0, false},
      {"1_", 16, false, 0, false},
      {" 1", 16, false, 0, false},
      {"18446744073709551615", 64, false, -1, true},
      {"18446744073709551616", 64, false, 0, false},
      {"4294967295", 32, false, 4294967295, true},
      {"4294967296", 32, false, 0, false},
      {"-128", 8, true, -128, true},
      {"127", 8, true, 127, true},
      {"128", 8, true, 0, false},
      {"-129", 8, true, 0, false},
      {"+12", 8, true, 12, true},
      {"-0x10", 8, true, -16, true},
      {"-9223372036854775808", 64, true, INT64_MIN, true},
      {"9223372036854775808", 64, true, 0, false},
      {"+-1", 64, true, 0, false},
      {"-", 64, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} as {}int{}", c.text, c.is_signed ? "" : "u", c.bits));
    util::Error err;
    int64_t got;
    if (c.is_signed) {
      std::tie(got, err) = ParseInt(c.text, c.bits);
    } else {
      uint64_t u;
      std::tie(u, err) = ParseUint(c.text, c.bits);
      got = static_cast<int64_t>(u);
    }
    EXPECT_EQ(!err, c.ok) << err.Text();
    // After a failure the returned number is not compared; only the error counts.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
  // The message names the target type with its width and tells a number that is too large from
  // text that is no number.
  EXPECT_EQ(ParseUint("65536", 16).second.Text(), "cannot parse \"65536\" as uint16: value out of range");
  EXPECT_EQ(ParseInt("x", 8).second.Text(), "cannot parse \"x\" as int8: invalid syntax");
}

// Parts add up and may carry fractions: 1.5h is 90min. The last entry is exactly INT64_MAX
// nanoseconds, the largest value the result can hold.
TEST(ConversionTest, Durations) {
  const std::pair<const char*, std::chrono::nanoseconds> good[] = {
      {"1s", 1s},
      {"1m30s", 90s},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {".5s", 500ms},
      {"5.s", 5s},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"10\xCE\xBCs", 10us},
      {"7ns", 7ns},
      {"-1s", -1s},
      {"+2m", 2min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0s", 0s},
      {"2562047h47m16.854775807s", std::chrono::nanoseconds(INT64_MAX)},
  };
  for (const auto& [text, want] : good) {
    auto [v, err] = ParseDuration(text);
    EXPECT_FALSE(err) << text << ": " << err.Text();
    EXPECT_EQ(v, want) << text;
  }
  // Unlike the integer and boolean conversions, empty text is an error here, and even a bare 0
  // needs a unit. 3000000h is about 1.08e19 ns, beyond the int64_t limit of about 9.22e18.
  for (const char* bad : {"", "0", "10", "1s2", "s", ".s", "1x", "1S", "1 s", "-", "3000000h", "1.2.3s"}) {
    EXPECT_TRUE(ParseDuration(bad).second) << bad;
  }
  EXPECT_EQ(ParseDuration("10").second.Text(), "missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("1x").second.Text(), "unknown unit \"x\" in duration \"1x\"");
}

// The kind follows from how the value is written: quotes make 0x10 text, unquoted it is an
// integer, and yes stays text rather than a boolean. A key that contains a dot is found under the
// same dotted path.
TEST(YAMLTest, ScalarKinds) {
  auto [tree, err] = ParseYAML(R"(
quoted: "0x10"
plain_hex: 0x10
octal: 010
yes_word: yes
flag: true
nothing:
tilde: ~
real: 1.5
list: [1, 2]
block: |
  text
dotted.key: v
)");
  ASSERT_FALSE(err) << err.Text();
  const std::pair<const char*, Node::Kind> kinds[] = {
      {"quoted", Node::Kind::Text},   {"plain_hex", Node::Kind::Int}, {"octal", Node::Kind::Int},
      {"yes_word", Node::Kind::Text}, {"flag", Node::Kind::Bool},     {"nothing", Node::Kind::Null},
      {"tilde", Node::Kind::Null},    {"real", Node::Kind::Float},    {"list", Node::Kind::List},
      {"block", Node::Kind::Text},    {"dotted.key", Node::Kind::Text},
  };
  for (const auto& [key, kind] : kinds) {
    const Node* n = tree.Find(key);
    ASSERT_NE(n, nullptr) << key;
    EXPECT_EQ(n->kind(), kind) << key;
  }
}

// A list or a plain value at the top level is refused just like text that is not valid YAML.
TEST(YAMLTest, RejectsNonMappingsAndBrokenText) {
  for (const char* text : {"- a\n- b\n", "just text", "a: [1, 2\n", "a: b\n  c: d\n"}) {
    EXPECT_TRUE(ParseYAML(text).second) << text;
  }
  // An empty document is an empty map and no error, so a blank file is valid input.
  auto [tree, err] = ParseYAML("");
  EXPECT_FALSE(err);
  EXPECT_TRUE(tree.IsMap());
}

// An unquoted number reaches a text field in decimal, so 0x10 becomes "16", and true becomes "1".
// Quotes are the way to keep the text as written.
TEST(DecodeTest, NumbersAndBooleansToText) {
  auto [tree, err] = ParseYAML("name: 0x10\n");
  ASSERT_FALSE(err);
  Sample s;
  ASSERT_FALSE(Decode(tree, "", s));
  EXPECT_EQ(s.Name, "16");

  std::tie(tree, err) = ParseYAML("name: true\n");
  ASSERT_FALSE(Decode(tree, "", s));
  EXPECT_EQ(s.Name, "1");

  std::tie(tree, err) = ParseYAML("name: \"0x10\"\n");
  ASSERT_FALSE(Decode(tree, "", s));
  EXPECT_EQ(s.Name, "0x10");
}

// A bare YAML number is taken as nanoseconds without a unit, whereas duration text must have one;
// see the "wait" case in FailuresNameTheKey.
TEST(DecodeTest, YAMLNumberIsNanosecondsAndNullKeepsValue) {
  auto [tree, err] = ParseYAML("wait: 1500\ncount:\nlevel: 5\n");
  ASSERT_FALSE(err);
  Sample s;
  // A value other than the default shows that null keeps the field instead of resetting it to 0.
  s.Count = 7;
  ASSERT_FALSE(Decode(tree, "", s));
  EXPECT_EQ(s.Wait, 1500ns);
  EXPECT_EQ(s.Count, 7u);
  EXPECT_EQ(s.Level, logging::Level::Debug);
}

// The fallback that ignores case works at each level, here for Api and for PORT inside it. A key
// no field asks for, such as unknown, is no error.
TEST(DecodeTest, KeysMatchExactlyFirstThenIgnoringCase) {
  auto [tree, err] = ParseYAML("NAME: upper\nFLAG: true\nApi: {PORT: 1}\nunknown: 3\n");
  ASSERT_FALSE(err);
  Sample s;
  ASSERT_FALSE(Decode(tree, "", s));
  EXPECT_EQ(s.Name, "upper");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.API.Port, 1);

  // With both spellings present the exact one wins, although NAME sorts ahead of name in the
  // node's std::map.
  std::tie(tree, err) = ParseYAML("NAME: upper\nname: lower\n");
  ASSERT_FALSE(Decode(tree, "", s));
  EXPECT_EQ(s.Name, "lower");
}

struct DecodeFailure {
  const char* yaml;
  const char* message;
};

// The quoted path is built up through nested records, as in 'api.port'. The word yes arrives as
// text and is then refused by the boolean conversion, and level 9 fails where 5 is accepted as
// Debug.
TEST(DecodeTest, FailuresNameTheKey) {
  const DecodeFailure cases[] = {
      {"api: plain\n", "error decoding 'api': expected a map, got a value"},
      {"api: [1]\n", "error decoding 'api': expected a map, got a list"},
      {"name: {a: 1}\n", "error decoding 'name': expected a value, got a map"},
      {"api: {port: 70000}\n", "error decoding 'api.port': cannot parse \"70000\" as uint16: value out of range"},
      {"small: -129\n", "error decoding 'small': cannot parse \"-129\" as int8: value out of range"},
      {"flag: yes\n", "error decoding 'flag': cannot parse \"yes\" as bool: invalid syntax"},
      {"wait: \"10\"\n", "error decoding 'wait': missing unit in duration \"10\""},
      {"wait: true\n", "error decoding 'wait': cannot use true as a duration"},
      {"level: verbose\n", "error decoding 'level': not a valid logging level: \"verbose\""},
      {"level: 9\n", "error decoding 'level': not a valid logging level: \"9\""},
  };
  for (const auto& c : cases) {
    auto [tree, err] = ParseYAML(c.yaml);
    ASSERT_FALSE(err) << c.yaml;
    Sample s;
    EXPECT_EQ(Decode(tree, "", s).Text(), c.message) << c.yaml;
  }
  // Every failing field is reported, one per line.
  auto [tree, err] = ParseYAML("flag: x\ncount: -1\n");
  // Decoding goes on after the first failure, so one run shows all the bad fields of a record.
  Sample s;
  EXPECT_EQ(Decode(tree, "", s).Text(),
            "error decoding 'flag': cannot parse \"x\" as bool: invalid syntax\n"
            "error decoding 'count': cannot parse \"-1\" as uint32: invalid syntax");
}

// Each test gets its own fixture object, so variables are set per test on top of the clearing in
// SetUp.
class LayersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A variable left over from the calling shell would override the file values the tests expect,
    // so each name used below is cleared, the lower-case and mixed-case ones too.
    for (const char* n : {"CFGTEST__NAME", "CFGTEST__API__PORT", "CFGTEST__API", "cfgtest__name", "CFGTEST__",
                          "CFGTEST_PORT_ALIAS", "CFGTEST_NAME_ALIAS", "CFGTEST__Api__Host"}) {
      env_.Unset(n);
    }
  }

  // over.yml repeats only api.port and count, so host and name show whether a merge keeps what the
  // later file omits. broken.yml has an unclosed list and cannot be parsed.
  const Filesystem files_ = {
      {"base.yml", "api:\n  host: \"0.0.0.0\"\n  port: 5020\nname: base\ncount: 1\n"},
      {"over.yml", "api:\n  port: 6000\ncount: 2\n"},
      {"broken.yml", "api: [\n"},
  };
  const EnvMapping aliases_ = {{"CFGTEST_PORT_ALIAS", "api.port"}, {"CFGTEST_NAME_ALIAS", "name"}};
  env::ScopedEnv env_;
};

// missing.yml is passed over because other files load. The port goes from 5020 to 6000 while its
// sibling host survives, so api is merged and not replaced.
TEST_F(LayersTest, LaterFilesOverrideKeyByKey) {
  auto [s, err] = LoadMultiple<Sample>("cfgtest", files_, {"base.yml", "missing.yml", "over.yml"}, aliases_);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->API.Host, "0.0.0.0");
  EXPECT_EQ(s->API.Port, 6000);
  EXPECT_EQ(s->Name, "base");
  EXPECT_EQ(s->Count, 2u);
}

// After the prefix, a double underscore separates path levels: CFGTEST__API__PORT sets api.port.
TEST_F(LayersTest, PrefixedEnvironmentThenAliases) {
  env_.Set("CFGTEST__API__PORT", "9000");
  env_.Set("CFGTEST__NAME", "from-prefix");
  env_.Set("CFGTEST__Api__Host", "h");  // the rest of the name is lower-cased
  auto [s, err] = LoadMultiple<Sample>("cfgtest", files_, {"base.yml"}, aliases_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s->API.Port, 9000);
  EXPECT_EQ(s->Name, "from-prefix");
  EXPECT_EQ(s->API.Host, "h");

  // The alias is applied after the prefixed variables, so 0x1F90 (8080) beats the 9000 that is
  // still set. The name alias is unset and leaves from-prefix in place.
  env_.Set("CFGTEST_PORT_ALIAS", "0x1F90");
  std::tie(s, err) = LoadMultiple<Sample>("cfgtest", files_, {"base.yml"}, aliases_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s->API.Port, 8080);
  EXPECT_EQ(s->Name, "from-prefix");
}

// Both variables are ignored: the first does not match the upper-cased prefix, and the second has
// no key after it.
TEST_F(LayersTest, PrefixIsCaseSensitiveAndMustLeaveAName) {
  env_.Set("cfgtest__name", "lower");
  env_.Set("CFGTEST__", "nothing");
  auto [s, err] = LoadMultiple<Sample>("cfgtest", files_, {"base.yml"}, aliases_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s->Name, "base");
}

// The text x replaces the whole api map from base.yml, and the decoder then refuses it. The caller
// gets no record at all, even though the other fields decode.
TEST_F(LayersTest, PlainValueWhereAMapBelongsFails) {
  env_.Set("CFGTEST__API", "x");
  auto [s, err] = LoadMultiple<Sample>("cfgtest", files_, {"base.yml"}, aliases_);
  EXPECT_FALSE(s);
  EXPECT_EQ(err.Text(), "error decoding 'api': expected a map, got a value");

  // Keys set under it by the same layer or by an alias do not turn it back into a map.
  env_.Set("CFGTEST__API__PORT", "9000");
  // The alias layer finds plain text at api, so its api.port value is dropped.
  env_.Set("CFGTEST_PORT_ALIAS", "8080");
  std::tie(s, err) = LoadMultiple<Sample>("cfgtest", files_, {"base.yml"}, aliases_);
  EXPECT_FALSE(s);
  EXPECT_EQ(err.Text(), "error decoding 'api': expected a map, got a value");
}

// A broken file is skipped without an error as long as another one loads.
TEST_F(LayersTest, UnloadableFilesFailOnlyWhenNoneLoads) {
  auto [s, err] = LoadMultiple<Sample>("cfgtest", files_, {"broken.yml", "base.yml"}, aliases_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s->Name, "base");

  std::tie(s, err) = LoadMultiple<Sample>("cfgtest", files_, {"missing.yml", "broken.yml"}, aliases_);
  EXPECT_FALSE(s);
  ASSERT_TRUE(err);
  // The file errors are joined in the order the files were given. Only the start is compared,
  // because the rest is the parser's own wording.
  EXPECT_EQ(err.Text().find("open missing.yml: file does not exist\nparse broken.yml: "), 0u) << err.Text();

  // Names are keys of the set only, never paths on disk.
  std::tie(s, err) = LoadMultiple<Sample>("cfgtest", files_, {"/etc/hostname", "../base.yml"}, aliases_);
  EXPECT_TRUE(err);
}

TEST(TreeTest, MergeAndSet) {
  Node tree;
  tree.Set("a.b", Node::Scalar(Node::Kind::Text, "1"));
  tree.Set("a.c", Node::Scalar(Node::Kind::Text, "2"));
  Node over;
  over.Set("a.b", Node::Scalar(Node::Kind::Text, "3"));
  tree.Merge(over);
  EXPECT_EQ(tree.Find("a.b")->Text(), "3");
  EXPECT_EQ(tree.Find("a.c")->Text(), "2");

  // A plain value replaces a whole sub-tree; a sub-tree laid over a plain value leaves it.
  tree.Set("a", Node::Scalar(Node::Kind::Text, "flat"));
  // A path that runs on through a plain value finds nothing.
  EXPECT_EQ(tree.Find("a.b"), nullptr);
  tree.Set("a.d", Node::Scalar(Node::Kind::Text, "4"));
  EXPECT_EQ(tree.Find("a.d"), nullptr);
  EXPECT_EQ(tree.Find("a")->Text(), "flat");
  Node sub;
  sub.Set("a.e", Node::Scalar(Node::Kind::Text, "5"));
  tree.Merge(sub);
  EXPECT_EQ(tree.Find("a")->Text(), "flat");

  // Null is no value: a sub-tree takes its place.
  tree.Set("n", Node::Scalar(Node::Kind::Null, ""));
  tree.Set("n.f", Node::Scalar(Node::Kind::Text, "6"));
  EXPECT_EQ(tree.Find("n.f")->Text(), "6");
  // Merge treats null the same way as Set does above.
  tree.Set("m", Node::Scalar(Node::Kind::Null, ""));
  Node m;
  m.Set("m.g", Node::Scalar(Node::Kind::Text, "7"));
  tree.Merge(m);
  EXPECT_EQ(tree.Find("m.g")->Text(), "7");
}

}  // namespace
}  // namespace config
