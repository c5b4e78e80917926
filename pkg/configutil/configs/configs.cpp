/*
 * Ties configuration keys to the fields of the option structs, one Describe for each struct; a key
 * missing here has no field to fill.
 */
#include "pkg/configutil/configs/configs.h"

namespace config {

void Schema<circuitbreaker::Options>::Describe(Fields& f, circuitbreaker::Options& o) {
  f.Field("timeout", o.Timeout)
      .Field("count_reset_interval", o.CountResetInterval)
      .Field("halfopen_maxrequests", o.HalfOpenMaxRequests)
      .Field("closed_maxerrors", o.ClosedMaxErrors);
}

void Schema<sender::HandlerOptions>::Describe(Fields& f, sender::HandlerOptions& o) {
  // Nested under the handler key, this yields paths such as handler.circuitbreaker.timeout.
  f.Field("circuitbreaker", o.CircuitBreaker);
}

void Schema<configs::ConnectionConfig>::Describe(Fields& f, configs::ConnectionConfig& c) {
  f.Field("enabled", c.Enabled)
      .Field("interval", c.Interval)
      .Field("timeout", c.Timeout)
      .Field("address", c.Address)
      .Field("handler", c.Handler);
}

}  // namespace config
