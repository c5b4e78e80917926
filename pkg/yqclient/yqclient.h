#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "pkg/logging/logging.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/time.h"

namespace yqclient {

// The port of a YQ host given as a bare host name.
inline constexpr int defaultPort = 8080;

// The YQ host used when YQ_HOST is unset; a setting of the build.
const std::string& DefaultYQHost();

// libcurl's global set-up, done once. Every transfer of this package does it first.
void GlobalInit();
// Whether this libcurl allows GlobalInit while other threads run; where it does not, the
// process calls GlobalInit before it starts any thread.
bool GlobalInitIsThreadSafe();

// Puts one JSON document; keys keep their order.
using PutFunc = std::function<util::Error(const nlohmann::ordered_json& data)>;
// Performs one request with the data as JSON body.
using SendFunc = std::function<util::Error(const util::ContextPtr& ctx, const nlohmann::ordered_json& data)>;

// The settings of one HTTP client.
struct HTTPClient {
  // Covers the whole exchange: connecting, sending, every redirect, the answer's headers.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(1);
  int MaxRedirects = 10;
  // Times the exchange for the monitoring client; the time-out is an OS wait on real time.
  std::shared_ptr<util::Clock> Clock = util::SystemClock();
};

// The YQ put function for the URL in the variable tibcoURLEnvVar, or for tibcoEndpoint under
// YQ_HOST; empty when no usable URL can be made. The logger is not used; clock times the PUTs.
PutFunc NewHTTPPUTSender(const std::string& tibcoURLEnvVar, const std::string& tibcoEndpoint,
                         const logging::Entry& logger, std::shared_ptr<util::Clock> clock);

// The value of tibcoURLEnvVar taken whole unless unset or "default"; else tibcoEndpoint
// under YQ_HOST or the built-in default host.
std::pair<boost::urls::url, util::Error> GetTibcoURLFromEnv(const std::string& tibcoURLEnvVar,
                                                           const std::string& tibcoEndpoint);

// endpoint joined onto hostOrUrl, which is a request URL or a bare host (http, port 8080).
std::pair<boost::urls::url, util::Error> GetTibcoURL(const std::string& hostOrUrl, const std::string& endpoint);

// One request per call with the given method; only http and https are reached. The answer's
// status decides once its headers are in; connections whose answer has ended are kept for
// later calls.
SendFunc NewHTTPSender(HTTPClient client, boost::urls::url url, std::string method);

}  // namespace yqclient
