#include "codec/dec_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/dec_util.h"

namespace qvl {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Output of the generator against an independent model of its feedback rule
// (tests/codec/data/lfsr_model.py), for the 128-bit and the 2032-bit register.
TEST(RandomLFSRTest, MatchesTheModel) {
    std::ifstream file(QVL_TEST_DATA_DIR "/lfsr_expected.txt");
    ASSERT_TRUE(file.is_open());
    int cases = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) continue;
        std::istringstream in(line);
        int32_t bits;
        std::string seedHex, sizesText, outputHex;
        in >> bits >> seedHex >> sizesText >> outputHex;
        const std::vector<uint8_t> seed = FromHex(seedHex);
        const std::string password(seed.begin(), seed.end());
        TRandom_LFSR random(password, nullptr, false, bits);
        ASSERT_EQ(random.GetSize(), bits);
        std::vector<uint8_t> output;
        std::istringstream sizes(sizesText);
        for (std::string n; std::getline(sizes, n, ',');) {
            std::vector<uint8_t> part(std::stoul(n));
            random.Buffer(part.data(), static_cast<int32_t>(part.size()));
            output.insert(output.end(), part.begin(), part.end());
        }
        EXPECT_EQ(output, FromHex(outputHex)) << bits;
        EXPECT_EQ(random.GetCount(), static_cast<int32_t>(output.size()));
        ++cases;
    }
    EXPECT_EQ(cases, 2);
}

TEST(RandomLFSRTest, SizesTakeTheirRow) {
    struct Case {
        int32_t value, bits;
    };
    const Case cases[] = {{0, 128},     {-5, 128},    {20, 128},    {32, 32},   {33, 32},
                          {127, 120},   {2000, 1232}, {2032, 2032}, {5000, 2032}};
    for (const Case& c : cases) {
        TRandom_LFSR random("x", nullptr, false, c.value);
        EXPECT_EQ(random.GetSize(), c.bits) << c.value;
        EXPECT_EQ(random.GetLast(), c.bits / 8 - 1) << c.value;
    }
    // Every row can be chosen, and each row's register yields bytes.
    int32_t previous = 0;
    for (const TLFSRSize& row : LFSRSizes) {
        EXPECT_GT(row.Bits, previous);
        previous = row.Bits;
        TRandom_LFSR random("seed", nullptr, false, row.Bits);
        EXPECT_EQ(random.GetSize(), row.Bits);
        uint8_t out[64] = {};
        random.Buffer(out, sizeof(out));
        EXPECT_NE(std::count(out, out + sizeof(out), 0), 64) << row.Bits;
    }
    EXPECT_EQ(LFSRSizes.front().Bits, 32);
    EXPECT_EQ(LFSRSizes.back().Bits, 2032);
    EXPECT_EQ(LFSRSizes.back().Polynomial, 0xA3);
}

TEST(RandomLFSRTest, FeedbackTable) {
    TRandom_LFSR random("x", nullptr, false, 2032);
    EXPECT_EQ(random.GetTable()[0], 0);
    EXPECT_EQ(random.GetTable()[1], 0xC5); // 0xA3 bit-reversed
    EXPECT_EQ(random.GetTable()[2], 0x18A);
    random.SetSize(128);
    EXPECT_EQ(random.GetTable()[1], 0x87); // 0xE1 bit-reversed
}

TEST(RandomLFSRTest, OnlyTheUsedRegisterBytesTakePartAndSeedsRepeat) {
    // Seed byte k goes to register byte k mod 254: a seed of 254 + 1 bytes equals a seed of
    // 254 bytes whose first byte is the sum of the two.
    std::string longSeed(255, '\x01');
    std::string shortSeed(254, '\x01');
    shortSeed[0] = '\x02';
    TRandom_LFSR a(longSeed, nullptr, false, 2032), b(shortSeed, nullptr, false, 2032);
    EXPECT_EQ(a.GetRegister(), b.GetRegister());

    uint8_t x[300], y[300];
    a.Buffer(x, sizeof(x));
    b.Buffer(y, sizeof(y));
    EXPECT_EQ(0, std::memcmp(x, y, sizeof(x)));

    // The bytes beyond the register's length never change while it runs.
    TRandom_LFSR c("seed", nullptr, false, 2032);
    const std::array<uint8_t, 256> before = c.GetRegister();
    c.Buffer(x, sizeof(x));
    EXPECT_EQ(c.GetRegister()[254], before[254]);
    EXPECT_EQ(c.GetRegister()[255], before[255]);
}

TEST(RandomLFSRTest, OneCallEqualsSingleBytesInReverse) {
    TRandom_LFSR whole("same", nullptr, false, 2032), bytes("same", nullptr, false, 2032);
    uint8_t all[20];
    whole.Buffer(all, sizeof(all));
    for (int i = 19; i >= 0; --i) {
        uint8_t one;
        bytes.Buffer(&one, 1);
        EXPECT_EQ(one, all[i]) << i;
    }
}

TEST(RandomLFSRTest, ClockSeedingDiffersAndResetReturnsToTheBasicSeed) {
    TRandom_LFSR a("text", nullptr, false, 2032), b("text", nullptr, false, 2032);
    b.Seed(nullptr, -1);
    uint8_t x[32], y[32];
    a.Buffer(x, sizeof(x));
    b.Buffer(y, sizeof(y));
    EXPECT_NE(0, std::memcmp(x, y, sizeof(x)));

    // Seed with nothing: the basic seed only, whatever came before.
    a.Seed(nullptr, 0);
    b.Seed(nullptr, 0);
    EXPECT_EQ(a.GetRegister(), b.GetRegister());
    TRandom_LFSR randomised("", nullptr, true, 2032), other("", nullptr, false, 2032);
    EXPECT_NE(randomised.GetRegister(), other.GetRegister());
}

TEST(RandomTest, SimpleGenerator) {
    TRandom r("ab", nullptr, false, 0);
    EXPECT_EQ(r.GetSize(), 32);
    r.SetSize(2032);
    EXPECT_EQ(r.GetSize(), 32);
    // Seeded from "ab": the register is 0x6261; the output runs the scramble step from it.
    uint8_t expected[6] = {};
    RandomScramble(0x6261, expected, sizeof(expected));
    uint8_t out[6];
    r.Buffer(out, sizeof(out));
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof(out)));
    EXPECT_EQ(r.GetCount(), 6);

    // The scramble step by hand: v = (v xor b) * 134775813 + 1, the byte is v's top byte.
    uint8_t one[1] = {0};
    const uint32_t v = RandomScramble(1, one, 1);
    EXPECT_EQ(v, 134775814u);
    EXPECT_EQ(one[0], 134775814u >> 24);

    TRandom basic("", nullptr, false, 0);
    uint8_t fromBasic[4] = {}, model[4] = {};
    basic.Buffer(fromBasic, 4);
    RandomScramble(static_cast<uint32_t>(DefaultRandomBasicSeed), model, 4);
    EXPECT_EQ(0, std::memcmp(fromBasic, model, 4));
}

TEST(RandomTest, IntStaysInItsRange) {
    TRandom_LFSR random("range", nullptr, false, 2032);
    for (int i = 0; i < 2000; ++i) {
        const int32_t up = random.Int(9);
        EXPECT_GE(up, 0);
        EXPECT_LE(up, 9);
        const int32_t both = random.Int(-9);
        EXPECT_GE(both, -9);
        EXPECT_LE(both, 9);
        const int32_t wide = random.Int(INT32_MAX);
        EXPECT_GE(wide, 0);
        (void)random.Int(INT32_MIN); // never overflows
    }
    // Range 0 gives the raw 4 bytes.
    TRandom_LFSR a("raw", nullptr, false, 2032), b("raw", nullptr, false, 2032);
    int32_t raw;
    b.Buffer(&raw, 4);
    EXPECT_EQ(a.Int(0), raw);
}

// A protection object that counts its steps and xors what it codes with 0xFF.
class Inverter : public TProtection {
public:
    int Begins = 0, Ends = 0;

protected:
    void BeginCoding(TPAction) override { ++Begins; }
    void EndCoding(TPAction) override { ++Ends; }
    void CodeData(void* Buffer, int32_t Size, TPAction) override {
        auto* p = static_cast<uint8_t*>(Buffer);
        for (int32_t i = 0; i < Size; ++i)
            p[i] ^= 0xFF;
    }
};

TEST(ProtectionTest, ChainCodesAndRefusesCircles) {
    auto inner = std::make_shared<Inverter>();
    auto outer = std::make_shared<TProtection>(inner);
    uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(outer->CodeBuffer(data, 3, paEncode), 3);
    EXPECT_EQ(data[0], 0xFE);
    EXPECT_EQ(inner->Begins, 1);
    EXPECT_EQ(inner->Ends, 1);
    EXPECT_EQ(outer->FActions, AllPActions);
    try {
        inner->SetProtection(outer);
        FAIL() << "no error";
    } catch (const EProtection& e) {
        EXPECT_STREQ(e.what(), "Circular Protection detected, Protection Object is invalid.");
    }
    EXPECT_THROW(outer->SetProtection(outer), EProtection);
    EXPECT_EQ(inner->GetProtection(), nullptr);

    // A generator with a protection object has its register and its output coded by it.
    auto plain = std::make_unique<TRandom_LFSR>("p", nullptr, false, 2032);
    TRandom_LFSR coded("p", inner, false, 2032);
    for (size_t i = 0; i < 256; ++i)
        EXPECT_EQ(coded.GetRegister()[i], plain->GetRegister()[i] ^ 0xFF);
}

} // namespace
} // namespace qvl
