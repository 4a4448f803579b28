/*
 * Guesses a content type from the leading bytes of some data. Tags and XML are looked for after
 * leading white space, while binary signatures must match from the very first byte. The checks run
 * in a fixed order and the first hit wins. Data that matches nothing is called plain text if it
 * holds no binary control bytes, and otherwise a generic byte stream.
 */
#include "base/sniff.h"

#include <array>
#include <cstdint>
#include <span>

namespace veltrane::sniff {

namespace {

using Bytes = std::string_view;
using namespace std::string_view_literals;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// Without this end check "<A" would also match "<article>".
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// "<TAG" followed by a space or ">", letters in any case, after leading white space.
bool html(Bytes data, Bytes tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = tag[i], d = data[i];
    // Clearing bit 0x20 turns a lower-case letter into upper case, 'h' 0x68 into 'H' 0x48. It is
    // done only where the tag has a letter, so '<' and '!' must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  return isTT(data[tag.size()]);
}

// Compares only the bits set in mask. A zero mask byte with a zero pattern byte accepts anything,
// and mask must be at least as long as pat.
bool masked(Bytes data, Bytes mask, Bytes pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pat[i]))
      return false;
  }
  return true;
}

// An ISO base media file whose ftyp box names an "mp4" brand.
bool mp4(Bytes data) {
  if (data.size() < 12) return false;
  uint32_t box = 0;
  for (int i = 0; i < 4; ++i) box = box << 8 | static_cast<unsigned char>(data[i]);
  // The whole box has to lie in the data given. Together with the multiple of 4 this keeps each
  // four-byte brand read below in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // A box of 24 bytes is checked at 8, 16 and 20. Three letters are compared, so "mp41" and "mp42"
  // both match.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape are allowed, as is every byte from 0x80
// up. Empty data counts as text.
bool text(Bytes data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

// Letters here must be upper case, because html folds only the data.
constexpr std::array kHtmlTags = {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
                                  "<DIV"sv, "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv,
                                  "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv};

struct Masked {
  Bytes mask, pat, type;
};
struct Exact {
  Bytes prefix, type;
};

// In table order: the first match wins. Between the groups sit the checks that are not prefixes.
constexpr Exact kDocuments[] = {
    {"%PDF-"sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, "application/postscript"sv},
};

// Each pattern is four bytes long, so a byte order mark matches only with enough data behind it;
// the masked-out bytes may be anything.
constexpr Masked kBoms[] = {
    {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"sv},
};

// The sv suffix keeps embedded NULs. As a plain C string the first prefix would be empty and match
// all data.
constexpr Exact kImagesBeforeWebp[] = {
    {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    {"BM"sv, "image/bmp"sv},
    {"GIF87a"sv, "image/gif"sv},
    {"GIF89a"sv, "image/gif"sv},
};

// Bytes 4 to 7 hold the RIFF chunk size, which varies, so the mask skips them.
constexpr Masked kWebp = {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
                          "RIFF\x00\x00\x00\x00WEBPVP"sv, "image/webp"sv};

constexpr Exact kImagesAfterWebp[] = {
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
};

// Some literals are split after \x00 because a hex escape takes in every hex digit that follows:
// the A of "AIFF" would become part of the number.
constexpr Masked kMedia[] = {
    {"\xFF\xFF\xFF\xFF"sv, ".snd"sv, "audio/basic"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"sv},
    {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"sv},
    {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"sv},
    {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"sv},
    {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"sv},
};

// 34 bytes of anything, then "LP".
constexpr Masked kEot = {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                         "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
                         "application/vnd.ms-fontobject"sv};

constexpr Exact kFontsAndArchives[] = {
    {"\x00\x01\x00\x00"sv, "font/ttf"sv},
    {"OTTO"sv, "font/otf"sv},
    {"ttcf"sv, "font/collection"sv},
    {"wOFF"sv, "font/woff"sv},
    {"wOF2"sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, "application/zip"sv},
    // RAR as RAR Labs defines its signatures (the sniffing standard's entry is known to be wrong).
    {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    {"\x00" "asm"sv, "application/wasm"sv},
};

// An empty result means no match, which DetectContentType relies on to move to the next group.
std::string_view firstExact(Bytes data, std::span<const Exact> rows) {
  for (const auto& r : rows) {
    if (data.starts_with(r.prefix)) return r.type;
  }
  return {};
}

std::string_view firstMasked(Bytes data, std::span<const Masked> rows) {
  for (const auto& r : rows) {
    if (masked(data, r.mask, r.pat)) return r.type;
  }
  return {};
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && isWS(static_cast<unsigned char>(data[ws]))) ++ws;
  // Used for the markup and text checks only; trimming before the binary signatures would let them
  // match at a wrong offset.
  Bytes trimmed = data.substr(ws);

  for (Bytes tag : kHtmlTags) {
    if (html(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (masked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  // All groups are evaluated before the loop starts, and their order in this list decides which
  // match wins. A new group belongs at the place its precedence requires.
  for (auto t : {firstExact(data, kDocuments), firstMasked(data, kBoms), firstExact(data, kImagesBeforeWebp),
                 masked(data, kWebp.mask, kWebp.pat) ? kWebp.type : Bytes{}, firstExact(data, kImagesAfterWebp),
                 firstMasked(data, kMedia), mp4(data) ? "video/mp4"sv : Bytes{},
                 data.starts_with("\x1A\x45\xDF\xA3"sv) ? "video/webm"sv : Bytes{},
                 masked(data, kEot.mask, kEot.pat) ? kEot.type : Bytes{}, firstExact(data, kFontsAndArchives)}) {
    if (!t.empty()) return std::string(t);
  }
  // Reached by empty and all-blank data too, which therefore come out as plain text.
  if (text(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace veltrane::sniff
