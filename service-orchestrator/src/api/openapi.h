// The API's OpenAPI 3.1 document and its reference page.
//
// ApiDoc::openapi builds a complete new document on every call (no cache, no failure): info,
// servers, the 25 documented operations on their 22 paths (path map in byte order of the path
// text, each operation tagged with its one tag), the component schemas (one per name, in byte
// order of the name) and the five tags. It names no security scheme. The reference page is a
// fixed HTML template carrying the document's compact JSON; the viewer's browser loads the
// "@scalar/api-reference" web component from a public CDN to render it.
#pragma once

#include <string>
#include <string_view>

#include "api/operations.h"
#include "document/schema.h"
#include "http/router.h"

namespace orvanta::api {

struct ApiDoc {
  static doc::Schema openapi(const StatusSchemaSource& status);
};

// The page with the document's JSON in place of its one placeholder.
std::string render_reference_page(std::string_view document_json);

// GET "/api/openapi.json": 200, "application/json", the document built anew per request.
http::Handler openapi_json_handler(StatusSchemaSource status);
// GET "/api/docs": 200, "text/html; charset=utf-8", the page rendered once here.
http::Handler reference_page_handler(const StatusSchemaSource& status);

}  // namespace orvanta::api
