/*
 * Checks the shared helper routines against fixed expected values: guarded arithmetic, tick
 * differences, month lengths, lock timeouts and wait levels, hash mixing, text wiping, unique
 * names and sorting of table lists. Most tests are tables of inputs chosen on both sides of a
 * limit. They do not depend on each other; the wiping test changes the process-wide CryptoInUse
 * flag, and a scoped guard puts it back. That test also looks at the raw bytes of string objects,
 * a check compiled only for libstdc++.
 */
#include "core/shared_routines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>

#include "core/constants.h"
#include "core/qvl_exception.h"
#include "core/scoped_tunable.h"
#include "platform/exception.h"
#include "platform/ticks.h"

namespace qvl {
namespace {

TEST(SharedRoutines, ArithmeticHelpers) {
    // A zero divisor or a negative operand gives 0 instead of a failure, even where the quotient
    // exists, as for -10 / 2.
    EXPECT_EQ(SafeDiv(10, 0), 0);
    EXPECT_EQ(SafeDiv(-10, 2), 0);
    EXPECT_EQ(SafeDiv(10, -2), 0);
    EXPECT_EQ(SafeDiv(10, 3), 3);
    // The difference holds across the wrap of the 32-bit counter: 2 ticks from 0xFFFFFFFE to 0,
    // then 5 more, make 7.
    EXPECT_EQ(GetTickDiff(5, 0xFFFFFFFE), 7u);
    EXPECT_EQ(GetTickDiff(7, 7), 0u);
    EXPECT_EQ(GetTickDiff(1000, 10), 990u);
    EXPECT_EQ(GetTickDiff(0, 0xFFFFFFFF), 1u);
    // Byte 0 is the lowest one. An index above 3 gives 0; a plain shift by 32 bits or more would
    // be undefined.
    EXPECT_EQ(GetByte(0x11223344, 0), 0x44);
    EXPECT_EQ(GetByte(0x11223344, 3), 0x11);
    EXPECT_EQ(GetByte(0x11223344, 4), 0);
    EXPECT_EQ(GetByte(0x11223344, 255), 0);
    EXPECT_TRUE(IsRecordIDEqual({1, 2}, {1, 2}));
    EXPECT_FALSE(IsRecordIDEqual({1, 2}, {1, 3}));
    EXPECT_FALSE(IsRecordIDEqual({2, 2}, {1, 2}));
    // 0xFF is the last code unit that does not count as wide, and 0x100 the first that does.
    EXPECT_FALSE(HasWideChars(u"abc\u00FF"));
    EXPECT_TRUE(HasWideChars(u"abc\u0100"));
    EXPECT_FALSE(HasWideChars(u""));
}

// February covers the century rule: 2000 is a leap year, 1900 is not. Month numbers outside 1 to
// 12 give 31 rather than an error.
TEST(SharedRoutines, DaysInMonth) {
    struct Case {
        int32_t month, year, days;
    } cases[] = {{2, 2000, 29},  {2, 1900, 28},  {2, 2024, 29}, {2, 2023, 28}, {13, 2001, 31},
                 {0, 2001, 31},  {1, 2001, 31},  {4, 2001, 30}, {6, 2001, 30}, {9, 2001, 30},
                 {11, 2001, 30}, {12, 2001, 31}, {-4, 2001, 31}};
    for (const auto& c : cases)
        EXPECT_EQ(GetDaysInMonth(c.month, c.year), c.days) << c.month;
}

// The timeout is the product of the two values, 40000 * 16 = 640000, except that a second value of
// 0 leaves the first as it is. A negative result such as 10 * -5 is a range error, while a product
// too large for 32 bits is an overflow, whatever its sign.
TEST(SharedRoutines, LockTimeOut) {
    EXPECT_EQ(GetLockTimeOut({40000, 16}), 640000u);
    EXPECT_EQ(GetLockTimeOut({500, 0}), 500u);
    EXPECT_EQ(GetLockTimeOut({0, 7}), 0u);
    EXPECT_THROW(GetLockTimeOut({-1, 0}), ERangeError);
    EXPECT_THROW(GetLockTimeOut({10, -5}), ERangeError);
    EXPECT_THROW(GetLockTimeOut({100000, 100000}), EIntOverflow);
    EXPECT_THROW(GetLockTimeOut({-100000, 100000}), EIntOverflow);
}

// 255 means the wait is used up or the limit is 0. Up to a limit of 255 the level is the elapsed
// time itself. Above that the expected values fit a whole number of ticks per level, rounded up:
// 161 for 40960, so 1000 / 161 = 6 and 40959 / 161 = 254; and 2 for 256, so 255 / 2 = 127.
TEST(SharedRoutines, WaitLevel) {
    struct Case {
        uint32_t elapsed;
        int32_t maxWait;
        uint8_t level;
    } cases[] = {{0, 0, 255},      {5000, 0, 255},      {0, 40960, 0},       {1, 40960, 0},
                 {1000, 40960, 6}, {40959, 40960, 254}, {40960, 40960, 255}, {90000, 40960, 255},
                 {2, 100, 2},      {99, 100, 99},       {100, 100, 255},     {300, 255, 255},
                 {254, 255, 254},  {600, 256, 255},     {255, 256, 127}};
    for (const auto& c : cases) {
        // The same levels on both sides of the wrap of the tick counter.
        for (uint32_t start : {1000u, 0xFFFFFF00u}) {
            EXPECT_EQ(GetWaitLevelAt(start + c.elapsed, start, c.maxWait), c.level)
                << c.elapsed << " " << c.maxWait;
        }
    }
    // A limit of 0 gives 255 whatever the real clock does between the two calls, so this cannot
    // fail by timing.
    EXPECT_EQ(GetWaitLevel(GetTicks(), 0), 255);
}

TEST(SharedRoutines, MixHashValues) {
    // Selector 0 reverses the bytes of the second value to 0xDDCCBBAA, and XOR with 0x11223344
    // gives 0xCCEE88EE.
    EXPECT_EQ(MixHashValues(0x11223344, 0xAABBCCDD, 0), 0xCCEE88EEu);
    // Each selector picks a different byte order; the order repeats every 12.
    const uint32_t a = 0, b = 0x03020100;
    // Each byte of b holds its own position and a is 0, so the result spells out the byte order
    // that was used.
    const uint32_t expected[12] = {0x00010203, 0x00030102, 0x03010200, 0x02030100,
                                   0x02000301, 0x02010003, 0x03000201, 0x01030002,
                                   0x01000302, 0x00030201, 0x02010300, 0x01000203};
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(MixHashValues(a, b, static_cast<uint8_t>(k)), expected[k]) << k;
        EXPECT_EQ(MixHashValues(a, b, static_cast<uint8_t>(k + 12)), expected[k]) << k;
        // A nonzero first value shows that only b is reordered; a is XORed in unchanged.
        EXPECT_EQ(MixHashValues(0x5A5A5A5A, b, static_cast<uint8_t>(k)), expected[k] ^ 0x5A5A5A5Au);
    }
    EXPECT_EQ(MixHashValues(1, 2, 252), MixHashValues(1, 2, 0)); // 252 mod 12 = 0
    EXPECT_EQ(MixHashValues(1, 2, 255), MixHashValues(1, 2, 3));
}

TEST(SharedRoutines, WipeTexts) {
    const testkit::ScopedTunable guard(CryptoInUse);

    for (bool cryptoInUse : {false, true}) {
        for (bool onlyWhenCrypto : {false, true}) {
            CryptoInUse.store(cryptoInUse);
            // The bytes are left alone only when the caller asks for wiping under crypto and none
            // is in use. The text is emptied in all four cases.
            const bool wiped = !onlyWhenCrypto || cryptoInUse;

            // Ten bytes of text in each string, short enough for the inline buffer of libstdc++.
            std::string a(10, 'k');
            std::u16string w(5, u'k');
            // Short texts live inside the string object, so the bytes the wipe left behind can
            // be looked at after the text has been emptied (this library keeps them in place).
            const auto offA = reinterpret_cast<const unsigned char*>(a.data()) -
                              reinterpret_cast<const unsigned char*>(&a);
            const auto offW = reinterpret_cast<const unsigned char*>(w.data()) -
                              reinterpret_cast<const unsigned char*>(&w);
            // The sign is tested before the cast, as a negative offset would turn into a huge
            // size_t.
            const bool inlineA = offA >= 0 && static_cast<size_t>(offA) + 10 <= sizeof a;
            const bool inlineW = offW >= 0 && static_cast<size_t>(offW) + 10 <= sizeof w;

            WipeAnsiString(a, onlyWhenCrypto);
            WipeWideString(w, onlyWhenCrypto);
            EXPECT_TRUE(a.empty());
            EXPECT_TRUE(w.empty());
#ifdef __GLIBCXX__
            // Stops here if a text is not inline, because the offsets below would then point
            // outside the copied bytes.
            ASSERT_TRUE(inlineA && inlineW);
            unsigned char rawA[sizeof a], rawW[sizeof w];
            std::memcpy(rawA, &a, sizeof a);
            std::memcpy(rawW, &w, sizeof w);
            // Byte 0 (A) and code unit 0 (W) now hold the terminator of the empty text.
            for (int i = 1; i < 10; ++i)
                EXPECT_EQ(rawA[offA + i], wiped ? 0xFF : 'k') << i;
            // Starts at 2 since the terminator takes two bytes. Unwiped text shows 'k' in the even
            // bytes and 0 in the odd ones, the little-endian form of u'k'.
            for (int i = 2; i < 10; ++i)
                EXPECT_EQ(rawW[offW + i], wiped ? 0xFF : (i % 2 ? 0 : 'k')) << i;
#else
            (void)inlineA;
            (void)inlineW;
#endif
        }
    }

    // Long texts: the storage is given back.
    std::string longText(1000, 's');
    WipeAnsiString(longText, false);
    EXPECT_TRUE(longText.empty());
    EXPECT_EQ(longText.capacity(), std::string().capacity());

    unsigned char buffer[64];
    SecureFill(buffer, sizeof buffer, 0x55);
    for (unsigned char b : buffer)
        EXPECT_EQ(b, 0x55);
}

TEST(SharedRoutines, MakeUniqueName) {
    std::set<std::string> names;
    // A name is the prefix, a decimal number that fits 32 bits, an underscore and the id of the
    // calling thread.
    const std::string suffix = "_" + std::to_string(GetCurrentThreadId());
    for (int i = 0; i < 100; ++i) {
        const std::string name = MakeUniqueName("TMP");
        ASSERT_EQ(name.rfind("TMP", 0), 0u);
        ASSERT_GT(name.size(), 3 + suffix.size());
        EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
        const std::string number = name.substr(3, name.size() - 3 - suffix.size());
        EXPECT_LE(std::stoull(number), 0xFFFFFFFFull);
        names.insert(name);
    }
    // Allows up to two repeats in 100 names, so the test asks for nearly unique names, not
    // strictly unique ones.
    EXPECT_GE(names.size(), 98u);
}

TEST(SharedRoutines, SortTableInfoArray) {
    auto make = [](std::initializer_list<const char16_t*> names) {
        TQVLTableInfoArray items;
        for (auto n : names)
            items.push_back(TQVLTableInfo{n, u"", {}, 0});
        return items;
    };
    auto namesOf = [](const TQVLTableInfoArray& items) {
        std::vector<std::u16string> v;
        for (const auto& i : items)
            v.push_back(i.TableName);
        return v;
    };

    // The expected order ignores case: ARTICLES falls between a and b, where plain code unit order
    // would put the capitals first. The duplicate must survive.
    auto items = make({u"orders", u"Customers", u"items", u"ARTICLES", u"b", u"items", u"a"});
    SortTableInfoArray(items, 0, static_cast<int32_t>(items.size()) - 1);
    EXPECT_EQ(namesOf(items), (std::vector<std::u16string>{u"a", u"ARTICLES", u"b", u"Customers",
                                                           u"items", u"items", u"orders"}));

    // Only the given range moves.
    items = make({u"z", u"d", u"c", u"b", u"a"});
    // Both bounds are inclusive: items 1 to 3 are sorted, while z and a stay at the ends.
    SortTableInfoArray(items, 1, 3);
    EXPECT_EQ(namesOf(items), (std::vector<std::u16string>{u"z", u"b", u"c", u"d", u"a"}));

    // Many equal and reversed names.
    TQVLTableInfoArray many;
    // 500 items share just seven names, T followed by A to G, so the sort meets long runs of equal
    // keys.
    for (int i = 500; i > 0; --i)
        many.push_back(TQVLTableInfo{u"T" + std::u16string(1, char16_t(u'A' + i % 7)), u"", {}, 0});
    SortTableInfoArray(many, 0, 499);
    for (size_t i = 1; i < many.size(); ++i)
        EXPECT_LE(WideCompare(many[i - 1].TableName, many[i].TableName, false), 0);

    TQVLTableInfoArray one = make({u"x"});
    // A list of one item is accepted even with an upper bound past its end, and an empty one with
    // the bound -1 that size minus one gives. With two items the bounds are checked, as the last
    // lines show.
    SortTableInfoArray(one, 0, 5);
    EXPECT_EQ(one.size(), 1u);
    TQVLTableInfoArray none;
    SortTableInfoArray(none, 0, -1);

    items = make({u"b", u"a"});
    EXPECT_THROW(SortTableInfoArray(items, 0, 2), ERangeError);
    EXPECT_THROW(SortTableInfoArray(items, -1, 1), ERangeError);
}

} // namespace
} // namespace qvl
