/*
 * Sends one HTTP/1.1 request on a fresh loopback connection and returns the whole answer, blocking
 * the caller meanwhile. Failures the libraries throw come back as status 0 with the error text, so
 * tests can poll a service that is not up yet. The fields are stored as a list, in which the
 * header lookups ignore case.
 */
#include "test/support/http_client.h"

#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;

// Gives the first match; an absent field and an empty one both give "".
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

std::vector<std::string> HttpResponse::HeaderValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) out.push_back(v);
  }
  return out;
}

HttpResponse HttpDo(int port, const std::string& method, const std::string& target, const std::string& body,
                    const std::map<std::string, std::string>& headers, int timeout_ms) {
  HttpResponse out;
  try {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    // Blocking calls ignore the stream's expiry, so bound them at the socket.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // The limit holds for each single receive or send, not for the exchange as a whole.
    setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "close");
    // Set after the defaults, so a caller's Host or Connection replaces them.
    for (const auto& [k, v] : headers) req.set(k, v);
    // An empty POST or PUT still goes through prepare_payload, which announces a Content-Length of
    // 0.
    if (!body.empty() || method == "POST" || method == "PUT") {
      req.body() = body;
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    http::read(stream, buf, parser);
    auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    // Repeated fields stay separate entries, which HeaderValues relies on.
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
  } catch (const std::exception& e) {
    out.status = 0;
    out.error = e.what();
  }
  return out;
}

}  // namespace testsupport
