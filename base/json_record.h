// Mapping between C++ records and JSON the way Go's struct tags do it. Heavy (it pulls json.hpp):
// include it only from .cpp files.
//
//   struct Item { std::string id; double sizeMB = 0; std::vector<std::string> tags; };
//   VELTRANE_JSON(Item, (id, "ID"), (sizeMB, ",omitempty"), tags)   // at namespace scope, in one .cpp
//
// A bare member keeps its own name as JSON key; a (member, "tag") pair takes a Go tag: "name",
// "name,omitempty" or ",omitempty" (own name). Fields are written in the order listed. Put the macro in
// the struct's namespace, once per program; a header that owns the struct declares it with
// VELTRANE_JSON_DECLARE(Item) from base/json.h.
//
// Field types: std::string, bool, integers, double/float, std::vector<T> (always an array), std::optional<T>
// (nullopt is null: std::optional<std::vector<T>> is Go's nullable slice), std::map/unordered_map with
// string keys (written sorted by key bytes), other records, json::Value (as is), and any type with the
// ADL hooks `json::Value JsonEncode(const T&)` and `Status JsonDecode(const json::Value&, T&)`.
//
// Decoding follows Go's Unmarshal: exact key first, then the first field equal under Unicode case
// folding; unknown keys ignored; null leaves a field unchanged (it clears optionals, vectors and maps);
// a type mismatch is reported with Go's text after the other fields are filled; an array replaces a
// vector's elements, an object merges into a map or record; a hook's error stops decoding.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace veltrane::json {

// A Go map[string]any reply: keys sorted by bytes; of duplicates the last wins.
Value Object(std::initializer_list<std::pair<std::string, Value>> members);

namespace detail {

// Decoding goes on past type mismatches and keeps the first; Go's error context is the innermost
// struct and the path of field names from the top.
struct DecodeState {
  std::optional<Error> mismatch;
  std::optional<Error> failed;  // a hook's error: decoding stops here
  std::string_view structName;
  std::vector<std::string_view> path;
};

struct Field {
  std::string_view name;
  bool omitEmpty = false;
  void (*encode)(const void* rec, Value& out) = nullptr;
  bool (*isEmpty)(const void* rec) = nullptr;
  void (*decode)(const Value& in, void* rec, DecodeState& st) = nullptr;
};

struct Record {
  std::string_view qualifiedName;  // "veltrane::cleaner::Item"
  std::span<const Field> fields;
};

// Out of line in json.cpp: one copy of the record walk for every record.
Value EncodeRecord(const Record& r, const void* rec);
void DecodeRecordInto(const Record& r, const Value& in, void* rec, DecodeState& st);
Status Finish(const DecodeState& st);
// Go's reflect type text for a named type: "cleaner.Item".
std::string GoTypeName(std::string_view qualifiedName);
// Records a mismatch of the value's JSON kind against a Go type; numbers into number types carry
// their text, as Go's do.
void Mismatch(DecodeState& st, const Value& in, std::string_view goType, bool numberTarget);
// Appends a member without looking for an existing key (callers know keys are unique).
void AppendMember(Value& object, std::string_view key, Value v);
// A copy that does not recurse (Value's own copy does, which a body nested 10000 deep can exhaust).
Value CopyValue(const Value& v);
double WidenFloat(float f);
bool ToInt64(const Value& in, int64_t& out);
bool ToUint64(const Value& in, uint64_t& out);

template <class T>
constexpr std::string_view QualifiedName() {
  std::string_view p = __PRETTY_FUNCTION__;
  size_t b = p.find("T = ") + 4;
  size_t e = p.find_first_of(";]", b);
  return p.substr(b, e - b);
}

template <class T>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Type = F;
};

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsStringMap = false;
template <class V, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, V, C, A>> = true;
template <class V, class H, class E, class A>
inline constexpr bool kIsStringMap<std::unordered_map<std::string, V, H, E, A>> = true;

template <class T>
concept HasHooks = requires(const T& c, T& m, const Value& j) {
  { JsonEncode(c) } -> std::same_as<Value>;
  { JsonDecode(j, m) } -> std::same_as<Status>;
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t> &&
                  !std::same_as<T, wchar_t>;

template <class>
inline constexpr bool kUnsupported = false;

template <class T>
std::string GoType() {
  if constexpr (IsRecord<T> || HasHooks<T>) {
    return GoTypeName(QualifiedName<T>());
  } else if constexpr (std::same_as<T, Value>) {
    return "interface {}";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, int>) {
    return "int";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::same_as<T, float>) {
    return "float32";
  } else if constexpr (std::same_as<T, double>) {
    return "float64";
  } else if constexpr (kIsOptional<T>) {
    return "*" + GoType<typename T::value_type>();
  } else if constexpr (kIsVector<T>) {
    return "[]" + GoType<typename T::value_type>();
  } else if constexpr (kIsStringMap<T>) {
    return "map[string]" + GoType<typename T::mapped_type>();
  } else {
    static_assert(kUnsupported<T>, "no JSON mapping for this type: declare VELTRANE_JSON or JsonEncode/JsonDecode");
  }
}

template <class T>
void EncodeValue(const T& v, Value& out) {
  if constexpr (IsRecord<T>) {
    out = EncodeRecord(JsonRecordInfo(&v), &v);
  } else if constexpr (std::same_as<T, Value>) {
    out = CopyValue(v);
  } else if constexpr (HasHooks<T>) {
    out = JsonEncode(v);
  } else if constexpr (std::same_as<T, std::string> || std::same_as<T, bool> || Integer<T> ||
                       std::same_as<T, double>) {
    out = v;
  } else if constexpr (std::same_as<T, float>) {
    out = WidenFloat(v);
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      EncodeValue(*v, out);
    } else {
      out = nullptr;
    }
  } else if constexpr (kIsVector<T>) {
    out = Value::array();
    auto& a = out.template get_ref<Value::array_t&>();
    a.reserve(v.size());
    for (const auto& e : v) EncodeValue<typename T::value_type>(e, a.emplace_back());
  } else if constexpr (kIsStringMap<T>) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out = Value::object();
    for (auto* kv : items) {
      Value e;
      EncodeValue(kv->second, e);
      AppendMember(out, kv->first, std::move(e));
    }
  } else {
    static_assert(kUnsupported<T>, "no JSON mapping for this type: declare VELTRANE_JSON or JsonEncode/JsonDecode");
  }
}

// Go's omitempty: false, 0, "", empty slices and maps, nil pointers and interfaces; never a struct.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, Value>) {
    return v.is_null();
  } else if constexpr (IsRecord<T> || HasHooks<T>) {
    return false;
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

template <class T>
void DecodeValue(const Value& in, T& out, DecodeState& st) {
  if constexpr (std::same_as<T, Value>) {
    out = CopyValue(in);
  } else if constexpr (kIsOptional<T>) {
    if (in.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();  // Go allocates the pointer before it looks at the value
    DecodeValue(in, *out, st);
  } else if (in.is_null()) {
    if constexpr (kIsVector<T> || kIsStringMap<T>) out.clear();
  } else if constexpr (IsRecord<T>) {
    DecodeRecordInto(JsonRecordInfo(&out), in, &out, st);
  } else if constexpr (HasHooks<T>) {
    if (auto s = JsonDecode(in, out); !s && !st.failed) st.failed = s.error();
  } else if constexpr (std::same_as<T, std::string>) {
    if (in.is_string()) {
      out = in.template get_ref<const std::string&>();
    } else {
      Mismatch(st, in, "string", false);
    }
  } else if constexpr (std::same_as<T, bool>) {
    if (in.is_boolean()) {
      out = in.template get<bool>();
    } else {
      Mismatch(st, in, "bool", false);
    }
  } else if constexpr (Integer<T>) {
    bool ok;
    if constexpr (std::is_signed_v<T>) {
      int64_t i;
      ok = ToInt64(in, i) && std::in_range<T>(i);
      if (ok) out = static_cast<T>(i);
    } else {
      uint64_t u;
      ok = ToUint64(in, u) && std::in_range<T>(u);
      if (ok) out = static_cast<T>(u);
    }
    if (!ok) Mismatch(st, in, GoType<T>(), true);
  } else if constexpr (std::same_as<T, double> || std::same_as<T, float>) {
    // Beyond the largest float plus half a step Go's ParseFloat reports the range error.
    constexpr double kLimit = std::same_as<T, float> ? 0x1.ffffffp127 : std::numeric_limits<double>::infinity();
    double d = in.is_number() ? in.template get<double>() : 0;
    if (!in.is_number() || !(std::fabs(d) < kLimit)) {
      Mismatch(st, in, GoType<T>(), true);
    } else {
      out = static_cast<T>(d);
    }
  } else if constexpr (kIsVector<T>) {
    if (!in.is_array()) {
      Mismatch(st, in, GoType<T>(), false);
      return;
    }
    T fresh;
    fresh.reserve(in.size());
    for (const auto& e : in) {
      typename T::value_type x{};
      DecodeValue(e, x, st);
      if (st.failed) return;
      fresh.push_back(std::move(x));
    }
    out = std::move(fresh);
  } else if constexpr (kIsStringMap<T>) {
    if (!in.is_object()) {
      Mismatch(st, in, GoType<T>(), false);
      return;
    }
    for (const auto& [k, e] : in.template get_ref<const Value::object_t&>()) {
      typename T::mapped_type x{};  // Go decodes each map value into a fresh zero value
      DecodeValue(e, x, st);
      if (st.failed) return;
      out.insert_or_assign(k, std::move(x));
    }
  } else {
    static_assert(kUnsupported<T>, "no JSON mapping for this type: declare VELTRANE_JSON or JsonEncode/JsonDecode");
  }
}

template <auto M>
void encodeField(const void* rec, Value& out) {
  EncodeValue(static_cast<const typename MemberTraits<decltype(M)>::Class*>(rec)->*M, out);
}
template <auto M>
bool emptyField(const void* rec) {
  return IsEmpty(static_cast<const typename MemberTraits<decltype(M)>::Class*>(rec)->*M);
}
template <auto M>
void decodeField(const Value& in, void* rec, DecodeState& st) {
  DecodeValue(in, static_cast<typename MemberTraits<decltype(M)>::Class*>(rec)->*M, st);
}

// A Go tag: "name", "name,omitempty" or ",omitempty". An unknown option stops the compile here.
template <auto M>
constexpr Field MakeField(std::string_view member, std::string_view tag) {
  Field f{member, false, &encodeField<M>, &emptyField<M>, &decodeField<M>};
  size_t comma = tag.find(',');
  if (std::string_view name = tag.substr(0, comma); !name.empty()) f.name = name;
  while (comma != std::string_view::npos) {
    tag.remove_prefix(comma + 1);
    comma = tag.find(',');
    std::string_view opt = tag.substr(0, comma);
    if (opt != "omitempty") throw "unknown JSON tag option";
    f.omitEmpty = true;
  }
  return f;
}

constexpr bool UniqueNames(std::span<const Field> fs) {
  for (size_t i = 0; i < fs.size(); ++i) {
    for (size_t j = i + 1; j < fs.size(); ++j) {
      if (fs[i].name == fs[j].name) return false;
    }
  }
  return true;
}

}  // namespace detail

template <class T>
Value ToValue(const T& v) {
  Value out;
  detail::EncodeValue(v, out);
  return out;
}

template <class T>
Status FromValue(const Value& in, T& out) {
  detail::DecodeState st;
  detail::DecodeValue(in, out, st);
  return detail::Finish(st);
}

// Any mapped type; records also have the light forms in base/json.h.
template <class T>
  requires(!detail::IsRecord<T>)
Result<std::string> Encode(const T& v) {
  return Marshal(ToValue(v));
}

template <class T>
  requires(!detail::IsRecord<T>)
Result<std::string> EncodeIndent(const T& v) {
  return MarshalIndent(ToValue(v));
}

template <class T>
  requires(!detail::IsRecord<T>)
Status Decode(std::string_view body, T& out) {
  auto v = Parse(body);
  if (!v) return Fail(v.error());
  return FromValue(*v, out);
}

}  // namespace veltrane::json

// Field list plumbing: a for-each over up to 256 entries, and a test for "(member, tag)" entries.
#define VELTRANE_JSON_PARENS_ ()
#define VELTRANE_JSON_EXPAND_(...) VELTRANE_JSON_EXPAND3_(VELTRANE_JSON_EXPAND3_(VELTRANE_JSON_EXPAND3_(VELTRANE_JSON_EXPAND3_(__VA_ARGS__))))
#define VELTRANE_JSON_EXPAND3_(...) VELTRANE_JSON_EXPAND2_(VELTRANE_JSON_EXPAND2_(VELTRANE_JSON_EXPAND2_(VELTRANE_JSON_EXPAND2_(__VA_ARGS__))))
#define VELTRANE_JSON_EXPAND2_(...) VELTRANE_JSON_EXPAND1_(VELTRANE_JSON_EXPAND1_(VELTRANE_JSON_EXPAND1_(VELTRANE_JSON_EXPAND1_(__VA_ARGS__))))
#define VELTRANE_JSON_EXPAND1_(...) __VA_ARGS__
#define VELTRANE_JSON_FOR_EACH_(m, ...) __VA_OPT__(VELTRANE_JSON_EXPAND_(VELTRANE_JSON_FOR_EACH_STEP_(m, __VA_ARGS__)))
#define VELTRANE_JSON_FOR_EACH_STEP_(m, a, ...) m(a) __VA_OPT__(, VELTRANE_JSON_FOR_EACH_AGAIN_ VELTRANE_JSON_PARENS_(m, __VA_ARGS__))
#define VELTRANE_JSON_FOR_EACH_AGAIN_() VELTRANE_JSON_FOR_EACH_STEP_

#define VELTRANE_JSON_CAT_(a, b) VELTRANE_JSON_CAT_I_(a, b)
#define VELTRANE_JSON_CAT_I_(a, b) a##b
#define VELTRANE_JSON_IS_PAREN_(x) VELTRANE_JSON_SECOND_(VELTRANE_JSON_PROBE_ x, 0, )
#define VELTRANE_JSON_PROBE_(...) ~, 1
#define VELTRANE_JSON_SECOND_(...) VELTRANE_JSON_SECOND_I_(__VA_ARGS__)
#define VELTRANE_JSON_SECOND_I_(a, b, ...) b

#define VELTRANE_JSON_FIELD_(x) VELTRANE_JSON_CAT_(VELTRANE_JSON_FIELD_, VELTRANE_JSON_IS_PAREN_(x))(x)
#define VELTRANE_JSON_FIELD_0(m) ::veltrane::json::detail::MakeField<&VeltraneJsonSelf::m>(#m, "")
#define VELTRANE_JSON_FIELD_1(t) VELTRANE_JSON_TAGGED_ t
#define VELTRANE_JSON_TAGGED_(m, tag) ::veltrane::json::detail::MakeField<&VeltraneJsonSelf::m>(#m, tag)

// Defines the JSON fields of a record; see the top of this file.
#define VELTRANE_JSON(Type, ...)                                                                     \
  const ::veltrane::json::detail::Record& JsonRecordInfo(const Type*) {                              \
    using VeltraneJsonSelf = Type;                                                                   \
    static constexpr ::veltrane::json::detail::Field kFields[] = {                                   \
        VELTRANE_JSON_FOR_EACH_(VELTRANE_JSON_FIELD_, __VA_ARGS__)};                                 \
    static_assert(::veltrane::json::detail::UniqueNames(kFields), "two fields of " #Type " share a JSON name"); \
    static constexpr ::veltrane::json::detail::Record kRecord{                                       \
        ::veltrane::json::detail::QualifiedName<Type>(), kFields};                                   \
    return kRecord;                                                                                  \
  }
