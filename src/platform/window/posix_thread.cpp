// A joined thread with a stack of a chosen size (POSIX threads reserve the
// stack as address space; pages are committed as they are touched).
#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

#include "platform/window.h"

namespace qm::platform {

namespace {

void* thread_entry(void* arg) {
    const auto* fn = static_cast<const std::function<void()>*>(arg);
    try {
        (*fn)();
    } catch (...) {
        // The caller's function keeps its own failures; nothing may leave a
        // thread's entry.
    }
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(std::strerror(rc));
    int rc = pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(std::strerror(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace qm::platform
