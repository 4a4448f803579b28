// Errors are values. The text is a finished Chinese sentence for the user, often "what failed：cause";
// a code lets callers test the kind of failure the way Go's errors.Is would, and survives wrapping.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace veltrane {

enum class Errc {
  kOther,
  kNotFound,      // no such file, key or item
  kExists,        // target already exists
  kAccessDenied,  // refused by rights or by the fault table
  kInUse,         // sharing violation: another process holds the file
  kCrossDevice,   // rename across volumes or drive letters
  kNotEmpty,      // folder or key still has children
  kTimeout,
  kCanceled,
  kInvalid,       // bad input
  kCorrupt,       // a stored file that exists but does not decode
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, Errc code = Errc::kOther) : text_(std::move(text)), code_(code) {}

  const std::string& text() const { return text_; }
  Errc code() const { return code_; }
  bool Is(Errc c) const { return code_ == c; }

  // "what：cause" — the full-width colon the system uses between a failed action and its cause.
  Error Wrap(std::string_view what) const {
    std::string t(what);
    t += "：";
    t += text_;
    return Error(std::move(t), code_);
  }

 private:
  std::string text_;
  Errc code_ = Errc::kOther;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, Errc code = Errc::kOther) {
  return std::unexpected<Error>(Error(std::move(text), code));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... a) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<A>(a)...)));
}

inline Status Ok() { return {}; }

}  // namespace veltrane
