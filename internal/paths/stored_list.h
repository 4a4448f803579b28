// Stored JSON arrays of records under the damaged-file rule (see stored.h). Heavy
// (base/json_record.h): include it from .cpp files only.
#pragma once

#include <string>
#include <vector>

#include "base/json_record.h"
#include "internal/paths/stored.h"

namespace veltrane::paths {

// json::Decode of a stored array; when the whole does not decode, list keeps every element that
// is a whole object (a field of the wrong type left at its zero value) and the failure is returned.
template <class T>
Status DecodeSalvaging(std::string_view text, std::vector<T>& list) {
  if (Status s = json::Decode(text, list); s) return s;
  list.clear();
  for (const std::string& o : SplitArray(text).objects) {
    T rec;
    (void)json::Decode(o, rec);
    list.push_back(std::move(rec));
  }
  return Fail(std::string("damaged"), Errc::kCorrupt);
}

// What a stored list holds. A damaged file is kept aside and what could be read of it is saved
// afresh in its place (save), so the next change keeps it. state fails when nothing may be saved
// over the file: it could not be read, or its damage could not be moved aside.
template <class T>
struct StoredList {
  std::vector<T> items;
  Status state = Ok();
};

template <class T, class Save>
StoredList<T> ReadStoredList(const std::string& path, std::string_view tag, Save save) {
  StoredList<T> out;
  auto found = ReadStored(path, tag, [&](std::string_view b) { return DecodeSalvaging(b, out.items); });
  if (found) return out;
  if (!SaveAllowedAfter(found.error(), path)) {
    out.state = Fail(found.error());
    return out;
  }
  if (Status s = save(out.items); !s) out.state = s;
  return out;
}

}  // namespace veltrane::paths
