/*
 * Checks that pending interruptions reach only work inside a Scope, including threads that adopt
 * it. A fake probe answers from g_pending and counts its calls in g_asked, which lets the tests
 * tell a remembered answer from a fresh one.
 */
#include "zembrel/types/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zembrel::interrupt {
namespace {

std::atomic<int> g_asked{0};
std::atomic<bool> g_pending{false};

bool test_probe() noexcept {
  // Counted before answering, so check_until_asked can see that the probe ran even when nothing is
  // pending.
  g_asked.fetch_add(1);
  return g_pending.load();
}

// Checks until the probe has been asked (it is asked at most every 20 ms).
Result<void> check_until_asked() {
  // Call this inside a scope only: without one the probe is not asked, and the loop would not end.
  const int before = g_asked.load();
  while (true) {
    Result<void> checked = check();
    if (!checked || g_asked.load() != before) return checked;
    std::this_thread::yield();
  }
}

TEST(Interrupt, OnlyAScopeIsInterruptedAndItStaysSoForItsWorkers) {
  install(&test_probe);
  g_pending = true;
  EXPECT_TRUE(check()) << "no scope: never interrupted, the probe is not asked";
  EXPECT_EQ(g_asked.load(), 0);
  {
    Scope scope;
    Result<void> checked = check_until_asked();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), ErrorKind::Interrupted);
    EXPECT_TRUE(scope.interrupted());
    const int asked = g_asked.load();
    // With the signal gone, a further failure can only come from the scope's memory.
    g_pending = false;
    EXPECT_FALSE(check()) << "once interrupted, every check fails without asking again";
    EXPECT_EQ(g_asked.load(), asked);
    std::thread worker([&] {
      EXPECT_TRUE(check()) << "a thread of its own is not in the scope";
      const Adopt adopted(&scope);
      EXPECT_FALSE(check());
    });
    // Joined while the scope is alive, because the worker holds a pointer to it.
    worker.join();
  }
  EXPECT_TRUE(check()) << "the scope ended";
}

TEST(Interrupt, WithoutAPendingSignalWorkGoesOn) {
  install(&test_probe);
  g_pending = false;
  Scope scope;
  EXPECT_TRUE(check_until_asked());
  EXPECT_FALSE(scope.interrupted());
  // An adopting worker never asks the probe itself.
  const int asked = g_asked.load();
  std::thread worker([&] {
    const Adopt adopted(&scope);
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(check());
  });
  worker.join();
  EXPECT_EQ(g_asked.load(), asked);
  install(nullptr);
}

}  // namespace
}  // namespace zembrel::interrupt
