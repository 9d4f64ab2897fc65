/*
 * Exercises TQVLFileStream on files in a temporary directory: reading, writing and seeking, ANSI
 * and wide names, resizing, access by open mode, error codes and share conflicts. MakeFile puts
 * known bytes in a file and closes it again before the stream under test opens it. A failed open
 * or create reaches the caller as an EQVLException, with native code 10105 for an open and 10104
 * for a create, while a transfer that the mode does not permit just returns 0 bytes.
 */
#include "core/file_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/stream_helpers.h"
#include "platform/text.h"
#include "tests/core/catch_native.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::TempDir;

// The stream is destroyed on return, so the file is closed before the caller opens it with other
// modes. ASSERT_EQ needs a void function, and a failed write ends this helper but not the test
// that called it.
void MakeFile(const std::string& name, const std::string& data) {
    TQVLFileStream f(name, fmCreate);
    ASSERT_EQ(f.Write(data.data(), static_cast<int32_t>(data.size())),
              static_cast<int32_t>(data.size()));
}

TEST(FileStreamTest, CreateWriteReadSeek) {
    TempDir dir;
    const std::string name = dir.File("a.bin");
    MakeFile(name, "hello world");
    TQVLFileStream f(name, fmOpenReadWrite);
    EXPECT_EQ(f.GetSize(), 11);
    char buf[32] = {};
    // Asking for 32 bytes of an 11-byte file gives a short count, not an error, and leaves the
    // position at the end, so the next read returns 0.
    EXPECT_EQ(f.Read(buf, 32), 11);
    EXPECT_EQ(std::string(buf, 11), "hello world");
    EXPECT_EQ(f.Read(buf, 4), 0);
    // 11 - 5 = 6 is where "world" starts, so the write replaces bytes 6 to 10 and the file keeps
    // its size.
    EXPECT_EQ(f.Seek(-5, soEnd), 6);
    EXPECT_EQ(f.Write("WORLD", 5), 5);
    EXPECT_EQ(f.Seek32(0, soFromBeginning), 0);
    EXPECT_EQ(f.Read(buf, 11), 11);
    EXPECT_EQ(std::string(buf, 11), "hello WORLD");
    // A create replaces the contents.
    MakeFile(name, "x");
    // f is still open here and its mode has no share bits: neither the create above nor this open
    // may be refused on its account.
    TQVLFileStream g(Utf8ToWide(name), fmOpenRead);
    EXPECT_EQ(g.GetFileName(), "");
    EXPECT_EQ(g.GetUnicodeFileName(), Utf8ToWide(name));
    EXPECT_EQ(g.GetSize(), 1);
}

TEST(FileStreamTest, AnsiNameNamesTheSameFileAsTheWideName) {
    TempDir dir;
    // "café.txt": one byte 0xE9 in ISO-8859-1, two bytes in the UTF-8 the system gets.
    const std::string ansiName = dir.File("caf\xE9.txt");
    const std::string utf8Name = dir.File("caf\xC3\xA9.txt");
    const std::u16string wideName = Utf8ToWide(utf8Name);
    ASSERT_EQ(AnsiToWide(ansiName), wideName);
    MakeFile(ansiName, "ansi");
    EXPECT_TRUE(std::filesystem::exists(utf8Name));
    EXPECT_FALSE(std::filesystem::exists(ansiName)); // the raw byte is not what went out
    {
        TQVLFileStream f(wideName, fmOpenRead);
        EXPECT_EQ(f.GetSize(), 4);
    }
    {
        TQVLFileStream f(ansiName, fmOpenReadWrite);
        EXPECT_EQ(f.GetFileName(), ansiName);
        EXPECT_EQ(f.GetSize(), 4);
    }
    EXPECT_TRUE(IsAnsiFileExists(ansiName.c_str()));
    EXPECT_TRUE(IsFileExists(ansiName, u""));
    EXPECT_TRUE(IsPCharFileExists(ansiName.c_str(), nullptr));
    EXPECT_TRUE(IsWideFileExists(wideName.c_str()));
    // The UTF-8 bytes read as ANSI are another name ("cafÃ©.txt").
    EXPECT_FALSE(IsAnsiFileExists(utf8Name.c_str()));
    const auto e = CatchNative([&] { TQVLFileStream f(utf8Name, fmOpenRead); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10105);
}

TEST(FileStreamTest, SetSizeMovesOnlyAPositionBeyondTheEnd) {
    TempDir dir;
    const std::string name = dir.File("b.bin");
    MakeFile(name, std::string(100, 'a'));
    TQVLFileStream f(name, fmOpenReadWrite);
    f.SetPosition(80);
    // Position 80 would lie past the new end, so it is pulled back to 50; the later growth to 200
    // leaves position 10 alone because it is inside the file.
    f.SetSize(50);
    EXPECT_EQ(f.GetSize(), 50);
    EXPECT_EQ(f.GetPosition(), 50);
    f.SetPosition(10);
    f.SetSize(200);
    EXPECT_EQ(f.GetSize(), 200);
    EXPECT_EQ(f.GetPosition(), 10);
    // The fill covers the file from byte 0, not from position 10: the read below finds zeros even
    // where the first 50 'a' bytes were.
    f.ZeroFill();
    EXPECT_EQ(f.GetPosition(), 200);
    f.SetPosition(0);
    // Filled with 'x' so that bytes the read failed to deliver could not pass for zeros.
    std::string buf(200, 'x');
    EXPECT_EQ(f.Read(buf.data(), 200), 200);
    EXPECT_EQ(buf, std::string(200, '\0'));
}

TEST(FileStreamTest, AccessFollowsTheMode) {
    TempDir dir;
    const std::string name = dir.File("c.bin");
    MakeFile(name, "abc");
    char buf[4];
    {
        TQVLFileStream r(name, fmOpenRead | fmShareDenyNone);
        EXPECT_EQ(r.Write("z", 1), 0);
        EXPECT_EQ(r.Read(buf, 3), 3);
    }
    {
        TQVLFileStream w(name, fmOpenWrite | fmShareDenyNone);
        EXPECT_EQ(w.Read(buf, 3), 0);
        EXPECT_EQ(w.Write("z", 1), 1);
    }
}

TEST(FileStreamTest, OpenAndCreateFailures) {
    TempDir dir;
    auto e = CatchNative([&] { TQVLFileStream f(dir.File("missing.bin"), 0x0020); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 10105);
    EXPECT_EQ(e->Message(), "Cannot open file. FileName = " + dir.File("missing.bin") +
                                ", Mode = 32 - Native error: 10105");
    auto c = CatchNative([&] { TQVLFileStream f(dir.File("no/such/dir.bin"), fmCreate); });
    ASSERT_TRUE(c);
    EXPECT_EQ(c->NativeError(), 10104);
    EXPECT_EQ(c->Message(), "Cannot create file. FileName = " + dir.File("no/such/dir.bin") +
                                " - Native error: 10104");
    // The directory exists, yet it cannot be opened as a file and gives the same code as a missing
    // one.
    EXPECT_EQ(
        qvl::testkit::NativeCodeOf([&] { TQVLFileStream f(dir.Path().string(), fmOpenRead); }),
        10105);
}

// Sharing is checked both ways. What the first stream denies can refuse the second, and what the
// second denies can clash with access the first already has: a read-write stream that denies
// nothing still blocks a later reader that denies writing. The order of the two modes in a row
// therefore matters.
TEST(FileStreamTest, ShareModesConflictLikeSharingViolations) {
    struct Case {
        uint16_t first, second;
        bool secondOpens;
    } cases[] = {
        {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
        {fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, true},
        {fmOpenRead | fmShareDenyWrite, fmOpenReadWrite | fmShareDenyNone, false},
        {fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, false},
        {fmOpenRead | fmShareDenyWrite, fmCreate, false},
        {fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
        {fmOpenReadWrite | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, true},
        {fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
        {fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareExclusive, false},
        {fmOpenRead | fmShareDenyNone, fmOpenRead, true},
        {fmCreate, fmOpenRead | fmShareDenyWrite, false},
        {fmCreate, fmOpenRead | fmShareDenyNone, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.first << " then " << c.second);
        TempDir dir;
        const std::string name = dir.File("shared.bin");
        MakeFile(name, "keep");
        TQVLFileStream first(name, c.first);
        std::unique_ptr<TQVLFileStream> second;
        // 0 stands for success, because code keeps its 0 unless the constructor throws.
        const int32_t expected = c.secondOpens ? 0 : (c.second == fmCreate ? 10104 : 10105);
        int32_t code = 0;
        try {
            second = std::make_unique<TQVLFileStream>(name, c.second);
        } catch (const EQVLException& e) {
            code = e.NativeError();
        }
        EXPECT_EQ(code, expected);
        const bool truncated = c.first == fmCreate || (c.second == fmCreate && c.secondOpens);
        EXPECT_EQ(first.GetSize(), truncated ? 0 : 4); // a refused create leaves the contents
        second.reset();
        // Once the second is gone the first's modes alone decide: a plain reader always opens
        // unless the first denies reading.
        if (!(c.first & fmShareExclusive)) {
            EXPECT_NO_THROW(TQVLFileStream(name, fmOpenRead | fmShareDenyNone));
        }
    }
}

} // namespace
} // namespace qvl
