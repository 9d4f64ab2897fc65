#include "codec/temporary_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/stream_helpers.h"
#include "platform/file.h"
#include "platform/text.h"
#include "tests/codec/stream_test_util.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using testkit::CryptoInUseGuard;
using testkit::NoiseBytes;

constexpr int64_t BS = TempFileBlockSize;

std::string ReadAt(TStream& s, int64_t Pos, int32_t Count) {
    std::string out(static_cast<size_t>(Count), '\0');
    s.Seek(Pos, soBeginning);
    out.resize(static_cast<size_t>(s.Read(out.data(), Count)));
    return out;
}

void WriteAt(TStream& s, int64_t Pos, const std::string& Data) {
    s.Seek(Pos, soBeginning);
    ASSERT_EQ(s.Write(Data.data(), static_cast<int32_t>(Data.size())),
              static_cast<int32_t>(Data.size()));
}

std::string FileBytes(const WideString& Name) {
    std::ifstream f(WideToUtf8(Name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Temporary files of a test go to a folder of its own, which must be empty when the test ends:
// every stream deletes its file when it is freed.
class TempFolder {
public:
    TempFolder() : FSaved(QVLTempPath) { QVLTempPath = Utf8ToWide(FDir.Path().string() + "/"); }
    ~TempFolder() {
        QVLTempPath = FSaved;
        EXPECT_TRUE(std::filesystem::is_empty(FDir.Path())) << "a temporary file was left behind";
    }

private:
    testkit::TempDir FDir;
    WideString FSaved;
};

// ---------------------------------------------------------------------------------------------
// The temporary stream: memory first, then a file.

class TemporaryStream : public ::testing::Test {
protected:
    TempFolder FFolder;
};

TEST_F(TemporaryStream, WritesAloneStayInMemory) {
    TQVLTemporaryStream s;
    const std::string data = NoiseBytes(2 * 1024 * 1024);
    for (size_t at = 0; at < data.size(); at += 65536)
        WriteAt(s, static_cast<int64_t>(at), data.substr(at, 65536));
    EXPECT_TRUE(s.GetInMemory());
    EXPECT_TRUE(s.GetFileName().empty());
    EXPECT_EQ(s.GetSize(), int64_t(data.size()));
    EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(data.size())), data);
}

// Plain and, while encryption is in use, encrypted on file.
class TemporaryStreamOnFile : public ::testing::TestWithParam<bool> {
protected:
    TempFolder FFolder;
    CryptoInUseGuard FGuard{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Encrypting, TemporaryStreamOnFile, ::testing::Bool());

TEST_P(TemporaryStreamOnFile, SizeBeyondTheLimitMovesToAFileAndKeepsEveryByte) {
    const std::string data = NoiseBytes(300000);
    std::string fileName;
    {
        TQVLTemporaryStream s;
        WriteAt(s, 0, data);
        s.SetSize(TemporaryStreamMemoryLimit); // at the limit: still memory
        EXPECT_TRUE(s.GetInMemory());
        s.Seek(1000, soBeginning);
        s.SetSize(TemporaryStreamMemoryLimit + 1);
        ASSERT_FALSE(s.GetInMemory());
        fileName = WideToUtf8(s.GetFileName());
        EXPECT_EQ(fileName.compare(fileName.find_last_of('/') + 1, 3, "QVL"), 0);
        EXPECT_TRUE(FileExists(fileName));
        EXPECT_EQ(s.GetSize(), TemporaryStreamMemoryLimit + 1);
        ASSERT_NE(s.GetFileStream(), nullptr);
        EXPECT_EQ(s.GetFileStream()->GetEncrypted(), GetParam());
        // The file holds the data as it stands only when it does not encrypt.
        const std::string onDisk = FileBytes(s.GetFileName()).substr(0, data.size());
        if (GetParam())
            for (size_t at = 0; at < data.size(); at += BS)
                EXPECT_NE(onDisk.substr(at, 64), data.substr(at, 64)) << "block at " << at;
        else
            EXPECT_EQ(onDisk, data);
        // The position moved with the contents: writing goes on where it stood.
        EXPECT_EQ(s.GetPosition(), 1000);
        ASSERT_EQ(s.Write("xyz", 3), 3);
        std::string expected = data;
        expected.replace(1000, 3, "xyz");
        EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(data.size())), expected);
        EXPECT_EQ(ReadAt(s, int64_t(data.size()), 1000), std::string(1000, '\0'));
        // Shrinking keeps it on file and pulls the position in.
        s.Seek(0, soEnd);
        s.SetSize(500);
        EXPECT_FALSE(s.GetInMemory());
        EXPECT_EQ(s.GetPosition(), 500);
        EXPECT_EQ(ReadAt(s, 0, 1000), expected.substr(0, 500));
    }
    EXPECT_FALSE(FileExists(fileName));
}

// ---------------------------------------------------------------------------------------------
// The temporary file stream, plain and encrypting.

class TempFileStream : public ::testing::TestWithParam<bool> {
protected:
    TempFolder FFolder;
    CryptoInUseGuard FGuard{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Encrypting, TempFileStream, ::testing::Bool());

TEST_P(TempFileStream, EncryptsOnlyWhileCryptoIsInUse) {
    TQVLTempFileStream s;
    EXPECT_EQ(s.GetEncrypted(), GetParam());
    EXPECT_EQ(s.GetBlockSize(), BS);
}

TEST_P(TempFileStream, PartialBlockWritesSurviveReloading) {
    TQVLTempFileStream s;
    const std::string base = NoiseBytes(2 * BS + 500);
    WriteAt(s, 0, base);
    // 10 bytes into the cached first block, then another block loaded, then read back.
    WriteAt(s, 100, "0123456789");
    EXPECT_EQ(ReadAt(s, BS + 7, 3), base.substr(BS + 7, 3));
    std::string expected = base;
    expected.replace(100, 10, "0123456789");
    EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(expected.size())), expected);

    TQVLTempFileStream t;
    const std::string a = NoiseBytes(100, 3), b = NoiseBytes(100, 4);
    WriteAt(t, 0, a);
    WriteAt(t, 100, b);
    EXPECT_EQ(t.GetSize(), 200);
    EXPECT_EQ(ReadAt(t, 0, 200), a + b);
}

TEST_P(TempFileStream, SizeAndReadBounds) {
    TQVLTempFileStream s;
    const std::string base = NoiseBytes(1000);
    WriteAt(s, 0, base);
    WriteAt(s, 0, "abcdefghij"); // inside the stream: the size stays
    EXPECT_EQ(s.GetSize(), 1000);
    EXPECT_EQ(ReadAt(s, 10, 990), base.substr(10));
    EXPECT_EQ(ReadAt(s, 995, 100).size(), 5u); // straddles the size
    EXPECT_EQ(ReadAt(s, 1000, 10).size(), 0u); // at the size
    s.Seek(-1, soBeginning);                   // not clipped, but nothing moves there
    EXPECT_EQ(s.GetPosition(), -1);
    char c = 0;
    EXPECT_EQ(s.Read(&c, 1), 0);
    EXPECT_EQ(s.Write(&c, 1), 0);
    EXPECT_EQ(s.Seek(-10, soEnd), 990);
    EXPECT_EQ(s.Seek(5, static_cast<TSeekOrigin>(7)), 990);
}

TEST_P(TempFileStream, GapsAndCutBytesReadAsZeros) {
    // A write far past the end: the old last block and the gap stay readable.
    TQVLTempFileStream s;
    const std::string head = NoiseBytes(100);
    WriteAt(s, 0, head);
    WriteAt(s, 3 * BS + 40, "tail");
    ASSERT_EQ(s.GetSize(), 3 * BS + 44);
    std::string expected(static_cast<size_t>(3 * BS + 44), '\0');
    expected.replace(0, 100, head);
    expected.replace(3 * BS + 40, 4, "tail");
    EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(expected.size())), expected);

    // Bytes cut by a shrink never come back: not from the file, not from the cache.
    TQVLTempFileStream t;
    const std::string full = NoiseBytes(2 * BS, 9);
    WriteAt(t, 0, full);
    ASSERT_EQ(ReadAt(t, BS + 10, 10), full.substr(BS + 10, 10)); // block 1 cached
    t.SetSize(BS - 10);
    WriteAt(t, BS + 100, "x");
    std::string cut = full.substr(0, BS - 10) + std::string(110, '\0') + "x";
    EXPECT_EQ(ReadAt(t, 0, static_cast<int32_t>(cut.size())), cut);
}

TEST_P(TempFileStream, MatchesAMemoryModel) {
    // Random writes (inside, across blocks, beyond the end), reads and size changes against
    // a plain byte vector.
    std::mt19937 rng(GetParam() ? 11 : 12);
    TQVLTempFileStream s;
    std::string model;
    for (int step = 0; step < 200; ++step) {
        const int op = static_cast<int>(rng() % 10);
        const int64_t limit = 5 * BS;
        if (op < 5) {
            const int64_t pos = rng() % (std::min<int64_t>(int64_t(model.size()) + BS, limit));
            const int32_t n = static_cast<int32_t>(1 + rng() % (op == 0 ? 3 * BS : 300));
            const std::string data =
                NoiseBytes(static_cast<size_t>(n), static_cast<uint32_t>(step + 1));
            WriteAt(s, pos, data);
            if (int64_t(model.size()) < pos + n) model.resize(static_cast<size_t>(pos + n), '\0');
            model.replace(static_cast<size_t>(pos), static_cast<size_t>(n), data);
        } else if (op < 8) {
            const int64_t pos = model.empty() ? 0 : rng() % (model.size() + 10);
            const int32_t n = static_cast<int32_t>(1 + rng() % (2 * BS));
            const std::string expected =
                pos < int64_t(model.size())
                    ? model.substr(static_cast<size_t>(pos), static_cast<size_t>(n))
                    : "";
            ASSERT_EQ(ReadAt(s, pos, n), expected) << "step " << step;
        } else {
            const int64_t size = rng() % limit;
            s.SetSize(size);
            model.resize(static_cast<size_t>(size), '\0');
        }
        ASSERT_EQ(s.GetSize(), int64_t(model.size())) << "step " << step;
    }
    EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(model.size())), model);
}

TEST_P(TempFileStream, FileHoldsCipherTextOnlyWhenEncrypting) {
    const std::string data = testkit::SampleText(3 * BS + 1234);
    TQVLTempFileStream s;
    WriteAt(s, 0, data);
    ASSERT_EQ(ReadAt(s, 0, 1).size(), 1u); // flushes the pending block
    const std::string onDisk = FileBytes(s.GetFileName());
    ASSERT_EQ(onDisk.size(), data.size());
    if (GetParam()) {
        // Every block differs from the data, and the same data under another key differs too.
        for (int64_t b = 0; b * BS < int64_t(data.size()); ++b)
            EXPECT_NE(onDisk.substr(b * BS, 64), data.substr(b * BS, 64)) << "block " << b;
        TQVLTempFileStream other;
        EXPECT_NE(std::string(reinterpret_cast<const char*>(other.GetCryptoInfo().KeyInfo.Key), 56),
                  std::string(reinterpret_cast<const char*>(s.GetCryptoInfo().KeyInfo.Key), 56));
        EXPECT_EQ(s.GetCryptoInfo().CryptoAlgorithm, craBlowfish);
        EXPECT_EQ(s.GetCryptoInfo().CryptoMode, acmCTS);
        EXPECT_EQ(s.GetCryptoInfo().KeyInfo.KeySize, 56);
    } else {
        EXPECT_EQ(onDisk, data);
    }
    EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(data.size())), data);
    // A shrink inside a block leaves that block readable at its new length.
    s.SetSize(BS + 77);
    EXPECT_EQ(FileBytes(s.GetFileName()).size(), size_t(BS + 77));
    EXPECT_EQ(ReadAt(s, 0, 2 * BS), data.substr(0, BS + 77));
}

TEST_P(TempFileStream, SourceIsCopiedAndNoFileIsLeftBehind) {
    TQVLMemoryStream source;
    const std::string data = NoiseBytes(BS + 5);
    source.Write(data.data(), static_cast<int32_t>(data.size()));
    std::string name;
    {
        TQVLTempFileStream s(&source);
        name = WideToUtf8(s.GetFileName());
        EXPECT_TRUE(FileExists(name));
        EXPECT_EQ(s.GetSize(), int64_t(data.size()));
        EXPECT_EQ(ReadAt(s, 0, static_cast<int32_t>(data.size())), data);
        WriteAt(s, 3, "pending"); // a pending block is dropped with the file
    }
    EXPECT_FALSE(FileExists(name));
}

} // namespace
} // namespace qvl
