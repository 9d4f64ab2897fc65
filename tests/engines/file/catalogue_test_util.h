// Shared pieces of the internal file, directory and table list tests: a database file that a
// test opens, closes and patches, and stream files written and read whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/internal_db_file.h"
#include "platform/endian.h"
#include "tests/engines/file/file_test_util.h"

namespace qvl::testkit {

inline constexpr int64_t PrologueSize = 333;
// The page type the tests give their own stream files.
inline constexpr uint16_t TestFileType = 17;

// (i * 7 + 3) & 0xFF for i = 0 .. Count - 1.
inline std::vector<uint8_t> PatternBytes(size_t Count) {
    std::vector<uint8_t> out(Count);
    for (size_t i = 0; i < Count; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

class TTestDatabase {
public:
    TTestDatabase(std::string Name, uint16_t PageSize = 4096, uint32_t MaxSessionCount = 405,
                  uint16_t Extent = 8)
        : FName(std::move(Name)), FPageSize(PageSize) {
        FStore = std::make_unique<TQVLDiskPageManager>(TQVLLockParams{10, 10});
        FStore->CreateAndOpenDatabase(FName, u"", MaxSessionCount, PageSize, Extent, true);
    }
    TQVLDiskPageManager& Store() { return *FStore; }
    const std::string& Name() const { return FName; }
    void Close() { FStore.reset(); }
    void Open(bool Exclusive = true) {
        FStore = std::make_unique<TQVLDiskPageManager>(TQVLLockParams{10, 10});
        bool readOnly = false;
        FStore->OpenDatabase(FName, u"", readOnly, Exclusive, false);
        FStore->SettleFileSize();
    }
    int64_t PageOffset(int32_t PageNo) const { return PrologueSize + int64_t(PageNo) * FPageSize; }
    // Writes Value at a byte offset of the closed file.
    template <typename T> void Patch(int64_t At, T Value) {
        std::vector<uint8_t> bytes = ReadFileBytes(FName);
        StoreLE<T>(bytes.data() + At, Value);
        WriteFileBytes(FName, bytes);
    }

private:
    std::string FName;
    uint16_t FPageSize;
    std::unique_ptr<TQVLDiskPageManager> FStore;
};

// A new stream file holding Data; returns its first page.
inline int32_t WriteStreamFile(TQVLDiskPageManager& Store, const std::vector<uint8_t>& Data,
                               bool Compressed = false, uint16_t Type = TestFileType) {
    TQVLInternalDBFile file(&Store, Type, -1, false, Compressed);
    file.CreateFile(0, -1, dbstNone, 0);
    file.GetDataStream()->Write(Data.data(), static_cast<int32_t>(Data.size()));
    file.WriteFile(-1, dbstNone, 0);
    return file.GetStartPageNo();
}

inline std::vector<uint8_t> ReadStreamFile(TQVLDiskPageManager& Store, int32_t StartPageNo,
                                           uint16_t Type = TestFileType) {
    TQVLInternalDBFile file(&Store, Type, -1, false, false);
    file.OpenFile(StartPageNo);
    file.ReadFile(-1, dbstNone, 0);
    TQVLMemoryStream& s = *file.GetDataStream();
    return std::vector<uint8_t>(s.GetMemory(), s.GetMemory() + s.GetSize());
}

} // namespace qvl::testkit
