/*
 * Starts detached POSIX threads with a chosen stack size. spawn_thread moves the body onto the
 * heap and passes the pointer through pthread_create. run takes it over in a unique_ptr, so the
 * body is freed when the thread ends, and run swallows any exception the body throws. If creation
 * fails, spawn_thread still owns the body, frees it and throws std::system_error.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <memory>
#include <system_error>

namespace qm::platform {

namespace {

void* run(void* arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        // A thread's failure stays in the thread.
    }
    return nullptr;
}

}  // namespace

void spawn_thread(std::function<void()> body, std::size_t stack_size) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_attr_init");
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_t thread;
    err = pthread_create(&thread, &attr, run, owned.get());
    pthread_attr_destroy(&attr);
    if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_create");
    owned.release();  // the thread owns it now
}

}  // namespace qm::platform
