/*
 * Turns backend replies into changes of a Status and gives their loosely typed values the text and
 * number forms the rest of the binding relies on. A decoded envelope goes through applyData,
 * applyConfig and applyNotices, which find values with member and read them with Str and Num.
 * Values that are kept are deep-copied first, then their integers become doubles and their keys
 * are sorted. Copying a Status, converting values and printing them avoid plain recursion, because
 * replies can be nested very deeply. Nothing here takes a lock, so the caller must have the Status
 * to itself.
 */
#include "internal/guardapi/reply.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "base/json_record.h"
#include "base/text.h"

namespace veltrane::guardapi {

VELTRANE_JSON(Status, deviceId, deviceName, uid, account, attached, lastOk, lastError, configVersion, config, notices,
              plan, planName, serverTime)

Status::Status() = default;
// Starts from default members and assigns, so the field list exists in one place.
Status::Status(const Status& o) { *this = o; }
Status::Status(Status&&) noexcept = default;
Status& Status::operator=(Status&&) noexcept = default;
Status::~Status() = default;

// Field by field, because a JSON value's own copy recurses and the backend's values may nest
// 10000 deep. A new field must be added here too.
Status& Status::operator=(const Status& o) {
  // Needed for correctness: on self-assignment the resets below would wipe the source before it is
  // copied.
  if (this == &o) return *this;
  deviceId = o.deviceId;
  deviceName = o.deviceName;
  uid = o.uid;
  account = o.account;
  attached = o.attached;
  lastOk = o.lastOk;
  lastError = o.lastError;
  configVersion = o.configVersion;
  config.reset();
  if (o.config) {
    config.emplace();
    for (const auto& [k, v] : *o.config) config->emplace(k, json::detail::CopyValue(v));
  }
  notices.reset();
  if (o.notices) {
    notices.emplace();
    for (const auto& v : *o.notices) notices->push_back(json::detail::CopyValue(v));
  }
  plan = o.plan;
  planName = o.planName;
  serverTime = o.serverTime;
  return *this;
}

// A field of the wrong type, such as code sent as the text "0", fails the whole decode.
VELTRANE_JSON(apiResp, code, msg, data)

namespace {

// The backend's values as generic decoding holds them: integers become doubles and objects sort
// their keys all the way down, so that they are written back the way they would have been.
void toGoValue(json::Value& root) {
  json::SortKeys(root);
  // The pointers stay valid while the list is worked off, because numbers are replaced in place
  // and no container changes its size.
  std::vector<json::Value*> todo{&root};
  while (!todo.empty()) {
    json::Value* v = todo.back();
    todo.pop_back();
    if (v->is_number_integer()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

// Go's %v of a float64: the shortest digits, in exponent form below 1e-4 and from 1e+06 up.
std::string formatFloat(double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(buf, r.ptr);  // inf, nan: not from JSON
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  std::from_chars(es.data() + (es[0] == '+' ? 1 : 0), es.data() + es.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (digits.size() <= size_t(exp) + 1) {
    out += digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  }
  return out;
}

// Go's int64 conversion of a float64 on amd64: out of range (and NaN) gives the smallest int64.
int64_t truncate(double f) {
  // Written as a negated range test so that NaN ends up here too. The result is negative, so
  // applyData ignores such a uid or serverTime.
  if (!(f > -9223372036854775808.0 && f < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

// The decimal number at the start of s: [+-]digits[.digits][e[+-]digits].
double leadingNumber(std::string_view s) {
  s = text::TrimLeftSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t i = 0, mant = 0;
  auto digits = [&] {
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n;
  };
  // Digits on both sides of the point are counted together, so ".5" is a number and a lone "." is
  // not.
  mant += digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mant += digits();
  }
  if (mant == 0) return 0;
  // The exponent counts only if digits follow it. "1e" ends before the e and reads as 1, while
  // "3e2x" ends before the x and reads as 300.
  size_t end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() > 0) end = i;
  }
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + end, v, std::chars_format::general);
  // A number outside the range of a double, such as "1e999", reads as 0.
  if (r.ec != std::errc()) return 0;
  return neg ? -v : v;
}

}  // namespace

void toGoValues(Status& s) {
  if (s.config)
    for (auto& [k, v] : *s.config) toGoValue(v);
  if (s.notices)
    for (auto& v : *s.notices) toGoValue(v);
}

// Only the test trims: a non-blank text is returned with its surrounding space.
std::string firstNonBlank(std::string_view a, std::string_view fallback) {
  return std::string(text::TrimSpace(a).empty() ? fallback : a);
}

// The pointer leads into the table and lasts only as long as the entry. Str and Num accept the
// null of a missing key, so lookups can be passed straight to them.
const json::Value* member(const Table& t, std::string_view key) {
  auto it = t.find(std::string(key));
  return it == t.end() ? nullptr : &it->second;
}
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing, blank or non-positive value leaves the old one standing, so a sparse reply does not
// erase what is known.
void applyData(const std::optional<Table>& data, Status& s) {
  if (!data) return;
  if (int64_t uid = truncate(detail::Num(member(*data, "uid"))); uid > 0) s.uid = uid;
  s.configVersion = firstNonBlank(detail::Str(member(*data, "configVersion")), s.configVersion);
  if (int64_t t = truncate(detail::Num(member(*data, "serverTime"))); t > 0) s.serverTime = t;
  if (const json::Value* user = member(*data, "user"); user && user->is_object())
    s.account = firstNonBlank(detail::Str(member(*user, "username")), s.account);
  if (const json::Value* ent = member(*data, "entitlement"); ent && ent->is_object()) {
    s.plan = firstNonBlank(detail::Str(member(*ent, "plan")), s.plan);
    s.planName = firstNonBlank(detail::Str(member(*ent, "planName")), s.planName);
  }
}

void applyConfig(const apiResp& rep, Status& s) {
  const json::Value* items = rep.data ? member(*rep.data, "items") : nullptr;
  // Unlike in applyData, the version is replaced even by an empty text.
  s.configVersion = rep.data ? detail::Str(member(*rep.data, "version")) : "";
  // Absent items keep the table, as does a value of another type such as a text, whereas an
  // explicit null or an array empties it.
  if (!items) return;
  if (items->is_object()) {
    Table t;
    for (auto& [k, v] : items->items()) {
      json::Value copy = json::detail::CopyValue(v);
      toGoValue(copy);
      t.insert_or_assign(k, std::move(copy));
    }
    s.config = std::move(t);
  } else if (items->is_array() || items->is_null()) {
    s.config = Table{};
  }
}

// Absent, null or object-free items clear the notices, while a text or a number leaves them as
// they are.
void applyNotices(const apiResp& rep, Status& s) {
  const json::Value* items = rep.data ? member(*rep.data, "items") : nullptr;
  if (!items || items->is_null()) {
    s.notices.reset();
  } else if (items->is_array()) {
    std::vector<json::Value> list;
    for (const auto& v : *items) {
      if (!v.is_object()) continue;
      list.push_back(json::detail::CopyValue(v));
      toGoValue(list.back());
    }
    s.notices = list.empty() ? std::nullopt : std::optional(std::move(list));
  }
}

namespace detail {

// A body that does not decode leaves s untouched. The code is not looked at here. applyConfig runs
// after applyData, so its "version" replaces the "configVersion" just taken, even with an empty
// text.
bool ApplyReply(std::string_view body, Status& s) {
  apiResp rep;
  if (!json::Decode(body, rep)) return false;
  applyData(rep.data, s);
  applyConfig(rep, s);
  applyNotices(rep, s);
  return true;
}

std::string Str(const json::Value* v) {
  // Null is empty text at the top level but is printed as <nil> inside a list or map.
  if (!v || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  // Go's %v of a generic value: maps with sorted keys as map[k:v ...], lists as [a b], nil as <nil>.
  // A work list rather than recursion: replies may nest 10000 deep.
  struct Item {
    const json::Value* v;
    std::string_view lit;
  };
  std::string out;
  // An item with a null v is literal text. The list is a stack, so parts are pushed last to first:
  // for [1,2] the order is "]", 2, space, 1, and popping them prints [1 2].
  std::vector<Item> todo{{v, {}}};
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    if (!it.v) {
      out += it.lit;
      continue;
    }
    const json::Value& x = *it.v;
    if (x.is_null()) {
      out += "<nil>";
    } else if (x.is_string()) {
      out += x.get_ref<const std::string&>();
    } else if (x.is_boolean()) {
      out += x.get<bool>() ? "true" : "false";
    } else if (x.is_number()) {
      out += formatFloat(x.get<double>());
    } else if (x.is_array()) {
      out += "[";
      todo.push_back({nullptr, "]"});
      for (size_t i = x.size(); i-- > 0;) {
        todo.push_back({&x[i], {}});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    } else if (x.is_object()) {
      std::vector<std::pair<std::string_view, const json::Value*>> kv;
      for (auto& [k, val] : x.items()) kv.emplace_back(k, &val);
      // Sorted here as well, so the text does not depend on the key order of the value passed in.
      std::sort(kv.begin(), kv.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out += "map[";
      todo.push_back({nullptr, "]"});
      for (size_t i = kv.size(); i-- > 0;) {
        todo.push_back({kv[i].second, {}});
        todo.push_back({nullptr, ":"});
        todo.push_back({nullptr, kv[i].first});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    }
  }
  return out;
}

// Booleans, lists and objects count as 0, the same as a missing value.
double Num(const json::Value* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) return leadingNumber(v->get_ref<const std::string&>());
  return 0;
}

}  // namespace detail

}  // namespace veltrane::guardapi
