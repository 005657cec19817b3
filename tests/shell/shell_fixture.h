// A fixture that points the program's data folder at a fresh temporary folder
// and puts the environment back afterwards: XDG_DATA_HOME and HOME here,
// APPDATA and USERPROFILE on Windows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/env.h"
#include "support/temp_dir.h"

namespace qm::shell {

using test_support::ScopedEnv;

class ShellDataFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        xdg_.set((root_ / "data").string());
        home_.set((root_ / "home").string());
    }
    test_support::TempDir tmp_{"qm-shell-"};
    const std::filesystem::path root_ = tmp_.path();
#ifdef _WIN32
    ScopedEnv xdg_{"APPDATA"};
    ScopedEnv home_{"USERPROFILE"};
#else
    ScopedEnv xdg_{"XDG_DATA_HOME"};
    ScopedEnv home_{"HOME"};
#endif
};

}  // namespace qm::shell
