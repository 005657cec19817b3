/*
 * Reads the current user's autostart registration back for tests. On Windows the value comes from
 * the registry, and AutostartLock holds a named mutex so that only one test process at a time
 * works on it. Elsewhere the lock does nothing and the registration is the text of the XDG
 * autostart entry file.
 */
#include "support/autostart.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <filesystem>
#include <vector>

#include "common/file.h"
#include "platform/autostart.h"
#include "platform/platform.h"

namespace qm::test_support {

#ifdef _WIN32

AutostartLock::AutostartLock() {
    // If the mutex cannot be created, handle_ stays null and the lock holds nothing, so the
    // destructor returns at once.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\qm-test-autostart");
    if (mutex == nullptr) return;
    // An owner that died holding it leaves it abandoned, which still hands it over.
    const DWORD waited = WaitForSingleObject(mutex, INFINITE);
    // Any other wait result closes the handle and leaves the lock not held.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        CloseHandle(mutex);
        return;
    }
    handle_ = mutex;
}

AutostartLock::~AutostartLock() {
    if (handle_ == nullptr) return;
    ReleaseMutex(static_cast<HANDLE>(handle_));
    CloseHandle(static_cast<HANDLE>(handle_));
}

std::optional<std::string> registered_autostart() {
    // kRunKey starts with "HKCU\\". That prefix is cut off because HKEY_CURRENT_USER is passed as
    // its own argument.
    const std::wstring key = path_from_utf8(platform::kRunKey.substr(std::string_view("HKCU\\").size())).wstring();
    const std::wstring name = path_from_utf8(platform::kRunValueName).wstring();
    DWORD size = 0;
    // This first call passes no buffer and only asks for the data's size in bytes. A missing value
    // means the program is not registered.
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // One spare wide character of room in case the data lacks a terminator. size is then set to
    // the buffer's full byte size for the second call.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr, buf.data(), &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    // Only the text up to the first null character is kept.
    return path_text(std::filesystem::path(std::wstring(buf.data())));
}

#else

AutostartLock::AutostartLock() = default;
AutostartLock::~AutostartLock() = default;

std::optional<std::string> registered_autostart() {
    auto entry = platform::xdg_autostart_entry(platform::env_text("XDG_CONFIG_HOME"), platform::env_text("HOME"));
    if (!entry) return std::nullopt;
    auto bytes = read_file(*entry);
    // A file that cannot be read counts as no registration, the same as no entry path.
    if (!bytes) return std::nullopt;
    return *bytes;
}

#endif

}  // namespace qm::test_support
