// Replays, for every fuzz target, its seed inputs and the inputs under tests/data/fuzz/<target>/
// (findings kept fixed: *.hex files hold hex text, any other file raw bytes). A target answers
// each one with a clean EQVLException at most: anything else escaping fails the test, and the
// sanitizer build catches memory errors.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>

#include "fuzz/readers.h"

namespace qvl::fuzz {

void PrintTo(const TFuzzTarget& Target, std::ostream* Out) {
    *Out << Target.Name;
}

namespace {

namespace fs = std::filesystem;

const fs::path DataDir = QVL_FUZZ_DATA_DIR;

Bytes ReadInput(const fs::path& File) {
    std::ifstream in(File, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (File.extension() != ".hex") return Bytes(raw.begin(), raw.end());
    std::string digits;
    for (const char c : raw) {
        if (c == '#') break; // a comment ends the hex
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    }
    EXPECT_EQ(digits.size() % 2, 0u) << File;
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

class FuzzRegression : public ::testing::TestWithParam<TFuzzTarget> {};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegression, ::testing::ValuesIn(FuzzTargets()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_P(FuzzRegression, SeedsAndKeptFindingsReadCleanly) {
    const TFuzzTarget& target = GetParam();
    const std::vector<Bytes> seeds = target.Seeds();
    EXPECT_FALSE(seeds.empty());
    // The system's own bytes read through.
    for (size_t i = 0; i < seeds.size(); ++i) {
        bool read = false;
        EXPECT_NO_THROW(read = target.Run(seeds[i].data(), seeds[i].size()));
        EXPECT_TRUE(read) << "seed " << i;
    }
    // Every cut of the first seed too: the readers meet short input at every field.
    for (size_t cut = 0; cut < seeds.front().size() && cut < 512; ++cut)
        EXPECT_NO_THROW(target.Run(seeds.front().data(), cut)) << "cut at " << cut;
    const fs::path dir = DataDir / target.Name;
    if (!fs::exists(dir)) return;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
        const Bytes input = ReadInput(entry.path());
        EXPECT_NO_THROW(target.Run(input.data(), input.size())) << entry.path();
    }
}

TEST(FuzzRegression, EveryKeptFindingBelongsToATarget) {
    std::set<std::string> names;
    for (const TFuzzTarget& target : FuzzTargets())
        EXPECT_TRUE(names.insert(target.Name).second) << target.Name;
    if (!fs::exists(DataDir)) return;
    for (const auto& entry : fs::directory_iterator(DataDir)) {
        if (entry.is_directory()) {
            EXPECT_EQ(names.count(entry.path().filename().string()), 1u) << entry.path();
        }
    }
}

} // namespace
} // namespace qvl::fuzz
