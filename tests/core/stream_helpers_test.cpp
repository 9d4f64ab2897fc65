#include "core/stream_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/file_stream.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "tests/core/catch_native.h"
#include "tests/core/limited_stream.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using qvl::testing::CatchNative;
using qvl::testing::NativeCodeOf;

std::string Bytes(TQVLMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetMemory()),
                       static_cast<size_t>(s.GetSize()));
}

void Put(TQVLMemoryStream& s, const std::string& bytes) {
    s.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    s.SetPosition(0);
}

std::string Int32Bytes(int32_t v) {
    std::string b(4, '\0');
    StoreLE<int32_t>(b.data(), v);
    return b;
}

TEST(StreamHelpersTest, ByteForms) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::function<void(TStream&)> save;
        std::string bytes;
    } cases[] = {
        {"empty ANSI", [](TStream& s) { SaveAnsiStringToStream("", s, 1); }, "\0\0\0\0"s},
        {"abc", [](TStream& s) { SaveAnsiStringToStream("abc", s, 1); }, "\x03\0\0\0abc"s},
        {"wide ab", [](TStream& s) { SaveWideStringToStream(u"ab", s, 1); }, "\x04\0\0\0a\0b\0"s},
        {"empty wide", [](TStream& s) { SaveWideStringToStream(u"", s, 1); }, "\0\0\0\0"s},
        {"wide beyond ANSI", [](TStream& s) { SaveWideStringToStream(u"\u20AC", s, 1); },
         "\x02\0\0\0\xAC\x20"s},
        {"True", [](TStream& s) { SaveBooleanToStream(true, s, 1); }, "\xFF"s},
        {"False", [](TStream& s) { SaveBooleanToStream(false, s, 1); }, "\0"s},
        {"string list",
         [](TStream& s) {
             SaveWideStringsToStream({u"a", u""}, s, 1);
         },
         "\x02\0\0\0\x02\0\0\0a\0\0\0\0\0"s},
        {"Int64", [](TStream& s) { SaveValueToStream<int64_t>(-2, s, 1); },
         "\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLMemoryStream s;
        c.save(s);
        EXPECT_EQ(Bytes(s), c.bytes);
    }
}

TEST(StreamHelpersTest, ReadingBackTheForms) {
    TQVLMemoryStream s;
    SaveAnsiStringToStream("abc", s, 1);
    SaveAnsiStringToStream("", s, 1);
    SaveWideStringToStream(u"h\u00E9\u4E16", s, 1);
    SaveWideStringsToStream({u"x", u"\u00FF\u0100"}, s, 1);
    s.Write("\x01\x00", 2);
    s.SetPosition(0);
    AnsiString a = "old";
    LoadAnsiStringFromStream(a, s, 2);
    EXPECT_EQ(a, "abc");
    LoadAnsiStringFromStream(a, s, 2);
    EXPECT_EQ(a, "");
    WideString w;
    LoadWideStringFromStream(w, s, 2);
    EXPECT_EQ(w, u"h\u00E9\u4E16");
    std::vector<AnsiString> list = {"stale"};
    LoadStringsFromStream(list, s, 2);
    EXPECT_EQ(list, (std::vector<AnsiString>{"x", "\xFF?"}));
    bool b = false;
    EXPECT_TRUE(LoadBooleanFromStream(b, s, 2)); // any non-zero byte is True
    EXPECT_TRUE(b);
    EXPECT_FALSE(LoadBooleanFromStream(s, 2));
    EXPECT_EQ(StreamBytesLeft(s), 0);
}

TEST(StreamHelpersTest, ShortTransfersRaiseTheCallersCode) {
    qvl::testing::TLimitedWriteStream sink(3);
    auto e = CatchNative([&] { SaveDataToStream("abcd", 4, sink, 4711); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 4711);
    EXPECT_EQ(
        e->Message(),
        "Cannot write to stream. Position = 0, Stream size = 3, Block size = 4, Bytes Write = 3"
        " - Native error: 04711");
    TQVLMemoryStream src;
    Put(src, "ab");
    char buf[4];
    auto r = CatchNative([&] { LoadDataFromStream(buf, 4, src, 815); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->NativeError(), 815);
    EXPECT_NE(r->Message().find("Block size = 4, Bytes Read = 2"), std::string::npos);
}

TQVLCryptoInfo SampleCrypto(const std::string& password) {
    TQVLCryptoInfo c;
    c.Password = password;
    for (int i = 0; i < 56; ++i)
        c.KeyInfo.Key[i] = static_cast<uint8_t>(i + 1);
    c.KeyInfo.KeySize = 56;
    for (int i = 0; i < 32; ++i)
        c.InitVector[i] = static_cast<uint8_t>(0xA0 + i);
    c.InitVectorSize = 16;
    c.CryptoAlgorithm = 3;
    c.CryptoMode = 2;
    c.UseInitVector = true;
    return c;
}

TEST(StreamHelpersTest, CryptoParamsFormAndRoundTrip) {
    struct Case {
        std::string password;
        bool skip;
        int64_t size;
    } cases[] = {{"", false, 97}, {"", true, 35}, {"secret", false, 103}, {"secret", true, 35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password + (c.skip ? " skip" : ""));
        TQVLMemoryStream s;
        const TQVLCryptoInfo in = SampleCrypto(c.password);
        SaveCryptoParamsToStream(in, s, 1, c.skip);
        ASSERT_EQ(s.GetSize(), c.size);
        const std::string b = Bytes(s);
        EXPECT_EQ(static_cast<uint8_t>(b.back()), 0xFF);  // UseInitVector
        EXPECT_EQ(b[static_cast<size_t>(c.size - 2)], 2); // mode
        EXPECT_EQ(b[static_cast<size_t>(c.size - 3)], 3); // algorithm
        if (!c.skip) {
            EXPECT_EQ(b.substr(0, 4), Int32Bytes(static_cast<int32_t>(c.password.size())));
            EXPECT_EQ(b.substr(4, c.password.size()), c.password);
        }

        TQVLCryptoInfo out;
        out.InitVectorSize = 7;
        out.Password = "keep";
        s.SetPosition(0);
        LoadCryptoParamsFromStream(out, s, 1, c.skip);
        EXPECT_EQ(out.InitVectorSize, 7); // not carried
        EXPECT_EQ(out.Password, c.skip ? "keep" : c.password);
        EXPECT_EQ(out.KeyInfo.KeySize, c.skip ? 0 : 56);
        EXPECT_EQ(std::memcmp(out.InitVector, in.InitVector, 32), 0);
        EXPECT_EQ(out.CryptoAlgorithm, 3);
        EXPECT_EQ(out.CryptoMode, 2);
        EXPECT_TRUE(out.UseInitVector);
        EXPECT_EQ(StreamBytesLeft(s), 0);
    }
    qvl::testing::TLimitedWriteStream sink(50);
    auto e = CatchNative([&] { SaveCryptoParamsToStream(SampleCrypto("pw"), sink, 900); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 900);
    EXPECT_NE(e->Message().find("Error saving crypto params: Cannot write"), std::string::npos);
    EXPECT_NE(e->Message().find("11153"), std::string::npos) << e->Message();
}

// Hostile inputs: every bad length or count raises the field's code before any allocation.
TEST(StreamHelpersTest, HostileLengthsAndCountsAreRefused) {
    using namespace std::string_literals;
    std::string cryptoHead = Int32Bytes(0);
    std::string key(56, '\x11');
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(TStream&)> load;
        int32_t code;
        const char* inner; // part of the message, or ""
    } cases[] = {
        {"wide length 0x7FFFFFFF", Int32Bytes(0x7FFFFFFF) + "ab",
         [](TStream& s) {
             WideString w;
             LoadWideStringFromStream(w, s, 501);
         },
         501, "Length = 2147483647"},
        {"wide length 0x7FFFFFFE", Int32Bytes(0x7FFFFFFE) + "ab",
         [](TStream& s) {
             WideString w;
             LoadWideStringFromStream(w, s, 502);
         },
         502, "Bytes left = 2"},
        {"negative wide length", Int32Bytes(-2) + "ab",
         [](TStream& s) {
             WideString w;
             LoadWideStringFromStream(w, s, 503);
         },
         503, "Length = -2"},
        {"odd wide length", Int32Bytes(3) + "abc",
         [](TStream& s) {
             WideString w;
             LoadWideStringFromStream(w, s, 504);
         },
         504, "Length = 3"},
        {"ANSI length past the end", Int32Bytes(0x7FFFFFFF) + "abc",
         [](TStream& s) {
             AnsiString a;
             LoadAnsiStringFromStream(a, s, 505);
         },
         505, "Length = 2147483647"},
        {"negative ANSI length", Int32Bytes(-1),
         [](TStream& s) {
             AnsiString a;
             LoadAnsiStringFromStream(a, s, 506);
         },
         506, "Length = -1"},
        {"truncated length", "\x01\x00"s,
         [](TStream& s) {
             AnsiString a;
             LoadAnsiStringFromStream(a, s, 507);
         },
         507, "Bytes Read = 2"},
        {"string-list count beyond the bytes", Int32Bytes(3) + Int32Bytes(0) + Int32Bytes(0),
         [](TStream& s) {
             std::vector<WideString> l;
             LoadWideStringsFromStream(l, s, 508);
         },
         508, "Count = 3"},
        {"huge string-list count", Int32Bytes(0x7FFFFFFF),
         [](TStream& s) {
             std::vector<AnsiString> l;
             LoadStringsFromStream(l, s, 509);
         },
         509, "Count = 2147483647"},
        {"negative string-list count", Int32Bytes(-5),
         [](TStream& s) {
             std::vector<WideString> l;
             LoadWideStringsFromStream(l, s, 510);
         },
         510, "Count = -5"},
        {"bad item inside a list", Int32Bytes(1) + Int32Bytes(0x7FFFFFFF),
         [](TStream& s) {
             std::vector<WideString> l;
             LoadWideStringsFromStream(l, s, 511);
         },
         511, "Length"},
        {"crypto password past the end", Int32Bytes(1000) + std::string(93, '\0'),
         [](TStream& s) {
             TQVLCryptoInfo c;
             LoadCryptoParamsFromStream(c, s, 512);
         },
         512, "Error loading crypto params: Invalid length"},
        {"crypto negative password length", Int32Bytes(-1) + std::string(93, '\0'),
         [](TStream& s) {
             TQVLCryptoInfo c;
             LoadCryptoParamsFromStream(c, s, 513);
         },
         513, "11159"},
        {"crypto key size 57", cryptoHead + key + "\x39\x00"s + std::string(35, '\0'),
         [](TStream& s) {
             TQVLCryptoInfo c;
             LoadCryptoParamsFromStream(c, s, 514);
         },
         514, "Error loading crypto params: Invalid crypto key size 57 - Native error: 11160"},
        {"crypto key size 0xFFFF", cryptoHead + key + "\xFF\xFF"s + std::string(35, '\0'),
         [](TStream& s) {
             TQVLCryptoInfo c;
             LoadCryptoParamsFromStream(c, s, 515);
         },
         515, "65535"},
        {"crypto cut in the vector", cryptoHead + key + "\x38\x00"s + std::string(20, '\0'),
         [](TStream& s) {
             TQVLCryptoInfo c;
             LoadCryptoParamsFromStream(c, s, 516);
         },
         516, "11161"},
        {"crypto cut at the flag", std::string(34, '\0'),
         [](TStream& s) {
             TQVLCryptoInfo c;
             LoadCryptoParamsFromStream(c, s, 517, true);
         },
         517, "11164"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLMemoryStream s;
        Put(s, c.bytes);
        const int64_t before = SharedMemoryManager().TotalMemAllocated();
        auto e = CatchNative([&] { c.load(s); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.code);
        EXPECT_NE(e->Message().find(c.inner), std::string::npos) << e->Message();
        EXPECT_EQ(SharedMemoryManager().TotalMemAllocated(), before);
    }
}

TEST(StreamHelpersTest, FailedCryptoLoadLeavesTheRecord) {
    TQVLMemoryStream s;
    TQVLCryptoInfo good = SampleCrypto("pw");
    SaveCryptoParamsToStream(good, s, 1);
    s.SetSize(s.GetSize() - 1); // flag missing
    s.SetPosition(0);
    TQVLCryptoInfo target;
    target.Password = "mine";
    EXPECT_EQ(NativeCodeOf([&] { LoadCryptoParamsFromStream(target, s, 77); }), 77);
    EXPECT_EQ(target.Password, "mine");
    EXPECT_EQ(target.KeyInfo.KeySize, 0);
    EXPECT_EQ(target.CryptoAlgorithm, 0);
}

TEST(StreamHelpersTest, SetStreamPosition) {
    TQVLMemoryStream m;
    m.SetSize(10);
    SetStreamPosition(m, 1, 25); // beyond the end of a memory stream is allowed
    EXPECT_EQ(m.GetPosition(), 25);
    qvl::testing::TempDir dir;
    {
        TQVLFileStream f(dir.File("p.bin"), fmCreate);
        f.Write("abc", 3);
        auto e = CatchNative([&] { SetStreamPosition(f, 321, -5); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 321);
        EXPECT_EQ(e->Message(),
                  "Cannot set stream position to -5. Position = 3, Size = 3 - Native error: 00321");
    }
}

TEST(StreamHelpersTest, TemporaryFilesAndExistence) {
    qvl::testing::TempDir dir;
    const char* old = std::getenv("TMPDIR");
    const std::string saved = old ? old : "";
    const WideString savedPath = QVLTempPath;
    ::setenv("TMPDIR", dir.Path().c_str(), 1);
    WideString path;
    GetTempPathString(path);
    EXPECT_EQ(path, Utf8ToWide(dir.Path().string() + "/"));
    InitTempPath();
    WideString a, b;
    MakeTempFileName(a);
    MakeTempFileName(b);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(path + u"QVL", 0), 0u);
    EXPECT_TRUE(IsFileExists("", a));
    EXPECT_TRUE(IsWideFileExists(a.c_str()));
    EXPECT_TRUE(IsAnsiFileExists(WideToUtf8(b).c_str()));
    EXPECT_TRUE(IsPCharFileExists(nullptr, b.c_str()));
    EXPECT_TRUE(IsPCharFileExists(WideToUtf8(a).c_str(), nullptr));
    EXPECT_FALSE(IsPCharFileExists(WideToUtf8(a).c_str(), u"/no/such/file")); // the wide name wins
    EXPECT_FALSE(IsFileExists("", u""));
    EXPECT_FALSE(IsFileExists(dir.File("none"), u""));
    EXPECT_FALSE(IsFileExists(WideToUtf8(a), Utf8ToWide(dir.File("none"))));
    EXPECT_FALSE(IsAnsiFileExists(nullptr));
    {
        TQVLFileStream f(a, fmOpenReadWrite);
        EXPECT_EQ(f.GetSize(), 0); // created new and empty
    }
    QVLTempPath.clear();
    EXPECT_THROW(MakeTempFileName(a), ERangeError);
    QVLTempPath = savedPath;
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

} // namespace
} // namespace qvl
