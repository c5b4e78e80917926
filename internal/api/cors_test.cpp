/*
 * Tests the cross-origin filter alone, in front of a small counting handler instead of the real
 * route. One table holds preflights, which must end in the filter with 200 and no body; the other
 * holds ordinary requests, which must reach the handler exactly once. Different statuses, 200 from
 * the filter and 201 from the handler, show who answered. The cases differ in method and headers,
 * since the path plays no part in the filter's decision.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "internal/api/api.h"

namespace api {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The filter in front of a handler that notes it ran and answers 201 with a body.
struct Filtered {
  int calls = 0;
  // The lambda captures this, so a Filtered must stay where it was constructed; a copy's handler
  // would count into the original.
  util::Handler handler = NewCORSFilter()([this](util::ResponseWriter& w, util::Request&) {
    ++calls;
    w.WriteHeader(201);
    w.Write("from handler");
  });

  // Takes the request by value because the handler expects a modifiable one; the table's case
  // stays untouched.
  util::RecordingResponseWriter Serve(util::Request r) {
    util::RecordingResponseWriter w;
    handler(w, r);
    return w;
  }
};

util::Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  util::Request r;
  r.method = std::move(method);
  r.target = r.path = "/v1/vantrelcomposition";
  // Add keeps repeated names as separate lines, which the case with two
  // Access-Control-Request-Headers lines depends on.
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

struct PreflightCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  // When false, the answer must carry no header that starts with Access-Control-Allow-, and the
  // two fields below are not looked at.
  bool approved;
  std::string allowMethods;  // when approved
  std::string allowHeaders;  // when approved; "" means the header is absent
};

// Names the case in test listings.
void PrintTo(const PreflightCase& c, std::ostream* os) { *os << c.name; }

class PreflightTest : public ::testing::TestWithParam<PreflightCase> {};

// Status, body and Vary are the same for approved and refused preflights, so they are checked
// before the two outcomes part.
TEST_P(PreflightTest, AnsweredByTheFilter) {
  const auto& c = GetParam();
  Filtered f;
  auto w = f.Serve(request("OPTIONS", c.headers));

  // A count of 0 proves that the wrapped handler was not reached, even for a preflight that was
  // approved.
  EXPECT_EQ(f.calls, 0);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_THAT(w.Header().Values("Vary"),
              ElementsAre("Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"));
  EXPECT_FALSE(w.Header().Has("Access-Control-Expose-Headers"));
  EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Credentials"));
  EXPECT_FALSE(w.Header().Has("Access-Control-Max-Age"));
  if (c.approved) {
    EXPECT_THAT(w.Header().Values("Access-Control-Allow-Origin"), ElementsAre("*"));
    EXPECT_THAT(w.Header().Values("Access-Control-Allow-Methods"), ElementsAre(c.allowMethods));
    // Has is used here because an empty header line would also be wrong; the header must be
    // missing altogether.
    if (c.allowHeaders.empty()) {
      EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Headers"));
    } else {
      EXPECT_THAT(w.Header().Values("Access-Control-Allow-Headers"), ElementsAre(c.allowHeaders));
    }
  } else {
    for (const auto& [k, v] : w.Header().All()) {
      // The loop goes through all headers, so a refusal that still leaked one approval header,
      // such as the allowed methods, would fail.
      EXPECT_NE(k.rfind("Access-Control-Allow-", 0), 0u) << k << ": " << v;
    }
  }
}

// The cases follow the filter's checks in order: method, origin, then requested headers. The
// approved values show the rewriting: post comes back as POST, and "content-type, ACCEPT,origin"
// as "Content-Type, Accept, Origin". A list of separators alone counts as no list, so it is
// approved without an Access-Control-Allow-Headers line.
INSTANTIATE_TEST_SUITE_P(
    Cors, PreflightTest,
    ::testing::Values(
        PreflightCase{"Put", {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", "PUT"}}, true, "PUT", ""},
        PreflightCase{"PostLowerCase", {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", "post"}}, true,
                      "POST", ""},
        PreflightCase{"Options", {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", "OPTIONS"}}, true,
                      "OPTIONS", ""},
        PreflightCase{"Delete", {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", "DELETE"}}, false, "",
                      ""},
        PreflightCase{"NoOrigin", {{"Access-Control-Request-Method", "PUT"}}, false, "", ""},
        PreflightCase{"EmptyOrigin", {{"Origin", ""}, {"Access-Control-Request-Method", "PUT"}}, false, "", ""},
        PreflightCase{"AllowedHeadersAnyCase",
                      {{"Origin", "http://ved2"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "content-type, ACCEPT,origin"}},
                      true, "POST", "Content-Type, Accept, Origin"},
        PreflightCase{"HeaderOutsideTheList",
                      {{"Origin", "http://ved2"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "Content-Type, Authorization"}},
                      false, "", ""},
        PreflightCase{"HeaderOutsideTheListOnASecondLine",
                      {{"Origin", "http://ved2"},
                       {"Access-Control-Request-Method", "POST"},
                       {"Access-Control-Request-Headers", "Accept"},
                       {"Access-Control-Request-Headers", "X-Requested-With"}},
                      false, "", ""},
        PreflightCase{"HeaderListOfSeparatorsOnly",
                      {{"Origin", "http://ved2"},
                       {"Access-Control-Request-Method", "PUT"},
                       {"Access-Control-Request-Headers", " , ,"}},
                      true, "PUT", ""}),
    [](const auto& info) { return info.param.name; });

struct ActualCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  // False means that the header is missing from the answer; the request itself still reaches the
  // handler.
  bool allowOrigin;
};

// Names the case in test listings.
void PrintTo(const ActualCase& c, std::ostream* os) { *os << c.name; }

class ActualRequestTest : public ::testing::TestWithParam<ActualCase> {};

// The filter does not block ordinary requests. A missing Origin or an unlisted method costs the
// answer its Access-Control-Allow-Origin, but not the handler's 201 and body.
TEST_P(ActualRequestTest, PassesOnWithVary) {
  const auto& c = GetParam();
  Filtered f;
  auto w = f.Serve(request(c.method, c.headers));

  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(w.Code(), 201);
  EXPECT_EQ(w.Body(), "from handler");
  // A single Vary value tells this path from a preflight, which adds three.
  EXPECT_THAT(w.Header().Values("Vary"), ElementsAre("Origin"));
  if (c.allowOrigin) {
    EXPECT_THAT(w.Header().Values("Access-Control-Allow-Origin"), ElementsAre("*"));
  } else {
    EXPECT_THAT(w.Header().Values("Access-Control-Allow-Origin"), IsEmpty());
  }
  // The allowed methods belong to preflight answers alone.
  EXPECT_FALSE(w.Header().Has("Access-Control-Allow-Methods"));
}

// An OPTIONS request with an empty Access-Control-Request-Method counts as having none, so it
// passes on. The lower-case options still gets its origin header, because the method list is
// compared after upper-casing. GET is not on that list and goes without.
INSTANTIATE_TEST_SUITE_P(
    Cors, ActualRequestTest,
    ::testing::Values(ActualCase{"PostWithOrigin", "POST", {{"Origin", "http://ved2"}}, true},
                      ActualCase{"PostWithoutOrigin", "POST", {}, false},
                      ActualCase{"OptionsWithoutRequestMethod", "OPTIONS", {{"Origin", "http://ved2"}}, true},
                      ActualCase{"OptionsWithEmptyRequestMethod",
                                 "OPTIONS",
                                 {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", ""}},
                                 true},
                      // The preflight test looks at the method as sent, letter case included.
                      ActualCase{"LowerCaseOptionsIsNoPreflight",
                                 "options",
                                 {{"Origin", "http://ved2"}, {"Access-Control-Request-Method", "PUT"}},
                                 true},
                      ActualCase{"MethodOutsideTheList", "GET", {{"Origin", "http://ved2"}}, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace api
