/*
 * Mounts declared route groups on the path router and answers the health endpoints. Registration
 * checks the whole group first, then puts name, group and route middleware around each handler and
 * records the route's name. When a request arrives, the name layer looks that name up and places
 * it in the context; on health routes another layer adds the readiness conditions, which the
 * endpoint handlers read back. The name and condition maps have no locks, so both must be filled
 * before serving starts.
 */
#include "modules/qo-health/router.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/util/json.h"

namespace qo_health {

const util::Error ErrRouteGroupValidation = util::Error::New("route group validation error");

namespace {

// Keys of the values the router keeps in a request's context.
struct contextKey {
  // Contexts are searched by the address of one of the constants below, so the code that stores a
  // value and the code that reads it must name the same constant.
  const char* name;
};
const contextKey kReadinessConditionsKey{"readinessConditions"};
const contextKey kRouteNameKey{"routeName"};

// GET on "/item/{id}" gives "/item/{id}-GET". Registration and lookup both build the key here and
// so agree on its form.
std::string getNameKey(const std::string& pattern, const std::string& method) { return pattern + "-" + method; }

// "infoz" becomes "/infoz", "" becomes "/", and "/ready" stays as it is.
std::string preparePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  return "/" + path;
}

// Wrapping the sentinel lets callers test with Is, whatever the detail says.
util::Error validationError(const std::string& detail) {
  return util::Error::Wrapf(fmt::format("{}: {}", ErrRouteGroupValidation.Text(), detail), {ErrRouteGroupValidation});
}

// The health endpoints.
struct handler {
  std::string serviceName;

  void getInfo(util::ResponseWriter& w, util::Request& r) const {
    std::string body;
    // The whole body is built before any header or byte is written, so an exception here can still
    // be answered with a 500. The ordered type keeps service_name ahead of readiness_conditions.
    try {
      nlohmann::ordered_json states = nlohmann::ordered_json::object();
      for (const auto& [name, ready] : GetReadinessConditionsFromCtx(r).getState()) states[name] = ready;
      nlohmann::ordered_json info = nlohmann::ordered_json::object();
      info["service_name"] = serviceName;
      info["readiness_conditions"] = std::move(states);
      body = util::DumpJSON(info);
    } catch (const std::exception&) {
      w.WriteHeader(500);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.Write(body);
  }

  // Writing nothing leaves the default answer, 200 with an empty body.
  void getLive(util::ResponseWriter&, util::Request&) const {}

  void getReady(util::ResponseWriter& w, util::Request& r) const {
    if (!GetReadinessConditionsFromCtx(r).AllReady()) w.WriteHeader(500);
  }
};

}  // namespace

RouteGroup NewRouteGroup() {
  RouteGroup g;
  g.impl_ = std::make_shared<RouteGroup::Impl>();
  return g;
}

// Callers have checked impl_. A second declaration of the same pattern and method replaces the
// first.
void RouteGroup::setRoute(const std::string& pattern, const std::string& method, handlerRoute route) {
  impl_->handlerRoutes[pattern][method] = std::move(route);
}

util::Error RouteGroup::Validate() const {
  if (!impl_) return validationError("nil object");
  if (impl_->handlerRoutes.empty()) return validationError("no routes supplied");
  for (const auto& [pattern, methods] : impl_->handlerRoutes) {
    for (const auto& [method, route] : methods) {
      if (!route.handler && !route.handlerFunc) {
        return validationError(fmt::format("no handler or handlerFunc for route[{} - {}]", pattern, method));
      }
    }
  }
  return {};
}

util::Error Router::RegisterGroup(const RouteGroup& group) {
  // This also turns away an absent group, so impl_ can be dereferenced below.
  if (util::Error err = group.Validate()) return err;
  // A route the platform router cannot take would leave the group half mounted.
  for (const auto& [pattern, methods] : group.impl_->handlerRoutes) {
    for (const auto& [method, route] : methods) {
      if (util::Error err = Mux::CheckRoute(method, pattern)) {
        return util::Error::Wrapf(fmt::format("{}: {}", ErrRouteGroupValidation.Text(), err.Text()),
                                  {ErrRouteGroupValidation, err});
      }
    }
  }

  Mux::Group g = NewGroup();
  // Added first and therefore outermost, so the group's and the route's own middleware already see
  // the route name.
  g.Use([this](util::Handler next) { return nameMiddleware(std::move(next)); });
  for (const auto& m : group.impl_->middleware) g.Use(m);
  for (const auto& [pattern, methods] : group.impl_->handlerRoutes) {
    for (const auto& [method, route] : methods) {
      // Each route starts from a fresh copy, so its middleware does not carry over to the next
      // route.
      Mux::Group sub = g;
      for (const auto& m : route.middleware) sub = sub.With(m);
      if (util::Error err = sub.Handle(method, pattern, route.handler ? route.handler : route.handlerFunc)) {
        return err;  // unreachable: checked above
      }
      const std::string key = getNameKey(pattern, method);
      routeNames[key] = route.name.empty() ? key : route.name;
    }
  }
  return {};
}

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  // The map and the caller share this object, so a state set by the caller shows in the next
  // health request. Someone holding a replaced condition can still set it, but it no longer
  // counts.
  auto c = std::make_shared<ReadinessCondition>(name);
  (*readinessConditions)[name] = c;
  return c;
}

util::Handler Router::ReadinessMiddleware(util::Handler next) {
  return [conditions = readinessConditions, next = std::move(next)](util::ResponseWriter& w, util::Request& r) {
    // The stored type must be exactly this pointer to const, because the any_cast in
    // GetReadinessConditionsFromCtx matches no other type.
    std::shared_ptr<const ReadinessConditions> shared = conditions;
    detail::ScopedRequestContext scoped(r, util::WithValue(r.ctx ? r.ctx : util::Background(), &kReadinessConditionsKey, shared));
    next(w, r);
  };
}

util::Handler Router::nameMiddleware(util::Handler next) {
  return [this, next = std::move(next)](util::ResponseWriter& w, util::Request& r) {
    auto rc = GetRouteContext(r);
    if (!rc) {
      next(w, r);
      return;
    }
    const std::string key = getNameKey(rc->pattern, r.method);
    auto it = routeNames.find(key);
    std::string name = it != routeNames.end() ? it->second : key;
    detail::ScopedRequestContext scoped(r, util::WithValue(r.ctx ? r.ctx : util::Background(), &kRouteNameKey, std::move(name)));
    next(w, r);
  };
}

util::Handler Router::Handler() {
  // shared_from_this needs a router owned by a shared_ptr, as NewRouterWithConfig creates it.
  return [self = shared_from_this()](util::ResponseWriter& w, util::Request& r) { self->ServeHTTP(w, r); };
}

std::function<void()> Router::ListenAndServe(util::WaitGroup& wg, const std::string& host, uint64_t port,
                                             async::ServerOptions opts) {
  return async::StartServer(wg, host, port, Handler(), std::move(opts));
}

std::pair<std::shared_ptr<Router>, util::Error> NewRouter(const std::string& serviceName) {
  return NewRouterWithConfig(serviceName, HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

std::pair<std::shared_ptr<Router>, util::Error> NewRouterWithConfig(const std::string& serviceName,
                                                                    const HealthEndpointsConfig& cfg) {
  auto router = std::make_shared<Router>(Router::Token{});
  auto h = std::make_shared<const handler>(handler{serviceName});
  RouteGroup group = NewRouteGroup();
  // The routes built with this middleware belong to the router, so a raw pointer avoids an
  // ownership cycle.
  Router* raw = router.get();
  group.WithMiddleware([raw](util::Handler next) { return raw->ReadinessMiddleware(std::move(next)); });
  group.WithHandlerFunc(preparePath(cfg.InfoPath), "GET", cfg.InfoPath,
                        [h](util::ResponseWriter& w, util::Request& r) { h->getInfo(w, r); });
  group.WithHandlerFunc(preparePath(cfg.LivenessPath), "GET", cfg.LivenessPath,
                        [h](util::ResponseWriter& w, util::Request& r) { h->getLive(w, r); });
  group.WithHandlerFunc(preparePath(cfg.ReadinessPath), "GET", cfg.ReadinessPath,
                        [h](util::ResponseWriter& w, util::Request& r) { h->getReady(w, r); });
  if (util::Error err = router->RegisterGroup(group)) {
    // The router is returned even on failure, so callers must look at the error.
    return {router, util::WrapPrefix("failed to setup health routes: ", err)};
  }
  return {router, {}};
}

ReadinessConditions GetReadinessConditionsFromCtx(const util::Request& r) {
  if (r.ctx) {
    if (const std::any* v = r.ctx->Value(&kReadinessConditionsKey)) {
      // Copies the map but shares the conditions, so later state changes remain visible through
      // the copy.
      if (const auto* c = std::any_cast<std::shared_ptr<const ReadinessConditions>>(v); c && *c) return **c;
    }
  }
  return {};
}

std::string GetRouteName(const util::Request& r) {
  if (r.ctx) {
    if (const std::any* v = r.ctx->Value(&kRouteNameKey)) {
      if (const auto* s = std::any_cast<std::string>(v)) return *s;
    }
  }
  return "";
}

}  // namespace qo_health
