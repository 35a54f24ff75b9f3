/*
 * Builds the byte string that stands for a service's runtime settings and hashes it with
 * libsodium's SHA-256. runtime_hash() passes the result of runtime_hash_input() to sha256_hex(),
 * while source_hash() hashes the source text alone. Map entries are sorted first, so equal
 * settings give equal bytes whatever order the maps iterate in.
 */
#include "manifest/hashes.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "manifest/service.h"

namespace orvanta::manifest {

namespace {

template <typename Map>
void append_sorted(std::string& out, const Map& map) {
  // Sorting pointers avoids copying keys and values; they stay valid because the map is not
  // changed here.
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  // Byte order of the UTF-8 keys: std::string compares as unsigned char.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries) {
    out += entry->first;
    out += entry->second;
  }
}

}  // namespace

std::string runtime_hash_input(const Service& service) {
  std::string out = service.source;
  if (const auto* site = service.config.as_static()) {
    out += "static";
    out += std::to_string(site->port);
    out += site->root_path;
    out += site->index_file;
    // Source "a", port 80, root "www" and index "i.html" without SPA mode give
    // "astatic80wwwi.htmlspa_mode:false" before the sorted entries.
    out += site->spa_mode ? "spa_mode:true" : "spa_mode:false";
    append_sorted(out, site->runtime_config);
  } else if (const auto* binary = service.config.as_binary()) {
    out += "binary";
    if (binary->port) out += std::to_string(*binary->port);
    if (binary->binary) out += *binary->binary;
    append_sorted(out, binary->env);
    for (const auto& arg : binary->args) out += arg;
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first, and leading zeros are kept: byte 0x0f becomes "0f".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string Service::runtime_hash() const { return sha256_hex(runtime_hash_input(*this)); }

// Sixteen hex digits cover the first 8 of the digest's 32 bytes.
std::string Service::source_hash() const { return sha256_hex(source).substr(0, 16); }

}  // namespace orvanta::manifest
