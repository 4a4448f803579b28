// Stored JSON arrays of records under the damaged-file rule (see stored.h). Heavy
// (base/json_record.h): include it from .cpp files only.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "internal/paths/stored.h"

namespace veltrane::paths {

// What a stored array still gives: the elements that decode whole as T, in order, and every other
// stretch as it is. A record with a field of the wrong JSON type is unreadable, never a record
// with that field empty.
template <class T>
struct Salvaged {
  std::vector<T> items;
  std::vector<std::string> broken;
};

template <class T>
Salvaged<T> SalvageArray(std::string_view text) {
  ArrayParts parts = SplitArray(text);
  Salvaged<T> out{{}, std::move(parts.broken)};
  for (std::string& o : parts.objects) {
    T rec;
    if (json::Decode(o, rec)) {
      out.items.push_back(std::move(rec));
    } else {
      out.broken.push_back(std::move(o));
    }
  }
  return out;
}

// json::Decode of a stored array; when the whole does not decode, list keeps what SalvageArray
// reads and the failure is returned.
template <class T>
Status DecodeSalvaging(std::string_view text, std::vector<T>& list) {
  if (Status s = json::Decode(text, list); s) return s;
  list = SalvageArray<T>(text).items;
  return Fail(std::string("damaged"), Errc::kCorrupt);
}

// The key field of every record the kept copies of path hold but no reader could take, as far as
// it can be read ("（名字也读不出）" when not).
template <class T>
std::vector<std::string> UnreadableIn(const std::string& path, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& text : KeptCopyTexts(path)) {
    for (std::string& n : FieldOfEach(SalvageArray<T>(text).broken, key)) out.push_back(std::move(n));
  }
  return out;
}

template <class T>
bool UnreadableHas(const std::string& path, std::string_view key, std::string_view value) {
  auto names = UnreadableIn<T>(path, key);
  return std::find(names.begin(), names.end(), value) != names.end();
}

// DamagedNotice(path), naming the records that are only in the kept copies by their key field.
template <class T>
std::optional<std::string> ListDamagedNotice(const std::string& path, std::string_view key) {
  auto notice = DamagedNotice(path);
  if (!notice) return notice;
  return *notice + LostRecordsText(UnreadableIn<T>(path, key));
}

// What a stored list holds. A damaged file is kept aside and what could be read of it is saved
// afresh in its place (save), so the next change keeps it. state fails when nothing may be saved
// over the file: it could not be read, or its damage could not be moved aside.
template <class T>
struct StoredList {
  std::vector<T> items;
  Status state = Ok();
};

// The one reader of every stored list file. decode reads the text into the list (DecodeSalvaging
// unless the file has another whole form); maxBytes as for ReadStored.
template <class T, class Save>
StoredList<T> ReadStoredList(const std::string& path, std::string_view tag, Save save,
                             const std::function<Status(std::string_view, std::vector<T>&)>& decode = DecodeSalvaging<T>,
                             size_t maxBytes = SIZE_MAX) {
  StoredList<T> out;
  auto found = ReadStored(path, tag, [&](std::string_view b) { return decode(b, out.items); }, maxBytes);
  if (found) return out;
  if (!SaveAllowedAfter(found.error(), path)) {
    out.state = Fail(found.error());
    return out;
  }
  if (Status s = save(out.items); !s) out.state = s;
  return out;
}

}  // namespace veltrane::paths
