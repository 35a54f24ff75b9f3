#include "manifest/platform_variants.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "manifest/manifest.h"

namespace orvanta::manifest {
namespace {

TEST(Platform, CurrentIsTheRunningPlatform) {
  Platform p = Platform::current();
  EXPECT_EQ(p.os, "linux");
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::string machine = u.machine;
  if (machine == "x86_64") {
    EXPECT_EQ(p.arch, "amd64");
  } else if (machine == "aarch64") {
    EXPECT_EQ(p.arch, "arm64");
  }
  EXPECT_EQ(p.key(), "linux-" + p.arch);
}

TEST(Platform, TitleCase) {
  struct Case {
    std::string_view key;
    std::string_view label;
  };
  const Case cases[] = {
      {"web-ui", "Web Ui"},
      {"my_service", "My Service"},
      {"HTTPServer", "Http Server"},
      {"apiV2", "Api V 2"},
      {"db2", "Db 2"},
      {"__cache__", "Cache"},
      {"", ""},
      {"-_ _-", ""},
      {"web", "Web"},
      {"WEB", "Web"},
      {"a  b", "A B"},
      {"2fast", "2 Fast"},
      {"v2Beta", "V 2 Beta"},
      {"IOError", "Io Error"},
      {"getHTTPResponseCode", "Get Http Response Code"},
      {"x.y", "X.y"},
      {"élan-vital", "Élan Vital"},
      {"straße", "Straße"},
      {"ßtraße", "SStraße"},  // full case mapping: ß upper-cases to SS
      {"ÀBC", "Àbc"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_case(c.key), c.label) << c.key;
}

Service with_variants(std::string_view variants_json) {
  std::string text = R"({"version":"1","services":{"svc":{"label":"","source":"base.zip","type":"binary","binary":"base",)"
                     R"("env":{"A":"1"},"args":["--base"],"depends_on":["db"],"description":"d","shutdown_timeout":"9s",)"
                     R"("restart":{"mode":"always"},"variants":)" +
                     std::string(variants_json) + "}}}";
  auto m = Manifest::from_json(text);
  EXPECT_TRUE(m.ok()) << m.error().message;
  return m->services.at("svc");
}

TEST(Platform, VariantLookupPrefersOsArchThenOs) {
  const Platform linux{"linux", "amd64"};
  struct Case {
    std::string name;
    std::string variants;
    std::string source;  // the resolved service's source
  };
  const Case cases[] = {
      {"both keys", R"({"linux":{"source":"os.zip"},"linux-amd64":{"source":"arch.zip"}})", "arch.zip"},
      {"os only", R"({"linux":{"source":"os.zip"}})", "os.zip"},
      {"other arch", R"({"linux-arm64":{"source":"arm.zip"},"linux":{"source":"os.zip"}})", "os.zip"},
      {"other os", R"({"windows":{"source":"win.zip"},"windows-amd64":{"source":"win64.zip"}})", "base.zip"},
      {"case differs", R"({"Linux":{"source":"cap.zip"},"LINUX-AMD64":{"source":"cap64.zip"}})", "base.zip"},
      {"empty map", R"({})", "base.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s = with_variants(c.variants);
    const Service before = s;
    Service resolved = s.resolve_for_platform(linux);
    EXPECT_EQ(s, before);
    EXPECT_EQ(resolved.source, c.source);
    EXPECT_EQ(resolved.variants, std::nullopt);
  }
}

TEST(Platform, VariantReplacesWholeFields) {
  const Platform linux{"linux", "amd64"};

  // Only the source: every other field stays.
  Service s = with_variants(R"({"linux":{"source":"os.zip"}})");
  Service expected = s;
  expected.source = "os.zip";
  expected.variants.reset();
  EXPECT_EQ(s.resolve_for_platform(linux), expected);

  // A type configuration replaces the whole configuration, not single entries.
  Service binary = with_variants(R"({"linux":{"type":"binary","binary":"linux-app","env":{"B":"2"}}})").resolve_for_platform(linux);
  ASSERT_NE(binary.config.as_binary(), nullptr);
  EXPECT_EQ(binary.config.as_binary()->binary, "linux-app");
  EXPECT_EQ(binary.config.as_binary()->env, (StringMap{{"B", "2"}}));
  EXPECT_TRUE(binary.config.as_binary()->args.empty());

  // A variant may change the type; the blocks it gives replace the service's.
  Service turned = with_variants(
                       R"({"linux-amd64":{"type":"static","port":8080,"restart":{"mode":"never"},)"
                       R"("health_check":{"method":"tcp","port":8080},"resources":{"memory":"1G"}}})")
                       .resolve_for_platform(linux);
  ASSERT_NE(turned.config.as_static(), nullptr);
  EXPECT_EQ(turned.config.as_static()->port, 8080);
  EXPECT_EQ(turned.restart.mode, RestartMode::Never);
  EXPECT_EQ(turned.health_check.method.tag(), "tcp");
  EXPECT_EQ(turned.resources.memory, "1G");
  // Fields a variant cannot carry stay those of the service.
  EXPECT_EQ(turned.depends_on, (std::vector<std::string>{"db"}));
  EXPECT_EQ(turned.description, "d");
  EXPECT_EQ(turned.shutdown_timeout, "9s");

  // A service without variants comes back unchanged.
  Service plain = s;
  plain.variants.reset();
  EXPECT_EQ(plain.resolve_for_platform(linux), plain);
}

TEST(Platform, SelectionFillsNamesAndLabelsAndDropsVariants) {
  auto m = Manifest::from_json(
      R"({"version":"1","services":{)"
      R"("web-ui":{"label":"","source":"s","type":"binary","variants":{"linux":{"type":"binary","binary":"ui"}}},)"
      R"("db":{"name":"db","label":"Primary Store","source":"s","type":"binary"},)"
      R"("HTTPServer":{"label":"","source":"s","type":"binary","variants":{"windows":{"type":"binary","binary":"x.exe"}}}}})");
  ASSERT_TRUE(m.ok()) << m.error().message;
  m->select_platform_variants({"linux", "amd64"});
  const auto& ui = m->services.at("web-ui");
  EXPECT_EQ(ui.name, "web-ui");
  EXPECT_EQ(ui.label, "Web Ui");
  EXPECT_EQ(ui.config.as_binary()->binary, "ui");
  EXPECT_EQ(m->services.at("db").label, "Primary Store");
  // No variant for this platform: nothing supplies `binary`, and nothing reports it here.
  EXPECT_EQ(m->services.at("HTTPServer").label, "Http Server");
  EXPECT_EQ(m->services.at("HTTPServer").config.as_binary()->binary, std::nullopt);
  for (const auto& [key, service] : m->services) EXPECT_EQ(service.variants, std::nullopt) << key;
}

}  // namespace
}  // namespace orvanta::manifest
