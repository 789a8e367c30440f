// Plain register accesses, made as the kernel's writel/readl make them: a
// store is preceded by a write barrier, so the memory a unit is about to read
// (tables, pictures, headers) has left the CPU before the register write
// that sets the unit going; a load is followed by a read barrier, so no later
// read of memory the unit wrote can pass the status read that said it is
// there. Inside board/ only; the system calls board_reg_read32 and friends.
#pragma once

#include <stdint.h>

namespace board::mmio {

inline void barrier_before_write() {
#if (defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7) || defined(__aarch64__)
  __asm__ __volatile__("dsb st" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
  // Stores leave in program order; only the compiler may reorder them.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

inline void barrier_after_read() {
#if defined(__aarch64__)
  __asm__ __volatile__("dsb ld" ::: "memory");
#elif defined(__arm__) && defined(__ARM_ARCH) && __ARM_ARCH >= 7
  __asm__ __volatile__("dsb sy" ::: "memory");
#elif defined(__x86_64__) || defined(__i386__)
  // Loads are not reordered with later loads; only the compiler may do it.
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}

template <class T>
inline T read(const volatile void* window, uint32_t offset) {
  const T value = *reinterpret_cast<const volatile T*>(static_cast<const volatile uint8_t*>(window) + offset);
  barrier_after_read();
  return value;
}

template <class T>
inline void write(volatile void* window, uint32_t offset, T value) {
  barrier_before_write();
  *reinterpret_cast<volatile T*>(static_cast<volatile uint8_t*>(window) + offset) = value;
}

}  // namespace board::mmio
