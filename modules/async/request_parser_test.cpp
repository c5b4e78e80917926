#include "modules/async/request_parser.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <gtest/gtest.h>

namespace async {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

using Fields = std::vector<std::pair<std::string, std::string>>;
using Splitter = std::function<std::vector<std::string_view>(std::string_view)>;

constexpr std::uint32_t kLimit = 1 << 20;

Splitter PiecesOf(std::size_t size) {
  return [size](std::string_view raw) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < raw.size(); i += size) out.push_back(raw.substr(i, size));
    return out;
  };
}

const Splitter kWhole = [](std::string_view raw) { return std::vector<std::string_view>{raw}; };

// Each piece ends one byte past a line end, so that every put leaves Beast fewer than three
// unparsed bytes: its own header limit then never comes into play.
const Splitter kPastEachLine = [](std::string_view raw) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t eol = raw.find("\r\n"); eol != std::string_view::npos; eol = raw.find("\r\n", eol + 2)) {
    const std::size_t cut = std::min(eol + 3, raw.size());
    if (cut > from) out.push_back(raw.substr(from, cut - from));
    from = cut;
  }
  if (from < raw.size()) out.push_back(raw.substr(from));
  return out;
};

// Feeds the pieces as a reading server would: what put leaves unconsumed is offered again
// with the next piece. Ends at the first error other than need_more, or when the request is
// complete; need_more when the pieces ran out first.
beast::error_code Feed(RequestParser& p, const std::vector<std::string_view>& pieces) {
  std::string buf;
  for (auto piece : pieces) {
    buf.append(piece);
    while (!buf.empty() && !p.is_done()) {
      beast::error_code ec;
      const std::size_t n = p.put(boost::asio::buffer(buf), ec);
      buf.erase(0, n);
      if (ec == http::error::need_more) break;
      if (ec) return ec;
      if (n == 0) break;
    }
    if (p.is_done()) return {};
  }
  return http::error::need_more;
}

// Header lines "X-<tag><i>: vvv…\r\n" of exactly size bytes in all.
std::string FieldLines(std::size_t size, char tag) {
  constexpr std::size_t kLine = 1000;
  std::string out;
  for (int i = 0; out.size() < size; ++i) {
    const std::string name = std::string("X-") + tag + std::to_string(i);
    std::size_t left = size - out.size();
    std::size_t line = left < 2 * kLine ? left : kLine;
    out += name + ": " + std::string(line - name.size() - 4, 'v') + "\r\n";
  }
  return out;
}

// A GET whose header block, from the request line to the empty line, is exactly size bytes.
std::string HeaderBlockOf(std::size_t size) {
  const std::string line = "GET / HTTP/1.1\r\n";
  return line + FieldLines(size - line.size() - 2, 'H') + "\r\n";
}

// A chunked POST whose header block is about header_size bytes and whose trailer fields
// are exactly trailer_size bytes.
std::string ChunkedWithTrailers(std::size_t header_size, std::size_t trailer_size) {
  std::string head = "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
  if (header_size > head.size() + 100) head += FieldLines(header_size - head.size() - 2, 'H');
  return head + "\r\n3\r\nabc\r\n0\r\n" + FieldLines(trailer_size, 'T') + "\r\n";
}

struct ParseCase {
  std::string name;
  std::string raw;
  std::string method;
  http::verb verb;
  std::string target;
  unsigned version;
  Fields fields;
  std::string body;
};

TEST(RequestParserTest, StoresRequestLineFieldsAndBody) {
  const std::string long_value(100000, 'v');
  const std::string long_name = "X-" + std::string(70000 - 2, 'n');
  const std::vector<ParseCase> cases = {
      {"100000-byte value",
       "POST /v1/x?y=1 HTTP/1.1\r\nHost: a\r\nX-Long: " + long_value + "\r\nContent-Length: 5\r\n\r\nhello",
       "POST", http::verb::post, "/v1/x?y=1", 11,
       {{"Host", "a"}, {"X-Long", long_value}, {"Content-Length", "5"}}, "hello"},
      {"70000-byte name", "GET / HTTP/1.1\r\n" + long_name + ": v\r\n\r\n", "GET", http::verb::get, "/", 11,
       {{long_name, "v"}}, ""},
      {"duplicates in order, names as received, values trimmed",
       "GET /d HTTP/1.1\r\nX-A: 1\r\nx-b:2\r\nX-A:  \t3 \t\r\nx-a: 4\r\n\r\n", "GET", http::verb::get, "/d", 11,
       {{"X-A", "1"}, {"x-b", "2"}, {"X-A", "3"}, {"x-a", "4"}}, ""},
      {"method unknown to Beast, HTTP/1.0", "BREW /pot HTTP/1.0\r\nContent-Length: 3\r\n\r\ntea", "BREW",
       http::verb::unknown, "/pot", 10, {{"Content-Length", "3"}}, "tea"},
      {"chunked with extensions and trailers",
       "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=val\r\nhello\r\n7;a;b=\"q r\"\r\n, world\r\n0;last=1\r\nX-Trailer: t1\r\nX-Sum: abc\r\n\r\n",
       "POST", http::verb::post, "/c", 11,
       {{"Transfer-Encoding", "chunked"}, {"X-Trailer", "t1"}, {"X-Sum", "abc"}}, "hello, world"},
      {"chunked without trailers", "PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "PUT", http::verb::put, "/c", 11, {{"Transfer-Encoding", "chunked"}}, "0123456789"},
  };
  const std::vector<std::pair<std::string, Splitter>> splits = {
      {"whole", kWhole}, {"1-byte pieces", PiecesOf(1)}, {"7-byte pieces", PiecesOf(7)},
      {"4096-byte pieces", PiecesOf(4096)}, {"pieces ending past each line", kPastEachLine}};
  for (const auto& c : cases) {
    for (const auto& [split_name, split] : splits) {
      SCOPED_TRACE(c.name + ", " + split_name);
      RequestParser p;
      p.header_limit(kLimit);
      ASSERT_EQ(Feed(p, split(c.raw)), beast::error_code{});
      EXPECT_TRUE(p.is_done());
      EXPECT_EQ(p.method(), c.method);
      EXPECT_EQ(p.verb(), c.verb);
      EXPECT_EQ(p.target(), c.target);
      EXPECT_EQ(p.version(), c.version);
      EXPECT_EQ(p.headers().All(), c.fields);
      EXPECT_EQ(p.body(), c.body);
    }
  }
}

TEST(RequestParserTest, KeepAliveIsBeasts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nconnection: Keep-Alive, CLOSE\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    RequestParser p;
    ASSERT_EQ(Feed(p, {raw}), beast::error_code{});
    EXPECT_EQ(p.keep_alive(), want);
    EXPECT_FALSE(p.need_eof());
  }
}

struct LimitCase {
  std::string name;
  std::string raw;
  std::uint64_t body_limit;
  beast::error_code want;
};

TEST(RequestParserTest, BoundsHeaderTrailersAndBody) {
  const std::vector<LimitCase> cases = {
      {"header block of exactly the limit", HeaderBlockOf(kLimit), kLimit, {}},
      {"header block one byte over", HeaderBlockOf(kLimit + 1), kLimit, http::error::header_limit},
      {"header block far over", HeaderBlockOf(3 * kLimit), kLimit, http::error::header_limit},
      {"one field over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(kLimit, 'v') + "\r\n\r\n", kLimit,
       http::error::header_limit},
      {"trailers of exactly the limit", ChunkedWithTrailers(0, kLimit), kLimit, {}},
      {"trailers one byte over", ChunkedWithTrailers(0, kLimit + 1), kLimit, http::error::header_limit},
      {"header and trailers each within the limit, together over it",
       ChunkedWithTrailers(kLimit * 3 / 5, kLimit * 3 / 5), kLimit, {}},
      {"Content-Length over the body limit",
       "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(kLimit + 1) + "\r\n\r\n" + std::string(kLimit + 1, 'b'),
       kLimit, http::error::body_limit},
      {"Content-Length at the body limit",
       "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), 100, {}},
      {"chunked body over the body limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'b') + "\r\n25\r\n" +
           std::string(37, 'b') + "\r\n0\r\n\r\n",
       100, http::error::body_limit},
  };
  const std::vector<std::pair<std::string, Splitter>> splits = {
      {"whole", kWhole}, {"4096-byte pieces", PiecesOf(4096)}, {"pieces ending past each line", kPastEachLine}};
  for (const auto& c : cases) {
    for (const auto& [split_name, split] : splits) {
      SCOPED_TRACE(c.name + ", " + split_name);
      RequestParser p;
      p.header_limit(kLimit);
      p.body_limit(c.body_limit);
      EXPECT_EQ(Feed(p, split(c.raw)), c.want);
      if (!c.want) {
        EXPECT_TRUE(p.is_done());
      }
    }
  }
}

TEST(RequestParserTest, StopsAfterTheHeaderUnlessEager) {
  const std::string raw = "POST /e HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
  RequestParser p;
  beast::error_code ec;
  const std::size_t header = p.put(boost::asio::buffer(raw), ec);
  ASSERT_EQ(ec, beast::error_code{});
  EXPECT_EQ(header, raw.size() - 5);
  EXPECT_TRUE(p.got_some());
  EXPECT_TRUE(p.is_header_done());
  EXPECT_FALSE(p.is_done());
  EXPECT_EQ(p.headers().Get("content-length"), "5");
  EXPECT_EQ(p.body(), "");

  p.eager(true);
  EXPECT_EQ(p.put(boost::asio::buffer(raw.data() + header, raw.size() - header), ec), 5u);
  ASSERT_EQ(ec, beast::error_code{});
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(p.body(), "hello");
}

TEST(RequestParserTest, LeavesTheNextPipelinedRequestUnread) {
  const std::string first = "POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
  const std::string raw = first + second;
  RequestParser p;
  p.eager(true);
  beast::error_code ec;
  EXPECT_EQ(p.put(boost::asio::buffer(raw), ec), first.size());
  ASSERT_EQ(ec, beast::error_code{});
  EXPECT_TRUE(p.is_done());
  EXPECT_EQ(p.target(), "/1");
  EXPECT_EQ(p.body(), "ab");
  EXPECT_EQ(p.headers().Get("X-T"), "1");

  RequestParser next;
  EXPECT_EQ(next.put(boost::asio::buffer(raw.data() + first.size(), second.size()), ec), second.size());
  ASSERT_EQ(ec, beast::error_code{});
  EXPECT_EQ(next.target(), "/2");
  EXPECT_TRUE(next.headers().All().empty());
}

// A chunked POST carrying size bytes in chunks of chunk bytes.
std::string ChunkedOf(std::size_t size, std::size_t chunk) {
  std::string out = "POST /g HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char hex[32];
  for (std::size_t sent = 0; sent < size; sent += chunk) {
    const std::size_t n = std::min(chunk, size - sent);
    std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    out += hex + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string WithLength(std::size_t size) {
  return "POST /g HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'l');
}

// One question of the body gate, with the body as it stood when asked.
struct Ask {
  std::size_t capacity;  // asked for
  std::size_t size;      // body bytes stored
  std::size_t had;       // the body's capacity
  std::size_t allowed;   // the largest capacity allowed before
};

struct GateCase {
  std::string name;
  std::size_t size;   // body bytes
  std::size_t chunk;  // chunk size of a chunked body; 0: Content-Length
  bool gated;
  std::size_t allow;  // the gate refuses any capacity above it
  beast::error_code want;
  // Content-Length: exactly these questions, all before the first body byte.
  std::optional<std::vector<std::size_t>> asked;
};

TEST(RequestParserTest, BodyGateIsAskedBeforeTheBodyGrows) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kAll = ~std::size_t{0};
  const std::vector<GateCase> cases = {
      {"Content-Length", 5000, 0, true, kAll, {}, std::vector<std::size_t>{5000}},
      {"Content-Length of the whole body limit", kMiB, 0, true, kAll, {}, std::vector<std::size_t>{kMiB}},
      {"Content-Length refused", 5000, 0, true, 4999, http::error::buffer_overflow,
       std::vector<std::size_t>{5000}},
      {"chunked", 5000, 100, true, kAll, {}, std::nullopt},
      {"chunked to half the body limit", kMiB / 2, 1000, true, kAll, {}, std::nullopt},
      {"chunked refused midway", 5000, 100, true, 1000, http::error::buffer_overflow, std::nullopt},
      {"chunked refused at once", 5000, 100, true, 0, http::error::buffer_overflow, std::nullopt},
      {"Content-Length without a gate", 5000, 0, false, 0, {}, std::nullopt},
      {"chunked without a gate", kMiB, 1000, false, 0, {}, std::nullopt},
  };
  const std::vector<std::pair<std::string, Splitter>> splits = {
      {"whole", kWhole}, {"7-byte pieces", PiecesOf(7)}, {"4096-byte pieces", PiecesOf(4096)}};
  for (const auto& c : cases) {
    const std::string raw = c.chunk ? ChunkedOf(c.size, c.chunk) : WithLength(c.size);
    const std::size_t header = raw.find("\r\n\r\n") + 4;
    for (const auto& [split_name, split] : splits) {
      SCOPED_TRACE(c.name + ", " + split_name);
      RequestParser p;
      p.body_limit(kMiB);
      std::vector<Ask> asks;
      std::size_t allowed = 0;  // the largest capacity the gate let the body have
      if (c.gated) {
        p.body_gate([&](std::size_t cap) {
          asks.push_back({cap, p.body().size(), p.body().capacity(), allowed});
          if (cap > c.allow) return false;
          allowed = std::max(allowed, cap);
          return true;
        });
      }
      ASSERT_EQ(Feed(p, split(raw)), c.want);
      EXPECT_EQ(p.header_bytes(), header);
      if (!c.want) {
        ASSERT_TRUE(p.is_done());
        EXPECT_EQ(p.body(), std::string(c.size, c.chunk ? 'c' : 'l'));
      }
      if (!c.gated) {
        EXPECT_TRUE(asks.empty());
        continue;
      }
      if (c.asked) {
        std::vector<std::size_t> caps;
        for (const auto& a : asks) {
          caps.push_back(a.capacity);
          EXPECT_EQ(a.size, 0u) << "asked after body bytes were stored";
        }
        EXPECT_EQ(caps, *c.asked);
      } else {
        ASSERT_FALSE(asks.empty());
        // Doubling: a few questions for many chunks.
        EXPECT_LE(asks.size(), static_cast<std::size_t>(std::bit_width(c.size)));
      }
      for (std::size_t i = 0; i < asks.size(); ++i) {
        SCOPED_TRACE("ask " + std::to_string(i));
        // Asked only to grow, and never past what a whole body may take.
        EXPECT_GT(asks[i].capacity, asks[i].had);
        EXPECT_LE(asks[i].capacity, kMiB);
        if (i > 0) {
          EXPECT_GT(asks[i].capacity, asks[i - 1].capacity);
        }
        // Whatever the body holds, the gate allowed it.
        EXPECT_LE(asks[i].had, std::max<std::size_t>(asks[i].allowed, std::string().capacity()));
        // Refused once, the parse stops: nothing more is asked.
        if (i + 1 < asks.size()) {
          EXPECT_LE(asks[i].capacity, c.allow);
        }
      }
      EXPECT_LE(p.body().capacity(), std::max<std::size_t>(allowed, std::string().capacity()));
      // A string's inline bytes need no question.
      EXPECT_LE(p.body().size(), std::max(std::min(c.allow, kMiB), std::string().capacity()));
      if (c.want == http::error::buffer_overflow) {
        EXPECT_GT(asks.back().capacity, c.allow) << "stopped without a refusal";
        if (c.asked) {
          EXPECT_TRUE(p.body().empty());
        }
      }
    }
  }
}

// The last growth of a chunked body, clamped to the body limit, asks the gate for 1 MiB; the
// string must not round it up to double behind the gate's back.
TEST(RequestParserTest, ChunkedBodyUpToTheLimitHoldsNoMoreThanTheGateAllowed) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::string raw = ChunkedOf(kMiB, 1000);
  for (const auto& [split_name, split] :
       std::vector<std::pair<std::string, Splitter>>{{"whole", kWhole}, {"7-byte pieces", PiecesOf(7)}}) {
    SCOPED_TRACE(split_name);
    RequestParser p;
    p.body_limit(kMiB);
    std::size_t allowed = 0;
    p.body_gate([&](std::size_t cap) {
      EXPECT_LE(p.body().capacity(), std::max<std::size_t>(allowed, std::string().capacity()));
      allowed = std::max(allowed, cap);
      return true;
    });
    ASSERT_EQ(Feed(p, split(raw)), beast::error_code{});
    EXPECT_EQ(p.body().size(), kMiB);
    EXPECT_LE(allowed, kMiB);
    EXPECT_LE(p.body().capacity(), allowed);
  }
}

// Past 1 MiB (a body limit above the server's own) the body must not grow by each piece as it
// arrives, asking the gate and copying the whole body every time.
TEST(RequestParserTest, BodyPastAMiBGrowsInFewSteps) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kSize = 4 * kMiB;
  for (const auto& [name, raw] : std::vector<std::pair<std::string, std::string>>{
           {"Content-Length", WithLength(kSize)}, {"chunked", ChunkedOf(kSize, 4096)}}) {
    SCOPED_TRACE(name);
    RequestParser p;
    p.body_limit(2 * kSize);
    std::size_t asks = 0;
    std::size_t allowed = 0;
    p.body_gate([&](std::size_t cap) {
      ++asks;
      allowed = std::max(allowed, cap);
      return true;
    });
    ASSERT_EQ(Feed(p, PiecesOf(4096)(raw)), beast::error_code{});
    EXPECT_EQ(p.body().size(), kSize);
    EXPECT_LE(p.body().capacity(), allowed);
    // Doubling up to a MiB, then a MiB at a time: nowhere near one step per 4096-byte piece.
    EXPECT_LE(asks, static_cast<std::size_t>(std::bit_width(kSize)) + kSize / kMiB);
  }
}

TEST(RequestParserTest, HeaderLimitDefaultsToBeastsAndReadsBack) {
  RequestParser p;
  EXPECT_EQ(p.header_limit(), 8192u);
  p.header_limit(kLimit);
  EXPECT_EQ(p.header_limit(), kLimit);
}

}  // namespace
}  // namespace async
