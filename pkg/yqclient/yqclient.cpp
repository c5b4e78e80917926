#include "pkg/yqclient/yqclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "pkg/env/env.h"
#include "modules/morvane/http/trace.h"
#include "modules/morvane/morvane.h"
#include "pkg/util/json.h"
#include "pkg/util/text.h"
#include "pkg/util/url.h"

#ifndef VANTREL_YQ_DEFAULT_HOST
#define VANTREL_YQ_DEFAULT_HOST "yq"
#endif

namespace yqclient {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// An absolute URI or a path that begins with "/"; fragments are not split off.
std::pair<boost::urls::url, util::Error> ParseRequestURI(const std::string& raw) {
  if (!raw.empty() && raw.front() == '/') {
    auto r = boost::urls::parse_origin_form(raw);
    if (r) return {boost::urls::url(*r), {}};
    return {{}, util::Error::New(fmt::format("parse \"{}\": {}", util::MaskURLPassword(raw), r.error().message()))};
  }
  auto r = boost::urls::parse_uri(raw);
  if (r) return {boost::urls::url(*r), {}};
  return {{}, util::Error::New(fmt::format("parse \"{}\": invalid URI for request", util::MaskURLPassword(raw)))};
}

// Lexical clean of a slash-separated path: no doubled slashes, "." or ".." segments.
std::string CleanPath(const std::string& p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) joined += '/';
    joined += out[k];
  }
  if (rooted) return "/" + joined;
  return joined.empty() ? "." : joined;
}

// "Put" from "PUT", as the request's operation is named in errors.
std::string OpName(const std::string& method) {
  if (method.empty()) return method;
  return method.substr(0, 1) + util::ToLowerASCII(std::string_view(method).substr(1));
}

std::string EnvFirst(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

bool IsLoopbackHost(const boost::urls::url& u) {
  std::string host = u.host_address();
  if (util::EqualFold(host, "localhost")) return true;
  if (u.host_type() == boost::urls::host_type::ipv4) return u.host_ipv4_address().is_loopback();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    auto v6 = u.host_ipv6_address();
    return v6.is_loopback();
  }
  return false;
}

// The proxy for one hop from the environment; "" goes direct.
std::string ProxyFor(const boost::urls::url& u) {
  if (IsLoopbackHost(u)) return "";
  if (util::EqualFold(u.scheme(), "https")) return EnvFirst("HTTPS_PROXY", "https_proxy");
  return EnvFirst("HTTP_PROXY", "http_proxy");
}

constexpr std::string_view kDeadlineCause = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";

// A failed transfer's cause in words that stay the same from one failure to the next.
// libcurl's own messages carry milliseconds and byte counts, and every new text is a new
// message to the log deduplicator.
std::string TransferCause(CURLcode rc, long os_errno, const boost::urls::url& target) {
  auto sys = [os_errno](std::string_view otherwise) -> std::string {
    switch (os_errno) {
      case ECONNREFUSED: return "connection refused";
      case ECONNRESET: return "connection reset by peer";
      case EPIPE: return "broken pipe";
      case ETIMEDOUT: return "connection timed out";
      case ENETUNREACH: return "network is unreachable";
      case EHOSTUNREACH: return "no route to host";
      case EADDRNOTAVAIL: return "cannot assign requested address";
      default: return std::string(otherwise);
    }
  };
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return std::string(kDeadlineCause);
    case CURLE_COULDNT_RESOLVE_HOST: return fmt::format("lookup {}: no such host", target.host_address());
    case CURLE_COULDNT_RESOLVE_PROXY: return "proxyconnect: no such host";
    case CURLE_COULDNT_CONNECT: return sys("cannot connect");
    case CURLE_SEND_ERROR: return sys("connection lost while sending");
    case CURLE_RECV_ERROR: return sys("connection lost while reading");
    case CURLE_GOT_NOTHING: return "server closed the connection without answering";
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL: return "malformed HTTP response";
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return "HTTP/2 protocol error";
    case CURLE_PROXY: return "proxyconnect: the proxy refused the tunnel";
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed";
    case CURLE_PEER_FAILED_VERIFICATION: return "TLS certificate not trusted";
    case CURLE_SSL_CACERT_BADFILE: return "TLS trust store unreadable";
    case CURLE_OUT_OF_MEMORY: return "out of memory";
    default: return curl_easy_strerror(rc);  // one fixed text per code
  }
}

// Body bytes already there when the headers end are taken up to this many, so a short
// answer leaves its connection fit for the next request.
constexpr size_t kBodyTakenAlong = 64 * 1024;

struct HopState {
  std::string location;
  int block_status = 0;  // status of the header block being read
  bool decided = false;  // the final answer's header block has ended
  size_t body_bytes = 0;
};

size_t OnHeader(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<HopState*>(ud);
  std::string_view line(buf, size * n);
  // Each status line opens a new answer (an interim 1xx, say).
  if (line.substr(0, 5) == "HTTP/") {
    hop->location.clear();
    hop->block_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, hop->block_status);
    }
  } else if (line.size() >= 9 && util::EqualFold(line.substr(0, 9), "location:")) {
    hop->location = std::string(Trim(line.substr(9)));
  } else if (line == "\r\n" || line == "\n") {
    if (hop->block_status >= 200) hop->decided = true;
  }
  return size * n;
}

size_t OnBody(char*, size_t size, size_t n, void* ud) {
  static_cast<HopState*>(ud)->body_bytes += size * n;
  return size * n;
}

// An easy handle driven through a multi handle of its own, so the exchange can end when
// the answer's headers are in, whatever the body does.
struct Transfer {
  CURLM* multi = (GlobalInit(), curl_multi_init());
  CURL* easy = curl_easy_init();
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  bool Usable() const { return multi && easy; }
};

// Idle transfers with the connections their multi handles keep. A request takes one and
// gives it back, so consecutive requests find the connection of the one before, and
// concurrent requests never share a handle.
class TransferPool {
 public:
  std::unique_ptr<Transfer> Take() {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!idle_.empty()) {
        auto t = std::move(idle_.back());
        idle_.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }
  void Give(std::unique_ptr<Transfer> t) {
    if (!t->Usable()) return;
    std::lock_guard<std::mutex> g(mu_);
    // A surplus transfer closes its connections after the lock is let go.
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(t));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_;
};

// Lives to the end of the process: its handles must not be cleaned up after libcurl's
// global clean-up.
TransferPool& Pool() {
  static auto* pool = new TransferPool;
  return *pool;
}

struct Lease {
  std::unique_ptr<Transfer> t = Pool().Take();
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (t) Pool().Give(std::move(t));
  }
};

// Runs the request set on t.easy until the final answer's header block has ended, the
// transfer fails, the deadline passes or ctx ends. Body bytes that are already there are
// taken along; a body still under way is not waited for, and its connection is closed as
// the handle leaves the multi handle.
CURLcode Perform(Transfer& t, HopState& hop, std::chrono::steady_clock::time_point deadline,
                 const util::ContextPtr& ctx) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return CURLE_FAILED_INIT;
  uint64_t hook = ctx->OnDone([multi = t.multi] { curl_multi_wakeup(multi); });
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(t.multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(t.multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        rc = m->data.result;
      }
    }
    if (finished) break;
    if (ctx->Done()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    int ready = 0;
    int wait_ms = hop.decided ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 60000));
    curl_multi_poll(t.multi, nullptr, 0, wait_ms, &ready);
    if (hop.decided && (ready == 0 || hop.body_bytes > kBodyTakenAlong)) break;
  }
  ctx->RemoveOnDone(hook);
  curl_multi_remove_handle(t.multi, t.easy);
  return rc;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const char* h) { list = curl_slist_append(list, h); }
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool GlobalInitIsThreadSafe() {
  return (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE) != 0;
}

const std::string& DefaultYQHost() {
  static const std::string host = VANTREL_YQ_DEFAULT_HOST;
  return host;
}

std::pair<boost::urls::url, util::Error> GetTibcoURL(const std::string& hostOrUrl, const std::string& endpoint) {
  auto [u, err] = ParseRequestURI(hostOrUrl);
  if (err) {
    std::tie(u, err) = ParseRequestURI(fmt::format("http://{}:{}", hostOrUrl, defaultPort));
    if (err) return {{}, err};
  }
  std::string ep = endpoint;
  if (!ep.empty() && ep.front() == '/') ep.erase(0, 1);

  std::string base = u.path();
  std::string joined;
  if (base.empty() || base.front() != '/') {
    // A relative base stays relative, without ".." climbing out of it.
    joined = CleanPath("/" + base + (ep.empty() ? "" : "/" + ep)).substr(1);
  } else {
    joined = CleanPath(base + (ep.empty() ? "" : "/" + ep));
  }
  if (!ep.empty() && ep.back() == '/' && (joined.empty() || joined.back() != '/')) joined += '/';
  if (u.has_authority() && !joined.empty() && joined.front() != '/') joined.insert(joined.begin(), '/');
  u.set_path(joined);
  return {u, {}};
}

std::pair<boost::urls::url, util::Error> GetTibcoURLFromEnv(const std::string& tibcoURLEnvVar,
                                                           const std::string& tibcoEndpoint) {
  std::string value = env::GetEnvOrDefault(tibcoURLEnvVar, "default");
  if (value != "default") return ParseRequestURI(value);
  return GetTibcoURL(env::GetEnvOrDefault("YQ_HOST", DefaultYQHost()), tibcoEndpoint);
}

SendFunc NewHTTPSender(HTTPClient client, boost::urls::url url, std::string method) {
  return [client, url = std::move(url), method = std::move(method)](
             const util::ContextPtr& parent, const nlohmann::ordered_json& data) -> util::Error {
    util::ContextPtr ctx = parent ? parent : util::Background();
    std::string body = util::DumpJSON(data);
    const std::string op = OpName(method);
    if (auto log = logging::GetContextLogger(ctx); log.Enabled(logging::Level::Trace)) {
      log.WithFields({{"url", util::MaskURLPassword(std::string(url.buffer()))},
                      {"payload", logging::CutWritten(body, logging::kPayloadBytes)},
                      {"method", method}})
          .Trace("Doing HTTP call");
    }
    // Without a trace the request still goes out, untimed.
    auto traced = morvane::http::WithClientTrace(ctx, morvane::Get(), "YQRestClient", client.Clock);
    if (traced.err.Empty()) ctx = traced.ctx;
    std::shared_ptr<morvane::http::HttpClientTrace> trace = traced.trace;

    auto deadline = std::chrono::steady_clock::now() + client.Timeout;
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;

    Lease lease;
    Transfer& transfer = *lease.t;
    if (!transfer.Usable()) return util::Error::New(fmt::format("{} \"{}\": cannot create HTTP client", op, util::MaskURLPassword(std::string(url.buffer()))));

    boost::urls::url current = url;
    std::string hop_method = method;
    bool with_body = true;
    for (int hop_no = 0;; ++hop_no) {
      const std::string target(current.buffer());
      auto fail = [&](const std::string& cause, std::vector<util::Error> wrapped = {}) {
        return util::Error::Wrapf(fmt::format("{} \"{}\": {}", op, util::MaskURLPassword(target), cause),
                                  std::move(wrapped));
      };
      // Nothing but http and https: a file:// target would write the body to a local file.
      if (!current.has_scheme() || (!util::EqualFold(current.scheme(), "http") && !util::EqualFold(current.scheme(), "https"))) {
        return fail(fmt::format("unsupported protocol scheme \"{}\"", current.scheme()));
      }
      if (!current.has_authority() || current.host().empty()) return fail("http: no Host in request URL");
      if (ctx->Done()) return fail(ctx->Err().Text(), {ctx->Err()});
      auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0) {
        return fail(std::string(kDeadlineCause), {util::ErrDeadlineExceeded});
      }

      HopState hop;
      HeaderList headers;
      if (with_body) headers.Add("Content-Type: application/json");
      // curl would wait for a 100 Continue on larger bodies and spend the whole budget.
      headers.Add("Expect:");

      CURL* h = transfer.easy;
      curl_easy_reset(h);
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_URL, target.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
      // A proxy's answer to CONNECT is no answer to the request.
      curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
      std::string proxy = ProxyFor(current);
      std::string no_proxy = EnvFirst("NO_PROXY", "no_proxy");
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
      curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
      if (hop_method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      } else if (hop_method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop_method.c_str());
        if (with_body) {
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
          curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        }
      }

      util::SteadyTime started = client.Clock->SteadyNow();
      CURLcode rc = Perform(transfer, hop, deadline, ctx);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // Once the headers are in, the status decides, whatever became of the body.
      bool answered = status != 0 && (hop.decided || rc == CURLE_OK);
      if (!answered) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) return fail(ctx->Err().Text(), {ctx->Err()});
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        std::vector<util::Error> wrapped;
        if (rc == CURLE_OPERATION_TIMEDOUT) wrapped.push_back(util::ErrDeadlineExceeded);
        return fail(TransferCause(rc, os_errno, current), std::move(wrapped));
      }

      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (redirect && !hop.location.empty()) {
        auto ref = boost::urls::parse_uri_reference(hop.location);
        if (!ref) {
          return fail(fmt::format("failed to parse Location header \"{}\": {}", util::MaskURLPassword(hop.location),
                                  ref.error().message()));
        }
        boost::urls::url next;
        auto resolved = boost::urls::resolve(current, *ref, next);
        if (!resolved) {
          return fail(fmt::format("failed to resolve Location header \"{}\": {}",
                                  util::MaskURLPassword(hop.location), resolved.error().message()));
        }
        if (hop_no + 1 >= client.MaxRedirects) {
          return util::Error::New(fmt::format("{} \"{}\": stopped after {} redirects", op,
                                              util::MaskURLPassword(std::string(next.buffer())), client.MaxRedirects));
        }
        if (status == 301 || status == 302 || status == 303) {
          if (hop_method != "HEAD") hop_method = "GET";
          with_body = false;
        }
        current = std::move(next);
        continue;
      }

      util::Error result;
      if (status < 200 || status > 399) result = util::Error::New(fmt::format("{} HTTP status code received", status));

      if (trace) {
        curl_off_t lookup_us = 0, connect_us = 0, pretransfer_us = 0;
        long connects = 0;
        curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup_us);
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
        curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
        trace->SetFromCurlTimes(started, std::chrono::microseconds(lookup_us), std::chrono::microseconds(connect_us),
                                std::chrono::microseconds(pretransfer_us), connects);
        trace->End(static_cast<int>(status), current.path());
      }
      return result;
    }
  };
}

PutFunc NewHTTPPUTSender(const std::string& tibcoURLEnvVar, const std::string& tibcoEndpoint,
                         const logging::Entry& /*logger*/, std::shared_ptr<util::Clock> clock) {
  auto [url, err] = GetTibcoURLFromEnv(tibcoURLEnvVar, tibcoEndpoint);
  if (err) return nullptr;
  return [url = std::move(url), clock = std::move(clock)](const nlohmann::ordered_json& data) -> util::Error {
    HTTPClient client;
    client.Timeout = std::chrono::seconds(1);
    client.Clock = clock;
    return NewHTTPSender(client, url, "PUT")(util::Background(), data);
  };
}

}  // namespace yqclient
