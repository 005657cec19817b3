// A fixture that points the program's data folder (XDG_DATA_HOME, HOME) at a
// fresh temporary folder and puts the environment back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qm::shell {

class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    void set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
    void unset() { ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class ShellDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        xdg_.set((root_ / "data").string());
        home_.set((root_ / "home").string());
    }
    test_support::TempDir tmp_{"qm-shell-"};
    const std::filesystem::path root_ = tmp_.path();
    ScopedEnv xdg_{"XDG_DATA_HOME"};
    ScopedEnv home_{"HOME"};
};

}  // namespace qm::shell
