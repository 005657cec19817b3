// A folder in which no file can be created, renamed or removed for as long as
// the object lives: the way to make a write fail for real. An ordinary user
// loses the folder's write permission; root, whom permissions do not stop,
// gets the file system's immutable flag where the file system has one.
#pragma once

#include <filesystem>

namespace qm::test_support {

class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(std::filesystem::path dir);
    ~ReadOnlyFolder();
    ReadOnlyFolder(const ReadOnlyFolder&) = delete;
    ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

    // False when neither way works here (the test should then be skipped).
    bool active() const { return how_ != How::None; }

private:
    void undo();
    enum class How { None, Permissions, Immutable };
    std::filesystem::path dir_;
    How how_ = How::None;
};

}  // namespace qm::test_support
