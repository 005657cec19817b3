#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qm::platform::run_process;
using qm::platform::spawn_detached;

namespace {

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

TEST(RunProcess, ArgumentsArriveUnchanged) {
    const std::vector<std::string> args = {
        "two words", "\"double\" quotes", "'single'", "-n", "--help", "-", "", "$HOME `id` $(id)", "a;b|c&d>e",
        "*", "back\\slash\\", "line\nbreak", "пароль", " lead and trail ",
    };
    // printf is looked up on PATH; "%s\0" prints every argument ended by a NUL.
    std::vector<std::string> argv{"printf", "%s\\0"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(split_nul(r->out), args);
    EXPECT_EQ(r->err, "");
}

TEST(RunProcess, AnArgumentThatCannotPassWholeIsRefused) {
    // A NUL byte would cut the argument short (and on Windows end the whole
    // command line): the program must not run with changed arguments.
    const std::string with_nul("https://good.example\0.evil", 26);
    auto r = run_process({"printf", "%s|", with_nul, "after"});
    ASSERT_FALSE(r.has_value()) << r->out;
    EXPECT_EQ(r.error().message, "Invalid argument (os error 22)");
    auto d = spawn_detached({"true", with_nul});
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, "Invalid argument (os error 22)");
}

TEST(RunProcess, CollectsBothOutputsAndTheExitCode) {
    auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, "out\n");
    EXPECT_EQ(r->err, "err\n");

    auto killed = run_process({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed.has_value());
    EXPECT_EQ(killed->exit_code, -1);
}

TEST(RunProcess, LargeInputAndOutputsDoNotDeadlock) {
    // cat writes back while we still write: both pipes fill far beyond their
    // buffers.
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + "\n";
    auto r = run_process({"cat"}, input);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->out == input);

    // Both outputs large at once, written one after the other.
    auto both = run_process({"sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"});
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->out.size(), 3000000u);
    EXPECT_EQ(both->err.size(), 2000000u);
}

// A program that would write without end: what fits the limit is kept, and
// its next write meets a closed pipe (here: SIGPIPE ends `yes`, and the
// shell goes on). Output of exactly the limit is whole.
TEST(RunProcess, OutputBeyondTheLimitIsCutAndTheWriterStopped) {
    auto endless = run_process({"sh", "-c", "yes; echo after >&2"}, {}, 100000);
    ASSERT_TRUE(endless.has_value()) << endless.error().message;
    EXPECT_TRUE(endless->out_over_limit);
    EXPECT_EQ(endless->out.size(), 100000u);
    EXPECT_EQ(endless->out.substr(0, 4), "y\ny\n");
    EXPECT_EQ(endless->err, "after\n");

    auto exact = run_process({"head", "-c", "100000", "/dev/zero"}, {}, 100000);
    ASSERT_TRUE(exact.has_value());
    EXPECT_FALSE(exact->out_over_limit);
    EXPECT_EQ(exact->out.size(), 100000u);
    EXPECT_EQ(exact->exit_code, 0);
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotHurtUs) {
    // true never reads: our writes meet a closed pipe (SIGPIPE must not end
    // this test program).
    auto r = run_process({"true"}, std::string(8 * 1024 * 1024, 'x'));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0);
    // Without input, standard input is at its end at once, not our own.
    auto empty = run_process({"cat"});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->out, "");
}

TEST(RunProcess, MissingProgramIsAnError) {
    auto r = run_process({"qm-no-such-program-anywhere", "x"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
    auto folder = run_process({"/tmp"});
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().message, "Permission denied (os error 13)");
    EXPECT_FALSE(run_process({}).has_value());
}

TEST(SpawnDetached, RunsWithoutWaitingAndLeavesNoZombie) {
    qm::test_support::TempDir dir("qm-spawn-");
    fs::path marker = dir.path() / "done";
    ASSERT_TRUE(spawn_detached({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", "arg with \"quotes\"", marker.string()})
                    .has_value());

    // The program is no child of ours: nothing is left to reap.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    std::string content;
    for (int i = 0; i < 500 && content.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto r = qm::read_file(marker)) content = *r;
    }
    EXPECT_EQ(content, "arg with \"quotes\"");

    auto missing = spawn_detached({"qm-no-such-program-anywhere"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
