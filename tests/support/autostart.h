// The user's autostart registration as tests see it, on both sides.
#pragma once

#include <optional>
#include <string>

namespace qm::test_support {

// Held by every test that may change the autostart registration. On Windows
// that is the one Run-key value of the whole Wine prefix, which test programs
// running side by side share: the holder waits for the others (a mutex that
// the system names, so it works across processes). Here each test has its own
// configuration folder, so it waits for nothing.
class AutostartLock {
public:
    AutostartLock();
    ~AutostartLock();
    AutostartLock(const AutostartLock&) = delete;
    AutostartLock& operator=(const AutostartLock&) = delete;

private:
    void* handle_ = nullptr;
};

// What the registration holds as UTF-8: the Run value's data on Windows, the
// XDG autostart entry's text here (its folder taken from XDG_CONFIG_HOME or
// HOME as the program takes it). None when the program is not registered.
std::optional<std::string> registered_autostart();

}  // namespace qm::test_support
