/*
 * These tests pin the stream helpers to an exact binary format and an exact way of failing. Values
 * are saved into a memory stream, compared byte by byte or rewound and loaded again, while broken
 * forms are built by hand from a length or count field plus raw bytes. Failures are caught with
 * CatchNative or NativeCodeOf, and the tests check that the error number is the one the caller
 * passed in, even when the message carries a more specific inner code. Loaders read from the
 * current position, so a stream has to be rewound after it is filled. The last tests cover
 * positioning and temporary files, which depend on process-wide state that is put back at the end.
 */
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
#include "core/wide_string_list.h"
#include "tests/core/catch_native.h"
#include "tests/core/limited_stream.h"
#include "tests/core/temp_dir.h"

namespace qvl {
namespace {

using qvl::testkit::CatchNative;
using qvl::testkit::NativeCodeOf;

// Copies the whole buffer from its start whatever the current position is, so it can be called
// right after a save without a rewind. The explicit size keeps embedded zero bytes.
std::string Bytes(TQVLMemoryStream& s) {
    return std::string(reinterpret_cast<const char*>(s.GetMemory()),
                       static_cast<size_t>(s.GetSize()));
}

// Leaves the position at 0, because the loaders start at the current position and would otherwise
// find no bytes left.
void Put(TQVLMemoryStream& s, const std::string& bytes) {
    s.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    s.SetPosition(0);
}

// Builds a length or count field by hand in the little-endian order of the stream format, so a
// test can store values that no saver would write. For example, 3 gives 03 00 00 00.
std::string Int32Bytes(int32_t v) {
    std::string b(4, '\0');
    StoreLE<int32_t>(b.data(), v);
    return b;
}

// Fixes the stored bytes independently of the loaders, so a change made to both savers and loaders
// alike still fails here. The expected values need the s suffix, since a plain literal would be
// cut at its first zero byte.
TEST(StreamHelpersTest, ByteForms) {
    using namespace std::string_literals;
    // The length field counts bytes, not characters: the wide "ab" stores 4, then 61 00 62 00.
    // U+20AC stores length 2, then AC 20, which shows that wide text is not narrowed on saving.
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
             // Gives 14 bytes: the count 2, then length 2 with 61 00 for the first item, then
             // length 0 alone for the empty one.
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

// Saves several forms back to back and loads them in the same order. Each load has to stop exactly
// where the next form begins, so a loader that reads too much or too little spoils the checks
// after it.
TEST(StreamHelpersTest, ReadingBackTheForms) {
    TQVLMemoryStream s;
    SaveAnsiStringToStream("abc", s, 1);
    SaveAnsiStringToStream("", s, 1);
    SaveWideStringToStream(u"h\u00E9\u4E16", s, 1);
    SaveWideStringsToStream({u"x", u"\u00FF\u0100"}, s, 1);
    // Raw bytes rather than SaveBooleanToStream, because that writes 0xFF for true and the loader
    // must also take 0x01.
    s.Write("\x01\x00", 2);
    s.SetPosition(0);
    AnsiString a = "old";
    LoadAnsiStringFromStream(a, s, 2);
    EXPECT_EQ(a, "abc");
    // The variable still holds "abc" here, so this shows that a stored length of 0 clears the
    // target instead of leaving it alone.
    LoadAnsiStringFromStream(a, s, 2);
    EXPECT_EQ(a, "");
    WideString w;
    LoadWideStringFromStream(w, s, 2);
    EXPECT_EQ(w, u"h\u00E9\u4E16");
    // The old item must be replaced, not appended to. The list was saved as wide text and is read
    // as ANSI: U+00FF fits in the single byte FF, while U+0100 has no such byte and becomes a
    // question mark.
    std::vector<AnsiString> list = {"stale"};
    LoadStringsFromStream(list, s, 2);
    EXPECT_EQ(list, (std::vector<AnsiString>{"x", "\xFF?"}));
    bool b = false;
    EXPECT_TRUE(LoadBooleanFromStream(b, s, 2)); // any non-zero byte is True
    EXPECT_TRUE(b);
    EXPECT_FALSE(LoadBooleanFromStream(s, 2));
    // Nothing may remain, which proves that the loads together consumed exactly what the saves
    // produced.
    EXPECT_EQ(StreamBytesLeft(s), 0);
}

// A transfer that moves fewer bytes than asked must raise the caller's code and report the
// position, the stream size, the block size and the bytes really moved.
TEST(StreamHelpersTest, ShortTransfersRaiseTheCallersCode) {
    // Takes 3 bytes in total, so a block of 4 is written only in part.
    qvl::testkit::TLimitedWriteStream sink(3);
    auto e = CatchNative([&] { SaveDataToStream("abcd", 4, sink, 4711); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 4711);
    // The whole text is compared here, including the padding of the code to five digits: 4711
    // appears as 04711.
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
    // The position named is the one the transfer began at.
    src.SetPosition(1);
    // From position 1 of a 2-byte stream only one byte can be read. Reporting the position after
    // the transfer would give 2 instead of 1.
    r = CatchNative([&] { LoadDataFromStream(buf, 4, src, 815); });
    ASSERT_TRUE(r);
    EXPECT_NE(r->Message().find("Position = 1, Stream size = 2, Block size = 4, Bytes Read = 1"),
              std::string::npos)
        << r->Message();
    // Of the 5 bytes this sink takes, the first save uses 2. The next block of 4 therefore starts
    // at position 2 and gets 3 bytes through.
    qvl::testkit::TLimitedWriteStream later(5);
    SaveDataToStream("ab", 2, later, 4711);
    e = CatchNative([&] { SaveDataToStream("abcd", 4, later, 4711); });
    ASSERT_TRUE(e);
    EXPECT_NE(e->Message().find("Position = 2, Stream size = 5, Block size = 4, Bytes Write = 3"),
              std::string::npos)
        << e->Message();
}

// Fills the key with 1 to 56 and the vector with A0 to BF, so that a shifted or truncated field
// shows up in a comparison. The algorithm and the mode differ as well, so swapping them is
// noticed.
TQVLCryptoInfo SampleCrypto(const std::string& password) {
    TQVLCryptoInfo c;
    c.Password = password;
    for (int i = 0; i < 56; ++i)
        c.KeyInfo.Key[i] = static_cast<uint8_t>(i + 1);
    c.KeyInfo.KeySize = 56;
    for (int i = 0; i < 32; ++i)
        c.InitVector[i] = static_cast<uint8_t>(0xA0 + i);
    // Deliberately different from the 32 vector bytes that are stored: the form carries the full
    // array and not this size.
    c.InitVectorSize = 16;
    c.CryptoAlgorithm = 3;
    c.CryptoMode = 2;
    c.UseInitVector = true;
    return c;
}

// Checks the layout from the end backwards, because the last three bytes are the mode, algorithm
// and flag fields whether or not the password and key are skipped.
TEST(StreamHelpersTest, CryptoParamsFormAndRoundTrip) {
    // The full size is 4 for the password length, the password, 56 for the key, 2 for its size, 32
    // for the vector and 3 single bytes: 97 when empty, 103 for "secret". Skipping drops password
    // and key, leaving 32 + 3 = 35 whatever the password is.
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

        // Preset values reveal what the loader touches: the vector size must survive in both
        // forms, and the password must survive when it is skipped.
        TQVLCryptoInfo out;
        out.InitVectorSize = 7;
        out.Password = "keep";
        s.SetPosition(0);
        // The skip setting must match the one used for saving, since nothing in the form itself
        // records which variant it is.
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
    // With "pw" the key starts at byte 6 and runs to byte 61, so a limit of 50 fails inside it.
    // The caller's 900 is the outer code, while the key field's 11153 appears only in the message.
    qvl::testkit::TLimitedWriteStream sink(50);
    auto e = CatchNative([&] { SaveCryptoParamsToStream(SampleCrypto("pw"), sink, 900); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->NativeError(), 900);
    EXPECT_NE(e->Message().find("Error saving crypto params: Cannot write"), std::string::npos);
    EXPECT_NE(e->Message().find("11153"), std::string::npos) << e->Message();
}

// Hostile inputs: every bad length or count raises the field's code before any allocation.
TEST(StreamHelpersTest, HostileLengthsAndCountsAreRefused) {
    using namespace std::string_literals;
    using Load = std::function<void(TStream&, int32_t)>;
    // These wrappers give loaders of different target types one signature, so a single table can
    // drive them. Each starts with a fresh target.
    const Load wide = [](TStream& s, int32_t code) {
        WideString w;
        LoadWideStringFromStream(w, s, code);
    };
    const Load ansi = [](TStream& s, int32_t code) {
        AnsiString a;
        LoadAnsiStringFromStream(a, s, code);
    };
    const Load wideList = [](TStream& s, int32_t code) {
        std::vector<WideString> l;
        LoadWideStringsFromStream(l, s, code);
    };
    const Load ansiList = [](TStream& s, int32_t code) {
        std::vector<AnsiString> l;
        LoadStringsFromStream(l, s, code);
    };
    const Load crypto = [](TStream& s, int32_t code) {
        TQVLCryptoInfo c;
        LoadCryptoParamsFromStream(c, s, code);
    };
    const Load cryptoSkipped = [](TStream& s, int32_t code) {
        TQVLCryptoInfo c;
        LoadCryptoParamsFromStream(c, s, code, true);
    };
    // A password length of 0, so the key follows at once and the cases below can aim at the key
    // size or the vector.
    const std::string cryptoHead = Int32Bytes(0);
    const std::string key(56, '\x11');
    // Each form is built to go wrong in one chosen place. 0x7FFFFFFF is odd, whereas 0x7FFFFFFE is
    // even and can only be refused for want of bytes. The key size 57 is followed by a full
    // 35-byte tail, so nothing but the size is wrong; size 56 with 20 vector bytes fails in the
    // vector instead. The skipped form needs 35 bytes, so 34 leaves out just the flag.
    struct Case {
        const char* name;
        std::string bytes;
        const Load& load;
        int32_t code;
        const char* inner; // part of the message
    } cases[] = {
        {"wide length 0x7FFFFFFF", Int32Bytes(0x7FFFFFFF) + "ab", wide, 501, "Length = 2147483647"},
        {"wide length 0x7FFFFFFE", Int32Bytes(0x7FFFFFFE) + "ab", wide, 502, "Bytes left = 2"},
        {"negative wide length", Int32Bytes(-2) + "ab", wide, 503, "Length = -2"},
        {"odd wide length", Int32Bytes(3) + "abc", wide, 504, "Length = 3"},
        {"ANSI length past the end", Int32Bytes(0x7FFFFFFF) + "abc", ansi, 505,
         "Length = 2147483647"},
        {"negative ANSI length", Int32Bytes(-1), ansi, 506, "Length = -1"},
        {"truncated length", "\x01\x00"s, ansi, 507, "Bytes Read = 2"},
        {"string-list count beyond the bytes", Int32Bytes(3) + Int32Bytes(0) + Int32Bytes(0),
         wideList, 508, "Count = 3"},
        {"huge string-list count", Int32Bytes(0x7FFFFFFF), ansiList, 509, "Count = 2147483647"},
        {"negative string-list count", Int32Bytes(-5), wideList, 510, "Count = -5"},
        {"bad item inside a list", Int32Bytes(1) + Int32Bytes(0x7FFFFFFF), wideList, 511, "Length"},
        {"crypto password past the end", Int32Bytes(1000) + std::string(93, '\0'), crypto, 512,
         "Error loading crypto params: Invalid length"},
        {"crypto negative password length", Int32Bytes(-1) + std::string(93, '\0'), crypto, 513,
         "11159"},
        {"crypto key size 57", cryptoHead + key + "\x39\x00"s + std::string(35, '\0'), crypto, 514,
         "Error loading crypto params: Invalid crypto key size 57 - Native error: 11160"},
        {"crypto key size 0xFFFF", cryptoHead + key + "\xFF\xFF"s + std::string(35, '\0'), crypto,
         515, "65535"},
        {"crypto cut in the vector", cryptoHead + key + "\x38\x00"s + std::string(20, '\0'), crypto,
         516, "11161"},
        {"crypto cut at the flag", std::string(34, '\0'), cryptoSkipped, 517, "11164"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLMemoryStream s;
        Put(s, c.bytes);
        // Taken after the stream is filled, so its own buffer counts in both readings and a
        // difference can only come from the load.
        const int64_t before = SharedMemoryManager().TotalMemAllocated();
        auto e = CatchNative([&] { c.load(s, c.code); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), c.code);
        EXPECT_NE(e->Message().find(c.inner), std::string::npos) << e->Message();
        EXPECT_EQ(SharedMemoryManager().TotalMemAllocated(), before);
    }
}

// Every reader of a length, with every kind of hostile length: each is refused with the field's
// code, and the target keeps its value.
TEST(StreamHelpersTest, EveryLengthReaderRefusesEveryHostileLength) {
    // Six bytes, an even number, so the same payload is valid both as ANSI text and as three
    // UTF-16 units.
    const std::string payload = "abcdef";
    const std::string cryptoRest(93, '\0'); // key, size, vector, algorithm, mode, flag
    // The stream is put together as before, length, after, which places the tested length field
    // where this reader expects it.
    struct Reader {
        const char* name;
        std::string before; // bytes ahead of the length field
        std::string after;  // bytes behind it
        bool wide;          // a length of UTF-16 bytes, so it must be even
        const char* inner;  // the field code inside a wrapped failure, or ""
        std::function<void(TStream&, int32_t)> load;
    } readers[] = {
        {"ANSI string", "", payload, false, "",
         [](TStream& s, int32_t code) {
             AnsiString a = "kept";
             try {
                 // The target is local to the lambda, so its old value has to be checked in the
                 // handler. The rethrow is needed for CatchNative to see the error in the loop
                 // below.
                 LoadAnsiStringFromStream(a, s, code);
             } catch (...) {
                 EXPECT_EQ(a, "kept");
                 throw;
             }
         }},
        {"wide string", "", payload, true, "",
         [](TStream& s, int32_t code) {
             WideString w = u"kept";
             try {
                 LoadWideStringFromStream(w, s, code);
             } catch (...) {
                 EXPECT_EQ(w, u"kept");
                 throw;
             }
         }},
        {"item of a string list", Int32Bytes(1), payload, true, "",
         [](TStream& s, int32_t code) {
             std::vector<WideString> l = {u"kept"};
             try {
                 LoadWideStringsFromStream(l, s, code);
             } catch (...) {
                 EXPECT_EQ(l, std::vector<WideString>{u"kept"});
                 throw;
             }
         }},
        {"item of an ANSI string list", Int32Bytes(1), payload, true, "",
         [](TStream& s, int32_t code) {
             std::vector<AnsiString> l = {"kept"};
             try {
                 LoadStringsFromStream(l, s, code);
             } catch (...) {
                 EXPECT_EQ(l, std::vector<AnsiString>{"kept"});
                 throw;
             }
         }},
        {"item of a wide string list", Int32Bytes(1), payload, true, "",
         [](TStream& s, int32_t code) {
             // An entry is added first so that a loader that clears the list before it has read
             // the new items would be caught.
             TQVLWideStringList l;
             l.Add(u"kept");
             try {
                 LoadWideStringListFromStream(l, s, code);
             } catch (...) {
                 EXPECT_EQ(l.Count(), 1);
                 EXPECT_EQ(l.GetStrings(0), u"kept");
                 throw;
             }
         }},
        {"crypto password", "", payload + cryptoRest, false, "11159",
         [](TStream& s, int32_t code) {
             TQVLCryptoInfo c;
             c.Password = "kept";
             try {
                 LoadCryptoParamsFromStream(c, s, code);
             } catch (...) {
                 EXPECT_EQ(c.Password, "kept");
                 throw;
             }
         }},
    };
    for (const auto& r : readers) {
        // Lengths are judged against what follows the field: 6 bytes for the strings, 99 for the
        // crypto form, whose fixed fields come after the password.
        const int32_t left = static_cast<int32_t>(r.after.size());
        // Both left + 1 and left + 2 are needed. For the wide readers 7 could be refused merely
        // for being odd, while 8 is even and must be refused for exceeding the 6 bytes left.
        // INT32_MAX and INT32_MAX - 1 pair up in the same way.
        std::vector<int32_t> lengths = {-1,       -2,        INT32_MIN,    left + 1,
                                        left + 2, INT32_MAX, INT32_MAX - 1};
        // Not used for the other readers, where a length of 3 is valid.
        if (r.wide) lengths.push_back(3); // odd, though within the bytes left
        for (int32_t length : lengths) {
            SCOPED_TRACE(::testing::Message() << r.name << ", length " << length);
            TQVLMemoryStream s;
            Put(s, r.before + Int32Bytes(length) + r.after);
            auto e = CatchNative([&] { r.load(s, 4242); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->NativeError(), 4242);
            EXPECT_NE(e->Message().find("Invalid length in stream"), std::string::npos)
                << e->Message();
            // An empty inner code is found in any message, so this check has effect only for the
            // crypto reader.
            EXPECT_NE(e->Message().find(r.inner), std::string::npos) << e->Message();
        }
        // The payload's own length is accepted (for the strings it is all the bytes left).
        SCOPED_TRACE(r.name);
        // The accepting case guards against a reader that passes the loop above by refusing
        // everything.
        TQVLMemoryStream s;
        Put(s, r.before + Int32Bytes(static_cast<int32_t>(payload.size())) + r.after);
        EXPECT_NO_THROW(r.load(s, 4242));
    }
}

// Every reader of an item count, with every kind of hostile count.
TEST(StreamHelpersTest, EveryCountReaderRefusesEveryHostileCount) {
    // Eight bytes, and an item takes at least the 4 bytes of its length field, so 2 is the largest
    // count that fits.
    const std::string twoEmptyItems = Int32Bytes(0) + Int32Bytes(0);
    struct Reader {
        const char* name;
        std::function<int32_t(TStream&, int32_t)> load; // the item count loaded
    } readers[] = {
        {"string list",
         [](TStream& s, int32_t code) {
             std::vector<WideString> l;
             LoadWideStringsFromStream(l, s, code);
             return static_cast<int32_t>(l.size());
         }},
        {"ANSI string list",
         [](TStream& s, int32_t code) {
             std::vector<AnsiString> l;
             LoadStringsFromStream(l, s, code);
             return static_cast<int32_t>(l.size());
         }},
        {"wide string list",
         [](TStream& s, int32_t code) {
             TQVLWideStringList l;
             LoadWideStringListFromStream(l, s, code);
             return l.Count();
         }},
    };
    for (const auto& r : readers) {
        // A count of 3 needs 12 bytes where 8 are left. 0x40000000 times 4 is 2 to the power of
        // 32, which would wrap to 0 in 32-bit arithmetic and look as if it fitted.
        for (int32_t count : {-1, INT32_MIN, 3, 0x40000000, INT32_MAX}) {
            SCOPED_TRACE(::testing::Message() << r.name << ", count " << count);
            TQVLMemoryStream s;
            Put(s, Int32Bytes(count) + twoEmptyItems);
            auto e = CatchNative([&] { r.load(s, 4343); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->NativeError(), 4343);
            EXPECT_NE(e->Message().find("Invalid count in stream"), std::string::npos)
                << e->Message();
        }
        SCOPED_TRACE(r.name);
        TQVLMemoryStream s;
        // The largest count that fits: 2 items of 4 bytes use up exactly the 8 bytes left.
        Put(s, Int32Bytes(2) + twoEmptyItems);
        EXPECT_EQ(r.load(s, 4343), 2);
    }
    // A count with no bytes per item stated still needs a byte per item.
    TQVLMemoryStream tooMany, enough;
    // Four bytes follow the field, so 5 is refused and 4 is accepted even though the size per item
    // is given as 0.
    Put(tooMany, Int32Bytes(5) + "abcd");
    EXPECT_EQ(NativeCodeOf([&] { LoadCountFromStream(tooMany, 4444, 0); }), 4444);
    Put(enough, Int32Bytes(4) + "abcd");
    EXPECT_EQ(LoadCountFromStream(enough, 4444, 0), 4);
}

// The limits later formats pass to the checked reader: a largest length, a unit, a largest count
// and a plain byte need.
TEST(StreamHelpersTest, CheckedReaderHonoursTheCallersLimits) {
    const std::string eight(8, 'x');
    // A plain byte need, checked past the 4-byte field where 8 bytes are left.
    auto need = [](int64_t n) {
        return [n](TStream& s) {
            s.SetPosition(4);
            CheckStreamBytesLeft(s, n, 4545);
            return n;
        };
    };
    // Eight bytes follow the field, so each refusal has one cause. Length 5 would fit but exceeds
    // the maximum 4, and 6 would fit but is no multiple of 4. Count 3 at 1 byte each fits but
    // exceeds the maximum 2, while count 3 at 3 bytes each needs 9.
    struct Case {
        const char* name;
        int32_t field;                          // the length or count stored first
        std::function<int64_t(TStream&)> check; // the value accepted
        int64_t accepted;                       // or -1 when refused with 4545
    } cases[] = {
        {"length at its maximum", 4, [](TStream& s) { return LoadLengthFromStream(s, 4545, 1, 4); },
         4},
        {"length above its maximum", 5,
         [](TStream& s) { return LoadLengthFromStream(s, 4545, 1, 4); }, -1},
        {"length a multiple of its unit", 8,
         [](TStream& s) { return LoadLengthFromStream(s, 4545, 4); }, 8},
        {"length not a multiple of its unit", 6,
         [](TStream& s) { return LoadLengthFromStream(s, 4545, 4); }, -1},
        {"count at its maximum", 2, [](TStream& s) { return LoadCountFromStream(s, 4545, 4, 2); },
         2},
        {"count above its maximum", 3,
         [](TStream& s) { return LoadCountFromStream(s, 4545, 1, 2); }, -1},
        {"count whose items need more bytes", 3,
         [](TStream& s) { return LoadCountFromStream(s, 4545, 3); }, -1},
        {"all the bytes left", 0, need(8), 8},
        {"one byte more than left", 0, need(9), -1},
        {"a negative need", 0, need(-1), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TQVLMemoryStream s;
        Put(s, Int32Bytes(c.field) + eight);
        // The value -1 can mark a refusal because a negative length, count or need is never
        // accepted.
        if (c.accepted < 0) {
            EXPECT_EQ(NativeCodeOf([&] { c.check(s); }), 4545);
        } else {
            EXPECT_EQ(c.check(s), c.accepted);
        }
    }
    TQVLMemoryStream past;
    Put(past, eight);
    // Twelve bytes past the end. The result must be 0 and not -12, so that callers can compare
    // against it without handling negative values.
    past.SetPosition(20);
    EXPECT_EQ(StreamBytesLeft(past), 0);
}

// Each field of the crypto-parameter form fails with its own code inside the caller's.
TEST(StreamHelpersTest, CryptoParamsFieldCodes) {
    // Form of "secret": length 0-3, password 4-9, key 10-67, vector 68-99, algorithm 100,
    // mode 101, flag 102.
    struct Case {
        int64_t bytes; // how many bytes the stream takes or holds
        int32_t saveCode, loadCode;
    } cases[] = {
        {2, 11151, 11158},   {6, 11152, 11159},   {40, 11153, 11160},  {80, 11154, 11161},
        {100, 11155, 11162}, {101, 11156, 11163}, {102, 11157, 11164},
    };
    // One complete form is saved once and then cut to a different length for each case.
    TQVLMemoryStream whole;
    SaveCryptoParamsToStream(SampleCrypto("secret"), whole, 1);
    ASSERT_EQ(whole.GetSize(), 103);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        qvl::testkit::TLimitedWriteStream sink(c.bytes);
        auto e = CatchNative([&] { SaveCryptoParamsToStream(SampleCrypto("secret"), sink, 901); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 901);
        // A search backwards limited to position 0 succeeds only if the message begins with this
        // text, so the outer wording has to come first.
        EXPECT_EQ(e->Message().rfind("Error saving crypto params: ", 0), 0u) << e->Message();
        EXPECT_NE(e->Message().find("Native error: " + std::to_string(c.saveCode)),
                  std::string::npos)
            << e->Message();

        TQVLMemoryStream cut;
        // The same limit now shortens the input, so the load fails in the field where the save ran
        // out of room.
        Put(cut, Bytes(whole).substr(0, static_cast<size_t>(c.bytes)));
        TQVLCryptoInfo target;
        auto l = CatchNative([&] { LoadCryptoParamsFromStream(target, cut, 902); });
        ASSERT_TRUE(l);
        EXPECT_EQ(l->NativeError(), 902);
        EXPECT_EQ(l->Message().rfind("Error loading crypto params: ", 0), 0u) << l->Message();
        EXPECT_NE(l->Message().find("Native error: " + std::to_string(c.loadCode)),
                  std::string::npos)
            << l->Message();
    }
}

// The missing flag is the last field, so all the others can be read before the load fails. The
// record stays as it was only if values are handed over after the whole form has been read.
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
    // The stored form holds 56 here and 3 for the algorithm, so a zero shows that no part of it
    // reached the target.
    EXPECT_EQ(target.KeyInfo.KeySize, 0);
    EXPECT_EQ(target.CryptoAlgorithm, 0);
}

// A memory stream accepts a position past its end, whereas a negative position on a file must
// raise the caller's code.
TEST(StreamHelpersTest, SetStreamPosition) {
    TQVLMemoryStream m;
    m.SetSize(10);
    SetStreamPosition(m, 1, 25); // beyond the end of a memory stream is allowed
    EXPECT_EQ(m.GetPosition(), 25);
    qvl::testkit::TempDir dir;
    {
        TQVLFileStream f(dir.File("p.bin"), fmCreate);
        // Moves the position and the size to 3, the values the message must name. The failed move
        // is reported with the position before the attempt.
        f.Write("abc", 3);
        auto e = CatchNative([&] { SetStreamPosition(f, 321, -5); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->NativeError(), 321);
        EXPECT_EQ(e->Message(),
                  "Cannot set stream position to -5. Position = 3, Size = 3 - Native error: 00321");
    }
}

// Redirects the temporary path to a private directory. Both the environment variable and
// QVLTempPath are shared by the whole process, so both are saved first and restored at the end.
TEST(StreamHelpersTest, TemporaryFilesAndExistence) {
    qvl::testkit::TempDir dir;
    const char* old = std::getenv("TMPDIR");
    // The text is copied because the pointer from getenv may no longer be valid after setenv. The
    // pointer itself is later only tested for null, to tell an unset variable from an empty one.
    const std::string saved = old ? old : "";
    const WideString savedPath = QVLTempPath;
    ::setenv("TMPDIR", dir.Path().c_str(), 1);
    WideString path;
    GetTempPathString(path);
    EXPECT_EQ(path, Utf8ToWide(dir.Path().string() + "/"));
    // Has to follow the change of TMPDIR: the names made below must start with the new path, and
    // MakeTempFileName depends on QVLTempPath, as the cleared path further down shows.
    InitTempPath();
    WideString a, b;
    // Making a name also creates the file, as the existence checks below confirm without anything
    // else having written it.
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
    // The ANSI name exists and the wide one does not, so a false result shows that a non-empty
    // wide name decides alone.
    EXPECT_FALSE(IsFileExists(WideToUtf8(a), Utf8ToWide(dir.File("none"))));
    EXPECT_FALSE(IsAnsiFileExists(nullptr));
    {
        TQVLFileStream f(a, fmOpenReadWrite);
        EXPECT_EQ(f.GetSize(), 0); // created new and empty
    }
    // With no path set, making a name must raise an error and not fall back to some other
    // directory. The saved path is restored right afterwards.
    QVLTempPath.clear();
    EXPECT_THROW(MakeTempFileName(a), ERangeError);
    QVLTempPath = savedPath;
    // A variable that was unset before must be removed again, since setting it to an empty string
    // would leave a different environment for later tests.
    if (old)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

} // namespace
} // namespace qvl
