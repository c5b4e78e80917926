#pragma once

// Crowds of clients for the tests and the benchmark that put the service under many large
// requests at once. Each connection sends its request without waiting on any other, and what
// the service does with each (answers it, closes it, or holds it) is counted.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// The POST of a measurement to the VED2 intake. Its header announces `announced` bytes of
// body (the body's own size by default), so that a shorter body stops short.
std::string MeasurementPost(std::string_view body, std::size_t announced);
std::string MeasurementPost(std::string_view body);

// A valid measurement of at least min_bytes of JSON: a train of many units numbered 1, 2,
// 3 ... in list order, each with ordinary short fields. Its size is in its length, not in any
// one long text, so it is decoded as any measurement is.
std::string ManyUnitMeasurement(std::size_t min_bytes);

struct CrowdKind {
  std::string name;
  std::string request;  // all that a connection of this kind sends; then it waits
};

// The large requests a crowd holds at once: a POST whose header grows to 900 KB and never
// ends, one that announces a body of 1,000,000 bytes and sends all but the last 1,000, and a
// complete measurement of about 900 KB.
std::vector<CrowdKind> LargeRequestKinds();

// A complete POST of a body of 1,000,000 bytes that holds a list of empty units and nothing
// else, `{"vantrelComposition":{"vantrelUnits":[{},{},...]}}`: about 333,000 units at three
// bytes each, every one of which decodes into far more.
CrowdKind EmptyUnitsKind();

// What the service serves whenever it has room, whatever crowd came before: a single header
// field of 100 KB, and a body of 1 MiB - 1 bytes, the largest allowed. The body is a
// measurement cut short, answered 400 without reaching the queue.
struct RoomyRequest {
  CrowdKind request;
  int status;  // what it is answered
};
std::vector<RoomyRequest> RoomyRequests();

// Opens `each` connections of every kind at once, the kinds interleaved, on a thread of its
// own. Every connection sends its request as fast as the service reads it, and reads what the
// service answers; the connections stay open until the service closes them, their answer has
// come, or the crowd ends.
class Crowd {
 public:
  static constexpr std::size_t kAnswerBytes = 1024;

  struct Tally {
    long connecting = 0;
    long sending = 0;  // connected, part of its request not yet taken by the service
    long waiting = 0;  // whole request sent, no answer yet
    long refused = 0;  // could not connect within 10 s
    long closed = 0;   // closed or reset by the service without an answer
    // By status. A connection is closed by the crowd once its answer came: its header and the
    // body it announces (an answer's first kAnswerBytes bytes, when it is longer), or what came
    // before the service closed the connection.
    std::map<int, long> answered;
    // By status, how many answers came with each body (as much of it as came).
    std::map<int, std::map<std::string, long>> bodies;

    long Held() const { return sending + waiting; }
    long Answered(int status) const;
    long AnsweredAll() const;
    // The answers of that status whose body holds text.
    long Carrying(int status, std::string_view text) const;
  };

  Crowd(int port, std::vector<CrowdKind> kinds, long each);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  const std::vector<CrowdKind>& Kinds() const { return kinds_; }
  // One for each kind, as they stand now.
  std::vector<Tally> Tallies() const;
  // No connection is connecting or sending any more: each has sent its whole request, or
  // has ended.
  bool Settled() const;
  // Waits until every connection has ended: answered, closed or not connected. Returns
  // whether they all had within the time.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // What all connections have sent so far; it stops growing when the service stops reading.
  long long BytesSent() const { return bytes_sent_; }
  // Closes every connection at once.
  void Close();

 private:
  void Run();

  const int port_;
  const std::vector<CrowdKind> kinds_;
  const long each_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> bytes_sent_{0};
  mutable std::mutex mu_;
  std::vector<Tally> tallies_;
  std::thread thread_;
};

// Sends request on a connection of its own; the status it is answered, 0 when the connection
// closed without an answer or none came within the time.
int AnswerTo(int port, const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// What has arrived on the connections that 127.0.0.1:port accepted (or has yet to accept) and
// has not been read from them yet: what a crowd sent that the service has not taken; -1 when
// that cannot be read.
long long UnreadAt(int port);

// Fills the service's measurement queue while its stream task is stuck: POSTs `post` on a new
// connection each until one is not answered within `patience`. That one gives up its place,
// so the queue holds the answered ones only.
class QueueFill {
 public:
  QueueFill(int port, const std::string& post, std::chrono::milliseconds patience = std::chrono::milliseconds(300),
            long at_most = 1000);

  // The POSTs answered 200, each of them queued.
  long Answered() const { return answered_; }
  // One POST had to wait: the queue is full.
  bool Full() const { return full_; }
  // Why the queue was not found full, when it was not.
  const std::string& Error() const { return error_; }

 private:
  long answered_ = 0;
  bool full_ = false;
  std::string error_;
};

}  // namespace testsupport
