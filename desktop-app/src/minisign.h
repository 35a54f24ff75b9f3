// minisign signatures (Ed25519 through libsodium): public keys, signature files and their check.
//
// A public key is accepted as the key line (base64 of "Ed" + 8-byte key id + 32-byte key), as the
// two-line key file ("untrusted comment: ..." then the key line), or as the base64 text of that
// file. A signature is accepted as the signature file (untrusted comment, signature line, trusted
// comment, global signature) or as the base64 text of it. Both algorithms are verified: "Ed"
// signs the data itself (legacy), "ED" signs its BLAKE2b-512 hash. The key id must be the key's,
// and the global signature must cover the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace orvanta::desktop::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

Result<PublicKey, std::string> parse_public_key(std::string_view text);
Result<Signature, std::string> parse_signature(std::string_view text);

// Success when `signature` was made over `data` with the secret key of `key`. Texts:
// "signature key id <hex> does not match the public key id <hex>", "signature verification
// failed", "trusted comment verification failed".
Result<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The key id as minisign prints it: 16 upper-case hexadecimal digits of the little-endian number.
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id);

}  // namespace orvanta::desktop::minisign
