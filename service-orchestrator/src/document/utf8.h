// UTF-8 validation shared by every reader of outside text (JSON strings, manifest files, marker
// files, paths written as JSON): one definition of well-formed, so that what one reader accepts
// another never refuses.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::doc {

// Well-formed UTF-8: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF,
// no truncated sequence. The empty text is valid.
bool is_valid_utf8(std::string_view text);

// The text for display: every byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::string with_invalid_utf8_replaced(std::string_view text);

}  // namespace orvanta::doc
