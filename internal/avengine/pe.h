// Static heuristics over Portable Executable files: a few structural features of a file that no
// signature or rule identifies, the points and reasons they earn, and whether the evidence may
// stand on its own. Pure functions; each call reads its own file and shares nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/pe.h"

namespace veltrane::av::engine {

// Field names follow the features' names in the engine's records.
struct peInfo {
  int Sections = 0;
  std::vector<std::string> SectionNames;        // lower-cased, NULs and blanks trimmed
  std::vector<std::string> SuspiciousSections;  // ".adata" / ".boom", repeats kept
  double MaxEntropy = 0;
  bool WritableExec = false;
  bool EntryInWritable = false;
  bool EntryHighEntropy = false;
  bool Packed = false;
  bool ExplicitPacker = false;
  std::vector<std::string> Imports;  // "function:library"
  bool Embedded = false;             // a certificate table is present (not verified)
  int64_t OverlaySize = 0;
  bool RequiresAdmin = false;
  bool NetworkAPIs = false;
  bool MemoryUnpackAPIs = false;
};

struct peResult {
  peInfo info;
  bool ok = false;
};

struct peScore {
  int points = 0;
  std::vector<std::string> reasons;
};

// Reads the file at a Windows path; ok is false, with empty features, when it cannot be opened
// or is not a PE image.
peResult analyzePE(std::string_view path);
// The same over any input; statSize is the size a stat of the file gave (-1 when it failed).
peResult analyzePEInput(const pe::Input& in, int64_t statSize);

peScore score(const peInfo& f);
bool Strong(const peInfo& f);
// The first six imports in byte order, joined by ", "; empty without imports.
std::string importSummary(const peInfo& f);

std::string peSectionName(const pe::Section& s);
bool peIsExplicitPacker(std::string_view name);
int64_t peOverlaySize(int64_t statSize, const pe::File& f);
bool peHasNetworkAPIs(const peInfo& f);
bool peHasMemoryUnpackAPIs(const peInfo& f);
bool peContainsAny(std::string_view text, std::initializer_list<std::string_view> words);
// Bits per byte, 0 to 8; 0 for no bytes.
double entropy(std::string_view bytes);

}  // namespace veltrane::av::engine
