/*
 * Checks routing, route groups and health endpoints, mostly without a network: a request is built
 * in memory, passed to a handler or router, and the recorded status, headers and body are
 * compared. Handlers and middleware leave traces, in the body or in a vector, that show which code
 * ran, in what order and with which route name. The fixture gives each of its tests a new router
 * with the health routes already mounted. The last test sends one request through a real server
 * over loopback.
 */
#include "modules/qo-health/router.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/logging/logging.h"

namespace qo_health {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Fills only method, target and path and leaves the context at its default. The recorder is
// returned by value, so results can be read after the request is gone.
util::RecordingResponseWriter Serve(const util::Handler& h, const std::string& method, const std::string& path) {
  util::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  util::RecordingResponseWriter w;
  h(w, r);
  return w;
}

// Calls a bare Mux directly; the captured reference is used only during this call.
util::RecordingResponseWriter Serve(Mux& m, const std::string& method, const std::string& path) {
  return Serve([&m](util::ResponseWriter& w, util::Request& r) { m.ServeHTTP(w, r); }, method, path);
}

// The body names the handler, the matched pattern and the id segment: GET /users/42 gives
// "user|/users/{id}|42". The last part is empty when the pattern has no {id}.
util::Handler Echo(const std::string& tag) {
  return [tag](util::ResponseWriter& w, util::Request& r) {
    w.Write(tag + "|" + GetRoutePattern(r) + "|" + URLParam(r, "id"));
  };
}

struct RouteCase {
  const char* method;
  const char* path;
  int status;
  std::string body;
  // Expected Allow values in order; empty means the header must be absent.
  std::vector<std::string> allow;
};

TEST(Mux, RoutesByPathAndMethod) {
  Mux m;
  ASSERT_FALSE(m.Handle("GET", "/livez", Echo("livez")));
  ASSERT_FALSE(m.Handle("GET", "/users/me", Echo("me")));
  ASSERT_FALSE(m.Handle("GET", "/users/{id}", Echo("user")));
  ASSERT_FALSE(m.Handle("DELETE", "/users/{id}", Echo("del")));
  ASSERT_FALSE(m.Handle("POST", "/users/{id}/items", Echo("items")));
  ASSERT_FALSE(m.Handle("GET", "/dir/", Echo("dir")));
  ASSERT_FALSE(m.Handle("GET", "/", Echo("root")));
  ASSERT_FALSE(m.Handle("GET", "/multi", Echo("multi")));
  ASSERT_FALSE(m.Handle("DELETE", "/multi", Echo("multi")));
  ASSERT_FALSE(m.Handle("GET", "/replaced", Echo("first")));
  ASSERT_FALSE(m.Handle("GET", "/replaced", Echo("second")));

  const std::string nf = "404 page not found\n";
  // The less obvious rows: DELETE /users/me finds the literal "me" with GET only, so the search
  // falls back to {id} and answers with id "me". POST /users/me/items falls back in the same way.
  // "/users/" is a 404 because an empty segment does not fill {id}. "/dir/" and "/dir" are
  // different paths, though the reported pattern drops the slash. HEAD is not served by a GET
  // route.
  const std::vector<RouteCase> cases = {
      {"GET", "/livez", 200, "livez|/livez|", {}},
      {"GET", "/livez/", 404, nf, {}},
      {"POST", "/livez", 405, "", {"GET"}},
      {"HEAD", "/livez", 405, "", {"GET"}},
      {"GET", "/users/me", 200, "me|/users/me|", {}},
      {"GET", "/users/42", 200, "user|/users/{id}|42", {}},
      {"DELETE", "/users/me", 200, "del|/users/{id}|me", {}},
      {"GET", "/users/", 404, nf, {}},
      {"POST", "/users/me/items", 200, "items|/users/{id}/items|me", {}},
      {"GET", "/users/7/items", 405, "", {"POST"}},
      {"GET", "/dir/", 200, "dir|/dir|", {}},
      {"GET", "/dir", 404, nf, {}},
      {"GET", "/", 200, "root|/|", {}},
      {"OPTIONS", "/multi", 405, "", {"GET", "DELETE"}},
      {"GET", "/replaced", 200, "second|/replaced|", {}},
      {"GET", "/nothing/here", 404, nf, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto w = Serve(m, tc.method, tc.path);
    EXPECT_EQ(w.Code(), tc.status);
    EXPECT_EQ(w.Body(), tc.body);
    // Compared for every row, so the 200 and 404 rows also prove that no Allow header is sent.
    EXPECT_EQ(w.Header().Values("Allow"), tc.allow);
    if (tc.status == 404) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Mux, RefusesRoutesItCannotServe) {
  Mux m;
  // In turn: an unknown method, a method in lower case, a pattern without its leading slash, an
  // empty pattern, a segment without a name, and braces after literal text in one segment.
  for (const auto& [method, pattern] : std::vector<std::pair<std::string, std::string>>{
           {"FETCH", "/x"}, {"get", "/x"}, {"GET", "x"}, {"GET", ""}, {"GET", "/{}"}, {"GET", "/a{b}"}}) {
    SCOPED_TRACE(method + " " + pattern);
    EXPECT_TRUE(m.Handle(method, pattern, Echo("x")));
  }
  // A 404 rather than a 405 shows that the refused methods left nothing behind at "/x".
  EXPECT_EQ(Serve(m, "GET", "/x").Code(), 404);
}

// Records the order in which the chain runs.
struct Trace {
  std::vector<std::string> calls;
  // Logs the tag and the route name before calling next, so entries appear from the outermost
  // layer inwards. The middleware keeps a pointer to this Trace, which must outlive the requests
  // it records.
  util::Middleware Mark(const std::string& tag) {
    return [this, tag](util::Handler next) {
      return [this, tag, next](util::ResponseWriter& w, util::Request& r) {
        calls.push_back(tag + "(" + GetRouteName(r) + ")");
        next(w, r);
      };
    };
  }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [r, err] = NewRouter("vantrel");
    ASSERT_FALSE(err) << err.Text();
    router = r;
  }
  util::RecordingResponseWriter Do(const std::string& method, const std::string& path) {
    // Goes through Handler(), so the shared ownership it relies on is exercised too.
    return Serve(router->Handler(), method, path);
  }
  std::shared_ptr<Router> router;
};

TEST_F(RouterTest, MiddlewareRunsInOrderAfterRouting) {
  Trace t;
  RouteGroup g = NewRouteGroup();
  g.WithMiddleware(t.Mark("m1"), t.Mark("m2"))
      .WithHandlerFunc("/v1/vantrelcomposition", "POST", "vantrelComposition",
                       [&t](util::ResponseWriter&, util::Request& r) { t.calls.push_back("handler(" + GetRouteName(r) + ")"); },
                       t.Mark("r1"));
  ASSERT_FALSE(router->RegisterGroup(g));

  EXPECT_EQ(Do("POST", "/v1/vantrelcomposition").Code(), 200);
  // Group middleware comes before route middleware, and even m1 knows the name because the
  // router's name layer lies outside it.
  EXPECT_THAT(t.calls, ElementsAre("m1(vantrelComposition)", "m2(vantrelComposition)", "r1(vantrelComposition)",
                                   "handler(vantrelComposition)"));
  // Emptied so that the final check covers only the two rejected requests: neither the 405 nor the
  // 404 may run middleware.
  t.calls.clear();
  auto w405 = Do("PUT", "/v1/vantrelcomposition");
  EXPECT_EQ(w405.Code(), 405);
  EXPECT_THAT(w405.Header().Values("Allow"), ElementsAre("POST"));
  EXPECT_EQ(Do("POST", "/v1/vantrelcomposition/").Code(), 404);
  EXPECT_TRUE(t.calls.empty());
}

TEST_F(RouterTest, RouteNamesAndTheCallersRequest) {
  std::vector<std::string> names;
  auto record = [&names](util::ResponseWriter&, util::Request& r) { names.push_back(GetRouteName(r)); };
  RouteGroup g = NewRouteGroup();
  // An empty name makes the route answer to its key, such as "/unnamed-POST".
  g.WithHandlerFunc("/named", "POST", "theName", record)
      .WithHandlerFunc("/unnamed", "POST", "", record)
      .WithHandlerFunc("/slash/", "GET", "lost", record)
      .WithHandlerFunc("/item/{id}", "GET", "", record);
  ASSERT_FALSE(router->RegisterGroup(g));

  util::Request r;
  r.method = "POST";
  r.path = "/named";
  // Kept to compare identity: after serving, the request must hold this very context pointer, not
  // an equal one.
  const util::ContextPtr before = r.ctx;
  util::RecordingResponseWriter w;
  router->ServeHTTP(w, r);
  EXPECT_EQ(r.ctx, before);  // middleware saw a copy, the caller keeps its context
  EXPECT_EQ(GetRouteName(r), "");

  Do("POST", "/unnamed");
  Do("GET", "/slash/");  // the pattern is reported without its slash, so its name is not found
  Do("GET", "/item/9");
  EXPECT_THAT(names, ElementsAre("theName", "/unnamed-POST", "/slash-GET", "/item/{id}-GET"));
}

// Having a suitable ServeHTTP is enough for the HTTPHandler concept; no base class is needed.
struct ObjectHandler {
  std::string tag;
  void ServeHTTP(util::ResponseWriter& w, util::Request&) { w.Write(tag); }
};

TEST_F(RouterTest, DeclaringRoutes) {
  RouteGroup g = NewRouteGroup();
  // The null pointer still carries its type, from which the template deduces T. Both declarations
  // are ignored, so Validate finds a group without routes.
  g.WithHandler("/obj", "POST", "o", std::shared_ptr<ObjectHandler>())  // absent: dropped
      .WithHandlerFunc("/fn", "GET", "f", util::Handler());               // absent: dropped
  EXPECT_EQ(g.Validate().Text(), "route group validation error: no routes supplied");

  // "second" replaces "first" because pattern and method are the same; OPTIONS on that path is a
  // separate entry.
  g.WithHandler("/obj", "POST", "o", std::make_shared<ObjectHandler>(ObjectHandler{"first"}))
      .WithHandler("/obj", "POST", "o", std::make_shared<ObjectHandler>(ObjectHandler{"second"}))
      .WithHandler("/obj", "OPTIONS", "o", std::make_shared<ObjectHandler>(ObjectHandler{"options"}));
  ASSERT_FALSE(g.Validate());
  ASSERT_FALSE(router->RegisterGroup(g));
  EXPECT_EQ(Do("POST", "/obj").Body(), "second");
  EXPECT_EQ(Do("OPTIONS", "/obj").Body(), "options");
  auto w = Do("PUT", "/obj");
  EXPECT_EQ(w.Code(), 405);
  EXPECT_THAT(w.Header().Values("Allow"), UnorderedElementsAre("POST", "OPTIONS"));
  EXPECT_EQ(Do("GET", "/fn").Code(), 404);

  RouteGroup absent;
  // Without an Impl nothing is stored, so the temporary Trace may end with this statement.
  absent.WithMiddleware(Trace().Mark("x")).WithHandlerFunc("/a", "GET", "a", Echo("a"));
  EXPECT_TRUE(absent.IsNil());
}

TEST_F(RouterTest, InvalidGroupsRegisterNothing) {
  struct Case {
    const char* name;
    RouteGroup group;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"absent", RouteGroup(), "route group validation error: nil object"});
  cases.push_back({"empty", NewRouteGroup(), "route group validation error: no routes supplied"});
  RouteGroup badMethod = NewRouteGroup();
  badMethod.WithHandlerFunc("/good", "GET", "", Echo("g")).WithHandlerFunc("/good", "FETCH", "", Echo("g"));
  cases.push_back({"unsupported method", badMethod,
                   "route group validation error: http method [FETCH] is not supported"});
  RouteGroup badPattern = NewRouteGroup();
  // "/good" sorts before "bad" in the route map. If routes were checked one at a time while
  // mounting, "/good" would already be served when "bad" failed.
  badPattern.WithHandlerFunc("/good", "GET", "", Echo("g")).WithHandlerFunc("bad", "GET", "", Echo("g"));
  cases.push_back({"pattern without slash", badPattern,
                   "route group validation error: routing pattern must begin with '/' in [bad]"});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    util::Error err = router->RegisterGroup(tc.group);
    EXPECT_EQ(err.Text(), tc.text);
    // Holds both for errors from Validate and for those from the router's own route check.
    EXPECT_TRUE(err.Is(ErrRouteGroupValidation));
  }
  // One router took all the cases, so this covers the valid half of both mixed groups.
  EXPECT_EQ(Do("GET", "/good").Code(), 404);
}

TEST_F(RouterTest, HealthEndpointsWithoutConditions) {
  auto live = Do("GET", "/livez");
  EXPECT_EQ(live.Code(), 200);
  EXPECT_EQ(live.Body(), "");
  auto ready = Do("GET", "/readyz");
  // With no conditions there is nothing to wait for, so the service counts as ready.
  EXPECT_EQ(ready.Code(), 200);
  EXPECT_EQ(ready.Body(), "");
  auto info = Do("GET", "/infoz");
  EXPECT_EQ(info.Code(), 200);
  EXPECT_EQ(info.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(info.Body(), R"({"service_name":"vantrel","readiness_conditions":{}})");
  EXPECT_EQ(Do("POST", "/livez").Code(), 405);
  EXPECT_EQ(Do("GET", "/healthz").Code(), 404);
  EXPECT_EQ(Do("GET", "/livez/").Code(), 404);
}

TEST_F(RouterTest, ReadinessFollowsConditions) {
  // Created in the order b, a, but reported as a, b because the map sorts by name.
  auto b = router->NewReadinessCondition("b");
  auto a = router->NewReadinessCondition("a");
  a->SetConditionState(true);
  EXPECT_EQ(Do("GET", "/infoz").Body(),
            R"({"service_name":"vantrel","readiness_conditions":{"a":true,"b":false}})");
  auto ready = Do("GET", "/readyz");
  EXPECT_EQ(ready.Code(), 500);
  EXPECT_EQ(ready.Body(), "");
  b->SetConditionState(true);
  EXPECT_EQ(Do("GET", "/readyz").Code(), 200);
  // A condition made again under the same name starts over, not ready.
  router->NewReadinessCondition("a");
  // The old "a" was set to true, but its replacement starts at false and alone turns the answer to
  // 500 while "b" stays ready.
  EXPECT_EQ(Do("GET", "/readyz").Code(), 500);
}

TEST(ReadinessConditions, LookupsAndContext) {
  ReadinessConditions none;
  EXPECT_TRUE(none.AllReady());
  // An unknown name is not ready, although the empty set as a whole is.
  EXPECT_FALSE(none.GetConditionState("never"));
  none["x"] = std::make_shared<ReadinessCondition>("x");
  EXPECT_FALSE(none.AllReady());
  none["x"]->SetConditionState(true);
  EXPECT_TRUE(none.GetConditionState("x"));

  util::Request plain;
  EXPECT_TRUE(GetReadinessConditionsFromCtx(plain).empty());
  // A null context must give the same result as the default one above.
  plain.ctx = nullptr;
  EXPECT_TRUE(GetReadinessConditionsFromCtx(plain).empty());
  EXPECT_EQ(GetRouteName(plain), "");
}

TEST_F(RouterTest, RequestWithoutContextIsServed) {
  util::Request r;
  r.method = "GET";
  r.path = "/infoz";
  // The middleware then builds on a background context, and the null pointer is put back
  // afterwards, as the last check shows.
  r.ctx = nullptr;
  util::RecordingResponseWriter w;
  router->ServeHTTP(w, r);
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(r.ctx, nullptr);
}

TEST(NewRouterWithConfig, PathsAndNames) {
  // The paths become "/", "/live" and "/ready": a slash is added only where it is missing.
  auto [r, err] = NewRouterWithConfig("a<b>&c", HealthEndpointsConfig{"", "live", "/ready"});
  ASSERT_FALSE(err);
  auto h = r->Handler();
  auto info = Serve(h, "GET", "/");
  EXPECT_EQ(info.Body(), R"({"service_name":"a\u003cb\u003e\u0026c","readiness_conditions":{}})");
  EXPECT_EQ(Serve(h, "GET", "/live").Code(), 200);
  EXPECT_EQ(Serve(h, "GET", "/ready").Code(), 200);
  EXPECT_EQ(Serve(h, "GET", "/infoz").Code(), 404);
}

TEST(ListenAndServe, ServesTheRouterOverLoopback) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  auto [router, err] = NewRouter("vantrel");
  ASSERT_FALSE(err);
  uint16_t port;
  {
    asio::io_context ioc;
    // Port 0 lets the system pick a free port. The acceptor closes at the end of this block, so
    // the server can bind the same number.
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  util::WaitGroup wg;
  auto shutdown = router->ListenAndServe(wg, "127.0.0.1", port);
  asio::io_context ioc;
  boost::beast::tcp_stream s(ioc);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  boost::system::error_code ec;
  // The server may not be listening yet, so connecting is retried every 10 ms for up to 20
  // seconds. The socket is closed before each try to start from a fresh one, and ec keeps the
  // result of the last connect.
  do {
    s.socket().close(ec);
    s.socket().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (ec && std::chrono::steady_clock::now() < until);
  ASSERT_FALSE(ec) << ec.message();
  // Beast writes HTTP/1.1 as 11, and that version requires the Host header set below.
  http::request<http::empty_body> req{http::verb::get, "/infoz", 11};
  req.set(http::field::host, "localhost");
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "application/json");
  EXPECT_EQ(res.body(), R"({"service_name":"vantrel","readiness_conditions":{}})");
  // Shutdown is requested before waiting, and the wait finishes before the router and the wait
  // group go out of scope.
  shutdown();
  wg.Wait();
}

}  // namespace
}  // namespace qo_health
