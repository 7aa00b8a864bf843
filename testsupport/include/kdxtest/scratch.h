// A private temporary folder for one test, removed afterwards; with
// Enter::Yes also the working folder while it lives (the parameter file is
// opened by bare name).
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace kdx::test {

class Scratch {
public:
    enum class Enter { No, Yes };
    explicit Scratch(Enter enter = Enter::No) {
        static std::atomic<int> serial{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("kdx-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        if (enter == Enter::Yes) {
            old_ = std::filesystem::current_path();
            std::filesystem::current_path(dir_);
        }
    }
    ~Scratch() {
        std::error_code ec;
        if (!old_.empty()) std::filesystem::current_path(old_, ec);
        std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::string file(const std::string &name) const { return (dir_ / name).string(); }
    const std::filesystem::path &path() const { return dir_; }

private:
    std::filesystem::path dir_, old_;
};

// Enters the folder for the test's duration.
struct ScratchDir : Scratch {
    ScratchDir() : Scratch(Enter::Yes) {}
};

inline void write_text(const std::string &path, const std::string &text, bool append = false) {
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out << text;
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace kdx::test
