#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>

#include "pkg/util/http.h"

namespace async {

// Parses one HTTP/1 request into plain types: the request line, the fields in a util::Headers
// and the body in a string. Beast keeps the framing (Content-Length, chunked), the limits,
// keep_alive(), need_eof(), eager(), put and put_eof; unlike Beast's basic_fields, a field
// name or value may be of any size the header limit allows.
//
// The header limit bounds the header block (request line, fields and final CRLF) as a whole,
// also when it arrives in many pieces; the trailer fields of a chunked body are bounded by the
// same limit, separately. Both are measured as the block is written: the request line's
// method, target and "HTTP/1.x" with their spaces and CRLF, each field as name, ": ", value
// and CRLF (name + value + 4). Beyond either, put fails with http::error::header_limit.
//
// Trailer fields are added to headers() after the header's own fields. A parser serves one
// request: make a new one for the next.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  // Hides Beast's setter, whose value cannot be read back: set the limit through this class
  // (before the first put), or the trailer and whole-block bounds keep the default of 8192.
  void header_limit(std::uint32_t v);
  std::uint32_t header_limit() const { return header_limit_; }

  // The request line; empty (version 0) until it has been parsed.
  const std::string& method() const { return method_; }
  // http::verb::unknown for a method Beast does not name.
  boost::beast::http::verb verb() const { return verb_; }
  const std::string& target() const { return target_; }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version() const { return version_; }

  // Names as received, values as Beast gives them (without surrounding white space), in
  // order, duplicates kept.
  util::Headers& headers() { return headers_; }
  const util::Headers& headers() const { return headers_; }

  // With the chunked framing removed.
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }

  // The header block's size as measured against the limit; its fields are held at about that.
  std::uint64_t header_bytes() const { return header_size_; }

  // Asked before the body's storage grows, with the capacity it would then have: for a
  // Content-Length body once, before any of it is read; for a chunked body as it grows. A
  // refusal ends the parse with http::error::buffer_overflow.
  void body_gate(std::function<bool(std::size_t)> gate) { body_gate_ = std::move(gate); }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length, boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  // Adds n to a block's size; false (and header_limit set) once it exceeds the limit.
  bool Count(std::uint64_t& size, std::uint64_t n, boost::beast::error_code& ec) const;
  // Makes room for n more body bytes, as the gate allows.
  bool Grow(std::size_t n, boost::beast::error_code& ec);

  std::uint32_t header_limit_ = 8192;  // Beast's default
  std::uint64_t header_size_ = 0;
  std::uint64_t trailer_size_ = 0;

  std::string method_;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  std::string target_;
  unsigned version_ = 0;
  util::Headers headers_;
  std::string body_;
  std::function<bool(std::size_t)> body_gate_;
};

}  // namespace async
