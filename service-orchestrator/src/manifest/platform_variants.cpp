/*
 * Resolves a manifest's services for one platform and makes display labels from service keys.
 * select_platform_variants works in place: it fills an empty name and label from the key, then
 * replaces the service with the copy that resolve_for_platform returns. That copy carries no
 * variants, so a second call changes nothing. title_case decodes the key, cuts it into words by
 * character class and capitalises each word.
 */
#include "manifest/platform_variants.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

#include "manifest/manifest.h"
#include "utils/platform.h"

namespace orvanta::manifest {

Platform Platform::current() { return {platform::current_os(), platform::current_arch()}; }

namespace {

enum class CharClass { lower, upper, digit, other };

CharClass classify(UChar32 c) {
  // Letters without case and punctuation end up as "other", which makes no boundary: "a.b" stays
  // one word and becomes "A.b".
  if (u_hasBinaryProperty(c, UCHAR_LOWERCASE)) return CharClass::lower;
  if (u_hasBinaryProperty(c, UCHAR_UPPERCASE)) return CharClass::upper;
  if (u_isdigit(c)) return CharClass::digit;
  return CharClass::other;
}

bool is_separator(UChar32 c) { return c == '_' || c == '-' || c == ' '; }

// A boundary between `prev` and `cur` (not counting the capital-run rule, which needs `next`).
bool is_boundary(CharClass prev, CharClass cur) {
  using enum CharClass;
  return (prev == lower && (cur == upper || cur == digit)) || (prev == upper && cur == digit) ||
         (prev == digit && (cur == lower || cur == upper));
}

std::string capitalise(const std::vector<UChar32>& word) {
  // Needs a non-empty word, which end_word sees to. Strings are used because upper-casing may
  // lengthen the text ("ß" gives "SS"), and the root locale keeps the result independent of the
  // host's language settings.
  icu::UnicodeString first(word.front());
  icu::UnicodeString rest;
  for (std::size_t i = 1; i < word.size(); ++i) rest.append(word[i]);
  first.toUpper(icu::Locale::getRoot());
  rest.toLower(icu::Locale::getRoot());
  std::string out;
  first.append(rest).toUTF8String(out);
  return out;
}

}  // namespace

std::string title_case(std::string_view key) {
  // Decode once; bytes that are not UTF-8 (never produced by the document readers) become U+FFFD.
  std::vector<UChar32> chars;
  // U8_NEXT itself moves i past the bytes it reads, so the loop has no step.
  for (int32_t i = 0, n = static_cast<int32_t>(key.size()); i < n;) {
    UChar32 c;
    U8_NEXT(key.data(), i, n, c);
    chars.push_back(c < 0 ? 0xFFFD : c);
  }

  std::vector<std::vector<UChar32>> words;
  std::vector<UChar32> word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    UChar32 c = chars[i];
    if (is_separator(c)) {
      end_word();
      continue;
    }
    if (!word.empty()) {
      CharClass prev = classify(word.back());
      CharClass cur = classify(c);
      // The last capital of a run starts the next word: at the "S" of "HTTPServer" the previous
      // character is a capital and the next is "e", so "HTTP" ends there. In "myHTTP" no
      // lower-case letter follows and the run stays whole.
      bool capital_run_ends = prev == CharClass::upper && cur == CharClass::upper && i + 1 < chars.size() &&
                              classify(chars[i + 1]) == CharClass::lower;
      if (is_boundary(prev, cur) || capital_run_ends) end_word();
    }
    word.push_back(c);
  }
  end_word();

  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += capitalise(w);
  }
  return out;
}

Service Service::resolve_for_platform(const Platform& platform) const {
  Service out = *this;
  if (!variants) return out;
  const ServiceVariant* variant = nullptr;
  // For linux on arm64, "linux-arm64" is tried first and "linux" only when that is missing. The
  // two are not combined: a field the specific variant leaves out comes from the service, not from
  // the "linux" entry.
  if (auto it = variants->find(platform.key()); it != variants->end()) {
    variant = &it->second;
  } else if (auto os = variants->find(platform.os); os != variants->end()) {
    variant = &os->second;
  }
  if (variant) {
    if (variant->source) out.source = *variant->source;
    if (variant->resources) out.resources = *variant->resources;
    if (variant->health_check) out.health_check = *variant->health_check;
    if (variant->restart) out.restart = *variant->restart;
    if (variant->config) out.config = *variant->config;
  }
  // Dropped even when no key matched; the service's own fields then stand.
  out.variants.reset();
  return out;
}

Manifest& Manifest::select_platform_variants(const Platform& platform) {
  for (auto& [key, service] : services) {
    if (service.name.empty()) service.name = key;
    if (service.label.empty()) service.label = title_case(key);
    service = service.resolve_for_platform(platform);
  }
  return *this;
}

}  // namespace orvanta::manifest
