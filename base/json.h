// JSON that is byte-compatible with Go's encoding/json: the writer every reply and data file goes
// through, the reader every request body goes through, and the light half of the record mapping.
//
// Records: a header that owns a struct declares it with VELTRANE_JSON_DECLARE(Type) next to it (this
// header only); exactly one .cpp defines the fields with VELTRANE_JSON(...) from base/json_record.h.
// Encode/EncodeIndent/Decode of a declared record then work with this header alone.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace veltrane::json {

// Object keys keep insertion order, as a Go struct does; code standing in for a Go map sorts its keys.
using Value = nlohmann::ordered_json;

// Go's Marshal: HTML-safe escapes, one \ufffd per invalid UTF-8 byte, Go's float texts. NaN and
// infinities are an error, as in Go.
Result<std::string> Marshal(const Value& v);
// Go's MarshalIndent: the first line carries no prefix, empty [] and {} stay on one line.
Result<std::string> MarshalIndent(const Value& v, std::string_view prefix = "", std::string_view indent = "  ");

// Go's Unmarshal into an empty interface, with Go's error texts. Invalid UTF-8 and lone surrogates
// become U+FFFD; integers that fit int64 or uint64 stay integers, other numbers (and -0) are doubles;
// of duplicate keys the last value wins.
Result<Value> Parse(std::string_view body);
// Go's Decoder.Decode: the first value only; whatever follows it is ignored.
Result<Value> ParseFirst(std::string_view body);

// Sorts object keys by bytes, all the way down: what a Go map[string]any would marshal.
void SortKeys(Value& v);

namespace detail {
struct Record;

template <class T>
concept IsRecord = requires(const T* p) {
  { JsonRecordInfo(p) } -> std::same_as<const Record&>;
};

Result<std::string> MarshalRecord(const Record& r, const void* rec, bool indent);
Status DecodeRecord(const Record& r, std::string_view body, void* rec, bool firstOnly = false);
}  // namespace detail

// Declares, next to a struct, that base/json_record.h's VELTRANE_JSON defines its fields in some .cpp.
#define VELTRANE_JSON_DECLARE(Type) const ::veltrane::json::detail::Record& JsonRecordInfo(const Type*)

template <class T>
  requires detail::IsRecord<T>
Result<std::string> Encode(const T& v) {
  return detail::MarshalRecord(JsonRecordInfo(&v), &v, false);
}

template <class T>
  requires detail::IsRecord<T>
Result<std::string> EncodeIndent(const T& v) {
  return detail::MarshalRecord(JsonRecordInfo(&v), &v, true);
}

// Go's Unmarshal into a struct; see base/json_record.h for the rules.
template <class T>
  requires detail::IsRecord<T>
Status Decode(std::string_view body, T& out) {
  return detail::DecodeRecord(JsonRecordInfo(&out), body, &out);
}

// Go's Decoder.Decode into a struct: the first value of body, the rest ignored.
template <class T>
  requires detail::IsRecord<T>
Status DecodeFirst(std::string_view body, T& out) {
  return detail::DecodeRecord(JsonRecordInfo(&out), body, &out, true);
}

}  // namespace veltrane::json
