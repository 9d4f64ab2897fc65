// A folder of its own for one test, under $QVL_TEST_TMP (or the system's temporary folder),
// removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace qvl::testkit {

class TempDir {
public:
    TempDir() {
        const char* root = std::getenv("QVL_TEST_TMP");
        std::filesystem::path base = root && *root ? root : std::filesystem::temp_directory_path();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
        FPath = base / (name + "." + std::to_string(::getpid()));
        std::filesystem::remove_all(FPath);
        std::filesystem::create_directories(FPath);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    std::string File(const std::string& name) const { return (FPath / name).string(); }
    const std::filesystem::path& Path() const { return FPath; }

private:
    std::filesystem::path FPath;
};

// The whole content of a file, as bytes; empty when it cannot be read.
inline std::string ReadFileText(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the content of a file with Data, as bytes.
inline void WriteFileText(const std::string& FileName, const std::string& Data) {
    std::ofstream(FileName, std::ios::binary).write(Data.data(), std::streamsize(Data.size()));
}

} // namespace qvl::testkit
