// The host a manifest is processed for in tests and the manifest fuzzer: Linux on amd64 with
// fixed directories, address and secret.
#pragma once

#include "manifest/processing.h"

namespace orvanta::manifest::testing {

inline ManifestContext linux_host() {
  ManifestContext c;
  c.platform = {"linux", "amd64"};
  c.os = "linux";
  c.arch = "amd64";
  c.lan_ip = "192.168.1.20";
  c.home_dir = "/home/ada";
  c.host_transient_secret = "0b7c8a4e-1f2d-4c3b-9a8e-7d6c5b4a3f21";
  c.version = "0.1.2";
  c.data_dir = "/var/lib/orvanta";
  c.cache_dir = "/var/cache/orvanta";
  return c;
}

}  // namespace orvanta::manifest::testing
