/*
 * Pins the byte layout of the shared records and the numbers of the shared enumerations, so that a
 * changed field order, packing or enumerator fails here. Records are copied to or from raw bytes
 * and compared with literal sequences. These expect little-endian numbers and no padding between
 * fields.
 */
#include "core/shared_types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace qvl {
namespace {

// The result has sizeof(T) bytes, so comparing whole vectors checks the record's size as well as
// its content; padding would show up as extra bytes. T must be trivially copyable for the memcpy
// to be valid.
template <typename T> std::vector<uint8_t> BytesOf(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

TEST(SharedRecords, StoredLayouts) {
    // Six bytes in all: natural alignment would round the record up to eight.
    TQVLRecordID id{0x01020304, 0xA0B0};
    EXPECT_EQ(BytesOf(id), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0xB0, 0xA0}));

    // The last four-byte field follows the two-byte one directly, at offset 10, giving 14 bytes.
    TQVLOptions options{0x11121314, 0x21222324, 0x3132, 0x41424344};
    EXPECT_EQ(BytesOf(options), (std::vector<uint8_t>{0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22,
                                                      0x21, 0x32, 0x31, 0x44, 0x43, 0x42, 0x41}));

    // The fields take 4, 1, 2 and 1 bytes, so the two-byte one sits at the odd offset 5 and the
    // double begins at 8.
    TQVLTableState state{0xA1A2A3A4, 0xB1, 0xC1C2, ltoCreateView, 2.0};
    const std::vector<uint8_t> stateBytes = BytesOf(state);
    EXPECT_EQ(std::vector<uint8_t>(stateBytes.begin(), stateBytes.begin() + 8),
              (std::vector<uint8_t>{0xA4, 0xA3, 0xA2, 0xA1, 0xB1, 0xC2, 0xC1, 15}));
    // 2.0 as a little-endian double.
    EXPECT_EQ(std::vector<uint8_t>(stateBytes.begin() + 8, stateBytes.end()),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x40}));

    TQVLCryptoKey key{};
    // The first and last key bytes are marked to show that the key fills offsets 0 to 55 and the
    // size follows at 56, low byte first.
    key.Key[0] = 0xAB;
    key.Key[55] = 0xCD;
    key.KeySize = 0x0102;
    const std::vector<uint8_t> keyBytes = BytesOf(key);
    EXPECT_EQ(keyBytes[0], 0xAB);
    EXPECT_EQ(keyBytes[55], 0xCD);
    EXPECT_EQ(keyBytes[56], 0x02);
    EXPECT_EQ(keyBytes[57], 0x01);

    // The layout is 16 bytes of counters, 6 of record id, 4 of wait time, the lock type at offset
    // 26 and four flags, 31 bytes in all. A flag set to true is stored as 0xFF.
    TQVLSessionLockInfo info{};
    info.SessionID = -2;
    info.NumLocksIS = 0x01020304;
    info.NumLocksS = 0x05060708;
    info.NumLocksIRW = 0x090A0B0C;
    info.LockedRecordID = {7, 9};
    info.WaitTime = 0x0D0E0F10;
    info.WaitLockType = ltX;
    info.IsWaiting = true;
    info.LockX = false;
    info.LockRW = true;
    info.LockU = false;
    EXPECT_EQ(BytesOf(info), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01,
                                                   0x08, 0x07, 0x06, 0x05, 0x0C, 0x0B, 0x0A, 0x09,
                                                   7,    0,    0,    0,    9,    0,    0x10, 0x0F,
                                                   0x0E, 0x0D, 5,    0xFF, 0,    0xFF, 0}));

    // Each field holds its own number, so two swapped fields would be noticed.
    TQVLTableLockInfo tableLock{1, 2, 3, 4, 5, 6};
    const std::vector<uint8_t> tableLockBytes = BytesOf(tableLock);
    for (int field = 0; field < 6; ++field) {
        EXPECT_EQ(tableLockBytes[field * 4], field + 1);
        EXPECT_EQ(tableLockBytes[field * 4 + 1], 0);
    }

    // The lowest 32-bit value puts its sign bit in the fourth byte, 0x80, and -1 fills all four
    // with 0xFF.
    TQVLDateTime dt{-2147483647 - 1, -1};
    EXPECT_EQ(BytesOf(dt), (std::vector<uint8_t>{0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(SharedRecords, ByteBoolReadsAnyNonZeroByteAsTrue) {
    // Bytes are copied in rather than assigned, as assigning true would only produce 0xFF. The
    // flags start at 27, right after the lock type.
    TQVLSessionLockInfo info{};
    uint8_t raw[sizeof info] = {};
    raw[27] = 0x01; // IsWaiting
    raw[28] = 0x80; // LockX
    raw[29] = 0x00; // LockRW
    raw[30] = 0xFF; // LockU
    std::memcpy(&info, raw, sizeof info);
    EXPECT_TRUE(info.IsWaiting);
    EXPECT_TRUE(info.LockX);
    EXPECT_FALSE(info.LockRW);
    EXPECT_TRUE(info.LockU);
}

TEST(SharedEnumerations, StoredOrdinals) {
    // An enumerator inserted before any of these would shift its number, so values late in a list
    // guard those ahead of them too.
    EXPECT_EQ(grrReloadCache, 4);
    EXPECT_EQ(dbftStoredFunctionManager, 3);
    EXPECT_EQ(ltU, 4);
    EXPECT_EQ(ltX, 5);
    EXPECT_EQ(tptBLOB, 3);
    EXPECT_EQ(dbstTablePFS, 9);
    EXPECT_EQ(dbstBLOB, 11);
    EXPECT_EQ(ltoRenameReferencedTableName, 11);
    EXPECT_EQ(ltoCreateView, 15);
    EXPECT_EQ(ajtFullOuter, 4);
    EXPECT_EQ(adaByRecordHash, 3);
    EXPECT_EQ(atRenameFunction, 9);
    EXPECT_EQ(cmprBothNull, 5);
    EXPECT_EQ(scGreaterEqual, 5);
    EXPECT_EQ(dpUNDEFINED, 9);
    EXPECT_EQ(bftLogical, 21);
    EXPECT_EQ(bftBFile, 25);
    EXPECT_EQ(aftAutoInc, 12);
    EXPECT_EQ(aftTimeStamp, 28);
    EXPECT_EQ(aftWideMemo, 35);
    // Records such as the table state give these types a single byte, so a wider underlying type
    // would move the fields behind them.
    static_assert(sizeof(TQVLBaseFieldType) == 1 && sizeof(TQVLLockType) == 1 &&
                  sizeof(TQVLLastTableOperation) == 1 && sizeof(TQVLAdvancedFieldType) == 1);
}

} // namespace
} // namespace qvl
