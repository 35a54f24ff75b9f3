// Standard reason phrases of HTTP status codes, shared by the server's status lines and the
// client's error texts.
#pragma once

#include <string_view>

namespace orvanta {

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view standard_reason_phrase(int status);

}  // namespace orvanta
