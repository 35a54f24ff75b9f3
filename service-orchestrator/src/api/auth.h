// The API-key check. With a key configured, a request passes only when its first "X-API-Key"
// header (name in any letter case) is printable text (tab or 0x20-0x7E) and equals the key byte
// for byte; otherwise it is answered 401 with an empty body and no challenge header, and nothing
// inside runs. The comparison takes the same time wherever the bytes differ, and neither the key
// nor the presented value is ever logged.
#pragma once

#include <string>
#include <string_view>

#include "http/router.h"

namespace orvanta::api {

inline constexpr std::string_view kApiKeyHeader = "x-api-key";

// True when `presented` is acceptable text equal to `key`.
bool api_key_matches(std::string_view key, std::string_view presented);

// The middleware, holding its own copy of the key.
http::Middleware api_key_auth(std::string key);

}  // namespace orvanta::api
