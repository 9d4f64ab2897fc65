// Saved memory table and database streams: round trips, the header rules, BLOB blocks at any
// offset, hostile streams, and failed loads that keep what was there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/wide_string_list.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory/memory_record_manager.h"
#include "engines/memory/memory_table_data.h"
#include "engines/memory_table_kit.h"
#include "platform/endian.h"
#include "storage/schema/view_def.h"
#include "tests/core/catch_native.h"

namespace qvl {
namespace {

using testkit::MemoryCursor;
using testkit::MemoryTableWorld;
using testkit::NativeCodeOf;
using Bytes = std::vector<uint8_t>;

// The length varies with the key, so rows differ in size as well as in text. Key 3 gives "value of
// 3" and 111 filler characters, 121 bytes in all; key 57 gives 2109 fillers.
std::string BlobOf(int32_t Key) {
    return "value of " + std::to_string(Key) +
           std::string(static_cast<size_t>(Key * 37 % 3000), 'x');
}

// Keys 0 .. Count-1, a BLOB on every third row, then every seventh row deleted.
void Fill(MemoryCursor& C, int32_t Count) {
    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test goes
    // on with a partly filled table.
    for (int32_t k = 0; k < Count; ++k)
        ASSERT_TRUE(
            C.Insert(k, k * 10, k % 3 == 0 ? std::optional<std::string>(BlobOf(k)) : std::nullopt));
    // Deleting after all the inserts leaves holes among the used slots, starting with the first
    // row. Of 60 rows, the nine keys 0, 7 up to 56 go and 51 stay; of 25 rows, four go and 21
    // stay.
    for (int32_t k = 0; k < Count; k += 7) {
        ASSERT_TRUE(C.Seek(k));
        ASSERT_TRUE(C.Delete());
    }
    C.FTable->PublishRecordChanges(C.FSession->GetSessionID());
}

// Saves the table behind Offset bytes of filler and returns only the table's own bytes. BLOB
// positions inside them still count from the start of the stream they were saved to, so with
// Offset 1000 they are 1000 higher than their place in the returned vector.
Bytes Save(TQVLMemoryTableData& Table, TQVLCompressionAlgorithm Algorithm, uint8_t Mode = 5,
           int64_t Offset = 0) {
    TQVLMemoryStream s;
    const Bytes junk(static_cast<size_t>(Offset), 0xA5);
    if (Offset > 0) s.WriteBuffer(junk.data(), static_cast<int32_t>(Offset));
    Table.SaveTableToStream(s, Algorithm, Mode, 4096, true);
    return Bytes(s.GetMemory() + Offset, s.GetMemory() + s.GetSize());
}

// A memory database of its own, reached through a session, into which streams are loaded.
struct Target {
    TQVLLocalSession Session;
    TQVLMemoryDatabaseData* Db = nullptr;
    Target() {
        StartEngines();
        Db = testkit::ConnectNewMemoryDatabase(Session);
    }
    // Disconnects first, so that the session has left the database before it is deleted.
    ~Target() {
        Session.SetConnected(false);
        delete Db;
    }
    // Loads the table stream found at Offset of Data (what lies before it is filler).
    void Load(const Bytes& Data, int64_t Offset = 0) {
        TQVLMemoryStream s;
        const Bytes junk(static_cast<size_t>(Offset), 0x5A);
        if (Offset > 0) s.WriteBuffer(junk.data(), static_cast<int32_t>(Offset));
        if (!Data.empty()) s.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
        // Loading starts at the stream's current position, so the filler in front is never read as
        // a header.
        s.SetPosition(Offset);
        // The cursor's own name does not decide where the rows go: the table takes the name stored
        // in the stream, which is why the tests look for T and not X.
        std::unique_ptr<TQVLCursor> cursor = Session.CreateCursor(u"X", false);
        cursor->LoadTableFromStream(s);
    }
    // The probe cursor is never opened; it carries just the session, the in-memory flag and the
    // name to search by. The table found stays with the database, and a successful load of the
    // same name replaces it, so fetch the pointer again after each load.
    TQVLMemoryTableData* Table(const char16_t* Name) {
        TQVLLocalCursor probe;
        probe.FSession = &Session;
        probe.FInMemory = true;
        probe.FTableName = Name;
        return static_cast<TQVLMemoryTableData*>(Db->FindTableData(&probe));
    }
    std::vector<WideString> Names() {
        TQVLWideStringList list;
        Db->GetTablesList(&Session, list);
        std::vector<WideString> names;
        for (int32_t i = 0; i < list.Count(); ++i)
            names.push_back(list.GetStrings(i));
        return names;
    }
};

// Rows of a table with their slots and record numbers.
struct TSnapshot {
    // Each tuple holds slot, record number, K, V and BLOB text, in that order. With slot and
    // record number included, two snapshots are equal only if the rows sit in the same places, not
    // merely if they have the same values.
    std::vector<std::tuple<int32_t, int64_t, int32_t, int32_t, std::string>> Rows;
    bool operator==(const TSnapshot&) const = default;
};

// Opens the table on a cursor of its own, reads every row with its BLOB, then looks up each key it
// read. The lookups wait until the scan is over because Seek moves the same cursor.
TSnapshot Snapshot(TQVLLocalSession& Session, TQVLMemoryTableData& Table) {
    MemoryCursor c(Session);
    c.FTableName = Table.GetTableName();
    c.Bind(Table);
    Table.OpenTable(&c);
    TSnapshot shot;
    auto* records = Table.GetMemoryRecordManager();
    c.First();
    while (Table.GetRecordBuffer(&c, grmNext) == grrOK) {
        const int32_t slot = c.CurrentRecordID.PageNo;
        shot.Rows.emplace_back(slot, records->RecordNumberOfSlot(slot), c.GetInt(MemoryCursor::K),
                               c.GetInt(MemoryCursor::V), c.ReadBLOB());
    }
    // Every key is found through the loaded index.
    for (const auto& row : shot.Rows)
        EXPECT_TRUE(c.Seek(std::get<2>(row))) << std::get<2>(row);
    // The close matters to callers: a table that a cursor still has open cannot be replaced by a
    // later load.
    Table.CloseTable(&c);
    return shot;
}

// Offsets of a saved stream's fields after the name.
struct TLayout {
    size_t ObjectId;
    size_t Body;
};

// Walks the two variable-length parts of the header. The name's byte count is at 42 and the name
// at 46; 24 fixed bytes follow, then the comment's byte count and the comment. For the name T (2
// bytes) and no comment, the comment's count is at 48 + 24 = 72, the object id at 76 and the body
// at 84.
TLayout LayoutOf(const Bytes& B) {
    const size_t afterName = 46 + static_cast<size_t>(LoadLE<int32_t>(B.data() + 42));
    const size_t comment = afterName + 24;
    const size_t objectId = comment + 4 + static_cast<size_t>(LoadLE<int32_t>(B.data() + comment));
    return {objectId, objectId + 8};
}

// Crosses two BLOB algorithms with four body algorithms, since the two are chosen separately. Each
// saved table is loaded into a database of its own and compared with one snapshot taken before any
// save.
TEST(MemoryTableStream, RoundTripsKeepIdsRecordNumbersAndValuesForEveryAlgorithm) {
    for (const TQVLCompressionAlgorithm blobAlgorithm : {acaNone, acaZLIB}) {
        MemoryTableWorld w(16, true, blobAlgorithm);
        Fill(*w.Cursor, 60);
        w.Table->SetComment(u"a comment");
        const TSnapshot original = Snapshot(w.Session, *w.Table);
        // Guards the test data: 60 rows less the nine deleted ones. Holes from the deletions are
        // needed to show that slots and record numbers survive.
        ASSERT_EQ(original.Rows.size(), 51u);
        for (const TQVLCompressionAlgorithm algorithm : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
            SCOPED_TRACE(testing::Message()
                         << "body " << int(algorithm) << ", BLOB " << int(blobAlgorithm));
            const Bytes saved = Save(*w.Table, algorithm);
            Target t;
            t.Load(saved);
            TQVLMemoryTableData* loaded = t.Table(u"T");
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(Snapshot(t.Session, *loaded), original);
            EXPECT_EQ(WideToUtf8(loaded->GetComment()), "a comment");
            EXPECT_EQ(loaded->GetCreationDate(), w.Table->GetCreationDate());
            EXPECT_EQ(loaded->GetBLOBValueCount(), w.Table->GetBLOBValueCount());
            // Saved again, the loaded table loads to the same rows.
            Target second;
            second.Load(Save(*loaded, algorithm));
            EXPECT_EQ(Snapshot(second.Session, *second.Table(u"T")), original);
        }
    }
}

TEST(MemoryTableStream, EmptyTableAndModeZero) {
    MemoryTableWorld w;
    const Bytes saved = Save(*w.Table, acaNone, 0);
    EXPECT_EQ(saved[40], 0);
    // Mode 0 was asked for, but the header stores 1.
    EXPECT_EQ(saved[41], 1);
    // The int64 at offset 12 is the record count, which the later tests also change to make
    // damaged headers.
    EXPECT_EQ(LoadLE<int64_t>(saved.data() + 12), 0);
    EXPECT_EQ(std::string(saved.begin(), saved.begin() + 4), "QVS5");
    EXPECT_EQ(LoadLE<double>(saved.data() + 4), 23.0);
    Target t;
    t.Load(saved);
    TQVLMemoryTableData* loaded = t.Table(u"T");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetMemoryRecordManager()->GetAllocatedRecordCount(), 0);
    EXPECT_TRUE(Snapshot(t.Session, *loaded).Rows.empty());
}

TEST(MemoryTableStream, VersionRules) {
    MemoryTableWorld w;
    Fill(*w.Cursor, 5);
    w.Table->SetComment(u"kept only from 5.0 on");
    const Bytes saved = Save(*w.Table, acaNone);
    // Changes only the version number on a copy. All other bytes keep the layout of the current
    // version, so a version with a shorter header needs further editing before it can load.
    auto withVersion = [&](double Version) {
        Bytes b = saved;
        StoreLE<double>(b.data() + 4, Version);
        return b;
    };
    // Versions that must be refused, with the code for each. Old ones fall into three groups with
    // different codes, while anything above the current 23.0 gives 10162. NaN is listed because
    // every ordered comparison with it is false, so a plain "greater than" test would let it pass.
    for (const auto& [versionOf, code] : std::vector<std::pair<double, int32_t>>{
             {1.015, 10455},
             {1.02, 10455},
             {1.005, 10454},
             {0.9, 10443},
             {24.0, 10162},
             {std::nan(""), 10162},
             {std::numeric_limits<double>::infinity(), 10162}}) {
        const double version = versionOf; // a lambda captures a variable, not a binding
        Target t;
        EXPECT_EQ(NativeCodeOf([&] { t.Load(withVersion(version)); }), code) << version;
        EXPECT_EQ(t.Names().size(), 0u) << version;
    }
    // Version 2.0 has no creation date, state or comment after the name.
    Bytes v2 = withVersion(2.0);
    const int32_t nameBytes = LoadLE<int32_t>(v2.data() + 42);
    const size_t from = 46 + static_cast<size_t>(nameBytes);
    const int32_t commentBytes = LoadLE<int32_t>(v2.data() + from + 24);
    // Removes the 24 fixed bytes, the 4-byte count and the comment. Here that is 24 + 4 + 42 = 70
    // bytes, as the comment has 21 characters of two bytes each.
    v2.erase(v2.begin() + static_cast<ptrdiff_t>(from),
             v2.begin() + static_cast<ptrdiff_t>(from + 28 + static_cast<size_t>(commentBytes)));
    Target t;
    t.Load(v2);
    TQVLMemoryTableData* loaded = t.Table(u"T");
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->GetComment().empty());
    // Cutting the header moved the body 70 bytes forward while the stored BLOB positions kept
    // their old values, so equal snapshots also show that the loader allows for such a shift.
    EXPECT_EQ(Snapshot(t.Session, *loaded), Snapshot(w.Session, *w.Table));
}

TEST(MemoryTableStream, APlainBLOBTableSavedAtOneOffsetLoadsAtAnother) {
    MemoryTableWorld w;
    Fill(*w.Cursor, 30);
    const TSnapshot original = Snapshot(w.Session, *w.Table);
    // The filler makes the stored BLOB positions 1000 too high for a stream that starts at 0 and
    // 3097 too low for one that starts at 4097. The loads below must adjust them in both
    // directions.
    const Bytes at1000 = Save(*w.Table, acaNone, 5, 1000);
    // The stored positions are those of the stream it was saved to.
    for (const int64_t offset : {int64_t{0}, int64_t{1000}, int64_t{4097}}) {
        Target t;
        t.Load(at1000, offset);
        ASSERT_NE(t.Table(u"T"), nullptr);
        EXPECT_EQ(Snapshot(t.Session, *t.Table(u"T")), original) << offset;
        // The BLOB blocks are saved again byte for byte: only the header's last object id
        // may differ.
        Bytes again = Save(*t.Table(u"T"), acaNone, 5, 1000);
        // Both copies were saved at offset 1000, so their stored positions must agree too,
        // whatever offset the table was loaded from.
        ASSERT_EQ(again.size(), at1000.size());
        const size_t objectId = LayoutOf(again).ObjectId;
        EXPECT_TRUE(std::equal(again.begin() + static_cast<ptrdiff_t>(objectId + 8), again.end(),
                               at1000.begin() + static_cast<ptrdiff_t>(objectId + 8)));
    }
}

TEST(MemoryTableStream, ReadTableNameLeavesThePosition) {
    MemoryTableWorld w;
    const Bytes saved = Save(*w.Table, acaNone);
    TQVLMemoryStream s;
    s.WriteBuffer(saved.data(), static_cast<int32_t>(saved.size()));
    s.SetPosition(0);
    EXPECT_EQ(WideToUtf8(ReadTableNameFromStream(s)), "T");
    EXPECT_EQ(s.GetPosition(), 0);
    // Ten bytes end long before the name's length at offset 42. The reader must then return an
    // empty name without raising and put the position back to 3, not to 0.
    TQVLMemoryStream small;
    small.WriteBuffer(saved.data(), 10);
    small.SetPosition(3);
    EXPECT_TRUE(ReadTableNameFromStream(small).empty());
    EXPECT_EQ(small.GetPosition(), 3);
}

// Each case damages one field of a good stream and expects a certain code, no table and no memory
// kept. The second half cuts the streams short at many lengths.
TEST(MemoryTableStream, HostileStreamsRaiseTheirCodesAndLeaveNothing) {
    MemoryTableWorld w;
    Fill(*w.Cursor, 20);
    const Bytes plain = Save(*w.Table, acaNone);
    const Bytes zipped = Save(*w.Table, acaZLIB);
    const TLayout layout = LayoutOf(plain);
    // The first saved BLOB block: the first record with a BLOB is key 3 (key 0 is deleted).
    const int32_t recordSize = w.Table->GetRecordBufferSize();
    const int32_t blobOffset = w.Cursor->Def(MemoryCursor::B).FMemoryOffset;
    size_t firstBLOBField = 0;
    // Finds a BLOB field by what it must contain. If i is the field's place, i - blobOffset is the
    // start of its record, and adding recordSize gives the record's end, where its BLOB block
    // begins. With a field offset of 20 and a record size of 40, say, a field at 120 would have to
    // hold 140.
    for (size_t i = layout.Body; i + 8 <= plain.size(); ++i) {
        const int64_t v = LoadLE<int64_t>(plain.data() + i);
        if (v == static_cast<int64_t>(i - blobOffset + recordSize)) {
            firstBLOBField = i;
            break;
        }
    }
    // Zero means that no match was found; a real match lies at or after the body and so cannot be
    // 0.
    ASSERT_NE(firstBLOBField, 0u);
    const size_t firstBlock = firstBLOBField - blobOffset + recordSize;
    struct TCase {
        const char* What;
        // A reference, so the plain and zipped streams must outlive the list of cases.
        const Bytes& From;
        std::function<void(Bytes&)> Change;
        // Zero stands for "any error will do", for damage that may be noticed at more than one
        // point.
        int32_t Code;
    };
    // Several values are picked to catch a narrowing to 32 bits: 1 << 40 and 1 << 33 both have
    // zero low halves, so a truncated count or size would look like a harmless 0. The count of 21
    // is one more than the 20 rows ever inserted.
    const std::vector<TCase> cases = {
        {"signature", plain, [](Bytes& b) { b[3] = '4'; }, 10161},
        {"algorithm", plain, [](Bytes& b) { b[40] = 7; }, 50364},
        {"negative RecordCount", plain, [](Bytes& b) { StoreLE<int64_t>(b.data() + 12, -1); },
         50361},
        {"RecordCount past 32 bits", plain,
         [](Bytes& b) { StoreLE<int64_t>(b.data() + 12, int64_t{1} << 40); }, 50361},
        {"RecordCount past the slots", plain, [](Bytes& b) { StoreLE<int64_t>(b.data() + 12, 21); },
         0},
        {"name length", plain, [](Bytes& b) { StoreLE<int32_t>(b.data() + 42, 1 << 30); }, 10163},
        {"ObjectIdLastValue", plain,
         [&](Bytes& b) { StoreLE<int64_t>(b.data() + layout.ObjectId, -5); }, 50365},
        {"stored size past the end", zipped,
         [](Bytes& b) { StoreLE<int32_t>(b.data() + 36, 1 << 30); }, 50362},
        {"UncompressedSize past 32 bits", zipped,
         [](Bytes& b) { StoreLE<int64_t>(b.data() + 20, int64_t{1} << 33); }, 50363},
        {"UncompressedSize wrong", zipped,
         [](Bytes& b) { StoreLE<int64_t>(b.data() + 20, LoadLE<int64_t>(b.data() + 20) - 1); },
         50369},
        {"compressed bytes damaged", zipped, [&](Bytes& b) { b[LayoutOf(b).Body + 5] ^= 0xFF; },
         50369},
        {"BLOB position", plain,
         [&](Bytes& b) {
             // One byte off is enough: the position must name exactly the place where the block
             // starts.
             StoreLE<int64_t>(b.data() + firstBLOBField,
                              LoadLE<int64_t>(b.data() + firstBLOBField) + 1);
         },
         50367},
        {"BLOB position far below the table", plain,
         [&](Bytes& b) {
             // Subtracting any positive offset from the lowest int64 overflows, so the check has
             // to refuse this value without relying on such a subtraction.
             StoreLE<int64_t>(b.data() + firstBLOBField, std::numeric_limits<int64_t>::min());
         },
         50367},
        {"BLOB DataSize negative", plain,
         [&](Bytes& b) { StoreLE<int64_t>(b.data() + firstBlock + 12, -1); }, 50366},
        {"BLOB DataSize past the end", plain,
         [&](Bytes& b) { StoreLE<int64_t>(b.data() + firstBlock + 12, int64_t{1} << 40); }, 50366},
        {"BLOB head disagrees with its data", plain,
         [&](Bytes& b) {
             // Raises the number in the block's head but leaves the DataSize at offset 12 alone,
             // so each is plausible and only comparing them shows the damage.
             StoreLE<int64_t>(b.data() + firstBlock + 4,
                              LoadLE<int64_t>(b.data() + firstBlock + 4) + 1);
         },
         0},
    };
    for (const TCase& c : cases) {
        Bytes b = c.From;
        c.Change(b);
        Target t;
        // Measured after the target database is connected, so the difference covers the load
        // alone. The comparison below allows less memory than before but never more.
        const int64_t valuesBefore = SharedMemoryManager().TotalMemAllocated();
        const int32_t code = NativeCodeOf([&] { t.Load(b); });
        // Split in two because a case with code 0 must still fail; comparing with 0 directly would
        // demand success.
        if (c.Code != 0)
            EXPECT_EQ(code, c.Code) << c.What;
        else
            EXPECT_NE(code, 0) << c.What;
        EXPECT_TRUE(t.Names().empty()) << c.What;
        EXPECT_LE(SharedMemoryManager().TotalMemAllocated(), valuesBefore) << c.What;
    }
    // Every cut raises cleanly and leaves no table.
    for (const Bytes* from : {&plain, &zipped})
        for (size_t n = 0; n < from->size(); n += (n < 200 ? 1 : 13)) {
            Target t;
            // Lengths run from 0, an empty stream, in single steps up to 200, which covers every
            // cut inside the 84-byte header, and then in steps of 13. The full length is never
            // reached, so every cut must fail.
            const Bytes cut(from->begin(), from->begin() + static_cast<ptrdiff_t>(n));
            EXPECT_NE(NativeCodeOf([&] { t.Load(cut); }), 0) << n;
            EXPECT_TRUE(t.Names().empty()) << n;
        }
}

TEST(MemoryTableStream, AFailedLoadKeepsTheTableOfItsName) {
    MemoryTableWorld w;
    Fill(*w.Cursor, 12);
    Bytes saved = Save(*w.Table, acaNone);
    Target t;
    t.Load(saved);
    const TSnapshot before = Snapshot(t.Session, *t.Table(u"T"));
    // Losing the last three bytes lets the load get past the header before it fails, when
    // replacing the old table too early would already have lost it.
    saved.resize(saved.size() - 3);
    EXPECT_EQ(NativeCodeOf([&] { t.Load(saved); }), 10201);
    ASSERT_NE(t.Table(u"T"), nullptr);
    EXPECT_EQ(Snapshot(t.Session, *t.Table(u"T")), before);
    EXPECT_EQ(t.Names(), std::vector<WideString>{u"T"});
    // A table that a cursor has open is not replaced either.
    const Bytes whole = Save(*w.Table, acaNone);
    // Holds the table open on a separate cursor. The good stream must now be refused as well, for
    // the open cursor works on the very table that the load would replace.
    MemoryCursor open(t.Session);
    open.FTableName = u"T";
    open.Bind(*t.Table(u"T"));
    t.Table(u"T")->OpenTable(&open);
    EXPECT_NE(NativeCodeOf([&] { t.Load(whole); }), 0);
    // Closed before the snapshot below, and before the target's destructor frees the database
    // under the cursor.
    t.Table(u"T")->CloseTable(&open);
    EXPECT_EQ(Snapshot(t.Session, *t.Table(u"T")), before);
    EXPECT_EQ(t.Names(), std::vector<WideString>{u"T"});
}

Bytes SaveDatabase(TQVLLocalSession& Session, TQVLCompressionAlgorithm Algorithm) {
    TQVLMemoryStream s;
    Session.SaveDatabaseToStream(s, Algorithm, 3, 0);
    return Bytes(s.GetMemory(), s.GetMemory() + s.GetSize());
}

void LoadDatabase(TQVLLocalSession& Session, const Bytes& Data) {
    TQVLMemoryStream s;
    // An empty vector may have a null data pointer, so the write is skipped and the load meets a
    // stream with no bytes.
    if (!Data.empty()) s.WriteBuffer(Data.data(), static_cast<int32_t>(Data.size()));
    s.SetPosition(0);
    Session.LoadDatabaseFromStream(s);
}

TEST(MemoryDatabaseStream, TablesWithoutViewsRoundTripAndAFailedLoadChangesNothing) {
    MemoryTableWorld w;
    Fill(*w.Cursor, 25);
    // The view is there only to show that it is not saved: the stream counts two tables, and the
    // loaded database has no views.
    auto view = std::make_unique<TQVLViewDef>();
    view->SetName(u"V1");
    w.Db->CreateView(&w.Session, u"V1", view.release());
    // A second table: the same rows under another name, through a stream.
    {
        Bytes t = Save(*w.Table, acaNone);
        const int32_t nameBytes = LoadLE<int32_t>(t.data() + 42);
        // Two bytes mean one UTF-16 character, so changing its low byte at offset 46 turns T into
        // U without moving anything else. With a longer name the next line would alter just its
        // first letter.
        ASSERT_EQ(nameBytes, 2);
        t[46] = 'U';
        TQVLMemoryStream s;
        s.WriteBuffer(t.data(), static_cast<int32_t>(t.size()));
        s.SetPosition(0);
        w.Session.CreateCursor(u"X", false)->LoadTableFromStream(s);
    }
    for (const TQVLCompressionAlgorithm algorithm : {acaNone, acaBZIP}) {
        const Bytes saved = SaveDatabase(w.Session, algorithm);
        EXPECT_EQ(LoadLE<int32_t>(saved.data()), 2);
        Target t;
        LoadDatabase(t.Session, saved);
        EXPECT_EQ(t.Names().size(), 2u);
        EXPECT_EQ(t.Db->GetViewCount(), 0);
        EXPECT_EQ(Snapshot(t.Session, *t.Table(u"T")), Snapshot(w.Session, *w.Table));
        // 25 rows less the deleted keys 0, 7, 14 and 21.
        EXPECT_EQ(Snapshot(t.Session, *t.Table(u"U")).Rows.size(), 21u);

        // Loaded again over itself: the tables are replaced, nothing doubles.
        LoadDatabase(t.Session, saved);
        EXPECT_EQ(t.Names().size(), 2u);

        // A stream whose second table is damaged leaves the database as it was.
        const TSnapshot before = Snapshot(t.Session, *t.Table(u"T"));
        Bytes damaged = saved;
        // The cut falls at the very end, so the first table has already been read whole when the
        // second one fails. That first table must not replace the one in the database either.
        damaged.resize(damaged.size() - 2);
        EXPECT_NE(NativeCodeOf([&] { LoadDatabase(t.Session, damaged); }), 0);
        EXPECT_EQ(t.Names().size(), 2u);
        EXPECT_EQ(Snapshot(t.Session, *t.Table(u"T")), before);
    }
    Target t;
    // As a little-endian count these four bytes are -1, and those on the next line are 65536; both
    // are refused as counts. A single byte is too short to hold a count and gives a different
    // code.
    EXPECT_EQ(NativeCodeOf([&] { LoadDatabase(t.Session, Bytes{0xFF, 0xFF, 0xFF, 0xFF}); }), 50371);
    EXPECT_EQ(NativeCodeOf([&] { LoadDatabase(t.Session, Bytes{0x00, 0x00, 0x01, 0x00}); }), 50371);
    EXPECT_EQ(NativeCodeOf([&] { LoadDatabase(t.Session, Bytes{0x01}); }), 11760);
    EXPECT_TRUE(t.Names().empty());
    // An empty database: its stream is its count alone.
    EXPECT_EQ(SaveDatabase(t.Session, acaNone), (Bytes{0, 0, 0, 0}));
    // Nothing is checked afterwards because the point is that a count of zero loads without
    // raising; an exception here would fail the test.
    LoadDatabase(t.Session, Bytes{0, 0, 0, 0});
}

} // namespace
} // namespace qvl
