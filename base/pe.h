// A reader of Portable Executable files (Windows executables and libraries): headers, section table,
// data directories and names imported by name. The file is outside input, so every offset is
// checked against the file's size before it is read, section data is streamed in bounded chunks
// and the import walk has caps on counts and name lengths: a small hostile file costs little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veltrane::pe {

// Where the bytes come from: the file size and a positional read that fills as much of buf as
// the file has at offset (fewer bytes only at the end).
struct Input {
  int64_t size = 0;
  std::function<Result<size_t>(char* buf, size_t n, int64_t offset)> readAt;
};

// An input over bytes in memory; the bytes must outlive it.
Input FromBytes(std::string_view bytes);

inline constexpr uint32_t kScnMemExecute = 0x20000000;
inline constexpr uint32_t kScnMemWrite = 0x80000000;

inline constexpr int kDirImport = 1;
inline constexpr int kDirResource = 2;
inline constexpr int kDirSecurity = 4;

// Caps on the import walk.
inline constexpr size_t kMaxImports = 20000;      // thunks read over all libraries
inline constexpr size_t kMaxDescriptors = 4096;   // libraries
inline constexpr size_t kMaxNameLength = 512;     // bytes of one library or function name

struct Section {
  std::string rawName;  // the 8 header bytes up to the first NUL
  std::string name;     // rawName, or the long name from the string table for "/<offset>"
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t sizeOfRawData = 0;
  uint32_t pointerToRawData = 0;
  uint32_t characteristics = 0;
};

struct DataDirectory {
  uint32_t virtualAddress = 0;
  uint32_t size = 0;
};

struct File {
  int64_t fileSize = 0;
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint32_t timeDateStamp = 0;
  bool hasOptionalHeader = false;
  bool is64 = false;              // PE32+ optional header
  uint32_t entryPoint = 0;        // AddressOfEntryPoint; 0 without an optional header
  uint64_t imageBase = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t fileAlignment = 0;
  uint16_t subsystem = 0;
  std::vector<DataDirectory> dataDirectories;  // as many as the header declares and holds, at most 16
  std::vector<Section> sections;               // in header order
};

struct Import {
  std::string library;   // as the import table spells it
  std::string function;
};

// Parses the DOS header, the PE signature, the file header, the optional header (32- or 64-bit)
// and the section table. Fails with kInvalid for anything that is not a PE image.
Result<File> Parse(const Input& in);

// The data directory at index, or an empty one when the header has fewer.
DataDirectory Directory(const File& f, int index);

// The file offset of an RVA: inside a section's raw data or inside the headers. Fails when the
// RVA maps to nothing the file holds. As the Windows loader does, a raw-data pointer is rounded
// down to 512 when the file alignment is at least that (tiny images put it at 1).
Result<int64_t> RvaToOffset(const File& f, uint32_t rva);

// Streams the section's raw data (SizeOfRawData bytes at PointerToRawData) to fn in chunks of at
// most chunkSize bytes. Fails with kInvalid, before calling fn, when the data does not lie wholly
// inside the file, and with the read error if a read fails midway.
Status ReadSection(const Input& in, const File& f, const Section& s,
                   const std::function<void(std::string_view chunk)>& fn, size_t chunkSize = 64 * 1024);

// The names imported by name, in table order. Each library's lookup table is OriginalFirstThunk,
// else FirstThunk (packers leave the first empty); the walk ends at an all-zero descriptor.
// Imports by ordinal are skipped. No import directory gives an empty list; a directory that lies
// outside the file fails. A name that runs past kMaxNameLength is cut there.
Result<std::vector<Import>> Imports(const Input& in, const File& f);

// Caps on the resource walk.
inline constexpr size_t kMaxResources = 65536;  // directory entries read over the whole tree
inline constexpr int kMaxResourceDepth = 3;     // type, name, language

inline constexpr uint32_t kRtIcon = 3;
inline constexpr uint32_t kRtGroupIcon = 14;

// One leaf of the resource tree. A level named by a string has id 0 and hasName set.
struct Resource {
  uint32_t type = 0;
  uint32_t id = 0;
  bool hasName = false;  // the name level is a string, not an id
  uint32_t lang = 0;
  int64_t offset = 0;    // file offset of the data, checked to lie inside the file
  uint32_t size = 0;
};

// The resource leaves in directory order (named entries first, then ids, as stored). No resource
// directory gives an empty list. Every offset is checked; a directory reached twice (a loop),
// deeper than three levels, beyond kMaxResources entries or outside the file fails with kInvalid.
// Leaves whose data lies outside the file are left out.
Result<std::vector<Resource>> Resources(const Input& in, const File& f);

// Reads exactly n bytes at offset; fails when they do not lie wholly inside the input.
Result<std::string> ReadAt(const Input& in, int64_t offset, size_t n);

}  // namespace veltrane::pe
