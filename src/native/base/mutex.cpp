// The parking spots of contended core locks, and each thread's count of the
// core locks it holds: one set per module (see module_local.hpp).
#include "mutex.hpp"

namespace morvata::mutex_detail {
namespace {

struct alignas(64) PaddedSpot {
  ParkingSpot spot;
};
constexpr std::size_t kSpots = 64;
PaddedSpot spots[kSpots];

}  // namespace

thread_local unsigned locks_held = 0;

ParkingSpot& parking_spot(const void* lock) noexcept {
  auto a = reinterpret_cast<std::uintptr_t>(lock);
  return spots[(a >> 6 ^ a >> 12) % kSpots].spot;
}

}  // namespace morvata::mutex_detail
