#pragma once

#include <memory>
#include <utility>

#include "internal/hal/ved2/handler.h"
#include "modules/morvane/morvane.h"
#include "modules/qo-health/router.h"
#include "pkg/util/error.h"
#include "pkg/util/http.h"
#include "pkg/util/time.h"

namespace api {

inline constexpr const char* kCompositionPath = "/v1/vantrelcomposition";
inline constexpr const char* kCompositionRouteName = "vantrelComposition";

// The cross-origin filter of the composition route: methods PUT and POST, any origin,
// request headers Origin, Accept and Content-Type, nothing exposed, no credentials, no
// max age. Preflights are answered here with 200 and an empty body and go no further;
// every other request passes on.
util::Middleware NewCORSFilter();

// The service's router: the health endpoints and, when a VED2 handler is given, the
// composition route behind the cross-origin filter and the request timing (on clock) of the
// process-wide monitoring client. No router and the error when it cannot be built.
std::pair<std::shared_ptr<qo_health::Router>, util::Error> NewRouter(std::shared_ptr<ved2::VED2Handler> handler,
                                                                     std::shared_ptr<util::Clock> clock);

// The same with the requests timed into wq.
std::pair<std::shared_ptr<qo_health::Router>, util::Error> newRouter(std::shared_ptr<ved2::VED2Handler> handler,
                                                                     std::shared_ptr<morvane::Morvane> wq,
                                                                     std::shared_ptr<util::Clock> clock);

// Records the requests that the HTTP server refuses by itself (503 when the request budget is
// spent) into the same request timings as the composition route's answers; requests on other
// paths are not recorded, as with the route's own timing.
util::AnswerObserver NewRefusalRecorder(std::shared_ptr<util::Clock> clock);
// The same, recording into wq.
util::AnswerObserver newRefusalRecorder(std::shared_ptr<morvane::Morvane> wq, std::shared_ptr<util::Clock> clock);

}  // namespace api
