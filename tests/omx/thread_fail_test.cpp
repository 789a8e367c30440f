// A component whose message thread cannot be created must say so: it would
// otherwise accept commands that nothing ever executes. Thread creation is
// made to fail by wrapping pthread_create at link time (see CMakeLists.txt).
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>

#include <gtest/gtest.h>

#include "omx/omx_base_component.h"

static std::atomic<bool> g_fail_threads{false};

extern "C" int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern "C" int __wrap_pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  if (g_fail_threads) return EAGAIN;
  return __real_pthread_create(t, a, fn, arg);
}

namespace {

TEST(OmxBaseComponent, FailedMessageThreadIsReportedAndCleansUp) {
  auto* h = static_cast<OMX_COMPONENTTYPE*>(calloc(1, sizeof(OMX_COMPONENTTYPE)));
  g_fail_threads = true;
  OMX_ERRORTYPE err = omx_base_component_Constructor(h, const_cast<char*>("OMX.zel.test.nothread"));
  g_fail_threads = false;
  EXPECT_EQ(err, OMX_ErrorInsufficientResources);
  ASSERT_NE(h->pComponentPrivate, nullptr);
  EXPECT_NE(omx_base_private(h)->messageHandlerThreadResult, 0);
  // The half-built component can still be taken down without a leak.
  EXPECT_EQ(h->ComponentDeInit(h), OMX_ErrorNone);
  free(h);
}

}  // namespace
