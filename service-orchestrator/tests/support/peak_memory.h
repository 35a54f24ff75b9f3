// Peak resident memory of the test process, for bounds on what one operation may cost.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace orvanta::test {

// Under AddressSanitizer resident memory says little about what an operation costs: freed blocks
// wait in its quarantine and every allocation carries shadow and red zones.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryIsSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryIsSanitized = true;
#else
inline constexpr bool kMemoryIsSanitized = false;
#endif
#else
inline constexpr bool kMemoryIsSanitized = false;
#endif

// Resets the kernel's peak-RSS mark on construction; growth() is the peak since then above the
// resident size at that moment, in bytes.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = field("VmRSS:");
  }
  // Whether the growth stayed below limit; always true where memory cannot be measured.
  bool within(std::uint64_t limit) const { return kMemoryIsSanitized || growth() < limit; }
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
