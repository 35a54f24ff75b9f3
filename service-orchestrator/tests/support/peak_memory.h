// Peak resident memory of the test process, for bounds on what one operation may cost.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace orvanta::test {

// Resets the kernel's peak-RSS mark on construction; growth() is the peak since then above the
// resident size at that moment, in bytes.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = field("VmRSS:");
  }
  std::uint64_t growth() const {
    const std::uint64_t peak = field("VmHWM:");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static std::uint64_t field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    std::uint64_t kib = 0;
    while (in >> key) {
      if (key == name) {
        in >> kib;
        return kib * 1024;
      }
      in.ignore(1 << 12, '\n');
    }
    return 0;
  }
  std::uint64_t start_ = 0;
};

}  // namespace orvanta::test
