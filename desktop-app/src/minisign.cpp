/*
 * Reads minisign public keys and signatures from text and checks data against them with libsodium.
 * Both parsers use the same helpers to unwrap an optional outer base64 layer, split lines and
 * decode the fixed-size binary fields. verify() takes the parsed structures and succeeds only if
 * the key ids match and both signatures hold, first the one over the data, then the one over the
 * trusted comment.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace orvanta::desktop::minisign {
namespace {

// This prefix only serves to recognise a file. The trusted one below includes its trailing space,
// because parse_signature cuts it off by length to get the bare comment.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads calling. It returns 1 when the
// library was already initialised, so any value from 0 up counts as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Base64 turns 4 characters into at most 3 bytes, so the text's own length is always room
  // enough; the resize below trims it. Whitespace is skipped, and a decode that stops before the
  // end of the text is refused.
  std::vector<std::uint8_t> out(text.size());
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The text itself when it starts with a comment line, else its base64 decoding.
std::optional<std::string> file_text(std::string_view text) {
  if (text.starts_with(kUntrusted)) return std::string(text);
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string out(decoded->begin(), decoded->end());
  // A bare key line is valid base64 too but does not decode to a comment, so it yields nothing
  // here and parse_public_key uses it as it stands.
  if (!std::string_view(out).starts_with(kUntrusted)) return std::nullopt;
  return out;
}

}  // namespace

std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
  std::string out;
  char buf[3];
  // Goes from the last byte to the first, as the id is little-endian: bytes 01 02 ... 08 print as
  // "0807060504030201".
  for (auto i = key_id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", key_id[i]);
    out += buf;
  }
  return out;
}

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  std::string key_line(text);
  if (auto file = file_text(text)) {
    auto lines = lines_of(*file);
    if (lines.size() < 2) return std::string("invalid public key: missing key line");
    // Copied, because the lines are views into file, which ends with this block.
    key_line = std::string(lines[1]);
  }
  auto bytes = base64_decode(key_line);
  // 42 is 2 algorithm bytes + 8 of key id + 32 of key. The size test comes first, so the indexing
  // stays in range.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::string("invalid public key: not an Ed25519 minisign key");
  }
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

Result<Signature, std::string> parse_signature(std::string_view text) {
  auto file = file_text(text);
  if (!file) return std::string("invalid signature: not a minisign signature");
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[2].starts_with(kTrusted)) {
    return std::string("invalid signature: incomplete signature file");
  }
  auto sig = base64_decode(lines[1]);
  // 74 is 2 + 8 + 64 bytes of signature.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'D' && (*sig)[1] != 'd')) {
    return std::string("invalid signature: unsupported signature algorithm");
  }
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return std::string("invalid signature: malformed global signature");
  Signature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy(sig->begin() + 2, sig->begin() + 10, out.key_id.begin());
  std::copy(sig->begin() + 10, sig->end(), out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), out.global_signature.begin());
  return out;
}

Result<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  if (!sodium_ready()) return std::string("signature verification failed: libsodium could not start");
  if (signature.key_id != key.key_id) {
    return "signature key id " + key_id_hex(signature.key_id) + " does not match the public key id " +
           key_id_hex(key.key_id);
  }
  const auto* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t message_size = data.size();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), message, message_size, nullptr, 0);
    // digest is declared outside this block because message points into it until the check below.
    message = digest.data();
    message_size = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, message_size, key.key.data()) != 0) {
    return std::string("signature verification failed");
  }
  // The global signature covers the 64 signature bytes followed by the comment text without its
  // prefix.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return std::string("trusted comment verification failed");
  }
  return {};
}

}  // namespace orvanta::desktop::minisign
