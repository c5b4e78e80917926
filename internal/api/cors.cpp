/*
 * Implements the cross-origin filter as a wrapper around the next handler. A request is first
 * sorted by isPreflight: a preflight is checked for origin, method and headers and answered here,
 * while any other request gets its headers and goes on to the next handler. A refusal is expressed
 * by leaving out the Access-Control-Allow- headers, not by an error status. The functions share no
 * mutable state, so the outcome depends on the request alone.
 */
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "pkg/util/text.h"

namespace api {

namespace {

// OPTIONS is listed so that a plain OPTIONS request with an Origin also receives
// Access-Control-Allow-Origin.
constexpr std::array<std::string_view, 3> kAllowedMethods{"PUT", "POST", "OPTIONS"};
constexpr std::array<std::string_view, 3> kAllowedHeaders{"Origin", "Accept", "Content-Type"};

bool methodAllowed(std::string_view method) {
  const std::string m = util::ToUpperASCII(method);
  for (auto allowed : kAllowedMethods) {
    if (m == allowed) return true;
  }
  return false;
}

// Letters upper-cased at the start and after each hyphen, lower-cased elsewhere, so the
// echoed list reads like ordinary header names whatever case the browser sent.
std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

// Splits at commas, spaces and tabs, and drops empty pieces: "content-type, ACCEPT" gives
// Content-Type and Accept, while " , ," gives an empty list.
std::vector<std::string> parseHeaderList(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < list.size() && list[i] != ',' && list[i] != ' ' && list[i] != '\t') ++i;
    if (i > start) out.push_back(canonicalHeaderName(list.substr(start, i - start)));
  }
  return out;
}

// One name outside the list refuses the whole request; an empty list passes.
bool headersAllowed(const std::vector<std::string>& requested) {
  for (const auto& h : requested) {
    bool found = false;
    for (auto allowed : kAllowedHeaders) {
      if (util::EqualFold(h, allowed)) found = true;
    }
    if (!found) return false;
  }
  return true;
}

void handlePreflight(util::ResponseWriter& w, const util::Request& r) {
  auto& headers = w.Header();
  // Added before the checks, so that refused preflights carry the same Vary lines as approved
  // ones.
  headers.Add("Vary", "Origin");
  headers.Add("Vary", "Access-Control-Request-Method");
  headers.Add("Vary", "Access-Control-Request-Headers");

  if (r.headers.Get("Origin").empty()) return;
  const std::string method = r.headers.Get("Access-Control-Request-Method");
  if (!methodAllowed(method)) return;
  // A browser may split the list over several header lines; all of them count.
  std::string list;
  for (const auto& v : r.headers.Values("Access-Control-Request-Headers")) {
    // The comma keeps names from neighbouring lines apart: Accept and X-Requested-With must not
    // merge into one name.
    if (!list.empty()) list += ',';
    list += v;
  }
  const auto requested = parseHeaderList(list);
  if (!headersAllowed(requested)) return;

  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Methods", util::ToUpperASCII(method));
  // With nothing requested, Access-Control-Allow-Headers is left out and not sent empty.
  if (!requested.empty()) {
    std::string joined;
    for (const auto& h : requested) {
      if (!joined.empty()) joined += ", ";
      joined += h;
    }
    headers.Set("Access-Control-Allow-Headers", joined);
  }
}

void handleActualRequest(util::ResponseWriter& w, const util::Request& r) {
  auto& headers = w.Header();
  // Always, so that caches keep answers to requests with and without Origin apart.
  headers.Add("Vary", "Origin");
  if (r.headers.Get("Origin").empty()) return;
  if (!methodAllowed(r.method)) return;
  headers.Set("Access-Control-Allow-Origin", "*");
}

bool isPreflight(const util::Request& r) {
  // Compares the method by exact case, so a lower-case options is treated as an ordinary request.
  return r.method == "OPTIONS" && !r.headers.Get("Access-Control-Request-Method").empty();
}

}  // namespace

util::Middleware NewCORSFilter() {
  return [](util::Handler next) -> util::Handler {
    return [next = std::move(next)](util::ResponseWriter& w, util::Request& r) {
      if (isPreflight(r)) {
        handlePreflight(w, r);
        w.WriteHeader(200);
        return;
      }
      // The headers must be set before the next handler runs, because it may already write the
      // status and body.
      handleActualRequest(w, r);
      if (next) next(w, r);
    };
  };
}

}  // namespace api
