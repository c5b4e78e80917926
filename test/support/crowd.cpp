/*
 * Plays many HTTP clients at once from one thread, with raw request text, non-blocking sockets and
 * epoll. A Crowd starts Run on its thread; Run moves each connection through its states, counts in
 * tallies of its own and copies them under the mutex once a round when something changed. Tallies,
 * Settled and WaitEnded read that copy, while Close raises the stop flag and joins the thread.
 * AnswerTo is a crowd of one connection. QueueFill works apart from this, with blocking sockets
 * one after another, and UnreadAt asks the kernel's socket table.
 */
#include "test/support/crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Applied by the sweep in Run, which comes round about every half second, so a stuck connection is
// given up slightly after this time.
constexpr auto kConnectTime = std::chrono::seconds(10);

// A TCP socket to 127.0.0.1:port, connecting (non-blocking) or connected (blocking); -1 when
// it could not be had or the connection failed at once.
int OpenTo(int port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // For a non-blocking socket EINPROGRESS is the usual result and no failure. Run learns the
  // outcome later from SO_ERROR.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status of an answer that begins with head, 0 while its status line is incomplete.
int StatusIn(const std::string& head) {
  // "HTTP/1.1 200" is the shortest usable start: nine characters up to and including the blank,
  // then three digits, twelve in all.
  if (head.size() < 12 || head.rfind("HTTP/1.", 0) != 0) return 0;
  return std::atoi(head.substr(9, 3).c_str());
}

// The body of an answer that begins with head, as much of it as head holds.
std::string BodyIn(const std::string& head) {
  const auto end = head.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : head.substr(end + 4);
}

// Whether head holds a whole answer: its header and the body its Content-Length announces, or
// the crowd's share of a longer one. An answer without a Content-Length ends with its
// connection.
bool AnswerComplete(const std::string& head) {
  // Run stores no more than this many bytes, so a longer answer has to count as whole here; its
  // announced length could never be reached.
  if (head.size() >= Crowd::kAnswerBytes) return true;
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // Just the header is searched, so the same words in a body cannot be taken for the field.
  std::string lower = head.substr(0, end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  const auto field = lower.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  // 17 is the length of "\r\ncontent-length:", and strtoul skips the blank after it. If the blank
  // line begins at offset 80 and the length is 20, the answer is complete at 104 bytes: 80 + 4 +
  // 20.
  return head.size() - (end + 4) >= std::strtoul(lower.c_str() + field + 17, nullptr, 10);
}

// The unread bytes on a line of /proc/net/tcp ("slot: local-address:port remote-address:port
// state tx-queue:rx-queue ...", in hexadecimal) when its local port is port, else 0.
long long UnreadOn(const char* line, int port) {
  // Walks the line from field to field, each strtoul leaving e where the next begins; a missing
  // colon gives 0. For "0: 0100007F:1F90 00000000:0000 01 00000000:00000010" the local port is
  // 0x1F90 = 8080, the state 01 and the receive queue 0x10, so the result is 16 for port 8080 and
  // 0 for another port.
  char* e;
  std::strtoul(line, &e, 10);
  if (*e != ':') return 0;
  std::strtoul(e + 1, &e, 16);
  if (*e != ':') return 0;
  const unsigned long local_port = std::strtoul(e + 1, &e, 16);
  std::strtoul(e, &e, 16);
  if (*e != ':') return 0;
  std::strtoul(e + 1, &e, 16);
  const unsigned long state = std::strtoul(e, &e, 16);
  std::strtoull(e, &e, 16);
  if (*e != ':') return 0;
  const unsigned long long rx = std::strtoull(e + 1, &e, 16);
  // A listening socket's receive queue counts connections, not bytes.
  return local_port == static_cast<unsigned long>(port) && state != 0x0A ? static_cast<long long>(rx) : 0;
}

// A connection moves forward through these and may go to Ended from any of them. Ended is final.
enum class State { Connecting, Sending, Waiting, Ended };

struct Conn {
  int fd = -1;
  std::size_t kind = 0;
  State state = State::Connecting;
  // Offset into the request of its kind, where the next send goes on after a partial one.
  std::size_t sent = 0;
  std::string head;  // the answer, up to Crowd::kAnswerBytes
  Clock::time_point opened;
};

}  // namespace

std::string MeasurementPost(std::string_view body, std::size_t announced) {
  std::string out = "POST /v1/vantrelcomposition HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Content-Length: " +
                    std::to_string(announced) + "\r\n\r\n";
  out.append(body);
  return out;
}

std::string MeasurementPost(std::string_view body) { return MeasurementPost(body, body.size()); }

std::string ManyUnitMeasurement(std::size_t min_bytes) {
  std::string m =
      R"({"header":{"vantrelNumber":"93001","messageCreation":"2024-01-26T12:16:54.5+01:00","sequenceNumber":7,)"
      R"("messageType":"vantrelcomposition"},"vantrelComposition":{"source":"VED2",)"
      R"("measurementTime":"2024-01-26T12:16:53+01:00","vantrelUnits":[)";
  const std::string end = "]}}";
  // The test on n gives at least one unit even when min_bytes is 0. After that the loop stops at
  // the first unit that reaches the size, so the excess is less than one unit.
  for (long n = 1; n == 1 || m.size() + end.size() < min_bytes; ++n) {
    const std::string k = std::to_string(n);
    if (n > 1) m += ',';
    // The first unit alone carries cabAOperated. Both branches of the choice also supply the
    // closing quote of cabA.
    m += R"({"sortingNumber":)" + k + R"(,"cabA":"A)" + k + (n == 1 ? R"(","cabAOperated":true)" : "\"") +
         R"(,"cabB":"B)" + k + R"(","vantrelUnit":")" + std::to_string(93000 + n) + "\"}";
  }
  return m + end;
}

// The shortened body is a view into a temporary string. That string lives until the whole return
// expression is done, and MeasurementPost has copied the bytes by then.
std::vector<CrowdKind> LargeRequestKinds() {
  return {
      {"header never ends (900 KB field)",
       "POST /v1/vantrelcomposition HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Filler: " +
           std::string(900'000, 'a')},
      {"body stops short (999,000 of 1,000,000 bytes)",
       MeasurementPost(std::string_view(ManyUnitMeasurement(1'000'000)).substr(0, 999'000), 1'000'000)},
      {"complete measurement (900 KB)", MeasurementPost(ManyUnitMeasurement(900'000))},
  };
}

CrowdKind EmptyUnitsKind() {
  constexpr std::size_t kBody = 1'000'000;
  const std::string start = R"({"vantrelComposition":{"vantrelUnits":[{})", end = "]}}";
  std::string body = start;
  body.reserve(kBody);
  while (body.size() + 3 + end.size() <= kBody) body += ",{}";
  // Units take three bytes each, so the remainder is filled with blanks, which JSON allows between
  // tokens. The start has 41 bytes and the loop adds 333,318 units, giving 999,995; two blanks and
  // the three closing bytes make exactly 1,000,000.
  body.append(kBody - body.size() - end.size(), ' ');
  body += end;
  return {"a body of 1,000,000 bytes of empty units", MeasurementPost(body)};
}

// ManyUnitMeasurement returns at least 1 MiB, so cutting it to one byte less always loses the
// final brace and leaves invalid JSON, which explains the expected 400.
std::vector<RoomyRequest> RoomyRequests() {
  const std::size_t mib = std::size_t{1} << 20;
  return {
      {{"a header field of 100 KB",
        "GET /livez HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100'000, 'b') + "\r\n\r\n"},
       200},
      {{"a body of 1 MiB - 1 bytes", MeasurementPost(std::string_view(ManyUnitMeasurement(mib)).substr(0, mib - 1))},
       400},
  };
}

long Crowd::Tally::Answered(int status) const {
  const auto it = answered.find(status);
  return it == answered.end() ? 0 : it->second;
}

long Crowd::Tally::AnsweredAll() const {
  long n = 0;
  for (const auto& [status, count] : answered) n += count;
  return n;
}

long Crowd::Tally::Carrying(int status, std::string_view text) const {
  const auto it = bodies.find(status);
  if (it == bodies.end()) return 0;
  long n = 0;
  // Adds the number of answers that had this body, not the number of different bodies. An empty
  // text matches all of them.
  for (const auto& [body, count] : it->second) n += body.find(text) != std::string::npos ? count : 0;
  return n;
}

Crowd::Crowd(int port, std::vector<CrowdKind> kinds, long each)
    : port_(port), kinds_(std::move(kinds)), each_(each), tallies_(kinds_.size()) {
  // Until Run publishes its first counts, all connections must appear as connecting; with zeros,
  // Settled and WaitEnded would report success before anything had begun.
  for (auto& t : tallies_) t.connecting = each_;
  thread_ = std::thread([this] { Run(); });
}

Crowd::~Crowd() { Close(); }

std::vector<Crowd::Tally> Crowd::Tallies() const {
  std::lock_guard<std::mutex> g(mu_);
  return tallies_;
}

bool Crowd::Settled() const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& t : tallies_) {
    if (t.connecting > 0 || t.sending > 0) return false;
  }
  return true;
}

// The state is looked at before the clock, so even a timeout of 0 gets one look.
bool Crowd::WaitEnded(std::chrono::milliseconds timeout) const {
  const auto until = Clock::now() + timeout;
  for (;;) {
    bool ended = true;
    for (const auto& t : Tallies()) ended = ended && t.connecting == 0 && t.Held() == 0;
    if (ended) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// May be called again, as the destructor does, since a joined thread is no longer joinable. Run
// looks at the flag once a round, so the join can take about one epoll wait.
void Crowd::Close() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Crowd::Run() {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  // Sized once and never resized: epoll events carry an index into it, and send works out that
  // index from the element's address.
  std::vector<Conn> conns(static_cast<std::size_t>(each_) * kinds_.size());
  // Counted here and handed to the readers once a round, so that a transition costs no lock.
  std::vector<Tally> tallies(kinds_.size());

  bool changed = true;
  // An ended connection counts as answered by the status line that came on it, if any.
  auto become = [&](Conn& c, State to, bool refused = false) {
    // Each change takes the connection out of one count and puts it into another, so the counts of
    // a kind add up to each_ throughout.
    changed = true;
    Tally& t = tallies[c.kind];
    switch (c.state) {
      case State::Connecting: --t.connecting; break;
      case State::Sending: --t.sending; break;
      case State::Waiting: --t.waiting; break;
      // Lets a caller end a connection that read may have ended already, without counting it
      // twice.
      case State::Ended: return;
    }
    c.state = to;
    switch (to) {
      case State::Connecting: ++t.connecting; break;
      case State::Sending: ++t.sending; break;
      case State::Waiting: ++t.waiting; break;
      case State::Ended:
        if (refused) {
          ++t.refused;
        } else if (const int status = StatusIn(c.head); status > 0) {
          ++t.answered[status];
          ++t.bodies[status][BodyIn(c.head)];
        } else {
          ++t.closed;
        }
        // Closing the descriptor also takes it out of the epoll set.
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        // Swapping with an empty string releases the memory, which clear would keep for each ended
        // connection.
        std::string().swap(c.head);
        break;
    }
  };
  // Reads what has come, and ends the connection once its answer has.
  auto read = [&](Conn& c) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        // Bytes beyond the limit are read but dropped: with 1,000 held and 200 received, 24 are
        // kept. The subtraction cannot wrap because head never exceeds the limit.
        c.head.append(buf, std::min(static_cast<std::size_t>(n), Crowd::kAnswerBytes - c.head.size()));
        if (AnswerComplete(c.head)) {
          become(c, State::Ended);
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // Either the service closed its side or the connection failed; what has been collected
      // decides between answered and closed.
      become(c, State::Ended);
      return;
    }
  };
  auto send = [&](Conn& c) {
    const std::string& request = kinds_[c.kind].request;
    while (c.sent < request.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the service has closed would raise SIGPIPE
      // and by default kill the test process.
      const ssize_t n = ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        bytes_sent_ += n;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      // Refused midway: an answer may have come before the close.
      read(c);
      become(c, State::Ended);
      return;
    }
    epoll_event ev{};
    // EPOLLOUT is dropped once all is sent. The socket stays writable, so keeping it would wake
    // epoll_wait at once in each round.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(&c - conns.data());
    ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
    become(c, State::Waiting);
  };

  for (long i = 0; i < static_cast<long>(conns.size()); ++i) {
    Conn& c = conns[static_cast<std::size_t>(i)];
    // Deals the kinds out in turn, so with three kinds the connections go 0, 1, 2, 0, 1 and so on.
    c.kind = static_cast<std::size_t>(i) % kinds_.size();
    // Counted before the socket is opened, because become subtracts from this count when the
    // opening fails.
    ++tallies[c.kind].connecting;
    c.opened = Clock::now();
    c.fd = OpenTo(port_, true);
    if (c.fd < 0) {
      become(c, State::Ended, true);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = static_cast<std::uint64_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }

  std::vector<epoll_event> events(1024);
  auto swept = Clock::now();
  while (!stop_) {
    if (changed) {
      std::lock_guard<std::mutex> g(mu_);
      tallies_ = tallies;
      changed = false;
    }
    // The 50 ms limit lets the stop flag and the sweep be looked at even when no socket has news.
    const int k = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int i = 0; i < k; ++i) {
      Conn& c = conns[events[i].data.u64];
      const auto ev = events[i].events;
      // The first event on a connecting socket means that the handshake has ended, well or badly,
      // and SO_ERROR tells which.
      if (c.state == State::Connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          become(c, State::Ended, true);
          continue;
        }
        become(c, State::Sending);
      }
      // Reading comes before sending, so an answer given before the request was complete is taken.
      // It may end the connection, hence the fresh look at the state on the next line.
      if (c.state != State::Ended && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) read(c);
      if (c.state == State::Sending && (ev & EPOLLOUT)) send(c);
    }
    // A handshake the service's full accept queue dropped would be retried for minutes.
    if (Clock::now() - swept > std::chrono::milliseconds(500)) {
      swept = Clock::now();
      for (auto& c : conns) {
        if (c.state == State::Connecting && swept - c.opened > kConnectTime) become(c, State::Ended, true);
      }
    }
  }
  {
    // Hands over the last round's changes. Connections still open keep the state they had and are
    // closed below without being counted as ended.
    std::lock_guard<std::mutex> g(mu_);
    tallies_ = tallies;
  }
  for (auto& c : conns) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ::close(ep);
}

int AnswerTo(int port, const std::string& request, std::chrono::milliseconds timeout) {
  Crowd one(port, {{"", request}}, 1);
  if (!one.WaitEnded(timeout)) return 0;
  const auto answered = one.Tallies()[0].answered;
  // One connection can add at most one status, so the first entry is the answer.
  return answered.empty() ? 0 : answered.begin()->first;
}

long long UnreadAt(int port) {
  // Read often, with thousands of lines: parsed in place, in one buffer.
  const int fd = ::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long long unread = 0;
  char buf[1 << 16];
  std::size_t have = 0;
  bool titles = true;
  ssize_t n;
  // One byte is held back for the terminator written after each read.
  while ((n = ::read(fd, buf + have, sizeof buf - 1 - have)) > 0) {
    have += static_cast<std::size_t>(n);
    buf[have] = '\0';
    char* line = buf;
    for (char* nl; (nl = static_cast<char*>(std::memchr(line, '\n', have - (line - buf)))) != nullptr; line = nl + 1) {
      *nl = '\0';
      // The first line of the table holds column titles and is skipped.
      if (!titles) unread += UnreadOn(line, port);
      titles = false;
    }
    // An incomplete last line moves to the front of the buffer, and the next read continues it.
    have -= static_cast<std::size_t>(line - buf);
    std::memmove(buf, line, have);
  }
  ::close(fd);
  return unread;
}

QueueFill::QueueFill(int port, const std::string& post, std::chrono::milliseconds patience, long at_most) {
  // 1,500 ms becomes 1 s and 500,000 us. The patience must be above 0, since a zero SO_RCVTIMEO
  // means waiting without limit.
  const timeval tv{static_cast<time_t>(patience.count() / 1000), static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  for (long i = 0; i < at_most; ++i) {
    const int fd = OpenTo(port, false);
    if (fd < 0) {
      error_ = "could not connect";
      return;
    }
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, post.data(), post.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(post.size())) {
      ::close(fd);
      error_ = "could not send";
      return;
    }
    std::string head;
    char buf[512];
    ssize_t n;
    while (StatusIn(head) == 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) head.append(buf, static_cast<std::size_t>(n));
    const int status = StatusIn(head);
    // Worked out before the close, which may change errno.
    const bool waits = status == 0 && head.empty() && (errno == EAGAIN || errno == EWOULDBLOCK);
    ::close(fd);
    if (waits) {
      full_ = true;
      return;
    }
    // A connection that ended without a status line also comes here, reported as 0.
    if (status != 200) {
      error_ = "a POST was answered " + std::to_string(status);
      return;
    }
    ++answered_;
  }
  // Reached when at_most POSTs all got 200, so the queue never made one wait and full_ stays
  // false.
  error_ = "every POST was answered";
}

}  // namespace testsupport
