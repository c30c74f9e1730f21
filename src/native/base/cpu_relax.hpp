// cpu_relax: the processor's spin-wait hint, for loops that wait for another
// thread to change a value.
#pragma once

namespace morvata {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace morvata
