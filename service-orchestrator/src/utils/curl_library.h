// libcurl, opened at its first use. libcurl and what it pulls in (TLS, Kerberos, LDAP, SSH, IDN:
// several MiB of mappings) are loaded when this process first takes a URL apart or makes a request,
// not when it starts: the orchestrator fetches artifacts in a helper process and needs libcurl
// itself only for HTTP health checks and a manifest that lives at a URL.
// Callers include <curl/curl.h> for its types and call through the table.
#pragma once

#include <string>

#include <curl/curl.h>

namespace orvanta {

struct Curl {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_free) free = nullptr;
  std::string failure;  // why the library is not usable ("libcurl.so.4 could not be loaded: ..."); empty when it is
};

// The table, loaded on the first call; its functions may be called only when curl_usable().
const Curl& libcurl();
bool curl_usable();
// curl_global_init, once per process; call before the first easy handle.
void curl_global_init_once();

}  // namespace orvanta
