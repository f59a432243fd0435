// Runs part of a test on a thread with a small stack, as a program's worker
// thread calls the library: recursion that input drives shows there as a
// crash long before it would on the main thread's 8 MiB.
#pragma once

#include <cstddef>
#include <functional>

namespace vxi::test {

constexpr size_t kSmallStack = 256 * 1024;

// Runs fn on a new thread with that stack and waits for it; false (and a
// failed test) when the thread cannot be started.
bool on_small_stack(const std::function<void()> &fn, size_t stack = kSmallStack);

} // namespace vxi::test
