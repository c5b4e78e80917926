#include "modules/async/request_parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>

namespace async {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The most a body's storage grows to at once.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 20;
// " " + " HTTP/1.x" + CRLF around method and target.
constexpr std::uint64_t kRequestLineExtra = 1 + 9 + 2;
// ": " and CRLF around name and value.
constexpr std::uint64_t kFieldExtra = 4;

}  // namespace

void RequestParser::header_limit(std::uint32_t v) {
  basic_parser::header_limit(v);
  header_limit_ = v;
}

bool RequestParser::Count(std::uint64_t& size, std::uint64_t n, beast::error_code& ec) const {
  size += n;
  if (size <= header_limit_) return true;
  ec = http::error::header_limit;
  return false;
}

void RequestParser::on_request_impl(http::verb method, beast::string_view method_str, beast::string_view target,
                                    int version, beast::error_code& ec) {
  if (!Count(header_size_, method_str.size() + target.size() + kRequestLineExtra, ec)) return;
  method_.assign(method_str.data(), method_str.size());
  verb_ = method;
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code&) {
  // Beast calls it only for responses.
}

void RequestParser::on_field_impl(http::field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  // Beast's own header_limit holds only within one put: a client whose every piece ends just
  // past a complete field is never stopped by it, and Beast does not bound trailers at all.
  auto& size = is_header_done() ? trailer_size_ : header_size_;
  if (!Count(size, name.size() + value.size() + kFieldExtra, ec)) return;
  headers_.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(beast::error_code& ec) { Count(header_size_, 2, ec); }

bool RequestParser::Grow(std::size_t n, beast::error_code& ec) {
  const std::size_t need = body_.size() + n;
  if (need <= body_.capacity()) return true;
  // Doubling, as the string would, up to kMaxReserve (the server's whole body); past it, by
  // kMaxReserve at a time.
  const std::size_t now = body_.capacity();
  const std::size_t cap =
      std::max(need, now < kMaxReserve ? std::min<std::size_t>(2 * now, kMaxReserve) : now + kMaxReserve);
  if (body_gate_ && !body_gate_(cap)) {
    ec = http::error::buffer_overflow;
    return false;
  }
  // reserve on a string that holds something rounds a growth of less than double up to double,
  // past what the gate allowed; a fresh string takes exactly what it is asked for.
  std::string grown;
  grown.reserve(cap);
  grown.append(body_);
  body_.swap(grown);
  return true;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length, beast::error_code& ec) {
  if (!content_length || *content_length == 0) return;
  if (*content_length > body_.max_size()) {
    ec = http::error::buffer_overflow;
    return;
  }
  // The whole announced body is judged (and taken) before any of it is read.
  Grow(static_cast<std::size_t>(std::min(*content_length, kMaxReserve)), ec);
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (!Grow(body.size(), ec)) return 0;
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {
  // Extensions carry nothing a handler sees; Beast has already checked their syntax.
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  if (!Grow(body.size(), ec)) return 0;
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(beast::error_code&) {}

}  // namespace async
