// Sets, unsets or spoils an environment variable for one test and puts the
// old value back at the end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace qm::test_support {

class ScopedEnv {
public:
    // A null value unsets the variable. Here the value is set byte for byte,
    // so a test can give bytes that are not UTF-8.
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        put(value ? std::optional<std::string>(value) : std::nullopt);
    }
    ~ScopedEnv() { put(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void put(const std::optional<std::string>& value) {
#ifdef _WIN32
        // The program reads the wide environment: UTF-8 goes in as UTF-16.
        std::wstring wname = wide(name_), wvalue = value ? wide(*value) : std::wstring();
        ::SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
        ::_wputenv_s(wname.c_str(), wvalue.c_str());
#else
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
#endif
    }
#ifdef _WIN32
    static std::wstring wide(const std::string& text) {
        int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring out(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
        return out;
    }
#endif
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace qm::test_support
