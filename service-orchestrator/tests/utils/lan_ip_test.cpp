// The LAN-address probe against this machine's real interfaces and routes, with the `ip` program
// as the oracle. The UDP route lookup sends nothing, so no traffic leaves the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/logging.h"
#include "utils/platform.h"

namespace orvanta::platform {
namespace {

constexpr std::string_view kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Gathers the standard output of a shell command until end of file. Neither stderr nor the exit
// status is kept, so a failed command and one that prints nothing both come back as an empty
// string, which the oracles treat as no answer.
std::string run(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The word after `key` on a line, when there is one.
std::optional<std::string> after(const std::vector<std::string>& ws, std::string_view key) {
  // The bound i + 1 < size() also covers an empty list, where size() - 1 would wrap around, and a
  // key that is the last word and so has no value.
  for (std::size_t i = 0; i + 1 < ws.size(); ++i) {
    if (ws[i] == key) return ws[i + 1];
  }
  return std::nullopt;
}

// `ip -4 route show default`: the device of the lowest-metric default route, first of equals.
std::optional<std::string> oracle_default_interface() {
  std::istringstream lines(run("ip -4 route show default"));
  std::optional<std::string> best;
  unsigned long best_metric = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto ws = words(line);
    const auto dev = after(ws, "dev");
    if (ws.empty() || ws[0] != "default" || !dev) continue;
    // `ip` leaves the metric out when it is 0, so a line without one counts as 0 and beats a route
    // with metric 100.
    const unsigned long metric = std::stoul(after(ws, "metric").value_or("0"));
    // The strict comparison keeps the earlier line when two metrics are equal.
    if (!best || metric < best_metric) {
      best = dev;
      best_metric = metric;
    }
  }
  return best;
}

// `ip -4 -o addr show dev <name>`: the addresses without their prefix lengths, in order.
std::vector<std::string> oracle_addresses(const std::string& interface_name) {
  std::istringstream lines(run("ip -4 -o addr show dev '" + interface_name + "'"));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (auto inet = after(words(line), "inet")) out.push_back(inet->substr(0, inet->find('/')));
  }
  return out;
}

// `ip -4 route get <address>`: the source address the system picks.
std::optional<std::string> oracle_route_source(const std::string& address) {
  return after(words(run("ip -4 route get " + address)), "src");
}

bool have_ip_program() { return !run("command -v ip").empty(); }

TEST(LanIp, DefaultRouteInterfaceFromRouteTables) {
  struct Case {
    std::string name;
    std::string rows;
    std::optional<std::string> expected;
  };
  // A default route here has a zero destination, a zero mask and the up bit (1) in its flags.
  // Flags 0003 and 0001 therefore qualify, while 0002 has the gateway bit alone and does not. The
  // metric is the seventh column, 600 against 100 in the wlan0 and eth1 case.
  const std::vector<Case> cases = {
      {"one default route",
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
       "eth0"},
      {"subnet routes only", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"default route that is down", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", std::nullopt},
      {"zero destination with a mask is not a default route",
       "eth0\t00000000\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", std::nullopt},
      {"lowest metric wins",
       "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "eth1"},
      {"first of equal metrics",
       "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
       "tun0"},
      {"malformed rows are skipped",
       "garbage\n"
       "eth9\tzz\t00\t0003\t0\t0\t0\t00000000\n"
       "eth2\t00000000\t010200C0\t0003\n"
       "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "eth0"},
      {"header only", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_default_route_interface(std::string(kHeader) + c.rows), c.expected);
  }
  // Unlike the "header only" case, this input lacks even the title line.
  EXPECT_EQ(parse_default_route_interface(""), std::nullopt);
}

TEST(LanIp, MatchesTheMachinesRoutesAndAddresses) {
  if (!have_ip_program()) GTEST_SKIP() << "the ip program is not installed";
  const auto interface_name = oracle_default_interface();
  // Both sides are optional, so a machine without a default route passes when both report none.
  EXPECT_EQ(default_route_interface(), interface_name);

  EXPECT_EQ(interface_ipv4_addresses("lo"), oracle_addresses("lo"));
  EXPECT_EQ(interface_ipv4_addresses("no-such-interface"), std::vector<std::string>{});
  EXPECT_EQ(interface_ipv4_addresses(""), std::vector<std::string>{});

  // Builds the expected address in the order the probe must follow: the first address of the
  // default interface, and the route lookup when there is no such interface or it has no IPv4
  // address.
  std::optional<std::string> expected;
  if (interface_name) {
    const auto addresses = oracle_addresses(*interface_name);
    EXPECT_EQ(interface_ipv4_addresses(*interface_name), addresses);
    if (!addresses.empty()) expected = addresses.front();
  }
  if (!expected) expected = oracle_route_source("1.1.1.1");
  EXPECT_EQ(detect_lan_ip(), expected);
}

TEST(LanIp, FallsBackToTheRoutedLocalAddress) {
  if (!have_ip_program()) GTEST_SKIP() << "the ip program is not installed";
  const auto routed = oracle_route_source("1.1.1.1");
  EXPECT_EQ(routed_local_ipv4("1.1.1.1"), routed);
  // The route to a loopback address has that same address as its source, so this holds on a
  // machine without a network.
  EXPECT_EQ(routed_local_ipv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(routed_local_ipv4("not an address"), std::nullopt);
  EXPECT_EQ(routed_local_ipv4("::1"), std::nullopt);

  struct Case {
    std::string name;
    std::string rows;
    std::optional<std::string> expected;
  };
  // The invented tables name lo because its address is known beforehand. The rows that yield no
  // usable interface must end at the routed address.
  const std::vector<Case> cases = {
      {"default interface with an address", "lo\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       "127.0.0.1"},
      {"no default route", "lo\t0000007F\t00000000\t0001\t0\t0\t0\t000000FF\t0\t0\t0\n", routed},
      {"default interface that does not exist",
       "no-such0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", routed},
      {"unreadable table", "", routed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty rows are passed without the header, so the last case is a table with no content at
    // all.
    EXPECT_EQ(detect_lan_ip_with_routes(c.rows.empty() ? "" : std::string(kHeader) + c.rows), c.expected);
  }
}

TEST(LanIp, ConcurrentProbesAgreeAndLogNothing) {
  logging::Capture capture;
  const auto first = detect_lan_ip();
  // Sized before the threads start and not resized afterwards, so the element that a thread writes
  // through its captured reference stays in place.
  std::vector<std::optional<std::string>> results(16);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&result] { result = detect_lan_ip(); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, first);
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace orvanta::platform
