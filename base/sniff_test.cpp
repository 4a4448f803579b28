/*
 * Checks DetectContentType against a table of sample bodies, one row per kind of content or edge
 * case, with the exact type expected. The single test walks the table, calls the function on the
 * row's bytes and compares the whole answer, charset included. The rows share no state, so they
 * can be added or reordered freely.
 */
#include "base/sniff.h"

#include <gtest/gtest.h>

namespace veltrane::sniff {
namespace {

using namespace std::string_literals;

// Rows that must not match sit beside rows that do, and pin the limits of a signature. For
// example, 512 'a' bytes followed by \x01 stay text because the control byte is byte 513, while
// the bare \x01\x02\x03 is binary.
TEST(Sniff, DetectContentTypeTable) {
  struct Case {
    // Names the row when it fails; the expectation itself prints the two types, not the sample.
    const char* what;
    // A std::string, so that samples can hold zero bytes. Literals with a zero byte need the s
    // suffix: without it "\x00\x00\x01\x00" would end before its first byte, become empty and test
    // the empty case instead.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03", "application/octet-stream"},
      {"HTML in mixed case", "<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
      {"HTML after white space", "   <!DOCTYPE HTML>...", "text/html; charset=utf-8"},
      {"HTML after CRLF", "\r\n<html>...", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag needs its terminator", "<htmlx>", "text/plain; charset=utf-8"},
      {"tag cut short", "<p", "text/plain; charset=utf-8"},
      {"svg is not sniffed as an image", "<svg onload=alert(1)>", "text/plain; charset=utf-8"},
      {"XML after a newline", "\n<?xml!", "text/xml; charset=utf-8"},
      {"plain text", "This is not HTML. It has \xe2\x98\x83 though.", "text/plain; charset=utf-8"},
      {"PDF", "%PDF-1.7", "application/pdf"},
      {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
      {"UTF-16 BE BOM", "\xfe\xffHi", "text/plain; charset=utf-16be"},
      {"UTF-16 LE BOM", "\xff\xfeHi", "text/plain; charset=utf-16le"},
      {"UTF-8 BOM", "\xef\xbb\xbfHi", "text/plain; charset=utf-8"},
      {"icon", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
      {"BMP", "BM...", "image/bmp"},
      {"GIF 87a", "GIF87a", "image/gif"},
      {"GIF 89a", "GIF89a...", "image/gif"},
      {"WebP", "RIFF\x00\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"PNG", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"PNG after a blank is not one", " \x89PNG\x0D\x0A\x1A\x0A", "application/octet-stream"},
      {"JPEG", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"AU", ".snd", "audio/basic"},
      {"AIFF", "FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"MP3", "ID3\x03", "audio/mpeg"},
      {"Ogg", "OggS\x00"s, "application/ogg"},
      {"MIDI", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"AVI", "RIFF,O\n\x00" "AVI LIST"s, "video/avi"},
      {"WAV", "RIFF,\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"MP4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s, "video/mp4"},
      {"MP4 brand only in the version slot", "\x00\x00\x00\x10" "ftypisom" "mp41"s, "application/octet-stream"},
      {"WebM", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"EOT", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"TTF", "\x00\x01\x00\x00\x00\x17\x01\x00\x00\x04\x01\x60\x4f"s, "font/ttf"},
      {"OTF", "OTTO\x00"s, "font/otf"},
      {"TTC", "ttcf\x00"s, "font/collection"},
      {"WOFF", "wOFF\x00\x01\x00\x00"s, "font/woff"},
      {"WOFF2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"RAR 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"RAR 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
      // Only the first 512 bytes count.
      {"binary after 512 bytes of text", std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
      {"control character in text", "abc\x1b", "text/plain; charset=utf-8"},
      {"form feed is text, vertical tab not", "a\x0c\x0b", "application/octet-stream"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.what;
}

}  // namespace
}  // namespace veltrane::sniff
