// The platform a manifest is resolved for, and the per-platform variants of its services.
//
// A service's variant for a platform is the entry keyed "<os>-<arch>", else the entry keyed
// "<os>" (exact, case-sensitive keys; any other key never applies). Each field the variant gives
// replaces the service's field whole, the type configuration included, so a variant may turn a
// binary service into a static site. After selection no service carries variants, so everything
// downstream (templates, hashes, the reconciler) sees plain services.
#pragma once

#include <string>
#include <string_view>

namespace orvanta::manifest {

struct Platform {
  std::string os;
  std::string arch;

  // The running platform: os "linux", arch in Go style ("amd64", "arm64", ...).
  static Platform current();

  // "<os>-<arch>", the more specific variant key.
  std::string key() const { return os + "-" + arch; }

  friend bool operator==(const Platform&, const Platform&) = default;
};

// The display label made from a service key: words split at "_", "-" and " " and at case and
// digit changes ("HTTPServer" gives "Http Server", "apiV2" gives "Api V 2"), each word
// capitalised, joined by single spaces. A key without words gives "".
std::string title_case(std::string_view key);

}  // namespace orvanta::manifest
