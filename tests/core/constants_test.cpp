/*
 * Pins the results of name hashing, case mapping, reserved-word tables, operation names and OS
 * version classes, along with the values set at start-up. Hashes are compared with fixed numbers
 * and with a reference CRC, so a change of byte order or case folding shows up. Two
 * namespace-scope constants call InitConstants and then read free memory before the tests run, and
 * a later test compares the two. The reserved words are checked at chosen indexes and then as a
 * whole against a text file.
 */
#include "core/constants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/reserved_words.h"
#include "platform/memory.h"
#include "tests/core/reference_crc.h"

namespace qvl {
namespace {

// Hashing "abc" without regard to case must give the plain hash of "ABC", 0x5CC2DA5A in the byte
// form. The wide form runs over two bytes per letter and so gives other numbers for the same text.
TEST(NameHashes, WorkedValues) {
    EXPECT_EQ(GetAnsiStringCRC("abc", false), 0xCA6598D0u);
    EXPECT_EQ(GetAnsiStringCRC("abc", true), 0x5CC2DA5Au);
    EXPECT_EQ(GetAnsiStringCRC("ABC", false), 0x5CC2DA5Au);
    EXPECT_EQ(GetWideStringCRC(u"abc", false), 0x1C57DB13u);
    EXPECT_EQ(GetWideStringCRC(u"abc", true), 0x2E4D55B9u);
    for (bool ci : {false, true}) {
        EXPECT_EQ(GetAnsiStringCRC("", ci), 0u);
        EXPECT_EQ(GetWideStringCRC(u"", ci), 0u);
    }
}

TEST(NameHashes, CaseInsensitiveEqualsUpperCaseAndCoversWholeText) {
    // The last text is 3001 code units long and differs from a plain run of x only at its end, so
    // a hash that stopped at some fixed length would miss the reference value.
    const std::u16string texts[] = {u"Customer_Name", u"äöü straße", u"\u0430\u0431\u0432 Ωmega",
                                    std::u16string(3000, u'x') + u"y"};
    for (const auto& t : texts) {
        EXPECT_EQ(GetWideStringCRC(t, true), GetWideStringCRC(WideUpper(t), false));
        // The hash runs over the UTF-16LE bytes of every code unit.
        std::vector<uint8_t> bytes;
        for (char16_t c : t) {
            bytes.push_back(static_cast<uint8_t>(c));
            bytes.push_back(static_cast<uint8_t>(c >> 8));
        }
        EXPECT_EQ(GetWideStringCRC(t, false), ReferenceCRC(0, bytes.data(), bytes.size()));
    }
    EXPECT_EQ(GetAnsiStringCRC("Table1", true), GetAnsiStringCRC("TABLE1", false));
    // ISO-8859-1 letters fold too; a byte whose upper case lies outside the code page stays.
    EXPECT_EQ(GetAnsiStringCRC("\xE4x\xFF", true), GetAnsiStringCRC("\xC4X\xFF", false));
    EXPECT_NE(GetWideStringCRC(u"long name x", false), GetWideStringCRC(u"long name y", false));
}

// With case counted, "abc" comes before "ABC". That is the reverse of code-unit order, where A
// (0x41) precedes a (0x61), so a plain string comparison could not stand in for WideCompare.
TEST(WideText, CaseMappingAndCompare) {
    EXPECT_EQ(WideUpper(u"abc Äé"), u"ABC ÄÉ");
    EXPECT_EQ(WideLower(u"ABC ÄÉ"), u"abc äé");
    EXPECT_EQ(WideUpper(u""), u"");
    struct Case {
        std::u16string a, b;
        bool caseSensitive;
        int32_t expected;
    } cases[] = {
        {u"abc", u"abc", true, 0},  {u"abc", u"ABC", false, 0}, {u"abc", u"abd", true, -1},
        {u"abd", u"abc", false, 1}, {u"", u"a", true, -1},      {u"ab", u"a", true, 1},
        {u"abc", u"ABC", true, -1}, // lower case sorts before upper case
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideCompare(c.a, c.b, c.caseSensitive), c.expected)
            << std::string(c.a.begin(), c.a.end()) << " / " << std::string(c.b.begin(), c.b.end());
        // Swapping the operands must flip the sign; equal texts stay at 0.
        EXPECT_EQ(WideCompare(c.b, c.a, c.caseSensitive), -c.expected);
    }
}

// What the constants' start-up leaves, seen before main, whatever else has started by then.
const int32_t PagesAtStartUp = (InitConstants(), DefaultMaxMemoryPageCount);
// Variables in one source file are initialized in the order they are declared, so this reading is
// taken after InitConstants has returned.
const int64_t FreeAtStartUp = GetAvailablePhysicalMemory();

TEST(StartUpValues, MaxMemoryPageCountIsSetWhenTheConstantsStart) {
    // 2147483648 div 10 is 214748364, and div 4096 gives 52428. 40959 div 10 is 4095, just short
    // of one page. Negative input gives 0, and results beyond int32 stop at INT32_MAX.
    EXPECT_EQ(MaxMemoryPageCountFor(int64_t(2) << 30), 52428); // 2 GB div 10 div 4096
    EXPECT_EQ(MaxMemoryPageCountFor(40959), 0);
    EXPECT_EQ(MaxMemoryPageCountFor(-1), 0);
    EXPECT_EQ(MaxMemoryPageCountFor(INT64_MAX), INT32_MAX);
    ASSERT_GT(FreeAtStartUp, 0);
    // Free memory moves a little between the two reads; the declared default 1000 would be
    // far off on any machine that can run these tests.
    const double expected = MaxMemoryPageCountFor(FreeAtStartUp);
    // The tolerance is a fifth of the expected value plus 16 pages, so it does not shrink to
    // nothing when little memory is free.
    EXPECT_NEAR(PagesAtStartUp, expected, expected * 0.2 + 16);
}

// The rw constants are indexes into ReservedWords, so moving, adding or dropping a word shifts the
// constants after it. rwNone is 379, one past DIV at 378, and so names no word.
TEST(ReservedWords, TableOrderAndHashes) {
    EXPECT_EQ(ReservedWords[rwABSOLUTE], u"ABSOLUTE");
    EXPECT_EQ(ReservedWords[74], u"END-EXEC");
    EXPECT_EQ(rwEND_EXEC, 74);
    EXPECT_EQ(ReservedWords[141], u"NCHAR");
    EXPECT_EQ(rwNAnsiChar, 141);
    EXPECT_EQ(ReservedWords[240], u"LASTAUTOINC");
    EXPECT_EQ(rwLAST_AUTOINC, 240);
    EXPECT_EQ(ReservedWords[378], u"DIV");
    EXPECT_EQ(rwDIV, 378);
    EXPECT_EQ(rwNone, 379);
    EXPECT_EQ(ReservedWords[rwSELECT], u"SELECT");
    EXPECT_EQ(ReservedWords[rwPI], u"PI");
    for (int i = 0; i < ReservedWordCount; ++i) {
        const auto w = ReservedWords[i];
        // Stored words must already be upper case: their hashes are taken as they stand, while a
        // lookup folds the case of its text first.
        EXPECT_EQ(std::u16string(w), WideUpper(w)) << i;
        EXPECT_EQ(ReservedWordHashes[i], GetWideStringCRC(w, false)) << i;
        // A keyword in any case is found by its case-insensitive hash.
        EXPECT_EQ(ReservedWordHashes[i], GetWideStringCRC(WideLower(w), true)) << i;
    }
}

// The whole table, in order, against the committed list of the words (one per line).
TEST(ReservedWords, WholeTableMatchesTheList) {
    std::ifstream list(QVL_TEST_DATA_DIR "/reserved_words.txt");
    // Without the file the list would stay empty, so the test stops here.
    ASSERT_TRUE(list.is_open());
    std::vector<std::u16string> expected;
    // Each byte becomes one UTF-16 unit, which is right for ASCII words only.
    for (std::string line; std::getline(list, line);)
        if (!line.empty()) expected.emplace_back(line.begin(), line.end());
    // Equal sizes are required before the loop, which indexes both tables with the same i.
    ASSERT_EQ(expected.size(), static_cast<size_t>(ReservedWordCount));
    for (int i = 0; i < ReservedWordCount; ++i)
        EXPECT_EQ(std::u16string(ReservedWords[i]), expected[i]) << i;
}

// Codes 0 to 15 have names, and 16 and 255 fall back to UNKNOWN OPERATION. The length 23 is that
// of "RENAME REFERENCED TABLE".
TEST(LastTableOperations, NamesAndLength) {
    EXPECT_EQ(GetOperationName(0), u"CREATE TABLE");
    EXPECT_EQ(GetOperationName(11), u"RENAME REFERENCED TABLE");
    EXPECT_EQ(GetOperationName(14), u"SET AUTO-INC VALUE");
    EXPECT_EQ(GetOperationName(15), u"CREATE VIEW");
    EXPECT_EQ(GetOperationName(16), u"UNKNOWN OPERATION");
    EXPECT_EQ(GetOperationName(255), u"UNKNOWN OPERATION");
    EXPECT_EQ(MaxOperationNameLength, 23);
}

TEST(OSVersion, ClassesAndThisPlatform) {
    // The class depends on the low byte and on the bits above it: 0x0005, 0x0105 and 0x0205 give
    // 9, 10 and 11. Values without a class of their own, such as 0x0305 and 0x0002, get 4. In
    // these cases classes 4 to 6 are not NT and 7 to 13 are.
    struct Case {
        uint32_t version;
        uint8_t cls;
        bool nt;
    } cases[] = {
        {0x0105, 10, true}, {0x0A04, 5, false}, {0x80000004, 4, false}, {0x000A, 13, true},
        {0x0004, 8, true},  {0x5A04, 6, false}, {0x0003, 7, true},      {0x0005, 9, true},
        {0x0205, 11, true}, {0x0305, 4, false}, {0x0006, 12, true},     {0x0007, 13, true},
        {0x0002, 4, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OSVersionClassOf(c.version), c.cls) << std::hex << c.version;
        EXPECT_EQ(IsWindowsNTClass(OSVersionClassOf(c.version)), c.nt) << std::hex << c.version;
    }
    EXPECT_EQ(OSVersionClass, 13);
    EXPECT_TRUE(IsWindowsNT);
}

TEST(StartUp, SignatureFlagsAndTunables) {
    InitConstants(); // a second run changes nothing
    // The length is given explicitly, so the signature needs no terminating zero.
    EXPECT_EQ(std::string(DatabaseSignature.data(), 4), "QVL5");
    EXPECT_FALSE(CryptoInUse.load());
    EXPECT_FALSE(IsDesignTime.load());
    EXPECT_EQ(DefaultMaxSessionCount, 405);
    EXPECT_EQ(CompressionThreshold, 1433);
    EXPECT_EQ(NullValueHash, 0x73B58EAFu);
    EXPECT_EQ(ValueHashSeed, 0xDE3C6A08u);
    EXPECT_EQ(ParamsHashSeed, 0xF37ADE3Bu);
    EXPECT_EQ(MaxSyncWaitTime, 40960);
    EXPECT_EQ(CacheMemoryLimit, 20971520);
    EXPECT_EQ(MaxTableState, 0xFFFFFFFFu);
    EXPECT_EQ(MaxTableMetaDataState, 255);
    EXPECT_EQ(NullDate, INT32_MIN);
    EXPECT_EQ(UTF16LEByteOrderMark[0], 0xFF);
    EXPECT_EQ(UTF16LEByteOrderMark[1], 0xFE);
}

} // namespace
} // namespace qvl
