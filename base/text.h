// Go-compatible text helpers. std::string holds bytes, as Go strings do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirefold::base {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s like Go's utf8.DecodeRuneInString: an invalid
// or truncated sequence gives U+FFFD with width 1; empty input gives U+FFFD with width 0.
struct DecodedRune {
  char32_t Rune;
  size_t Width;
};
DecodedRune DecodeRune(std::string_view s);
// Appends the UTF-8 encoding of r (invalid code points and surrogates become U+FFFD).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces every invalid sequence with U+FFFD, like strings.ToValidUTF8(s, "\uFFFD") applied
// per byte (each bad byte becomes one U+FFFD, as ranging over a Go string does).
std::string ToValidUTF8(std::string_view s);

// Letters of any script (general category L), as unicode.IsLetter.
bool IsLetter(char32_t r);
// Decimal digits of any script (general category Nd), as unicode.IsDigit.
bool IsDigit(char32_t r);
// Unicode White_Space, as unicode.IsSpace.
bool IsSpace(char32_t r);
// strings.TrimSpace: trims leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// strings.ToLower: Unicode simple lower-casing; invalid bytes become U+FFFD as Go does.
std::string ToLower(std::string_view s);
// Trims horizontal tabs and the Unicode space separators (general category Zs: U+0020, U+00A0,
// U+1680, U+2000 to U+200A, U+202F, U+205F, U+3000) at both ends; line breaks stay.
std::string_view TrimSpaceSeparators(std::string_view s);
// Trims leading and trailing spaces and horizontal tabs only (HTTP's optional white space).
std::string_view TrimSpaceTab(std::string_view s);
// The errno text as Go spells it: glibc's message with a lower-case first letter
// ("connection refused", "no such file or directory").
std::string ErrnoText(int code);
// ASCII-only lower-casing, for header names and schemes.
std::string AsciiLower(std::string_view s);
// ASCII-only case-insensitive equality, for header names, header tokens and schemes.
bool AsciiEqualFold(std::string_view a, std::string_view b);
bool EqualFold(std::string_view a, std::string_view b);

// The longest prefix of s of at most n bytes that does not split a UTF-8 sequence.
std::string_view CutAtBoundary(std::string_view s, size_t n);

// strconv.Quote / fmt's %q for a string.
std::string Quote(std::string_view s);

}  // namespace mirefold::base
