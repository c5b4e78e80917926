#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/http.h"

namespace qo_health {

// What routing found for a request, visible to the route's middleware and handler.
struct RouteContext {
  // The matched pattern without a trailing slash ("/" stays "/").
  std::string pattern;
  // Values of the pattern's {name} segments, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
};

std::optional<RouteContext> GetRouteContext(const util::Request& r);
// The matched pattern, or "" when the request was not routed.
std::string GetRoutePattern(const util::Request& r);
// The value of a {name} segment, or "".
std::string URLParam(const util::Request& r, const std::string& name);

// The HTTP request router: exact path matching on patterns with {name} segments (a literal
// segment beats a named one at the same position), method routing with 404 and 405 answers,
// and middleware that runs only once a route has been chosen. Routes are registered before
// serving starts; serving only reads.
class Mux {
 public:
  Mux();
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Registers h for method and pattern behind middleware (the first is the outermost).
  // A later registration of the same method and pattern replaces the earlier one.
  util::Error Handle(const std::string& method, const std::string& pattern, util::Handler h,
                     const std::vector<util::Middleware>& middleware = {});

  // Routes whose handlers run behind middleware given once for all of them.
  class Group {
   public:
    Group& Use(util::Middleware m);
    // A group with this one's middleware followed by m.
    Group With(util::Middleware m) const;
    util::Error Handle(const std::string& method, const std::string& pattern, util::Handler h) const;

   private:
    friend class Mux;
    explicit Group(Mux* mux) : mux_(mux) {}
    Mux* mux_;
    std::vector<util::Middleware> middleware_;
  };
  Group NewGroup() { return Group(this); }

  void ServeHTTP(util::ResponseWriter& w, util::Request& r) const;

  // Why method and pattern cannot be registered, or no error.
  static util::Error CheckRoute(const std::string& method, const std::string& pattern);

 private:
  struct Node;
  struct Match;
  // Depth first, literal before named segment, so the first endpoint found has precedence.
  static bool Search(const Node* node, const std::vector<std::string>& segs, std::size_t i,
                     const std::string& method, Match& m);
  std::unique_ptr<Node> root_;
};

namespace detail {
// Gives a request another context while a handler runs and restores it afterwards, so that
// the caller's request stays as it was.
class ScopedRequestContext {
 public:
  ScopedRequestContext(util::Request& r, util::ContextPtr ctx) : r_(r), saved_(std::move(r.ctx)) {
    r_.ctx = std::move(ctx);
  }
  ~ScopedRequestContext() { r_.ctx = std::move(saved_); }
  ScopedRequestContext(const ScopedRequestContext&) = delete;
  ScopedRequestContext& operator=(const ScopedRequestContext&) = delete;

 private:
  util::Request& r_;
  util::ContextPtr saved_;
};
}  // namespace detail

}  // namespace qo_health
