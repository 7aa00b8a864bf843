// A fresh working directory for one test, removed afterwards; the parameter
// file is opened by bare name, so the tests that touch it run inside one.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kdx::test {

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<int> serial{0};
        old_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("kdx-unit-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return dir_; }

private:
    std::filesystem::path old_, dir_;
};

} // namespace kdx::test
