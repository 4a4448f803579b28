// Unicode-aware text helpers on UTF-8. Spaces are Unicode white space (U+3000 and U+00A0 included);
// case mapping is Unicode simple case mapping. Invalid UTF-8 bytes pass through untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::text {

bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
char32_t ToLowerRune(char32_t r);
char32_t ToUpperRune(char32_t r);
// Go's strings.EqualFold: equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The value of one hexadecimal digit of either case; -1 for any other byte.
int HexDigit(char c);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
bool HasSuffixFold(std::string_view s, std::string_view suffix);
bool ContainsFold(std::string_view s, std::string_view sub);
// Go's strings.Fields: split around runs of white space, no empty fields.
std::vector<std::string> Fields(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Decodes one rune at s[i] by Go's rules; n is 0 for an invalid byte (the caller skips one byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& n);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte becomes U+FFFD.
std::string ToValidUTF8(std::string_view s);
size_t RuneCount(std::string_view s);

// Columns a console gives a rune, as winget sizes its tables: East Asian Wide and Fullwidth 2,
// combining marks and other zero-width runes 0, controls 0, everything else 1.
int RuneWidth(char32_t r);
// The sum over the runes of s; an invalid byte counts 1, as its U+FFFD would.
size_t DisplayWidth(std::string_view s);

// UTF-16 for the Windows interfaces and the REGEDIT5 files. Invalid input becomes U+FFFD.
std::u16string ToUTF16(std::string_view s);
std::string FromUTF16(std::u16string_view s);

// ToLower(ToValidUTF8(s)) in one pass into out (replaced; its capacity kept, so a caller that
// reuses it allocates nothing): what the engine's rules read of every scanned file.
void ToLowerValidUTF8(std::string_view s, std::string& out);

}  // namespace veltrane::text
