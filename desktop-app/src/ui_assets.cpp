/*
 * Serves the embedded web pages to WebKit under the program's own URI scheme. A request enters
 * through serve, which answers it from the table of gzip-packed files, answers or parks it when it
 * asks for the config document, or returns 404. Parked requests and the chosen API origin are
 * file-level state without a lock, so requests and set_ui_api_base must run on the main thread.
 * Every answer, early or late, leaves through finish.
 */
#include "ui_assets.h"

#include <webkit2/webkit2.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "document/json_writer.h"

namespace orvanta::desktop {
namespace {

// The window argument 15 + 16 makes zlib expect a gzip header and trailer. The buffer has exactly
// the recorded size, so a single call with Z_FINISH must reach the end of the stream.
std::optional<std::string> inflate_file(const detail::EmbeddedFile& file) {
  std::string out(file.size, '\0');
  z_stream s{};
  if (inflateInit2(&s, 15 + 16) != Z_OK) return std::nullopt;
  s.next_in = const_cast<Bytef*>(file.data);
  s.avail_in = static_cast<uInt>(file.packed_size);
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  // A stream that ends early, runs past the buffer or disagrees with the recorded size gives
  // nothing instead of a partial page.
  if (rc != Z_STREAM_END || s.total_out != file.size) return std::nullopt;
  return out;
}

// Exact, case-sensitive match. The pointer leads into the static table, so callers must not free
// it.
const detail::EmbeddedFile* lookup(std::string_view path) {
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    if (path == detail::kEmbeddedFiles[i].path) return &detail::kEmbeddedFiles[i];
  }
  return nullptr;
}

// Only the last segment counts: "/v1.2/users" has no extension, "/assets/x.js" has one.
bool has_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.find('.') != std::string_view::npos;
}

// g_bytes_new copies the body, so callers may pass temporaries. The references created here are
// dropped at the end; WebKit holds its own for as long as it reads the stream.
void finish(WebKitURISchemeRequest* request, int status, const std::string& type, const std::string& body) {
  gsize length = body.size();
  GBytes* bytes = g_bytes_new(body.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The API origin once chosen, and the config requests that came before (main thread only).
std::optional<std::string> chosen_api_base;
// Each entry owns a reference taken in serve and released in set_ui_api_base.
std::vector<WebKitURISchemeRequest*> waiting_for_config;

// Call only once chosen_api_base is set, since it is dereferenced unchecked.
void answer_config(WebKitURISchemeRequest* request) {
  finish(request, 200, content_type_for(kUiConfigPath), ui_config_json(*chosen_api_base));
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* host_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = host_path ? host_path : "/";
  // Only the one origin exists; any other host of the scheme is not ours.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The trailing slash matters: without it a host such as "application" would pass as "app".
  std::string expected_prefix = std::string(kUiOrigin) + "/";
  bool our_host = uri && (std::string_view(uri).starts_with(expected_prefix) || std::string_view(uri) == kUiOrigin);

  if (our_host && path == kUiConfigPath) {
    if (chosen_api_base) {
      answer_config(request);
    } else {
      // The extra reference keeps the request alive after this handler returns, so it can be
      // finished later.
      waiting_for_config.push_back(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    }
    return;
  }
  auto asset = our_host ? find_ui_asset(path) : std::nullopt;
  if (asset) {
    finish(request, 200, asset->content_type, asset->body);
  } else {
    finish(request, 404, "text/plain; charset=utf-8", "Not Found");
  }
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // Each extension includes its dot, so "a.mjs" cannot match ".js" and the table's order is
  // irrelevant. The comparison is case-sensitive.
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<UiAsset> find_ui_asset(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const detail::EmbeddedFile* file = lookup(path);
  // "/dashboard?tab=1" is cut to "/dashboard", finds no file and falls back to the index page;
  // "/assets/gone.js" has an extension and stays unresolved.
  if (!file && !has_extension(path)) file = lookup("/index.html");
  if (!file) return std::nullopt;
  auto body = inflate_file(*file);
  if (!body) return std::nullopt;
  // Path and type come from the stored file, not the request, so "/dashboard" is sent as HTML.
  return UiAsset{file->path, content_type_for(file->path), std::move(*body)};
}

std::string ui_config_json(std::string_view api_base) {
  std::string out;
  doc::JsonWriter(out).begin_object().member("apiBase", api_base).end_object();
  return out;
}

void set_ui_api_base(std::string api_base) {
  // Must be set before the loop, because answer_config reads it. A later call changes the answer
  // for later requests only.
  chosen_api_base = std::move(api_base);
  std::vector<WebKitURISchemeRequest*> waiting = std::move(waiting_for_config);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  waiting_for_config.clear();
  for (WebKitURISchemeRequest* request : waiting) {
    answer_config(request);
    g_object_unref(request);
  }
}

void register_ui_scheme(WebKitWebContext* context) {
  // The C API needs a terminated string, which a string_view does not promise.
  std::string scheme(kUiScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace orvanta::desktop
