/*
 * Saves an environment variable's value when a ScopedEnv is made, and puts it back or removes it
 * when the ScopedEnv ends. On Windows the value is read and written through the wide-character API
 * and kept in old_ as raw UTF-16 bytes, so it goes back exactly as it was. Elsewhere getenv,
 * setenv and unsetenv are used directly. The two-argument constructor saves the old value before
 * it sets or unsets.
 */
#include "support/env.h"

#ifdef _WIN32
#include <windows.h>

#include <vector>
#else
#include <cstdlib>
#endif

namespace qm::test_support {

namespace {

#ifdef _WIN32
// Raw UTF-16 both ways, so that a value that is not valid Unicode (a lone
// surrogate) survives being saved and put back.
std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    // The first call returns the number of wide characters needed, and the second call fills them
    // in. An empty string skips both calls.
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::optional<std::wstring> get_raw(const std::string& name) {
    std::wstring w = widen(name);
    // The last error is cleared first so that a stale error code cannot be mistaken for the
    // outcome of this call.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    // A zero return with ERROR_ENVVAR_NOT_FOUND means the variable is not set. Any other zero
    // means it is set but empty.
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    // n includes the terminator here. The second call returns the length without it, which is how
    // much is kept.
    std::vector<wchar_t> buf(n);
    n = GetEnvironmentVariableW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    return std::wstring(buf.data(), n);
}
#endif

}  // namespace

#ifdef _WIN32

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    if (auto v = get_raw(name_)) {
        // Kept as UTF-16 code units in a byte string.
        old_ = std::string(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(wchar_t));
    }
}

ScopedEnv::~ScopedEnv() {
    std::wstring w = widen(name_);
    if (old_) {
        // The byte count is divided back into UTF-16 code units before the value is restored.
        std::wstring v(reinterpret_cast<const wchar_t*>(old_->data()), old_->size() / sizeof(wchar_t));
        SetEnvironmentVariableW(w.c_str(), v.c_str());
    } else {
        SetEnvironmentVariableW(w.c_str(), nullptr);
    }
}

void ScopedEnv::set(const std::string& value) {
    SetEnvironmentVariableW(widen(name_).c_str(), widen(value).c_str());
}

void ScopedEnv::unset() { SetEnvironmentVariableW(widen(name_).c_str(), nullptr); }

#else

ScopedEnv::ScopedEnv(std::string name) : name_(std::move(name)) {
    // A null result means the variable was unset, so old_ stays empty and the destructor removes
    // it again.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void ScopedEnv::set(const std::string& value) { ::setenv(name_.c_str(), value.c_str(), 1); }

void ScopedEnv::unset() { ::unsetenv(name_.c_str()); }

#endif

// Delegates first, so the old value is saved before set or unset changes it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) {
    if (value)
        set(*value);
    else
        unset();
}

}  // namespace qm::test_support
