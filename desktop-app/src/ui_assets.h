// The web user interface stored in the program, and the URI scheme that serves it to the web view.
//
// The pages are embedded at build time (gzip-compressed) and served under the fixed origin
// kUiOrigin, so the API's allow-list can name the page's origin exactly. A path that names no
// stored file and has no file extension is answered with "/index.html" (client-side routes of
// the single-page application); any other unknown path is a 404.
//
// kUiConfigPath is the page's link to the program's choice of API: {"apiBase": "<origin>"}. The
// program decides it only after mode detection, so a request for it waits until
// set_ui_api_base is called, then every waiting and later request is answered with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace orvanta::desktop {

inline constexpr std::string_view kUiScheme = "orvanta";
inline constexpr std::string_view kUiOrigin = "orvanta://app";
inline constexpr std::string_view kUiStartUrl = "orvanta://app/index.html";
inline constexpr std::string_view kUiConfigPath = "/desktop-config.json";

namespace detail {
struct EmbeddedFile {
  const char* path;            // "/index.html"
  const unsigned char* data;   // gzip stream
  std::size_t packed_size;
  std::size_t size;            // size once inflated
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace detail

struct UiAsset {
  std::string path;          // the stored file that answers
  std::string content_type;
  std::string body;          // inflated
};

// The stored file for a request path ("/", "/assets/x.js", "/dashboard"), query and fragment
// ignored; nothing for a path that resolves to no file.
std::optional<UiAsset> find_ui_asset(std::string_view request_path);

// The content type for a file name by its extension ("application/octet-stream" when unknown).
std::string content_type_for(std::string_view path);

// The config document's body for an API origin.
std::string ui_config_json(std::string_view api_base);

// Main thread: names the API the page uses and answers the requests waiting for it.
void set_ui_api_base(std::string api_base);

// Registers the scheme on the context (secure, CORS-enabled) with a handler that serves
// find_ui_asset. Main thread only.
void register_ui_scheme(WebKitWebContext* context);

}  // namespace orvanta::desktop
