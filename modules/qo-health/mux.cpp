/*
 * Routes HTTP requests through a tree with one level per path segment. Handle validates a route,
 * creates the nodes along its pattern and stores the handler, already wrapped in its middleware,
 * at the last one. ServeHTTP splits the request path the same way, lets Search pick an endpoint,
 * and stores pattern and parameters in the request context, from which GetRouteContext and its two
 * helpers read them. The tree has no lock, so registration must be finished before other threads
 * serve requests.
 */
#include "modules/qo-health/mux.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace qo_health {
namespace {

// The address is the context key; the value is irrelevant.
const int kRouteContextKey = 0;

constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE", "GET",   "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",   "PUT", "TRACE"};

// "/" gives {""}; "/a/" gives {"a", ""}, so a trailing slash is a segment of its own.
std::vector<std::string> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  // Runs at least once, so the result is never empty. "/a//b" gives {"a", "", "b"}.
  for (;;) {
    auto pos = path.find('/');
    out.emplace_back(path.substr(0, pos));
    if (pos == std::string_view::npos) break;
    path.remove_prefix(pos + 1);
  }
  return out;
}

bool IsParamSegment(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

std::string TrimPattern(const std::string& pattern) {
  if (pattern.size() > 1 && pattern.back() == '/') return pattern.substr(0, pattern.size() - 1);
  return pattern;
}

util::Handler Chain(util::Handler h, const std::vector<util::Middleware>& middleware) {
  // Wrapping starts with the last entry, so the first ends up outermost: {A, B} gives A(B(h)), and
  // A sees the request first.
  for (auto it = middleware.rbegin(); it != middleware.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

void NotFound(util::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

// A node has a single parameter child whatever the parameter is called: "/u/{id}" and "/u/{name}"
// meet in the same node. The names are therefore kept with the endpoint.
struct Mux::Node {
  struct Endpoint {
    util::Handler handler;
    std::string pattern;
    std::vector<std::string> param_names;
  };
  std::map<std::string, std::unique_ptr<Node>> literals;
  std::unique_ptr<Node> param;
  // In order of registration, for the Allow headers.
  std::vector<std::pair<std::string, Endpoint>> endpoints;

  const Endpoint* Find(const std::string& method) const {
    for (const auto& [m, e] : endpoints) {
      if (m == method) return &e;
    }
    return nullptr;
  }
};

struct Mux::Match {
  const Node* path_node = nullptr;  // the first node whose path matches, for 405
  const Node::Endpoint* endpoint = nullptr;
  std::vector<std::string> values;
};

Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;

util::Error Mux::CheckRoute(const std::string& method, const std::string& pattern) {
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return util::Error::New(fmt::format("http method [{}] is not supported", method));
  }
  if (pattern.empty() || pattern.front() != '/') {
    return util::Error::New(fmt::format("routing pattern must begin with '/' in [{}]", pattern));
  }
  for (const auto& seg : SplitPath(pattern)) {
    const bool braces = seg.find_first_of("{}") != std::string::npos;
    // Braces may only enclose a whole, non-empty segment: "{id}" passes, while "{}", "a{id}" and
    // "{a}{b}" are refused.
    if (braces && (!IsParamSegment(seg) || seg.size() == 2 ||
                   seg.find_first_of("{}", 1) != seg.size() - 1)) {
      return util::Error::New(fmt::format("invalid named segment [{}] in [{}]", seg, pattern));
    }
  }
  return {};
}

util::Error Mux::Handle(const std::string& method, const std::string& pattern, util::Handler h,
                        const std::vector<util::Middleware>& middleware) {
  // Checks come before the tree is touched, so a refused route leaves no nodes behind.
  if (util::Error err = CheckRoute(method, pattern)) return err;
  if (!h) return util::Error::New(fmt::format("no handler for route [{} - {}]", pattern, method));
  Node* node = root_.get();
  std::vector<std::string> names;
  for (const auto& seg : SplitPath(pattern)) {
    if (IsParamSegment(seg)) {
      names.push_back(seg.substr(1, seg.size() - 2));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
    } else {
      auto& child = node->literals[seg];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  Node::Endpoint e{Chain(std::move(h), middleware), pattern, std::move(names)};
  // A second registration of the same method at this node replaces the first and keeps its place
  // in the Allow order.
  for (auto& [m, existing] : node->endpoints) {
    if (m == method) {
      existing = std::move(e);
      return {};
    }
  }
  node->endpoints.emplace_back(method, std::move(e));
  return {};
}

Mux::Group& Mux::Group::Use(util::Middleware m) {
  middleware_.push_back(std::move(m));
  return *this;
}

// Works on a copy, so this group's own middleware list stays unchanged, unlike with Use.
Mux::Group Mux::Group::With(util::Middleware m) const {
  Group g = *this;
  g.middleware_.push_back(std::move(m));
  return g;
}

util::Error Mux::Group::Handle(const std::string& method, const std::string& pattern, util::Handler h) const {
  // The chain is built during this call; a later Use does not affect routes already registered.
  return mux_->Handle(method, pattern, std::move(h), middleware_);
}

void Mux::ServeHTTP(util::ResponseWriter& w, util::Request& r) const {
  const std::string path = r.path.empty() ? "/" : r.path;
  const auto segs = SplitPath(path);
  Match m;
  if (!Search(root_.get(), segs, 0, r.method, m)) {
    // No node with endpoints matched the path, hence 404; otherwise only the method was wrong,
    // hence 405.
    if (!m.path_node) {
      NotFound(w);
      return;
    }
    for (const auto& [method, e] : m.path_node->endpoints) w.Header().Add("Allow", method);
    w.WriteHeader(405);
    return;
  }
  const auto* e = m.endpoint;
  RouteContext rc{TrimPattern(e->pattern), {}};
  // Names and values were both collected from left to right along the path, so equal indexes
  // belong together.
  for (std::size_t i = 0; i < e->param_names.size() && i < m.values.size(); ++i) {
    rc.params.emplace_back(e->param_names[i], m.values[i]);
  }
  // A named variable, so that it lives until the handler has returned.
  detail::ScopedRequestContext scoped(r, util::WithValue(r.ctx ? r.ctx : util::Background(), &kRouteContextKey, std::move(rc)));
  e->handler(w, r);
}

// Literals are tried before the parameter, with backtracking. Given POST "/users/me" and GET
// "/users/{id}", a GET of "/users/me" first reaches the literal node, finds no GET there, and then
// matches the parameter node with id "me".
bool Mux::Search(const Node* node, const std::vector<std::string>& segs, std::size_t i,
                 const std::string& method, Match& m) {
  if (i == segs.size()) {
    if (node->endpoints.empty()) return false;
    if (!m.path_node) m.path_node = node;
    if (const auto* e = node->Find(method)) {
      m.endpoint = e;
      return true;
    }
    return false;
  }
  if (auto it = node->literals.find(segs[i]); it != node->literals.end()) {
    if (Search(it->second.get(), segs, i + 1, method, m)) return true;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/{id}".
  if (node->param && !segs[i].empty()) {
    m.values.push_back(segs[i]);
    if (Search(node->param.get(), segs, i + 1, method, m)) return true;
    // Drops the value of the failed branch; otherwise later values would be paired with the wrong
    // names.
    m.values.pop_back();
  }
  return false;
}

std::optional<RouteContext> GetRouteContext(const util::Request& r) {
  if (!r.ctx) return std::nullopt;
  if (const std::any* v = r.ctx->Value(&kRouteContextKey)) {
    if (const auto* rc = std::any_cast<RouteContext>(v)) return *rc;
  }
  return std::nullopt;
}

std::string GetRoutePattern(const util::Request& r) {
  auto rc = GetRouteContext(r);
  return rc ? rc->pattern : std::string();
}

// If a pattern repeats a name, the leftmost value wins. Search accepts no empty values, so an
// empty result means that the parameter is absent.
std::string URLParam(const util::Request& r, const std::string& name) {
  auto rc = GetRouteContext(r);
  if (!rc) return "";
  for (const auto& [k, v] : rc->params) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace qo_health
