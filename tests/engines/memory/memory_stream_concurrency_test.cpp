// A memory database saved by one session while another writes to it, or drops its tables: every
// saved stream loads to whole tables (a prefix of the rows written, each found through the
// index).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/variant.h"
#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "storage/table/advanced_table_data.h"
#include "engines/memory_table_kit.h"
#include "platform/text.h"

namespace qvl {
namespace {

// Two instances built with the same name reach the same in-memory database, which is how the tests
// get two sessions on one set of tables. The name serves as both database name and file name.
// There is no destructor that disconnects or frees, so a test ends by calling Close on each
// instance.
struct TMemorySession {
    TQVLLocalSession Session;
    explicit TMemorySession(const AnsiString& Name) {
        Session.FInMemory = true;
        Session.FDatabaseName = Name;
        Session.FDatabaseFileName = Name;
        Session.SetConnected(true);
    }
    // Disconnects; the last session of a database also frees it.
    void Close(bool FreeDatabase) {
        // The pointer is taken while the session is still connected, and the delete comes after
        // the disconnect, so this session has left the database by the time it is freed.
        TQVLDatabaseData* db = Session.GetDatabaseData();
        Session.SetConnected(false);
        // Just one of the sessions sharing a name may pass true, and it must be the last to close:
        // an earlier delete would leave the others on freed data, and a second one would free it
        // twice.
        if (FreeDatabase) delete db;
    }
};

// With Create the table is made from definitions: an integer K, a ZLIB-compressed BLOB B, and an
// index IK on K that Keys later reads through. Without it, three null arguments open the table
// that exists. The caller must pass the cursor to Release before letting it go.
std::unique_ptr<TQVLCursor> OpenT(TQVLLocalSession& S, bool Create, const WideString& Name = u"T") {
    std::unique_ptr<TQVLCursor> c = S.CreateCursor(Name, false);
    if (Create) {
        TQVLFieldDefs fields;
        TQVLFieldDef* k = fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* b = fields.AddCreated();
        b->SetName(u"B");
        b->SetFieldDefDataType(aftBlob, 0);
        b->FBLOBBlockSize = 256;
        b->FBLOBCompressionAlgorithm = acaZLIB;
        b->FBLOBCompressionMode = 1;
        TQVLIndexDefs indexes;
        TQVLIndexDef* ik = indexes.AddCreated();
        ik->SetName(u"IK");
        ik->SetColumnCount(1);
        ik->GetIndexColumn(0).SetFieldName(u"K");
        c->OpenTableByFieldDefs(&fields, &indexes, nullptr);
    } else {
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    }
    // These two buffers are the caller's to give back. The tests build each new row in
    // FCurrentRecordBuffer, so a cursor that skipped this step could not be used for inserts.
    c->FCurrentRecordBuffer = c->AllocateRecordBuffer();
    c->FEditRecordBuffer = c->AllocateRecordBuffer();
    return c;
}

// Undoes OpenT in reverse: the table is closed while the buffers still exist, then both are freed.
// The cursor object itself stays with the caller's unique_ptr.
void Release(TQVLCursor& C) {
    C.CloseTable();
    C.FreeRecordBuffer(C.FCurrentRecordBuffer);
    C.FreeRecordBuffer(C.FEditRecordBuffer);
}

// The keys of the table in index order.
std::vector<int32_t> Keys(TQVLLocalSession& S, const WideString& Name = u"T") {
    std::unique_ptr<TQVLCursor> c = OpenT(S, false, Name);
    // Reading through IK rather than in storage order makes the result test the index too: a row
    // whose index entry was lost would show up as a gap in the keys.
    c->SetIndexName(u"IK");
    std::vector<int32_t> keys;
    // Positions ahead of the first row, so the first grmNext in the loop returns it. An empty
    // table ends the loop at once and gives an empty vector.
    c->InternalFirst();
    while (c->GetRecordBuffer(grmNext) == grrOK) {
        TQVLVariant v;
        c->GetFieldValue(v, 0, true, true);
        keys.push_back(v.GetAsInteger());
    }
    Release(*c);
    return keys;
}

// One thread posts keys 0 to 299 in order while the main thread takes 30 saves, which are loaded
// and checked after the thread has ended. A save that falls after 120 posts should load as keys 0
// to 119. If key 57 were missing, keys[57] would be 58 and the check would fail.
TEST(MemoryStreamConcurrency, SavesWhileAnotherSessionWrites) {
    StartEngines();
    const AnsiString name = testkit::UniqueDatabaseName();
    TMemorySession writerSession(name);
    TMemorySession saverSession(name);
    // The table is made before the thread starts, so T exists for every save and Keys can open it
    // in every loaded copy.
    std::unique_ptr<TQVLCursor> writer = OpenT(writerSession.Session, true);
    constexpr int32_t Rows = 300;
    // Only the thread writes this, and it is read after join, so it needs no lock. It carries the
    // message out because an exception leaving a std::thread function would end the whole process.
    std::string fault;
    std::thread thread([&] {
        try {
            for (int32_t key = 0; key < Rows; ++key) {
                // A post can be refused while a save is running, which shows in FErrorCode, so the
                // whole row, BLOB included, is built again for each attempt. Attempts run from 0
                // to 100: 101 posts with 100 pauses between them before the thread gives up.
                for (int32_t attempt = 0;; ++attempt) {
                    writer->InternalInitRecord(writer->FCurrentRecordBuffer, true);
                    TQVLVariant v;
                    v.SetAsInteger(key);
                    writer->SetFieldValue(v, 0, true);
                    TQVLStream* blob = writer->InternalCreateBlobStream(true, 1, bomWrite);
                    // Lengths cycle from 1 to 40: key 0 gives 1 byte, key 39 gives 40, key 40
                    // gives 1 again. The BLOB is never empty.
                    const std::string text(static_cast<size_t>(key % 40 + 1), 'v');
                    blob->WriteBuffer(text.data(), static_cast<int32_t>(text.size()));
                    writer->InternalCloseBLOB(1);
                    writer->InternalPost(true);
                    if (writer->FErrorCode == 0) break;
                    writer->InternalCancel(true);
                    if (attempt == 100) throw std::runtime_error(WideToUtf8(writer->FErrorMessage));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        } catch (const std::exception& e) {
            fault = e.what();
        }
    });
    std::vector<std::vector<uint8_t>> saved;
    for (int32_t round = 0; round < 30; ++round) {
        TQVLMemoryStream s;
        // Even rounds save uncompressed and odd rounds use ZLIB, so each form gets 15 of the 30
        // saves.
        saverSession.Session.SaveDatabaseToStream(s, round % 2 == 0 ? acaNone : acaZLIB, 1, 0);
        // The bytes are copied because the stream dies with the round. Loading waits until the
        // writer is done, which keeps the saves close together while rows are still arriving.
        saved.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    thread.join();
    Release(*writer);
    EXPECT_EQ(fault, "");
    for (const auto& bytes : saved) {
        TMemorySession target(testkit::UniqueDatabaseName());
        TQVLMemoryStream s;
        s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        s.SetPosition(0);
        target.Session.LoadDatabaseFromStream(s);
        const std::vector<int32_t> keys = Keys(target.Session);
        // No keys at all is a valid result, since a save may come before the first post.
        for (size_t i = 0; i < keys.size(); ++i)
            ASSERT_EQ(keys[i], static_cast<int32_t>(i));
        target.Close(true);
    }
    saverSession.Close(false);
    writerSession.Close(true);
}

// A save reads each table while another session drops the tables one by one and makes new
// ones: the save holds the tables it writes as an open cursor does, so a DROP waits for it (or
// is refused with its lock code) instead of freeing the rows being written, a table still
// being made is left out, and every stream loads to whole tables.
TEST(MemoryStreamConcurrency, SavesWhileAnotherSessionDropsTables) {
    StartEngines();
    const AnsiString name = testkit::UniqueDatabaseName();
    TMemorySession dropperSession(name);
    TMemorySession saverSession(name);
    constexpr int32_t Tables = 40, Rows = 200;
    auto tableName = [](int32_t T) { return u"T" + Utf8ToWide(std::to_string(T)); };
    // All the tables are filled and closed before the thread starts, so an old table found in any
    // stream must have its full 200 rows.
    for (int32_t t = 0; t < Tables; ++t) {
        std::unique_ptr<TQVLCursor> c = OpenT(dropperSession.Session, true, tableName(t));
        for (int32_t key = 0; key < Rows; ++key) {
            c->InternalInitRecord(c->FCurrentRecordBuffer, true);
            TQVLVariant v;
            v.SetAsInteger(key);
            c->SetFieldValue(v, 0, true);
            c->InternalPost(true);
            ASSERT_EQ(c->FErrorCode, 0);
        }
        Release(*c);
    }
    std::string fault;
    // Atomic because the main loop reads it while the thread runs, unlike fault, which is read
    // only after join.
    std::atomic<bool> done{false};
    std::thread thread([&] {
        try {
            for (int32_t t = 0; t < Tables; ++t) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::unique_ptr<TQVLCursor> d =
                    dropperSession.Session.CreateCursor(tableName(t), false);
                try {
                    d->DeleteTable(false);
                } catch (const EQVLException& e) {
                    // A drop refused with this code leaves the table in place with its rows, which
                    // the final check accepts. Any other code goes to the outer handler and
                    // becomes the fault.
                    if (e.NativeError() != 11893) throw;
                }
                std::unique_ptr<TQVLCursor> made;
                try {
                    made = OpenT(dropperSession.Session, true, u"N" + tableName(t));
                } catch (const EQVLException& e) {
                    // A refused creation skips this new table and moves on to the next drop. For t
                    // = 7 the stream may then hold T7 but not NT7.
                    if (e.NativeError() != 11912) throw;
                    continue;
                }
                for (int32_t key = 0; key < 20; ++key) {
                    made->InternalInitRecord(made->FCurrentRecordBuffer, true);
                    TQVLVariant v;
                    v.SetAsInteger(key);
                    made->SetFieldValue(v, 0, true);
                    made->InternalPost(true);
                }
                Release(*made);
            }
        } catch (const std::exception& e) {
            fault = e.what();
        }
        // Set after the catch block, so a thread that stopped on a fault also ends the save loop.
        done = true;
    });
    std::vector<std::vector<uint8_t>> saved;
    // Refused saves do not count towards the 1000, which limits how many streams are kept and
    // loaded afterwards.
    while (!done && saved.size() < 1000) {
        TQVLMemoryStream s;
        try {
            saverSession.Session.SaveDatabaseToStream(s, acaNone, 1, 0);
        } catch (const EQVLException& e) {
            EXPECT_EQ(e.NativeError(), 11892) << e.what();
            continue;
        }
        saved.emplace_back(s.GetMemory(), s.GetMemory() + s.GetSize());
    }
    thread.join();
    EXPECT_EQ(fault, "");
    // Without at least one stream the checks below would pass without testing anything.
    ASSERT_FALSE(saved.empty());
    for (const auto& bytes : saved) {
        TMemorySession target(testkit::UniqueDatabaseName());
        TQVLMemoryStream s;
        s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        s.SetPosition(0);
        target.Session.LoadDatabaseFromStream(s);
        for (int32_t t = 0; t < Tables; ++t) {
            if (target.Session.TableExists(tableName(t))) {
                ASSERT_EQ(Keys(target.Session, tableName(t)).size(), static_cast<size_t>(Rows));
            }
            if (!target.Session.TableExists(u"N" + tableName(t))) continue;
            const std::vector<int32_t> keys = Keys(target.Session, u"N" + tableName(t));
            // Unlike the old tables, a new one may be caught while it is being filled, so any
            // prefix of its 20 keys is accepted.
            for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keys[i], static_cast<int32_t>(i));
        }
        target.Close(true);
    }
    saverSession.Close(false);
    dropperSession.Close(true);
}

// A table another session has listed but not made yet (its definitions come after): a save
// leaves it out instead of failing on a table without fields, and while another session holds
// the listed object (as the save does), its creation is refused with its lock code rather than
// writing the definitions under that session.
TEST(MemoryStreamConcurrency, SaveLeavesOutATableNotMadeYet) {
    StartEngines();
    const AnsiString name = testkit::UniqueDatabaseName();
    TMemorySession maker(name);
    TMemorySession saver(name);
    Release(*OpenT(maker.Session, true));
    // The cursor is created but not opened. CreateTableData below then lists U without any
    // definitions, which holds the halfway state still without a second thread.
    std::unique_ptr<TQVLCursor> cursor = maker.Session.CreateCursor(u"U", false);
    TQVLDatabaseData* db = maker.Session.GetDatabaseData();
    db->FLockParams = {5, 1};
    auto* made = dynamic_cast<TQVLAdvancedTableData*>(db->CreateTableData(cursor.get()));
    ASSERT_NE(made, nullptr);
    TQVLMemoryStream s;
    saver.Session.SaveDatabaseToStream(s, acaNone, 1, 0);
    TMemorySession target(testkit::UniqueDatabaseName());
    s.SetPosition(0);
    target.Session.LoadDatabaseFromStream(s);
    EXPECT_TRUE(target.Session.TableExists(u"T"));
    EXPECT_FALSE(target.Session.TableExists(u"U"));
    target.Close(true);

    TQVLFieldDefs fields;
    TQVLFieldDef* k = fields.AddCreated();
    k->SetName(u"K");
    k->SetFieldDefDataType(aftInteger, 0);
    const int32_t other = saver.Session.GetSessionID();
    // Takes the lock by hand under the saver's session id, so the refusal does not depend on
    // timing.
    ASSERT_TRUE(made->TryToLockTableIS(other));
    // Starting from 0 means that a creation which raises nothing also fails the comparison with
    // 11912.
    int32_t code = 0;
    try {
        made->CreateTable(cursor.get(), &fields, nullptr, nullptr);
    } catch (const EQVLException& e) {
        code = e.NativeError();
    }
    EXPECT_EQ(code, 11912);
    made->TryToUnlockTableIS(other);
    // The same call succeeds once the lock is gone, so the refusal must have left the listed
    // object usable.
    made->CreateTable(cursor.get(), &fields, nullptr, nullptr);
    EXPECT_NE(made->GetFieldManager(), nullptr);
    // The cursor goes before the sessions close and the database it worked on is deleted.
    cursor.reset();
    saver.Close(false);
    maker.Close(true);
}

} // namespace
} // namespace qvl
