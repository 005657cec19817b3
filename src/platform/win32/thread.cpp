#include "platform/thread.h"

#include <windows.h>

#include <memory>
#include <system_error>

namespace qm::platform {

namespace {

DWORD WINAPI run(LPVOID arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    try {
        (*body)();
    } catch (...) {
        // A thread's failure stays in the thread.
    }
    return 0;
}

}  // namespace

void spawn_thread(std::function<void()> body, std::size_t stack_size) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    // The size is a reservation: pages are committed as the stack grows.
    HANDLE thread = CreateThread(nullptr, stack_size, run, owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "CreateThread");
    }
    owned.release();
    CloseHandle(thread);
}

}  // namespace qm::platform
