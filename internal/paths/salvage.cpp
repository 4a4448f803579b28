// What a damaged JSON array still holds (paths::SplitArray): no file access, so the fuzz target
// links it alone.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "internal/paths/stored.h"

namespace veltrane::paths {

namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the value that starts at i: at a comma or closing bracket outside every string and
// bracket opened after i, or the end of the text.
size_t valueEnd(std::string_view s, size_t i) {
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      depth++;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      depth--;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  return i;
}

// Where the next element may start after a stretch that did not parse: the next "{" that follows
// a comma, so a broken string or bracket does not swallow the elements after it.
size_t resync(std::string_view s, size_t from) {
  for (size_t i = s.find(',', from); i != std::string_view::npos; i = s.find(',', i + 1)) {
    size_t j = i + 1;
    while (j < s.size() && space(s[j])) j++;
    if (j < s.size() && s[j] == '{') return j;
  }
  return std::string_view::npos;
}

}  // namespace

ArrayParts SplitArray(std::string_view s) {
  ArrayParts out;
  size_t i = 0;
  while (i < s.size() && space(s[i])) i++;
  if (i >= s.size() || s[i] != '[') {
    out.broken.emplace_back(s);
    return out;
  }
  i++;
  while (true) {
    while (i < s.size() && space(s[i])) i++;
    if (i >= s.size()) {
      out.broken.emplace_back();  // cut before its closing bracket: what followed is gone
      break;
    }
    if (s[i] == ']') break;
    size_t start = i;
    i = valueEnd(s, i);
    std::string_view part = s.substr(start, i - start);
    while (!part.empty() && space(part.back())) part.remove_suffix(1);
    auto v = json::Parse(part);
    if (v && v->is_object()) {
      out.objects.emplace_back(part);
    } else {
      if (!v) {
        size_t next = resync(s, start + 1);
        out.broken.emplace_back(s.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
        if (next == std::string_view::npos) break;
        i = next;
        continue;
      }
      out.broken.emplace_back(part);
    }
    if (i >= s.size()) {
      out.broken.emplace_back();
      break;
    }
    if (s[i] == ']') break;
    i++;  // the comma
  }
  return out;
}

std::vector<std::string> FieldOfEach(const std::vector<std::string>& stretches, std::string_view key) {
  std::vector<std::string> out;
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (const std::string& part : stretches) {
    std::string name;
    if (auto v = json::Parse(part); v && v->is_object()) {
      auto it = v->find(std::string(key));
      if (it != v->end() && it->is_string()) name = it->get<std::string>();
    } else if (size_t at = part.find(quoted); at != std::string::npos) {
      // Only a string right after the colon: a number there would pick the next key's name.
      size_t colon = part.find_first_not_of(" \t\r\n", at + quoted.size());
      size_t open = colon == std::string::npos || part[colon] != ':' ? std::string::npos : part.find_first_not_of(" \t\r\n", colon + 1);
      size_t close = open == std::string::npos || part[open] != '"' ? std::string::npos : open + 1;
      while (close < part.size() && part[close] != '"') close += part[close] == '\\' ? 2 : 1;
      if (close < part.size()) {
        auto v = json::Parse(part.substr(open, close + 1 - open));
        name = v && v->is_string() ? v->get<std::string>() : text::ToValidUTF8(part.substr(open + 1, close - open - 1));
      }
    }
    out.push_back(name.empty() ? "（名字也读不出）" : std::move(name));
  }
  return out;
}

}  // namespace veltrane::paths
