/*
 * Checks a UTF-16 string list by comparing its items, flag and saved bytes with literal
 * expectations. Most tests loop over a table of cases, building a new list per case and
 * pre-filling it where replacement or preservation matters. Fill puts items in, ItemsOf reads them
 * back through the index, and Saved captures the stream bytes. The Unicode flag links many tests,
 * because it selects the saved form and is worked out from the items. Failures are recognised by
 * the native error code of the exception. The change-event steps share one list and must run in
 * order.
 */
#include "core/wide_string_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "array_test_streams.h"
#include "catch_native.h"
#include "core/constants.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "limited_stream.h"
#include "temp_dir.h"

namespace qvl {
namespace {

using testkit::Bytes;
using testkit::BytesOf;
using testkit::Concat;
using testkit::Int32Bytes;
using testkit::StreamOf;

using Items = std::vector<WideString>;

// Reads by index through Count and GetStrings without taking the lock around the loop, so the copy
// is consistent only while no other thread changes the list.
Items ItemsOf(const TQVLWideStringList& List) {
    Items items;
    for (int32_t i = 0; i < List.Count(); ++i)
        items.push_back(List.GetStrings(i));
    return items;
}

// Appends to whatever the list already holds. Duplicates are kept, since Add is called without its
// second argument.
void Fill(TQVLWideStringList& List, const Items& Values) {
    for (const WideString& v : Values)
        List.Add(v);
}

Bytes Saved(const TQVLWideStringList& List) {
    TQVLMemoryStream stream;
    List.SaveToStream(stream);
    return BytesOf(stream);
}

// CR LF counts as one break, while CR, LF and NUL each count alone. LF CR is therefore two breaks,
// and "a\n\rb" gives "a", an empty item and "b". A break at the very end closes the last item and
// does not open another. The texts holding a NUL pass their length explicitly, because a plain
// literal would stop at the NUL.
TEST(WideStringListTest, TextSplitsAtEveryLineBreakKind) {
    struct Case {
        WideString text;
        Items items;
    } cases[] = {
        {u"a\r\nb\r\n", {u"a", u"b"}},
        {u"a\r\nb", {u"a", u"b"}},
        {u"a\rb\nc", {u"a", u"b", u"c"}},
        {u"a\n\rb", {u"a", u"", u"b"}},
        {u"a\r\n\r\nb", {u"a", u"", u"b"}},
        {WideString(u"a\0b\0", 4), {u"a", u"b"}},
        {WideString(u"a\0\r\nb", 5), {u"a", u"", u"b"}},
        {u"\r\n", {u""}},
        {u"", {}},
    };
    for (const auto& c : cases) {
        TQVLWideStringList list;
        // The old item must vanish even for the empty text, which shows that SetText replaces and
        // does not append.
        list.Add(u"old");
        list.SetText(c.text);
        EXPECT_EQ(ItemsOf(list), c.items);
    }
    TQVLWideStringList list;
    Fill(list, {u"a", u"", u"b"});
    // GetText writes CR LF after each item, the last one included, so setting that text again
    // gives the same items.
    EXPECT_EQ(list.GetText(), u"a\r\n\r\nb\r\n");
}

// The two forms end differently. ANSI text has a line break after every item, but the marked
// UTF-16 form puts breaks only between items, so its last bytes are AC 20 for the euro sign.
// Characters up to U+00FF fit in one byte and do not force the wide form.
TEST(WideStringListTest, SavesAnsiOrMarkedUtf16) {
    struct Case {
        const char* what;
        Items items;
        Bytes bytes;
    } cases[] = {
        {"ANSI", {u"a", u"b"}, Bytes{'a', '\r', '\n', 'b', '\r', '\n'}},
        {"Latin-1 stays ANSI", {u"\u00E9"}, Bytes{0xE9, '\r', '\n'}},
        {"wide character",
         {u"a", u"\u20AC"},
         Bytes{0xFF, 0xFE, 'a', 0, '\r', 0, '\n', 0, 0xAC, 0x20}},
        {"empty", {}, Bytes{}},
    };
    for (const auto& c : cases) {
        TQVLWideStringList list;
        Fill(list, c.items);
        EXPECT_EQ(Saved(list), c.bytes) << c.what;
    }
    // A cleared Unicode list stays Unicode: only the mark is written.
    TQVLWideStringList list;
    list.Add(u"\u20AC");
    list.Clear();
    EXPECT_TRUE(list.IsUnicode());
    EXPECT_EQ(Saved(list), (Bytes{0xFF, 0xFE}));
}

// The FF FE mark counts only when the byte length is even, so three bytes starting with it load as
// three Latin-1 characters. The flag follows the loaded characters and not the mark: marked text
// holding just "a" leaves it false. In the big-endian case the zero byte acts as a line break
// between the two items.
TEST(WideStringListTest, LoadsByTheMarkAndTheLength) {
    struct Case {
        const char* what;
        Bytes bytes;
        Items items;
        bool unicode;
    } cases[] = {
        {"marked, Latin-1 only", Bytes{0xFF, 0xFE, 'a', 0}, {u"a"}, false},
        {"odd length is ANSI", Bytes{0xFF, 0xFE, 'a'}, {u"\u00FF\u00FEa"}, false},
        {"marked, wide",
         Bytes{0xFF, 0xFE, 0xAC, 0x20, '\r', 0, '\n', 0, 'b', 0},
         {u"\u20AC", u"b"},
         true},
        {"mark only", Bytes{0xFF, 0xFE}, {}, false},
        {"ANSI", Bytes{0xE9, '\r', '\n', 'x'}, {u"\u00E9", u"x"}, false},
        {"big-endian mark is ANSI", Bytes{0xFE, 0xFF, 0, 'a'}, {u"\u00FE\u00FF", u"a"}, false},
        {"nothing", Bytes{}, {}, false},
        {"one byte", Bytes{'z'}, {u"z"}, false},
    };
    for (const auto& c : cases) {
        TQVLWideStringList list;
        list.Add(u"old");
        auto stream = StreamOf(c.bytes);
        list.LoadFromStream(*stream);
        EXPECT_EQ(ItemsOf(list), c.items) << c.what;
        EXPECT_EQ(list.IsUnicode(), c.unicode) << c.what;
        // Loading must consume the whole stream, including the cases that produce no items.
        EXPECT_EQ(stream->GetPosition(), stream->GetSize()) << c.what;
    }
    // Loading reads from the stream's position to its end.
    auto stream = StreamOf(Bytes{'s', 'k', 'i', 'p', 'a', '\n', 'b'});
    // Skips the four bytes of "skip", leaving "a\nb" to be read.
    stream->SetPosition(4);
    TQVLWideStringList list;
    list.LoadFromStream(*stream);
    EXPECT_EQ(ItemsOf(list), (Items{u"a", u"b"}));
}

// Each part of the transfer has its own code. The ANSI list needs 6 bytes, so room for 5 fails in
// the text. The wide list needs 10: 2 for the mark, 2 for the euro sign, 4 for the break and 2 for
// "b". Room for 1 therefore fails on the mark, while 2 or 9 lets the mark through and fails on the
// text.
TEST(WideStringListTest, ShortTransfersNameTheField) {
    TQVLWideStringList ansi;
    Fill(ansi, {u"a", u"b"});
    TQVLWideStringList wide;
    Fill(wide, {u"\u20AC", u"b"});
    struct Case {
        const TQVLWideStringList* list;
        int64_t room;
        int32_t code;
    } cases[] = {{&ansi, 0, 11953},
                 {&ansi, 5, 11953},
                 {&wide, 1, 11950},
                 {&wide, 2, 11951},
                 {&wide, 9, 11951}};
    for (const auto& c : cases) {
        testkit::TLimitedWriteStream stream(c.room);
        EXPECT_EQ(testkit::NativeCodeOf([&] { c.list->SaveToStream(stream); }), c.code) << c.room;
    }

    testkit::TShortReadStream stream(3);
    stream.WriteBuffer("abcdef", 6);
    stream.SetPosition(0);
    TQVLWideStringList list;
    list.Add(u"kept");
    int changes = 0;
    // Attached after the first Add, so that call is not counted.
    list.OnChange = [&](TQVLWideStringList*) { ++changes; };
    EXPECT_EQ(testkit::NativeCodeOf([&] { list.LoadFromStream(stream); }), 11949);
    // A failed read must leave the earlier items in place, so the new content may replace them
    // only once it has been read in full.
    EXPECT_EQ(ItemsOf(list), (Items{u"kept"}));
    EXPECT_EQ(changes, 1); // a failed change notifies too
}

TEST(WideStringListTest, FileFormsRoundTrip) {
    testkit::TempDir dir;
    struct Case {
        const char* what;
        Items items;
    } cases[] = {
        {"ANSI", {u"alpha", u"", u"\u00E9t\u00E9"}},
        {"Unicode", {u"\u041C\u043E\u0441\u043A\u0432\u0430", u"b"}},
        {"empty", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter advances twice per case, once for each name, so no case can load a file left
        // by another.
        const AnsiString ansiName = dir.File("list" + std::to_string(n++) + ".txt");
        const WideString wideName = Utf8ToWide(dir.File("wide \u00E9\u20AC" + std::to_string(n++)));
        TQVLWideStringList list;
        Fill(list, c.items);
        list.SaveToFile(ansiName);
        list.SaveToFile(wideName);
        // Form 0 goes through the narrow file name and form 1 through the wide one. Both must give
        // the same items and flag.
        for (int form = 0; form < 2; ++form) {
            TQVLWideStringList loaded;
            loaded.Add(u"old");
            if (form == 0) {
                loaded.LoadFromFile(ansiName);
            } else {
                loaded.LoadFromFile(wideName);
            }
            EXPECT_EQ(ItemsOf(loaded), c.items) << c.what << " form " << form;
            EXPECT_EQ(loaded.IsUnicode(), list.IsUnicode()) << c.what;
        }
    }
    // An empty Unicode list saves the mark alone and loads back empty.
    TQVLWideStringList unicode;
    unicode.Add(u"\u20AC");
    unicode.Delete(0);
    unicode.SetStrings(0, u"x");
    unicode.Clear();
    const AnsiString name = dir.File("marked-empty.txt");
    unicode.SaveToFile(name);
    TQVLWideStringList loaded;
    loaded.LoadFromFile(name);
    EXPECT_EQ(loaded.Count(), 0);

    // Saving replaces a longer file.
    TQVLWideStringList one;
    one.Add(u"1");
    one.SaveToFile(name);
    loaded.LoadFromFile(name);
    EXPECT_EQ(ItemsOf(loaded), (Items{u"1"}));

    try {
        loaded.LoadFromFile(dir.File("missing.txt"));
        // Reached only if the load did not throw. Without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10105);
    }
}

TEST(WideStringListTest, ItemsAddDeleteAndUnicodeFlag) {
    TQVLWideStringList list;
    EXPECT_EQ(list.Add(u"x"), 0);
    // With true as second argument Add refuses an item already present and returns -1 in place of
    // an index. The comparison is case-sensitive, so "X" is still accepted next to "x".
    EXPECT_EQ(list.Add(u"x", true), -1);
    EXPECT_EQ(list.Add(u"X", true), 1);
    EXPECT_EQ(list.IndexOf(u"X"), 1);
    EXPECT_EQ(list.IndexOf(u"y"), -1);
    // Indexes outside the list are tolerated: reading gives an empty string and writing does
    // nothing.
    EXPECT_EQ(list.GetStrings(2), u"");
    EXPECT_EQ(list.GetStrings(-1), u"");
    list.SetStrings(5, u"ignored");
    EXPECT_EQ(ItemsOf(list), (Items{u"x", u"X"}));
    EXPECT_FALSE(list.IsUnicode());

    // The flag rises as soon as a wide character is stored, but overwriting that item does not
    // lower it. Only deleting an item that has wide characters makes the list look at what
    // remains. Here the items go from "plain", "X", U+0100 to "plain", U+0100 and then to "plain",
    // where the flag drops.
    list.SetStrings(0, u"\u20AC");
    EXPECT_TRUE(list.IsUnicode());
    list.SetStrings(0, u"plain"); // replacing keeps the flag
    EXPECT_TRUE(list.IsUnicode());
    list.Add(u"\u0100");
    list.Delete(1); // deleting an item without wide characters keeps the flag
    EXPECT_TRUE(list.IsUnicode());
    list.Delete(1); // the last wide item: the flag follows the rest
    EXPECT_FALSE(list.IsUnicode());
    EXPECT_EQ(ItemsOf(list), (Items{u"plain"}));
    // Index 1 is now just past the end, so this call and the next must leave "plain" alone.
    list.Delete(1);
    list.Delete(-1);
    list.Remove(u"absent");
    list.Remove(u"plain");
    EXPECT_EQ(list.Count(), 0);

    // Many items through the growth policy, then removal from the middle.
    for (int i = 0; i < 300; ++i)
        list.Add(Utf8ToWide(std::to_string(i)));
    // After this index i holds i + 1, so deleting index 150 removes "151". From there on index i
    // holds i + 2, which puts "152" at 150 and "298" at 296.
    list.Delete(0);
    list.Delete(150);
    list.Remove(u"299");
    EXPECT_EQ(list.Count(), 297);
    EXPECT_EQ(list.GetStrings(0), u"1");
    EXPECT_EQ(list.GetStrings(150), u"152");
    EXPECT_EQ(list.GetStrings(296), u"298");
    // Shrinking discards "3" and "4" for good. Growing again must not bring them back.
    list.SetSize(2);
    list.SetSize(4); // slots added by a growth are empty
    EXPECT_EQ(ItemsOf(list), (Items{u"1", u"2", u"", u""}));
}

TEST(WideStringListTest, ChangeEventFiresAfterTheLockIsReleased) {
    TQVLWideStringList list;
    int changes = 0;
    bool otherThreadGotTheLock = false;
    list.OnChange = [&](TQVLWideStringList* Sender) {
        EXPECT_EQ(Sender, &list);
        ++changes;
        // If the notifying thread still held the lock, the second thread would block and join
        // would never return, so that error shows up as a hang. The join also makes the plain bool
        // safe to read afterwards.
        std::thread other([&] {
            list.Lock(true);
            otherThreadGotTheLock = true;
            list.Unlock();
        });
        other.join();
    };
    // Each step works on what the previous ones left, so the order matters: SetStrings needs the
    // item from Add, and Sort leaves "a", "b", "c" for Remove and Delete. Add notifies even when
    // it refuses a duplicate, while Sort and Remove stay silent. A null Assign throws without
    // notifying, unlike a failed load.
    struct Step {
        const char* what;
        std::function<void()> run;
        int notifies;
    } steps[] = {
        {"Add", [&] { list.Add(u"b"); }, 1},
        {"Add existing", [&] { list.Add(u"b", true); }, 1},
        {"SetStrings", [&] { list.SetStrings(0, u"c"); }, 1},
        {"SetText", [&] { list.SetText(u"c\r\na\r\nb"); }, 1},
        {"Sort", [&] { list.Sort(); }, 0},
        {"Remove", [&] { list.Remove(u"a"); }, 0},
        {"Delete", [&] { list.Delete(0); }, 1},
        {"Assign",
         [&] {
             TQVLWideStringList other;
             other.Add(u"q");
             list.Assign(&other);
         },
         1},
        {"Load",
         [&] {
             auto s = StreamOf(Bytes{'z'});
             list.LoadFromStream(*s);
         },
         1},
        {"Clear", [&] { list.Clear(); }, 1},
        {"failed Assign",
         [&] { EXPECT_THROW(list.Assign(static_cast<TQVLAnsiStrings*>(nullptr)), EQVLException); },
         0},
    };
    for (const auto& s : steps) {
        const int before = changes;
        otherThreadGotTheLock = false;
        s.run();
        EXPECT_EQ(changes - before, s.notifies) << s.what;
        // Silent steps never run the handler, so the flag reset above stays false for them and is
        // not checked.
        if (s.notifies > 0) {
            EXPECT_TRUE(otherThreadGotTheLock) << s.what;
        }
    }
}

TEST(WideStringListTest, AssignAndExport) {
    TQVLWideStringList list;
    list.Add(u"\u20AC");
    // The bytes E9 are read as Latin-1 and become U+00E9. The list held a euro sign before, so the
    // flag must also drop when its items are replaced.
    TQVLAnsiStrings ansi{"one", "\xE9t\xE9"};
    list.Assign(&ansi);
    EXPECT_EQ(ItemsOf(list), (Items{u"one", u"\u00E9t\u00E9"}));
    EXPECT_FALSE(list.IsUnicode());

    TQVLWideStringList wide;
    wide.Add(u"\u20AC");
    wide.Add(u"two");
    list.Assign(&wide);
    EXPECT_EQ(ItemsOf(list), ItemsOf(wide));
    EXPECT_TRUE(list.IsUnicode());
    list.Assign(&list); // a list assigned to itself keeps its items
    EXPECT_EQ(ItemsOf(list), ItemsOf(wide));

    TQVLAnsiStrings exported{"first"};
    list.ExportToTstrings(&exported);
    // Export appends after "first", and a character with no ANSI counterpart becomes a question
    // mark.
    EXPECT_EQ(exported, (TQVLAnsiStrings{"first", "?", "two"}));

    struct Case {
        std::function<void()> run;
        int32_t code;
    } cases[] = {
        {[&] { list.Assign(static_cast<const TQVLWideStringList*>(nullptr)); }, 11947},
        {[&] { list.Assign(static_cast<const TQVLAnsiStrings*>(nullptr)); }, 11947},
        {[&] { list.ExportToTstrings(nullptr); }, 12110},
    };
    for (const auto& c : cases) {
        try {
            c.run();
            ADD_FAILURE() << c.code;
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), c.code);
            EXPECT_NE(e.Message().find("Nil pointer occured"), std::string::npos);
        }
    }
    // The null arguments must be rejected before the list is touched.
    EXPECT_EQ(ItemsOf(list), ItemsOf(wide));
}

TEST(WideStringListTest, SortIgnoresCase) {
    TQVLWideStringList list;
    // The accented word tells collation from code-unit order. U+00E9 is greater than "e", so a
    // plain comparison would put it after "echo2", but here it sorts as an accented "e" and comes
    // first.
    Fill(list, {u"delta", u"Alpha", u"charlie", u"Bravo", u"\u00E9cho", u"echo2"});
    list.Sort();
    EXPECT_EQ(ItemsOf(list),
              (Items{u"Alpha", u"Bravo", u"charlie", u"delta", u"\u00E9cho", u"echo2"}));

    // A larger list with many equal keys comes out in collation order.
    TQVLWideStringList many;
    // A fixed seed gives the same items on every run, and the unsigned multiplication wraps by
    // definition. Items have 1 to 4 letters from a to c in either case. Ignoring case that allows
    // 3 + 9 + 27 + 81 = 120 different keys, so 2000 items must contain many equal ones.
    uint32_t seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        WideString s;
        for (int k = 0; k < 1 + int(seed >> 28) % 4; ++k) {
            s += static_cast<char16_t>(((seed >> (8 + 3 * k)) % 2 ? u'a' : u'A') +
                                       (seed >> (4 * k)) % 3);
        }
        many.Add(s);
    }
    many.Sort();
    for (int32_t i = 1; i < many.Count(); ++i) {
        // Equal neighbours pass, so the order among items that differ only in case is left open.
        // The assertion stops at the first bad pair.
        ASSERT_LE(WideCompare(many.GetStrings(i - 1), many.GetStrings(i), false), 0) << i;
    }
    TQVLWideStringList empty;
    empty.Sort();
    EXPECT_EQ(empty.Count(), 0);
}

// Empty pieces are dropped before trimming, not after: "a;;b" gives two items, but the blank in
// "a; ;b" survives as an empty one. Text with no separator is taken whole, with its spaces. Tabs
// and carriage returns are trimmed like spaces.
TEST(WideStringListTest, SplitNameList) {
    struct Case {
        WideString text;
        Items items;
    } cases[] = {
        {u" a ; b , c ", {u"a", u"b", u"c"}},
        {u"  name  ", {u"  name  "}},
        {u"a;;b", {u"a", u"b"}},
        {u"a; ;b", {u"a", u"", u"b"}},
        {u"", {}},
        {u"a;", {u"a"}},
        {u";a", {u"a"}},
        {u"a,\tb\r", {u"a", u"b"}},
        {u";", {}},
    };
    for (const auto& c : cases) {
        TQVLWideStringList list;
        // SplitNameList appends, so this item must stay in front of the new ones.
        list.Add(u"kept");
        SplitNameList(c.text, list);
        Items expected{u"kept"};
        expected.insert(expected.end(), c.items.begin(), c.items.end());
        EXPECT_EQ(ItemsOf(list), expected);
    }
}

TEST(WideStringListTest, CountedStreamFormAndBack) {
    TQVLWideStringList list;
    Fill(list, {u"a", u"\u20AC", u""});
    TQVLMemoryStream stream;
    SaveWideStringListToStream(&list, stream, 123);
    // A little-endian count comes first, then for each item its length in bytes and its UTF-16
    // units without a terminator. "a" is stored as length 2 and bytes 61 00, and the empty item as
    // a zero length alone.
    const Bytes expected{3, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 2, 0, 0, 0, 0xAC, 0x20, 0, 0, 0, 0};
    EXPECT_EQ(BytesOf(stream), expected);
    TQVLMemoryStream none;
    // A null list is written as a count of zero, the same as an empty list, and loads back as one.
    SaveWideStringListToStream(nullptr, none, 123);
    EXPECT_EQ(BytesOf(none), (Bytes{0, 0, 0, 0}));

    TQVLWideStringList loaded;
    Fill(loaded, {u"x", u"y", u"z", u"w"});
    stream.SetPosition(0);
    LoadWideStringListFromStream(loaded, stream, 123);
    EXPECT_EQ(ItemsOf(loaded), ItemsOf(list));
    EXPECT_TRUE(loaded.IsUnicode());
    none.SetPosition(0);
    LoadWideStringListFromStream(loaded, none, 123);
    EXPECT_EQ(loaded.Count(), 0);
}

// The last argument of the load is the error code to raise, so every bad stream must report 4321.
// Lengths are in bytes, which makes odd ones invalid.
TEST(WideStringListTest, HostileCountedStreamsAreRefused) {
    auto item = [](int32_t length, const Bytes& units) {
        return Concat({Int32Bytes(length), units});
    };
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"count cut short", Bytes{1, 0}},
        {"negative count", Int32Bytes(-1)},
        {"count larger than the bytes could hold",
         Concat({Int32Bytes(3), item(0, {}), item(0, {})})},
        {"huge count", Concat({Int32Bytes(0x7FFFFFFF), item(2, {'a', 0})})},
        {"length past the end", Concat({Int32Bytes(1), item(4, {'a', 0})})},
        {"huge length", Concat({Int32Bytes(1), item(0x7FFFFFFE, {'a', 0})})},
        {"odd length", Concat({Int32Bytes(1), item(1, {'a'})})},
        {"negative length", Concat({Int32Bytes(1), item(-2, {'a', 0})})},
        {"second item missing", Concat({Int32Bytes(2), item(2, {'a', 0}), Bytes{0, 0}})},
    };
    for (const auto& c : cases) {
        TQVLWideStringList list;
        list.Add(u"kept");
        auto stream = StreamOf(c.data);
        EXPECT_EQ(testkit::NativeCodeOf([&] { LoadWideStringListFromStream(list, *stream, 4321); }),
                  4321)
            << c.what;
        EXPECT_EQ(ItemsOf(list), (Items{u"kept"})) << c.what;
    }
}

TEST(WideStringListTest, SharedBetweenThreads) {
    TQVLWideStringList list;
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Each thread
        // adds its own range, such as 2000 to 2199 for t = 2, so no two values collide.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                list.Add(Utf8ToWide(std::to_string(t * 1000 + i)));
                if (list.IndexOf(Utf8ToWide(std::to_string(t * 1000 + i))) < 0) ++misses;
                // Count and GetStrings run here while this thread already holds the update, so
                // they would block if the lock did not let its owner in again. Every BeginUpdate
                // needs its EndUpdate, or the other threads would wait forever.
                list.BeginUpdate(); // the writer may call the list's own operations
                const int32_t n = list.Count();
                if (list.GetStrings(n - 1).empty()) ++misses;
                list.EndUpdate();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(list.Count(), 800);
    EXPECT_EQ(misses, 0);
}

} // namespace
} // namespace qvl
