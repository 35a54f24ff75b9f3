/*
 * Opens libcurl with dlopen on the first call of libcurl() and looks its functions up into one
 * table that lives as long as the process. Nothing is thrown on failure: the cause is kept as text
 * in the table, and curl_usable() tests for it. Pointers in a failed table may be null, so callers
 * check first.
 */
#include "utils/curl_library.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include <fmt/format.h>

namespace orvanta {

namespace {

constexpr char kCurlLibrary[] = "libcurl.so.4";

Curl load_curl() {
  Curl c;
  // Never closed: libcurl and the TLS libraries under it do not support being unloaded.
  void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    c.failure = fmt::format("{} could not be loaded: {}", kCurlLibrary, why ? why : "unknown error");
    return c;
  }
  const auto bind = [&](auto& function, const char* name) {
    void* address = ::dlsym(library, name);
    // Only the first missing name is reported; one is enough to make the whole table count as
    // unusable.
    if (!address && c.failure.empty()) c.failure = fmt::format("{} has no function {}", kCurlLibrary, name);
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(address);
  };
  bind(c.global_init, "curl_global_init");
  bind(c.easy_init, "curl_easy_init");
  bind(c.easy_cleanup, "curl_easy_cleanup");
  bind(c.easy_reset, "curl_easy_reset");
  bind(c.easy_setopt, "curl_easy_setopt");
  bind(c.easy_perform, "curl_easy_perform");
  bind(c.easy_getinfo, "curl_easy_getinfo");
  bind(c.easy_strerror, "curl_easy_strerror");
  bind(c.url, "curl_url");
  bind(c.url_cleanup, "curl_url_cleanup");
  bind(c.url_set, "curl_url_set");
  bind(c.url_get, "curl_url_get");
  bind(c.url_strerror, "curl_url_strerror");
  bind(c.free, "curl_free");
  return c;
}

}  // namespace

const Curl& libcurl() {
  static const Curl loaded = load_curl();
  return loaded;
}

bool curl_usable() { return libcurl().failure.empty(); }

// Needs curl_usable(), as the call goes through the table without a check.
void curl_global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { libcurl().global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace orvanta
