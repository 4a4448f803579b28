// The JSON body of a request as a record, and the 400 that answers a body the route cannot use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/http.h"
#include "base/error.h"
#include "base/json.h"

namespace veltrane::app {

// What a route answers, with 400, to a body that does not decode: the text, with the decoder's own
// message after ": " where withCause is set.
struct BodyRefusal {
  std::string_view text;
  bool withCause = false;
};

// The common answer, and the few other ones routes give.
inline constexpr BodyRefusal kBadJSON{"bad json"};
inline constexpr BodyRefusal kBadJSONCause{"bad json", true};
inline constexpr BodyRefusal kNotJSON{"请求体不是合法 JSON"};
inline constexpr BodyRefusal kBadArgs{"参数不对"};
inline constexpr BodyRefusal kUnreadable{"参数读不懂"};

// Decodes the body over v (fields it does not name keep their value); false once the refusal is
// written.
template <class T>
  requires json::detail::IsRecord<T>
bool DecodeInto(const Request& r, Reply& w, T& v, BodyRefusal no = kBadJSON) {
  Status st = json::Decode(r.body, v);
  if (st) return true;
  std::string text(no.text);
  if (no.withCause) text += ": " + st.error().text();
  errorResp(w, 400, text);
  return false;
}

// The body as T, or nullopt once the refusal is written.
template <class T>
  requires json::detail::IsRecord<T>
std::optional<T> DecodeBody(const Request& r, Reply& w, BodyRefusal no = kBadJSON) {
  T v;
  if (!DecodeInto(r, w, v, no)) return std::nullopt;
  return v;
}

// As above, and a body that decodes but fails usable(v) is refused too: with invalid when given,
// else with the same text as one that does not decode (never with a cause, there is none).
template <class T, class Usable>
  requires json::detail::IsRecord<T>
std::optional<T> DecodeBody(const Request& r, Reply& w, BodyRefusal no, Usable usable,
                            std::string_view invalid = {}) {
  auto v = DecodeBody<T>(r, w, no);
  if (v && !usable(*v)) {
    errorResp(w, 400, invalid.empty() ? no.text : invalid);
    return std::nullopt;
  }
  return v;
}

// For the routes that take an unreadable body as an empty one: whatever fields did decode.
template <class T>
  requires json::detail::IsRecord<T>
T DecodeLenient(const Request& r) {
  T v;
  (void)json::Decode(r.body, v);
  return v;
}

// For the routes that take a body that does not decode as an empty one, all of it or nothing.
template <class T>
  requires json::detail::IsRecord<T>
T DecodeOrEmpty(const Request& r) {
  T v;
  if (!json::Decode(r.body, v)) return T{};
  return v;
}

}  // namespace veltrane::app
