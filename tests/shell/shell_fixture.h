// A fixture that points the program's data folder (XDG_DATA_HOME, HOME) at a
// fresh temporary folder and puts the environment back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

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

inline std::filesystem::path make_temp_folder(const char* prefix) {
    std::random_device rd;
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(prefix) + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    return dir;
}

class ShellDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = make_temp_folder("qm-shell-");
        xdg_.set((root_ / "data").string());
        home_.set((root_ / "home").string());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::filesystem::path root_;
    ScopedEnv xdg_{"XDG_DATA_HOME"};
    ScopedEnv home_{"HOME"};
};

}  // namespace qm::shell
