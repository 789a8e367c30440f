// Tells a test whether (and how often) given heap blocks were freed, through
// the sanitizers' free hook. The tests always run under ASan or TSan; in a
// build without them the checks that need it are skipped.
#pragma once

#include <stddef.h>

#include <atomic>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_FREE_WATCH 1
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
#else
#define ZEL_FREE_WATCH 0
#endif

namespace zeltest {

class FreeWatch {
 public:
  static constexpr int kBlocks = 16;

  // Starts watching the blocks (at most kBlocks); earlier watches are forgotten.
  static void watch(std::initializer_list<const void*> blocks) {
    install();
    int i = 0;
    for (auto& w : watched_) w.store(nullptr);
    for (auto& f : freed_) f.store(0);
    for (const void* b : blocks) watched_[i++].store(b);
  }
  // How often the block was freed since watch().
  static int freed(const void* block) {
    for (int i = 0; i < kBlocks; i++)
      if (watched_[i].load() == block) return freed_[i].load();
    ADD_FAILURE() << "block not watched";
    return -1;
  }
  static bool available() { return ZEL_FREE_WATCH != 0; }

 private:
  static void on_malloc(const volatile void*, size_t) {}
  static void on_free(const volatile void* p) {
    for (int i = 0; i < kBlocks; i++)
      if (p && watched_[i].load(std::memory_order_relaxed) == p) freed_[i].fetch_add(1);
  }
  static void install() {
#if ZEL_FREE_WATCH
    static bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    (void)installed;
#endif
  }
  static inline std::atomic<const void*> watched_[kBlocks];
  static inline std::atomic<int> freed_[kBlocks];
};

}  // namespace zeltest

#define ZEL_REQUIRE_FREE_WATCH() \
  if (!zeltest::FreeWatch::available()) GTEST_SKIP() << "needs a sanitizer build to observe frees"
