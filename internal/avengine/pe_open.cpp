// analyzePE on a file of the machine; kept apart from the analysis so that the fuzz target builds
// the analysis without the platform layer.
#include "internal/avengine/pe.h"
#include "platform/fs.h"

namespace veltrane::av::engine {

peResult analyzePE(std::string_view path) {
  auto file = platform::fs::OpenRegularNoFollow(path);
  if (!file) return {};
  auto size = file->Size();
  if (!size) return {};
  pe::Input in;
  in.size = *size;
  in.readAt = [&f = *file](char* buf, size_t n, int64_t off) { return f.ReadAt(buf, n, off); };
  auto st = platform::fs::Stat(path);
  return analyzePEInput(in, st ? st->size : -1);
}

}  // namespace veltrane::av::engine
