// Sets or unsets an environment variable for the length of a scope and puts
// the old value back, on both sides (on Windows through the system's UTF-16
// environment, which is what the program reads).
#pragma once

#include <optional>
#include <string>

namespace qm::test_support {

class ScopedEnv {
public:
    explicit ScopedEnv(std::string name);
    // Sets (a value) or unsets (none) the variable at once.
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& value);
    void unset();

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace qm::test_support
