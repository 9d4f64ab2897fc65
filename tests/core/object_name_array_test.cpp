/*
 * Tests an array of wide names through edits, saving, loading and copying. The stream form is a
 * 32-bit used size that counts itself, a 32-bit count, then for each name a 32-bit byte length and
 * its UTF-16 units, low byte first. Edits are checked by reading the names back and by comparing
 * saved bytes with literal ones or with a fresh array. Malformed streams must be refused and leave
 * the target as it was.
 */
#include "core/object_name_array.h"

#include <gtest/gtest.h>

#include "array_test_streams.h"
#include "core/memory_manager.h"
#include "core/qvl_exception.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::BytesOf;
using testkit::Concat;
using testkit::Int32Bytes;
using testkit::StreamOf;

std::vector<WideString> Names(const TQVLObjectNameArray& Array) {
    std::vector<WideString> names;
    for (int32_t i = 0; i < Array.Count(); ++i)
        names.push_back(Array.GetString(i));
    return names;
}

Bytes Saved(const TQVLObjectNameArray& Array) {
    TQVLMemoryStream stream;
    // A real save returns 0, not a byte count; the count is returned when the second argument asks
    // for the size alone.
    EXPECT_EQ(Array.SaveToStream(stream), 0);
    return BytesOf(stream);
}

TEST(ObjectNameArrayTest, StreamFormByteForByte) {
    TQVLObjectNameArray names;
    EXPECT_EQ(Saved(names), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
    names.Add(u"ab");
    names.Add(u"c");
    // The used size is 8 for the header, 4 + 4 for "ab" and 4 + 2 for "c", so 22. Lengths are in
    // bytes, not characters.
    EXPECT_EQ(Saved(names),
              Bytes({22, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 'a', 0, 'b', 0, 2, 0, 0, 0, 'c', 0}));
    // Only the size is asked: nothing is written.
    TQVLMemoryStream stream;
    EXPECT_EQ(names.SaveToStream(stream, true), 22);
    EXPECT_EQ(stream.GetSize(), 0);

    // An empty name and a name beyond Latin-1.
    names.Add(u"");
    // The empty name adds a bare 4-byte length and this one adds 4 + 2, so 22 becomes 32.
    names.Add(u"\u20AC");
    EXPECT_EQ(Saved(names), Bytes({32, 0, 0, 0, 4,   0, 0, 0, 4, 0, 0, 0, 'a', 0, 'b',  0,
                                   2,  0, 0, 0, 'c', 0, 0, 0, 0, 0, 2, 0, 0,   0, 0xAC, 0x20}));
}

TEST(ObjectNameArrayTest, EditsMoveTheFollowingEntries) {
    TQVLObjectNameArray names;
    for (const char16_t* n : {u"alpha", u"b", u"gamma", u"delta"})
        names.Add(n);
    names.SetString(1, u"beta-longer");
    EXPECT_EQ(Names(names),
              (std::vector<WideString>{u"alpha", u"beta-longer", u"gamma", u"delta"}));
    names.SetString(0, u"a");
    EXPECT_EQ(Names(names), (std::vector<WideString>{u"a", u"beta-longer", u"gamma", u"delta"}));
    // SetString and Delete ignore an index outside the array, and GetString answers it with an
    // empty name. Delete(3) below tries the index equal to the count, one past the last entry.
    names.SetString(9, u"ignored");
    names.SetString(-1, u"ignored");
    names.Delete(1);
    EXPECT_EQ(Names(names), (std::vector<WideString>{u"a", u"gamma", u"delta"}));
    names.Delete(3);
    names.Delete(-1);
    names.Delete(2);
    EXPECT_EQ(Names(names), (std::vector<WideString>{u"a", u"gamma"}));
    EXPECT_EQ(names.GetString(2), u"");
    EXPECT_EQ(names.GetString(-1), u"");
    EXPECT_EQ(names.UsedSize(), 8 + (4 + 2) + (4 + 10));
    // The buffer stays exactly what a fresh array of the same names would write.
    TQVLObjectNameArray fresh;
    fresh.Add(u"a");
    fresh.Add(u"gamma");
    // Comparing saved bytes also catches a wrong used size or leftovers of removed names, which
    // comparing names could miss.
    EXPECT_EQ(Saved(names), Saved(fresh));
    names.Delete(0);
    names.Delete(0);
    names.Delete(0); // empty: nothing
    EXPECT_EQ(Saved(names), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ObjectNameArrayTest, BufferGrowsByStepsAndShrinksWhenMostlySpare) {
    TQVLObjectNameArray names;
    EXPECT_EQ(names.AllocatedSize(), 8);
    names.Add(u"ab"); // used 16: grows by 128
    EXPECT_EQ(names.AllocatedSize(), 136);
    // Used becomes 16 + 4 + 600 = 620, which is 484 above the 136 allocated; the 512 step is
    // larger, giving 648.
    names.Add(WideString(300, u'x')); // used 620: grows by max(484, 512)
    EXPECT_EQ(names.UsedSize(), 620);
    EXPECT_EQ(names.AllocatedSize(), 648);
    // The first Add left 120 bytes spare and kept them, so the cut comes with removal, not with
    // growth.
    names.Delete(1); // spare 632 > 64: cut to the used size
    EXPECT_EQ(names.AllocatedSize(), 16);
    EXPECT_EQ(Names(names), (std::vector<WideString>{u"ab"}));
}

TEST(ObjectNameArrayTest, LoadAndAssignCopyTheNames) {
    TQVLObjectNameArray names;
    for (const char16_t* n : {u"one", u"", u"three"})
        names.Add(n);
    TQVLMemoryStream stream;
    names.SaveToStream(stream);
    // Saving leaves the position behind the written bytes, so loading needs it set back to the
    // start.
    stream.SetPosition(0);
    TQVLObjectNameArray loaded;
    loaded.Add(u"old");
    loaded.LoadFromStream(stream);
    EXPECT_EQ(Names(loaded), Names(names));
    EXPECT_EQ(Saved(loaded), Saved(names));
    loaded.Add(u"four"); // the loaded buffer is exactly the used size: adding grows it
    EXPECT_EQ(loaded.GetString(3), u"four");

    TQVLObjectNameArray copy;
    copy.Assign(&names);
    EXPECT_EQ(Names(copy), Names(names));
    // Null and the array itself change nothing as sources, whereas an empty source clears the
    // target.
    copy.Assign(nullptr);
    copy.Assign(&copy);
    EXPECT_EQ(Names(copy), Names(names));
    TQVLObjectNameArray empty;
    copy.Assign(&empty);
    EXPECT_EQ(copy.Count(), 0);
    EXPECT_EQ(Saved(copy), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));

    // A used size of 0 or below loads as an empty array, even though these streams end before a
    // count field. Positive sizes below the 8-byte header, such as 1, 4 and 7, are refused in the
    // next test.
    for (int32_t used : {0, -1, INT32_MIN}) {
        auto zero = StreamOf(Int32Bytes(used));
        loaded.LoadFromStream(*zero);
        EXPECT_EQ(loaded.Count(), 0) << used;
        EXPECT_EQ(Saved(loaded), (Bytes{8, 0, 0, 0, 0, 0, 0, 0}));
    }
}

// Code 11955 stands for a used size that is cut short, too small or beyond the data, and 11956 for
// a count or entry that does not fit it. Entries must fill the used size exactly: 20 bytes hold
// the header and two 6-byte entries, so a count of 1 leaves 6 over. Length 0x7FFFFFFE is even, so
// it gets past a parity check, and adding it to the offset 12 would overflow 32 bits.
TEST(ObjectNameArrayTest, HostileStreamsAreRefusedWithTheFieldCode) {
    auto entry = [](int32_t length, const Bytes& units) {
        return Concat({Int32Bytes(length), units});
    };
    struct Case {
        const char* what;
        Bytes data;
        int32_t code;
    } cases[] = {
        {"used size cut short", Bytes{22, 0}, 11955},
        {"used size smaller than the header", Concat({Int32Bytes(4), Int32Bytes(0)}), 11955},
        {"used size 1", Int32Bytes(1), 11955},
        {"used size 7", Concat({Int32Bytes(7), Bytes{0, 0, 0}}), 11955},
        {"used size beyond the bytes", Concat({Int32Bytes(0x7FFFFFFF), Int32Bytes(0)}), 11955},
        {"used size one byte beyond", Concat({Int32Bytes(15), Int32Bytes(1), entry(2, Bytes{'a'})}),
         11955},
        {"entry length past the used size",
         Concat({Int32Bytes(14), Int32Bytes(1), entry(4, Bytes{'a', 0})}), 11956},
        {"huge entry length",
         Concat({Int32Bytes(14), Int32Bytes(1), entry(0x7FFFFFFE, Bytes{'a', 0})}), 11956},
        {"odd entry length", Concat({Int32Bytes(13), Int32Bytes(1), entry(1, Bytes{'a'})}), 11956},
        {"negative entry length", Concat({Int32Bytes(14), Int32Bytes(1), entry(-2, Bytes{'a', 0})}),
         11956},
        {"count above the entries",
         Concat({Int32Bytes(14), Int32Bytes(2), entry(2, Bytes{'a', 0})}), 11956},
        {"huge count", Concat({Int32Bytes(14), Int32Bytes(0x7FFFFFFF), entry(2, Bytes{'a', 0})}),
         11956},
        {"count below the entries",
         Concat({Int32Bytes(20), Int32Bytes(1), entry(2, Bytes{'a', 0}), entry(2, Bytes{'b', 0})}),
         11956},
        {"negative count", Concat({Int32Bytes(8), Int32Bytes(-1)}), 11956},
        {"a partial length after the entries",
         Concat({Int32Bytes(16), Int32Bytes(1), entry(2, Bytes{'a', 0}), Bytes{0, 0}}), 11956},
    };
    for (const auto& c : cases) {
        TQVLObjectNameArray names;
        names.Add(u"kept");
        auto stream = StreamOf(c.data);
        // Taken once the stream and the old name hold their memory, so a buffer left behind by a
        // failed load shows as a difference.
        const int64_t before = SharedMemoryManager().TotalMemAllocated();
        try {
            names.LoadFromStream(*stream);
            ADD_FAILURE() << c.what;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), c.code) << c.what << ": " << e.Message();
        }
        EXPECT_EQ(SharedMemoryManager().TotalMemAllocated(), before) << c.what;
        // The old name must survive, so a load may replace the contents only after the entries
        // have been checked.
        EXPECT_EQ(Names(names), (std::vector<WideString>{u"kept"})) << c.what;
    }
}

} // namespace
} // namespace qvl
