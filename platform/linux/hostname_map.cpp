#include "platform/linux/hostname_map.h"

#include "base/text.h"

namespace veltrane::platform::detail {

namespace {

constexpr char32_t kBase = 0xF000;

// Bytes spelled U+F000 + byte wherever they stand.
bool escapedByte(unsigned char b) {
  if (b < 0x20 || b >= 0x80) return true;
  switch (b) {
    case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
      return true;
    default:
      return false;
  }
}

// Bytes spelled so only in the trailing run, which Windows would strip.
bool trailingByte(unsigned char b) { return b == '.' || b == ' '; }

// A code point that HostName reads back as one byte.
bool isEscape(char32_t r) {
  if (r < kBase || r > kBase + 0xFF) return false;
  auto b = static_cast<unsigned char>(r - kBase);
  return escapedByte(b) || trailingByte(b);
}

void appendEscape(std::string& out, char b) { text::AppendRune(out, kBase + static_cast<unsigned char>(b)); }

}  // namespace

std::string WindowsName(std::string_view host) {
  size_t tail = host.size();
  while (tail > 0 && trailingByte(static_cast<unsigned char>(host[tail - 1]))) --tail;
  // Most names are plain ASCII that Windows takes as it is.
  bool plain = tail == host.size();
  for (size_t i = 0; plain && i < host.size(); ++i) {
    auto b = static_cast<unsigned char>(host[i]);
    plain = b < 0x80 && !escapedByte(b);
  }
  if (plain) return std::string(host);
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    auto b = static_cast<unsigned char>(host[i]);
    if (b < 0x80 || i >= tail) {
      if (i >= tail || escapedByte(b)) {
        appendEscape(out, host[i]);
      } else {
        out += host[i];
      }
      ++i;
      continue;
    }
    size_t n = 0;
    char32_t r = text::DecodeRune(host, i, n);
    if (n == 0) {  // not part of valid UTF-8
      appendEscape(out, host[i]);
      ++i;
      continue;
    }
    if (isEscape(r)) {
      for (size_t k = 0; k < n; ++k) appendEscape(out, host[i + k]);
    } else {
      out.append(host.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::optional<std::string> HostName(std::string_view w) {
  std::string h;
  h.reserve(w.size());
  for (size_t i = 0; i < w.size();) {
    size_t n = 0;
    char32_t r = text::DecodeRune(w, i, n);
    if (n == 0) return std::nullopt;
    if (isEscape(r)) {
      h += static_cast<char>(r - kBase);
    } else {
      h.append(w.substr(i, n));
    }
    i += n;
  }
  if (h.empty() || h == "." || h == ".." || h.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  // Only the one spelling names the file (this also refuses what Windows forbids or strips).
  if (WindowsName(h) != w) return std::nullopt;
  return h;
}

}  // namespace veltrane::platform::detail
