#include "manifest/hashes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "manifest/manifest.h"

namespace orvanta::manifest {
namespace {

namespace fs = std::filesystem;

// The digest `sha256sum` computes for the bytes.
std::string sha256sum(std::string_view bytes) {
  const fs::path file = fs::temp_directory_path() / ("orvanta-hash-" + std::to_string(::getpid()) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const std::string command = "sha256sum '" + file.string() + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  fs::remove(file);
  return output.substr(0, output.find(' '));
}

Service read_service(std::string_view json) {
  auto m = Manifest::from_json(R"({"version":"1","services":{"svc":)" + std::string(json) + "}}");
  EXPECT_TRUE(m.ok()) << m.error().message;
  return m->services.at("svc");
}

TEST(ServiceHashes, RuntimeHashCoversTheDocumentedBytes) {
  struct Case {
    std::string name;
    std::string service;
    std::string bytes;  // the layout the hash is computed over
  };
  const Case cases[] = {
      {"binary without port or binary",
       R"({"label":"","source":"https://x.test/a.zip","type":"binary","env":{"B":"2","A":"1"},"args":["--x","y"]})",
       "https://x.test/a.zipbinaryA1B2--xy"},
      {"binary with port and binary",
       R"({"label":"","source":"https://x.test/a.zip","type":"binary","port":8080,"binary":"bin/app","env":{"A":"1"}})",
       "https://x.test/a.zipbinary8080bin/appA1"},
      {"static with defaults", R"({"label":"","source":"s.zip","type":"static","port":3000})",
       "s.zipstatic3000/index.htmlspa_mode:false"},
      {"static with everything",
       R"({"label":"","source":"s.zip","type":"static","port":443,"root_path":"/dist","index_file":"app.html","spa_mode":true,)"
       R"("runtime_config":{"z":"last","API":"http://h","é":"accent"}})",
       "s.zipstatic443/distapp.htmlspa_mode:trueAPIhttp://hzlasté" "accent"},
      {"fields outside the hash",
       R"({"name":"svc","label":"L","description":"d","source":"q","type":"binary","depends_on":["a"],"shutdown_timeout":"1s",)"
       R"("restart":{"mode":"never"},"health_check":{"method":"tcp","port":1},"resources":{"memory":"1G"},)"
       R"("variants":{"linux":{"source":"other"}}})",
       "qbinary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = read_service(c.service);
    EXPECT_EQ(runtime_hash_input(s), c.bytes);
    const std::string expected = sha256sum(c.bytes);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(s.runtime_hash(), expected);
    EXPECT_EQ(s.source_hash(), sha256sum(s.source).substr(0, 16));
  }
}

TEST(ServiceHashes, WhatChangesTheRuntimeHash) {
  const Service base = read_service(R"({"label":"","source":"s","type":"binary","env":{"A":"1","B":"2"},"args":["1","2"]})");
  EXPECT_EQ(read_service(R"({"label":"","source":"s","type":"binary","env":{"B":"2","A":"1"},"args":["1","2"]})").runtime_hash(),
            base.runtime_hash());
  EXPECT_NE(read_service(R"({"label":"","source":"s","type":"binary","env":{"A":"1","B":"2"},"args":["2","1"]})").runtime_hash(),
            base.runtime_hash());
  // The parts are not separated: differently split texts hash alike.
  EXPECT_EQ(read_service(R"({"label":"","source":"s","type":"binary","env":{"A":"BC"}})").runtime_hash(),
            read_service(R"({"label":"","source":"s","type":"binary","env":{"AB":"C"}})").runtime_hash());

  Service changed = base;
  changed.health_check.retries = 99;
  changed.restart.mode = RestartMode::Never;
  changed.label = "New";
  changed.depends_on = {"x"};
  EXPECT_EQ(changed.runtime_hash(), base.runtime_hash());
  changed.config.as_binary()->port = 8080;
  EXPECT_NE(changed.runtime_hash(), base.runtime_hash());
  EXPECT_EQ(runtime_hash_input(changed), "sbinary8080A1B212");
}

TEST(ServiceHashes, SourceHashDependsOnSourceAlone) {
  Service binary = read_service(R"({"label":"","source":"https://x.test/app.zip","type":"binary","binary":"a"})");
  Service site = read_service(R"({"label":"","source":"https://x.test/app.zip","type":"static","port":80})");
  EXPECT_EQ(binary.source_hash(), site.source_hash());
  EXPECT_EQ(binary.source_hash().size(), 16u);
  EXPECT_NE(binary.runtime_hash(), site.runtime_hash());
  site.source = "https://x.test/other.zip";
  EXPECT_NE(binary.source_hash(), site.source_hash());
  // The first 16 digits of the digest of the empty text.
  Service empty;
  EXPECT_EQ(empty.source_hash(), "e3b0c44298fc1c14");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace orvanta::manifest
