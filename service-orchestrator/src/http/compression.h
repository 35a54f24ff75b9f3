// Response compression: Accept-Encoding negotiation between gzip, br and identity, streaming
// gzip/brotli encoders, and the compression middleware.
//
// Negotiation reads every Accept-Encoding header, splits it at commas and reads each item's
// coding (any letter case) and optional weight. "gzip"/"x-gzip", "br" and "identity" count;
// other codings ("*" included) and items whose weight cannot be read are ignored; weight 0
// drops an item. The highest weight wins; on equal weights br beats gzip beats identity.
//
// The middleware compresses an eligible response while it streams and marks it with
// "vary: accept-encoding" (also when the client accepted no compression). A response is not
// eligible when it already has Content-Encoding or Content-Range, when its known size is below
// the threshold, or when its content type starts with "application/grpc", "text/event-stream",
// or "image/" (except exactly "image/svg+xml").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/router.h"

namespace orvanta::http {

enum class Encoding : std::uint8_t { Identity, Gzip, Brotli };

std::string_view encoding_token(Encoding e);  // "identity", "gzip", "br"

// The winning coding of the request, Identity when nothing acceptable is named.
Encoding negotiate_encoding(const Headers& request_headers);
// The acceptable codings in order of preference (weight, then br, gzip, identity).
std::vector<Encoding> accepted_encodings(const Headers& request_headers);

struct CompressionOptions {
  int gzip_level = 6;
  int brotli_quality = 4;
  std::uint64_t min_size = 32;
};

bool compression_eligible(const Response& response, const CompressionOptions& options = {});

// Streaming encoder over another body source.
std::unique_ptr<BodySource> compress_source(std::unique_ptr<BodySource> inner, Encoding e,
                                            const CompressionOptions& options = {});
// One-shot compression of bytes in memory.
std::string compress_bytes(std::string_view data, Encoding e, const CompressionOptions& options = {});
// Decompression, for tests and clients: gzip or br; nullopt on corrupt input.
std::optional<std::string> decompress_bytes(std::string_view data, Encoding e);

Middleware compression_layer(CompressionOptions options = {});
// The same layer as a filter.
Filter compression_filter(CompressionOptions options = {});

}  // namespace orvanta::http
