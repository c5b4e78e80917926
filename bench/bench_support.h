#pragma once

// What the benchmarks share: lean HTTP/1.1 exchanges on bare loopback sockets, so that a load
// generator's own work weighs little against the service's, the service binary they run, and
// the processor time a process has used (the tests' helpers read its other figures and give
// the percentiles).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "test/support/prober.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// A connected socket to 127.0.0.1:port (no Nagle; connecting, reads and writes give up after
// 5 s), or -1.
int ConnectLoopback(int port);

// Reads one answer from a kept connection and returns its status, 0 when the connection
// failed. Whatever arrived after the answer stays in pending for the next one.
int ReadAnswer(int fd, std::string& pending);

// Sends the request on a new connection and reads until the peer closes it. Returns the
// answer's status, 0 when the exchange failed.
int ExchangeOnce(int port, const std::string& request);

// A valid measurement (the README's example: two units), and its POST asking the service to
// close the connection after the answer or not.
extern const std::string kMeasurement;
const std::string& PostRequest(bool keep_alive = false);

using testsupport::Percentile;
double MillisBetween(Clock::time_point a, Clock::time_point b);

// The service binary to run: the one named by VANTREL_SERVICE_BINARY when it is set, so that one
// build of a benchmark can run against the service before and after a change; else `built`.
std::string ServiceBinary(const char* built);

// The processor time the process has used so far, user and system, in seconds; -1 when
// that cannot be read.
double ProcessorSeconds(pid_t pid);

}  // namespace bench
