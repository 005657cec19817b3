// Detached threads with a stack size of our choosing: the server starts one
// thread per connection, and the system's default (8 MiB here) costs a fresh
// mapping per thread once the C library's small stack cache is full.
#pragma once

#include <cstddef>
#include <functional>

namespace qm::platform {

// The stack size of every thread the program starts on its own: 2 MiB.
inline constexpr std::size_t kThreadStackSize = 2 * 1024 * 1024;

// Starts `body` on a new thread that nobody joins. Throws std::system_error
// when the system refuses the thread; `body` is then destroyed unrun.
void spawn_thread(std::function<void()> body, std::size_t stack_size = kThreadStackSize);

}  // namespace qm::platform
