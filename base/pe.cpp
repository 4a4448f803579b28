/*
 * Reads PE images through a positional read callback, loading headers and tables piece by piece.
 * Parse comes first and yields the File whose sections and directories the other calls use.
 * Imports and Resources start from a data directory and turn its image addresses (RVAs) into file
 * offsets with RvaToOffset. Offsets and counts come from the file itself, so reads go through a
 * range check and the walks have fixed limits. An Input must be passed with the File parsed from
 * it.
 */
#include "base/pe.h"

#include <algorithm>
#include <cstring>

namespace veltrane::pe {
namespace {

constexpr size_t kFileHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kDescriptorSize = 20;
constexpr size_t kMaxDirectories = 16;
constexpr size_t kOptFixed32 = 96;
constexpr size_t kOptFixed64 = 112;

std::unexpected<Error> notPE(const char* why) { return Fail(std::string("不是有效的 PE 文件：") + why, Errc::kInvalid); }

// Putting the value together byte by byte works at unaligned addresses and on hosts of either byte
// order.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

bool inFile(const Input& in, int64_t off, uint64_t n) {
  // Subtracting after off is known to be within the file avoids the overflow that off + n could
  // have. An empty range exactly at the end passes.
  return off >= 0 && off <= in.size && n <= uint64_t(in.size - off);
}

// Reads exactly n bytes at off; fails when the range is not wholly inside the file.
Status readExact(const Input& in, int64_t off, size_t n, void* buf) {
  if (!inFile(in, off, n)) return Fail("读取越过文件末尾", Errc::kInvalid);
  size_t done = 0;
  while (done < n) {
    // The callback may deliver fewer bytes than asked, so the loop goes on from where it stopped.
    // Zero bytes must be an error, or the loop would not end.
    auto r = in.readAt(static_cast<char*>(buf) + done, n - done, off + int64_t(done));
    if (!r) return Fail(r.error());
    if (*r == 0) return Fail("读取越过文件末尾", Errc::kInvalid);
    done += *r;
  }
  return Ok();
}

// A NUL-terminated name at off, at most kMaxNameLength bytes; the end of the file also ends it.
Result<std::string> readName(const Input& in, int64_t off) {
  if (off < 0 || off >= in.size) return Fail("名称越过文件末尾", Errc::kInvalid);
  size_t n = size_t(std::min<int64_t>(int64_t(kMaxNameLength), in.size - off));
  std::string buf(n, '\0');
  if (auto st = readExact(in, off, n, buf.data()); !st) return Fail(st.error());
  // Without a NUL, find returns npos and the whole buffer is kept, so an overlong name is cut and
  // not refused.
  buf.resize(std::min(buf.find('\0'), buf.size()));
  return buf;
}

std::string headerName(const unsigned char* p) {
  const char* c = reinterpret_cast<const char*>(p);
  // A name of exactly eight bytes has no terminating NUL in the header, hence the bound.
  return std::string(c, strnlen(c, 8));
}

// "/123" names a long section name at that offset of the COFF string table (object files and
// unstripped images); an unreadable table keeps the short name.
void resolveLongNames(const Input& in, uint32_t symPtr, uint32_t symCount, std::vector<Section>& secs) {
  if (symPtr == 0) return;
  // The string table follows the symbol table, whose records take 18 bytes each. The sum is done
  // in 64 bits because the 32-bit fields could overflow it.
  int64_t table = int64_t(symPtr) + int64_t(symCount) * 18;
  unsigned char sz[4];
  if (!readExact(in, table, 4, sz)) return;
  uint32_t tableSize = le32(sz);
  for (auto& s : secs) {
    if (s.rawName.size() < 2 || s.rawName[0] != '/') continue;
    uint64_t off = 0;
    bool digits = true;
    // rawName has at most eight characters, so at most seven digits follow the slash and off
    // cannot overflow. "/123" runs through 1 and 12 to 123.
    for (size_t i = 1; i < s.rawName.size(); ++i) {
      char c = s.rawName[i];
      if (c < '0' || c > '9') { digits = false; break; }
      off = off * 10 + uint64_t(c - '0');
    }
    // The table's first four bytes hold its own size, so a name cannot start below 4.
    if (!digits || off < 4 || off >= tableSize) continue;
    if (auto n = readName(in, table + int64_t(off)); n && !n->empty()) s.name = *n;
  }
}

}  // namespace

Input FromBytes(std::string_view bytes) {
  Input in;
  in.size = int64_t(bytes.size());
  // The lambda keeps only a view, so the bytes must outlive the Input. A read at or past the end
  // returns 0, and one that crosses it is shortened.
  in.readAt = [bytes](char* buf, size_t n, int64_t off) -> Result<size_t> {
    if (off < 0 || uint64_t(off) >= bytes.size()) return size_t{0};
    size_t k = std::min(n, bytes.size() - size_t(off));
    std::memcpy(buf, bytes.data() + off, k);
    return k;
  };
  return in;
}

Result<File> Parse(const Input& in) {
  File f;
  f.fileSize = in.size;
  unsigned char dos[64];
  if (!readExact(in, 0, sizeof dos, dos)) return notPE("文件过短");
  if (dos[0] != 'M' || dos[1] != 'Z') return notPE("缺少 MZ 头");
  int64_t peOff = le32(dos + 0x3c);
  unsigned char hdr[4 + kFileHeaderSize];
  if (!readExact(in, peOff, sizeof hdr, hdr)) return notPE("PE 头越过文件末尾");
  if (std::memcmp(hdr, "PE\0\0", 4) != 0) return notPE("缺少 PE 签名");
  const unsigned char* fh = hdr + 4;
  f.machine = le16(fh);
  uint16_t nSections = le16(fh + 2);
  f.timeDateStamp = le32(fh + 4);
  uint32_t symPtr = le32(fh + 8);
  uint32_t symCount = le32(fh + 12);
  uint16_t optSize = le16(fh + 16);
  f.characteristics = le16(fh + 18);

  int64_t optOff = peOff + int64_t(sizeof hdr);
  // A zero size is accepted: Parse then goes straight to the section table, leaving
  // hasOptionalHeader and the fields set in this block untouched.
  if (optSize > 0) {
    std::vector<unsigned char> opt(optSize);
    if (!readExact(in, optOff, optSize, opt.data())) return notPE("可选头越过文件末尾");
    if (optSize < 2) return notPE("可选头过短");
    uint16_t magic = le16(opt.data());
    size_t fixed = 0;
    uint32_t nDirs = 0;
    // The 32-bit and 64-bit layouts differ in the image base and the directory count. The fields
    // read after the branch lie at the same offsets in both.
    if (magic == 0x10b) {
      if (optSize < kOptFixed32) return notPE("可选头过短");
      fixed = kOptFixed32;
      f.imageBase = le32(opt.data() + 28);
      nDirs = le32(opt.data() + 92);
    } else if (magic == 0x20b) {
      if (optSize < kOptFixed64) return notPE("可选头过短");
      fixed = kOptFixed64;
      f.is64 = true;
      f.imageBase = le64(opt.data() + 24);
      nDirs = le32(opt.data() + 108);
    } else {
      return notPE("可选头类型未知");
    }
    f.hasOptionalHeader = true;
    f.entryPoint = le32(opt.data() + 16);
    f.fileAlignment = le32(opt.data() + 36);
    f.sizeOfHeaders = le32(opt.data() + 60);
    f.subsystem = le16(opt.data() + 68);
    // The declared count is capped by what fits in the header. In the 32-bit form an optSize of
    // 120 leaves (120 - 96) / 8 = 3 entries, even if 16 are declared. The size checks above keep
    // the subtraction from wrapping.
    size_t n = std::min({size_t(nDirs), (optSize - fixed) / 8, kMaxDirectories});
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* d = opt.data() + fixed + i * 8;
      f.dataDirectories.push_back({le32(d), le32(d + 4)});
    }
  }

  // The section table starts after the declared header size, however few of those bytes were used
  // above.
  int64_t secOff = optOff + optSize;
  size_t tableBytes = size_t(nSections) * kSectionHeaderSize;
  // Checked before the allocation, so a short file with a large section count is refused without
  // reserving memory for it.
  if (!inFile(in, secOff, tableBytes)) return notPE("节表越过文件末尾");
  std::vector<unsigned char> table(tableBytes);
  if (tableBytes > 0) {
    if (auto st = readExact(in, secOff, tableBytes, table.data()); !st) return Fail(st.error());
  }
  f.sections.reserve(nSections);
  for (size_t i = 0; i < nSections; ++i) {
    const unsigned char* p = table.data() + i * kSectionHeaderSize;
    Section s;
    s.rawName = headerName(p);
    s.name = s.rawName;
    s.virtualSize = le32(p + 8);
    s.virtualAddress = le32(p + 12);
    s.sizeOfRawData = le32(p + 16);
    s.pointerToRawData = le32(p + 20);
    s.characteristics = le32(p + 36);
    f.sections.push_back(std::move(s));
  }
  resolveLongNames(in, symPtr, symCount, f.sections);
  return f;
}

DataDirectory Directory(const File& f, int index) {
  // An index outside the table gives a zero entry, which Imports and Resources treat as "no such
  // directory".
  if (index < 0 || size_t(index) >= f.dataDirectories.size()) return {};
  return f.dataDirectories[size_t(index)];
}

Result<int64_t> RvaToOffset(const File& f, uint32_t rva) {
  for (const auto& s : f.sections) {
    if (rva < s.virtualAddress) continue;
    uint32_t delta = rva - s.virtualAddress;
    // Compared with the raw size and not the virtual size: the part of a section that exists only
    // in memory has no bytes in the file.
    if (delta >= s.sizeOfRawData) continue;
    // The Windows loader rounds the raw pointer down to 512 bytes at usual alignments. With a
    // pointer of 0x450 and a section at 0x1000, RVA 0x1010 maps to 0x400 + 0x10 = 0x410.
    uint32_t ptr = f.fileAlignment >= 0x200 ? s.pointerToRawData & ~uint32_t(0x1ff) : s.pointerToRawData;
    int64_t off = int64_t(ptr) + delta;
    if (off < f.fileSize) return off;
  }
  // Headers are mapped at the start of the image, so there RVA and file offset are equal. Sections
  // are tried first.
  if (rva < f.sizeOfHeaders && int64_t(rva) < f.fileSize) return int64_t(rva);
  return Fail("RVA 不在文件中", Errc::kInvalid);
}

Status ReadSection(const Input& in, const File& f, const Section& s,
                   const std::function<void(std::string_view chunk)>& fn, size_t chunkSize) {
  (void)f;
  // Checking the whole range first means a truncated section fails before fn has seen a chunk.
  if (!inFile(in, s.pointerToRawData, s.sizeOfRawData)) return Fail("节数据越过文件末尾", Errc::kInvalid);
  // A chunk size of zero would give an empty buffer and a loop that makes no progress.
  chunkSize = std::max<size_t>(chunkSize, 1);
  std::string buf(std::min<size_t>(chunkSize, s.sizeOfRawData), '\0');
  int64_t off = s.pointerToRawData;
  uint64_t left = s.sizeOfRawData;
  while (left > 0) {
    size_t n = size_t(std::min<uint64_t>(left, buf.size()));
    if (auto st = readExact(in, off, n, buf.data()); !st) return st;
    // The view points into a buffer that the next round overwrites, so fn must copy what it wants
    // to keep.
    fn(std::string_view(buf.data(), n));
    off += int64_t(n);
    left -= n;
  }
  return Ok();
}

// No import directory gives an empty list. Only an unreadable first descriptor is an error; later
// damage shortens the result or leaves out single names.
Result<std::vector<Import>> Imports(const Input& in, const File& f) {
  std::vector<Import> out;
  DataDirectory dir = Directory(f, kDirImport);
  if (dir.virtualAddress == 0) return out;
  const size_t thunkSize = f.is64 ? 8 : 4;
  size_t walked = 0;  // thunks read over all libraries, ordinals included, so a hostile table ends soon
  for (size_t i = 0; i < kMaxDescriptors && walked < kMaxImports; ++i) {
    // Computed in 64 bits so that a table near the top of the address range stops the loop and
    // does not wrap to low addresses.
    uint64_t rva = uint64_t(dir.virtualAddress) + i * kDescriptorSize;
    if (rva > UINT32_MAX) break;
    unsigned char d[kDescriptorSize];
    auto off = RvaToOffset(f, uint32_t(rva));
    if (!off || !readExact(in, *off, sizeof d, d)) {
      if (i == 0) return Fail("导入表不在文件中", Errc::kInvalid);
      break;  // a table cut short keeps what came before
    }
    if (std::all_of(std::begin(d), std::end(d), [](unsigned char c) { return c == 0; })) break;
    // The lookup table is preferred because binding can overwrite the address table, named at
    // offset 16, with real addresses. That one serves when the first field is zero.
    uint32_t lookup = le32(d) != 0 ? le32(d) : le32(d + 16);
    if (lookup == 0) continue;
    std::string lib;
    // If the library name cannot be read, lib stays empty and its functions are still listed.
    if (auto lo = RvaToOffset(f, le32(d + 12))) {
      if (auto n = readName(in, *lo)) lib = std::move(*n);
    }
    for (uint64_t t = lookup; walked < kMaxImports; t += thunkSize) {
      if (t > UINT32_MAX) break;
      ++walked;
      auto to = RvaToOffset(f, uint32_t(t));
      unsigned char buf[8];
      if (!to || !readExact(in, *to, thunkSize, buf)) break;
      uint64_t v = f.is64 ? le64(buf) : le32(buf);
      if (v == 0) break;
      // The top bit marks an import by number, such as 0x80000010 for ordinal 16 in a 32-bit
      // image. It has no name to report, so it is left out of the result.
      bool byOrdinal = f.is64 ? (v >> 63) != 0 : (v >> 31) != 0;
      if (byOrdinal) continue;
      auto no = RvaToOffset(f, uint32_t(v & 0x7fffffff));
      if (!no) continue;
      auto name = readName(in, *no + 2);  // after the two-byte hint
      if (!name || name->empty()) continue;
      out.push_back({lib, std::move(*name)});
    }
  }
  return out;
}

Result<std::string> ReadAt(const Input& in, int64_t offset, size_t n) {
  // The range check comes before the buffer is made, so an n larger than the file fails without a
  // huge allocation.
  if (!inFile(in, offset, n)) return Fail("读取越过文件末尾", Errc::kInvalid);
  std::string buf(n, '\0');
  if (auto st = readExact(in, offset, n, buf.data()); !st) return Fail(st.error());
  return buf;
}

namespace {

// State of one walk over the resource tree. The entry count, the visited offsets and the results
// are shared by all levels of the recursion, so the limits hold for the whole tree and not per
// directory.
struct resourceWalk {
  const Input& in;
  const File& f;
  int64_t base = 0;      // file offset of the resource directory
  uint32_t baseRva = 0;
  uint32_t size = 0;
  size_t entries = 0;
  std::vector<uint32_t> seen;
  std::vector<Resource> out;

  std::unexpected<Error> bad(const char* why) { return Fail(std::string("资源目录损坏：") + why, Errc::kInvalid); }

  // dirOff is relative to the start of the resource directory; path holds type and name ids.
  Status walk(uint32_t dirOff, int depth, Resource leaf) {
    if (depth >= kMaxResourceDepth) return bad("层级过深");
    // Stops a directory that points back to an ancestor. Two parents sharing one subdirectory are
    // refused as well.
    if (std::find(seen.begin(), seen.end(), dirOff) != seen.end()) return bad("目录重复出现");
    seen.push_back(dirOff);
    unsigned char h[16];
    if (uint64_t(dirOff) + sizeof h > size || !readExact(in, base + dirOff, sizeof h, h)) return bad("目录越界");
    size_t n = size_t(le16(h + 12)) + le16(h + 14);
    // entries never exceeds kMaxResources because of this test, so the subtraction cannot wrap.
    if (n > kMaxResources - entries) return bad("条目过多");
    entries += n;
    if (uint64_t(dirOff) + 16 + n * 8 > size) return bad("条目越界");
    auto raw = ReadAt(in, base + dirOff + 16, n * 8);
    if (!raw) return Fail(raw.error());
    auto* e = reinterpret_cast<const unsigned char*>(raw->data());
    for (size_t i = 0; i < n; ++i, e += 8) {
      uint32_t name = le32(e), target = le32(e + 4);
      Resource r = leaf;
      bool named = (name & 0x80000000u) != 0;
      // For a named entry the low bits locate a string and are no id, so 0 is stored; at the
      // second level hasName tells it from a real id 0.
      uint32_t id = named ? 0 : name;
      if (depth == 0) r.type = id;
      if (depth == 1) {
        r.id = id;
        r.hasName = named;
      }
      if (depth == 2) r.lang = id;
      // The top bit marks a subdirectory, and the other bits are its offset from the start of the
      // resource directory. Without it, target is the offset of a data entry.
      if (target & 0x80000000u) {
        if (auto st = walk(target & 0x7fffffffu, depth + 1, r); !st) return st;
        continue;
      }
      unsigned char d[16];
      if (uint64_t(target) + sizeof d > size || !readExact(in, base + target, sizeof d, d)) return bad("数据项越界");
      // Unlike the offsets in the tree, the data address is an RVA and needs the section table.
      auto off = RvaToOffset(f, le32(d));
      r.size = le32(d + 4);
      // A resource whose bytes lie outside the file is skipped, while damage to the tree itself
      // ends the walk with an error.
      if (!off || !inFile(in, *off, r.size)) continue;
      r.offset = *off;
      out.push_back(r);
    }
    return Ok();
  }
};

}  // namespace

Result<std::vector<Resource>> Resources(const Input& in, const File& f) {
  DataDirectory dir = Directory(f, kDirResource);
  if (dir.virtualAddress == 0) return std::vector<Resource>{};
  auto off = RvaToOffset(f, dir.virtualAddress);
  if (!off) return Fail("资源目录不在文件中", Errc::kInvalid);
  resourceWalk w{in, f};
  w.base = *off;
  w.baseRva = dir.virtualAddress;
  // The declared size is often short of the real tree; the file's end is the real bound.
  w.size = uint32_t(std::min<int64_t>(in.size - *off, UINT32_MAX));
  if (auto st = w.walk(0, 0, {}); !st) return Fail(st.error());
  // A member of a local is not moved implicitly on return, so without std::move the list would be
  // copied.
  return std::move(w.out);
}

}  // namespace veltrane::pe
