#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "modules/async/async.h"
#include "modules/qo-health/mux.h"
#include "modules/qo-health/readiness.h"
#include "pkg/util/error.h"
#include "pkg/util/http.h"
#include "pkg/util/waitgroup.h"

namespace qo_health {

// Every error of RouteGroup::Validate wraps it.
extern const util::Error ErrRouteGroupValidation;  // "route group validation error"

// Paths of the health endpoints; each text, unchanged, is also the route's name.
struct HealthEndpointsConfig {
  std::string InfoPath;
  std::string LivenessPath;
  std::string ReadinessPath;
};

// Anything with ServeHTTP, as the VED2 handler.
template <typename T>
concept HTTPHandler = requires(T& t, util::ResponseWriter& w, util::Request& r) { t.ServeHTTP(w, r); };

// Routes, names and middleware declared first and registered on a Router in one step.
// Copies share one group; a default-constructed group is absent.
class RouteGroup {
 public:
  RouteGroup() = default;

  bool IsNil() const { return impl_ == nullptr; }

  // Declares the route of pattern and method; an absent handler changes nothing.
  template <HTTPHandler T, typename... M>
  RouteGroup& WithHandler(const std::string& pattern, const std::string& method, const std::string& name,
                          std::shared_ptr<T> handler, M&&... middleware) {
    if (!impl_ || !handler) return *this;
    util::Handler bound = [handler](util::ResponseWriter& w, util::Request& r) { handler->ServeHTTP(w, r); };
    setRoute(pattern, method, {name, std::move(bound), nullptr, {util::Middleware(std::forward<M>(middleware))...}});
    return *this;
  }
  template <typename... M>
  RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method, const std::string& name,
                              util::Handler handlerFunc, M&&... middleware) {
    if (!impl_ || !handlerFunc) return *this;
    setRoute(pattern, method,
             {name, nullptr, std::move(handlerFunc), {util::Middleware(std::forward<M>(middleware))...}});
    return *this;
  }
  // Appends middleware that applies to every route of the group, in order.
  template <typename... M>
  RouteGroup& WithMiddleware(M&&... middleware) {
    if (impl_) (impl_->middleware.push_back(util::Middleware(std::forward<M>(middleware))), ...);
    return *this;
  }

  // The first rule the group breaks, or no error.
  util::Error Validate() const;

 private:
  friend class Router;
  friend RouteGroup NewRouteGroup();

  struct handlerRoute {
    std::string name;
    util::Handler handler;      // a handler object, bound
    util::Handler handlerFunc;  // a handler function
    std::vector<util::Middleware> middleware;
  };
  struct Impl {
    std::map<std::string, std::map<std::string, handlerRoute>> handlerRoutes;
    std::vector<util::Middleware> middleware;
  };

  void setRoute(const std::string& pattern, const std::string& method, handlerRoute route);

  std::shared_ptr<Impl> impl_;
};

RouteGroup NewRouteGroup();

// The service's HTTP router: the platform router (Mux) with the health endpoints, route
// groups and readiness conditions. Built and filled before serving starts.
class Router : public Mux, public std::enable_shared_from_this<Router> {
  struct Token {};

 public:
  explicit Router(Token) {}

  // Validates the group, then mounts it; nothing of a group that fails is registered.
  util::Error RegisterGroup(const RouteGroup& group);

  // A new, not ready condition, replacing one of the same name.
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name);

  // Passes each request on with the router's readiness conditions in its context.
  util::Handler ReadinessMiddleware(util::Handler next);

  // Serves every request through this router, keeping it alive.
  util::Handler Handler();

  // Starts the HTTP server runner with this router; returns its shutdown function.
  std::function<void()> ListenAndServe(util::WaitGroup& wg, const std::string& host, uint64_t port,
                                       async::ServerOptions opts = {});

 private:
  friend std::pair<std::shared_ptr<Router>, util::Error> NewRouterWithConfig(const std::string&,
                                                                             const HealthEndpointsConfig&);
  util::Handler nameMiddleware(util::Handler next);

  std::map<std::string, std::string> routeNames;
  std::shared_ptr<ReadinessConditions> readinessConditions = std::make_shared<ReadinessConditions>();
};

// The router with the endpoints infoz, livez and readyz.
std::pair<std::shared_ptr<Router>, util::Error> NewRouter(const std::string& serviceName);
std::pair<std::shared_ptr<Router>, util::Error> NewRouterWithConfig(const std::string& serviceName,
                                                                    const HealthEndpointsConfig& cfg);

// The conditions a health request carries, or an empty set.
ReadinessConditions GetReadinessConditionsFromCtx(const util::Request& r);
// The name of the route the request took: its declared name, else its name key
// (pattern "-" method); "" for a request that went through no route group.
std::string GetRouteName(const util::Request& r);

}  // namespace qo_health
