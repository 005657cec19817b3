// Sets or unsets an environment variable for one test and puts the old value
// back at the end.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::test_support {

class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) { assign(value); }
    ~ScopedEnv() { assign(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& value) { assign(value); }
    void unset() { assign(std::nullopt); }

private:
    void assign(const std::optional<std::string>& value) {
#ifdef _WIN32
        // An empty value removes the variable there.
        ::_putenv_s(name_, value ? value->c_str() : "");
#else
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
#endif
    }

    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qm::test_support
