// Reads of one disk table by many sessions at once hold the table side by side: every row a
// reader reads is whole and right while another session writes the table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/qvl_exception.h"
#include "core/read_write_thread_sync.h"
#include "storage/table/advanced_table_data.h"
#include "tests/engines/disk/disk_table_kit.h"

namespace qvl {
namespace {

using testkit::DiskRow;
using testkit::DiskWorld;

// Rows 0 .. BaseRows - 1 stay (their version flips); rows from BaseRows on come and go.
constexpr int32_t BaseRows = 90;
constexpr int32_t ExtraRows = 30;

// The text of a row: its version letter, then its key.
std::string TextOf(int32_t Key, char Version) {
    return std::string(1, Version) + std::to_string(Key);
}
// The BLOB of a row follows from its key and version: NULL for every fourth key, else up to a
// few BLOB blocks (of 1000 bytes) of a pattern that names both.
std::optional<std::string> BlobOf(int32_t Key, char Version) {
    if (Key % 4 == 0) return std::nullopt;
    const size_t size = 1 + static_cast<size_t>(Key) * 131 % 2900;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((Version == 'a' ? 'a' : 'A') + (Key + i) % 26);
    return bytes;
}
DiskRow RowOf(int32_t Key, char Version) {
    return {Key, TextOf(Key, Version), BlobOf(Key, Version)};
}
// Empty when Row is a row the table may hold, else what is wrong.
std::string Fault(const DiskRow& Row) {
    const int32_t key = std::get<0>(Row);
    const std::string& text = std::get<1>(Row);
    if (key < 0 || key >= BaseRows + ExtraRows) return "key " + std::to_string(key);
    for (const char version : {'a', 'b'})
        if (Row == RowOf(key, version)) return {};
    return "row " + std::to_string(key) + " torn: text '" + text + "', BLOB " +
           (std::get<2>(Row) ? std::to_string(std::get<2>(Row)->size()) + " bytes" : "NULL");
}

bool IsLockRefusal(const EQVLException& E) {
    return dynamic_cast<const EQVLLockRefused*>(&E) != nullptr;
}

// Rewrites row Key of C to Version; the edit outcome (0 for success, -1 when absent).
int32_t Update(TQVLLocalCursor& C, int32_t Key, char Version) {
    if (!DiskWorld::Seek(C, Key)) return -1;
    std::memcpy(C.FEditRecordBuffer, C.FCurrentRecordBuffer,
                static_cast<size_t>(C.FRecordBufferSize));
    C.InternalEdit();
    DiskWorld::SetRow(C, RowOf(Key, Version));
    C.InternalPost(false);
    return C.FErrorCode;
}

int32_t Delete(TQVLLocalCursor& C, int32_t Key) {
    if (!DiskWorld::Seek(C, Key)) return -1;
    C.InternalDelete();
    return C.FErrorCode;
}

// Four readers, each a session of its own on a thread of its own, read by key, scan the whole
// table in natural order, and scan a key range through the index, reading every BLOB, while a
// fifth session updates the lasting rows, and inserts and deletes others. Every row read must be
// whole (text and BLOB of one version), every lasting row must be found, and a range holds
// exactly its lasting rows besides extra ones. Each round of a reader holds the table's read lock
// throughout, as a statement does. A read the writer's lock refuses is tried again; nothing else
// may fail.
TEST(DiskSharedReadsConcurrency, ReadersSeeWholeRowsWhileAWriterWrites) {
    DiskWorld w(8);
    w.LockParams = {2000, 1};
    TQVLLocalSession& owner = w.NewSession(false);
    TQVLLocalCursor& writer = w.NewCursor(owner);
    DiskWorld::Create(writer);
    DiskWorld::Open(writer);
    for (int32_t k = 0; k < BaseRows; ++k)
        ASSERT_EQ(DiskWorld::Insert(writer, RowOf(k, 'a')), 0) << k;

    constexpr int32_t Readers = 4;
    std::vector<TQVLLocalCursor*> readers;
    for (int32_t r = 0; r < Readers; ++r) {
        TQVLLocalCursor& c = w.NewCursor(w.NewSession(false));
        DiskWorld::Open(c);
        readers.push_back(&c);
    }

    std::mutex faultsLock;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& Text) {
        std::lock_guard guard(faultsLock);
        faults.push_back(Text);
    };
    std::atomic<int32_t> readsDone{0};
    std::atomic<bool> writerDone{false};

    auto read = [&](int32_t Reader) {
        TQVLLocalCursor& c = *readers[static_cast<size_t>(Reader)];
        int32_t completed = 0;
        for (int32_t round = 0; round < 400 && (completed < 60 || !writerDone.load()); ++round) {
            try {
                // Each round reads under one table lock, as a statement does: a row and the
                // BLOB it names are read without a change between them.
                const TQVLTableReadRun run(c.GetTableData(), c.FSession);
                const int32_t key = (round * 37 + Reader * 11) % BaseRows;
                switch (round % 6) {
                case 0: { // the whole table in natural order
                    const std::vector<DiskRow> rows = DiskWorld::Scan(c);
                    std::vector<bool> seen(BaseRows, false);
                    for (const DiskRow& row : rows) {
                        if (std::string f = Fault(row); !f.empty()) fault("scan: " + f);
                        if (std::get<0>(row) < BaseRows) seen[std::get<0>(row)] = true;
                    }
                    for (int32_t k = 0; k < BaseRows; ++k)
                        if (!seen[k]) fault("scan missed row " + std::to_string(k));
                    break;
                }
                case 3: { // a key range through the index
                    c.SetIndexName(u"IK");
                    uint8_t* start = c.AllocateKeyRecordBuffer();
                    uint8_t* end = c.AllocateKeyRecordBuffer();
                    const int32_t low = key / 2, high = key / 2 + 20;
                    for (auto [buffer, value] : {std::pair{start, low}, std::pair{end, high}}) {
                        c.InternalInitKeyBuffer(buffer);
                        TQVLVariant v;
                        v.SetAsInteger(value);
                        c.SetFieldValue(v, testkit::DK, true, buffer);
                    }
                    c.ApplyRange(start, end, 1, 1, false, false);
                    std::vector<int32_t> keys;
                    try {
                        c.InternalFirst();
                        while (c.GetRecordBuffer(grmNext) == grrOK) {
                            const DiskRow row = DiskWorld::Current(c);
                            if (std::string f = Fault(row); !f.empty()) fault("range: " + f);
                            keys.push_back(std::get<0>(row));
                        }
                    } catch (...) {
                        c.ResetRange();
                        c.FreeRecordBuffer(start);
                        c.FreeRecordBuffer(end);
                        c.SetIndexName(u"");
                        throw;
                    }
                    c.ResetRange();
                    c.FreeRecordBuffer(start);
                    c.FreeRecordBuffer(end);
                    c.SetIndexName(u"");
                    std::vector<int32_t> expected;
                    for (int32_t k = low; k <= high && k < BaseRows; ++k)
                        expected.push_back(k);
                    std::vector<int32_t> lasting;
                    for (int32_t k : keys)
                        if (k < BaseRows) lasting.push_back(k);
                    if (lasting != expected)
                        fault("range " + std::to_string(low) + ".." + std::to_string(high) +
                              " gave " + std::to_string(lasting.size()) + " lasting rows");
                    break;
                }
                default: { // one row by its key
                    if (!DiskWorld::Seek(c, key)) {
                        fault("row " + std::to_string(key) + " not found");
                        break;
                    }
                    const DiskRow row = DiskWorld::Current(c);
                    if (std::get<0>(row) != key) fault("seek " + std::to_string(key) + " moved");
                    if (std::string f = Fault(row); !f.empty()) fault("seek: " + f);
                }
                }
                ++completed;
            } catch (const EQVLException& e) {
                if (!IsLockRefusal(e)) fault(std::string("reader: ") + e.what());
            }
        }
        readsDone += completed;
        if (completed == 0) fault("a reader read nothing");
    };

    auto write = [&] {
        int32_t writes = 0;
        for (int32_t round = 0; round < 120; ++round) {
            try {
                const char version = round % 2 == 0 ? 'b' : 'a';
                const int32_t key = round * 7 % BaseRows;
                const int32_t extra = BaseRows + round % ExtraRows;
                int32_t code = Update(writer, key, version);
                if (code == 0) ++writes;
                code = round / ExtraRows % 2 == 0 ? DiskWorld::Insert(writer, RowOf(extra, version))
                                                  : Delete(writer, extra);
                if (code == 0) ++writes;
            } catch (const EQVLException& e) {
                if (!IsLockRefusal(e)) fault(std::string("writer: ") + e.what());
            }
        }
        if (writes == 0) fault("the writer wrote nothing");
        writerDone = true;
    };

    {
        std::vector<std::thread> threads;
        struct TJoin {
            std::vector<std::thread>& T;
            ~TJoin() {
                for (std::thread& t : T)
                    if (t.joinable()) t.join();
            }
        } join{threads};
        for (int32_t r = 0; r < Readers; ++r)
            threads.emplace_back(read, r);
        threads.emplace_back(write);
    }
    ASSERT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_GT(readsDone.load(), 0);
    // Afterwards every lasting row is there, whole.
    const std::vector<DiskRow> rows = DiskWorld::Scan(writer);
    int32_t lasting = 0;
    for (const DiskRow& row : rows) {
        EXPECT_EQ(Fault(row), "");
        if (std::get<0>(row) < BaseRows) ++lasting;
    }
    EXPECT_EQ(lasting, BaseRows);
}

// Two sessions, each on a thread of its own, scan six tables a row of each table at a time
// (more tables than a thread keeps read state for, so that every step takes another table's
// state in), then every table is unloaded (its record manager goes while the other thread's
// state of it is kept) and loaded again after a change: each row read is the row of its table,
// whole, and every scan sees all rows, the changed ones as changed.
TEST(DiskSharedReadsConcurrency, ThreadReadStateFollowsManyTablesAndTheirUnload) {
    DiskWorld w(8);
    constexpr int32_t Tables = 6;
    constexpr int32_t Rows = 150;
    const auto nameOf = [](int32_t T) { return std::u16string(u"T") + char16_t(u'0' + T); };
    const auto textOf = [](int32_t T, int32_t Key, char Version) {
        return std::string(1, Version) + std::to_string(T) + "-" + std::to_string(Key);
    };
    TQVLLocalSession& owner = w.NewSession(false);
    std::vector<TQVLLocalCursor*> writers;
    for (int32_t t = 0; t < Tables; ++t) {
        TQVLLocalCursor& c = w.NewCursor(owner, nameOf(t).c_str());
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        for (int32_t k = 0; k < Rows; ++k)
            ASSERT_EQ(DiskWorld::Insert(c, {k, textOf(t, k, 'a'), std::nullopt}), 0);
        writers.push_back(&c);
    }
    constexpr int32_t Readers = 2;
    std::vector<std::vector<TQVLLocalCursor*>> cursors(Readers);
    for (int32_t r = 0; r < Readers; ++r) {
        TQVLLocalSession& s = w.NewSession(false);
        for (int32_t t = 0; t < Tables; ++t)
            cursors[r].push_back(&w.NewCursor(s, nameOf(t).c_str()));
    }

    std::mutex faultsLock;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& Text) {
        std::lock_guard guard(faultsLock);
        faults.push_back(Text);
    };
    // Scans every table of Reader side by side; Version: the text every row has.
    auto scan = [&](int32_t Reader, char Version) {
        std::vector<TQVLLocalCursor*>& mine = cursors[static_cast<size_t>(Reader)];
        try {
            for (TQVLLocalCursor* c : mine) {
                DiskWorld::Open(*c);
                c->InternalFirst();
            }
            std::vector<int32_t> seen(Tables, 0);
            std::vector<bool> ended(Tables, false);
            for (bool any = true; any;) {
                any = false;
                for (int32_t t = 0; t < Tables; ++t) {
                    TQVLLocalCursor& c = *mine[static_cast<size_t>(t)];
                    if (ended[t]) continue;
                    if (c.GetRecordBuffer(grmNext) != grrOK) {
                        ended[t] = true;
                        continue;
                    }
                    any = true;
                    TQVLVariant k, text;
                    c.GetFieldValue(k, testkit::DK, true, true);
                    c.GetFieldValue(text, testkit::DS, true, true);
                    if (text.GetAsString() != textOf(t, k.GetAsInteger(), Version))
                        fault("table " + std::to_string(t) + " gave '" + text.GetAsString() + "'");
                    ++seen[t];
                }
            }
            for (int32_t t = 0; t < Tables; ++t)
                if (seen[t] != Rows)
                    fault("table " + std::to_string(t) + ": " + std::to_string(seen[t]) + " rows");
            for (TQVLLocalCursor* c : mine)
                c->CloseTable();
        } catch (const EQVLException& e) {
            fault(std::string("reader: ") + e.what());
        }
    };
    const auto both = [&](char Version) {
        std::vector<std::thread> threads;
        for (int32_t r = 0; r < Readers; ++r)
            threads.emplace_back(scan, r, Version);
        for (std::thread& t : threads)
            t.join();
    };
    both('a');
    ASSERT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    // Every table unloads: its record manager goes, and the readers' state of it with it.
    for (TQVLLocalCursor* c : writers)
        c->CloseTable();
    for (int32_t t = 0; t < Tables; ++t) {
        TQVLLocalCursor& c = *writers[static_cast<size_t>(t)];
        DiskWorld::Open(c);
        for (int32_t k = 0; k < Rows; ++k) {
            ASSERT_TRUE(DiskWorld::Seek(c, k));
            std::memcpy(c.FEditRecordBuffer, c.FCurrentRecordBuffer,
                        static_cast<size_t>(c.FRecordBufferSize));
            c.InternalEdit();
            DiskWorld::SetRow(c, {k, textOf(t, k, 'b'), std::nullopt});
            c.InternalPost(false);
            ASSERT_EQ(c.FErrorCode, 0);
        }
        c.CloseTable();
    }
    both('b');
    ASSERT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

// One session renames a table back and forth while another opens it, reads it and closes it
// again, each on a thread of its own: the last close unloads the table while the rename may load
// it. Either may be refused (the table in use, renamed away, or locked); afterwards the table is
// there under one of its names with every row.
TEST(DiskSharedReadsConcurrency, RenameMeetsAnotherSessionsLastClose) {
    DiskWorld w(8);
    w.LockParams = {50, 1};
    TQVLLocalSession& owner = w.NewSession(false);
    {
        TQVLLocalCursor& c = w.NewCursor(owner);
        DiskWorld::Create(c);
        DiskWorld::Open(c);
        for (int32_t k = 0; k < 40; ++k)
            ASSERT_EQ(DiskWorld::Insert(c, RowOf(k, 'a')), 0);
        c.CloseTable();
    }
    TQVLLocalSession& renamer = w.NewSession(false);
    TQVLLocalCursor* renames[2] = {&w.NewCursor(renamer, u"T"), &w.NewCursor(renamer, u"U")};
    TQVLLocalSession& reader = w.NewSession(false);
    TQVLLocalCursor* reads[2] = {&w.NewCursor(reader, u"T"), &w.NewCursor(reader, u"U")};
    std::mutex faultsLock;
    std::vector<std::string> faults;
    auto fault = [&](const std::string& Text) {
        std::lock_guard guard(faultsLock);
        faults.push_back(Text);
    };
    std::atomic<int32_t> renamed{0}, scanned{0};
    std::atomic<bool> done{false};
    std::thread renaming([&] {
        for (int32_t i = 0; i < 600 && renamed.load() < 40; ++i) {
            const int32_t from = renamed.load() % 2;
            try {
                renames[from]->RenameTable(from == 0 ? u"U" : u"T");
                ++renamed;
            } catch (const EQVLException&) {
                // In use, locked, or not there under that name: tried again.
            }
        }
        done = true;
    });
    std::thread reading([&] {
        for (int32_t i = 0; i < 2000 && !done.load(); ++i) {
            TQVLLocalCursor& c = *reads[i % 2];
            try {
                DiskWorld::Open(c);
            } catch (const EQVLException&) {
                continue; // renamed away, or locked
            }
            try {
                const std::vector<DiskRow> rows = DiskWorld::Scan(c);
                if (rows.size() != 40) fault("a scan gave " + std::to_string(rows.size()));
                ++scanned;
            } catch (const EQVLException& e) {
                if (!IsLockRefusal(e)) fault(std::string("reader: ") + e.what());
            }
            c.CloseTable();
        }
    });
    renaming.join();
    reading.join();
    ASSERT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
    EXPECT_GT(renamed.load() + scanned.load(), 0);
    TQVLLocalCursor& last = w.NewCursor(owner, renamed.load() % 2 == 0 ? u"T" : u"U");
    DiskWorld::Open(last);
    EXPECT_EQ(DiskWorld::Scan(last).size(), 40u);
}

// A statement's read of a table that no lock counts holds the table's sync for reading, beside
// another reader's hold, while the table's state needs no load (the file is this process's
// alone, the committed view is loaded); after another session's write it loads the state again
// and sees the new row.
TEST(DiskSharedReadsConcurrency, AFirstReadOfATableInStepSharesItsSync) {
    DiskWorld w;
    TQVLLocalSession& owner = w.NewSession();
    TQVLLocalCursor& writer = w.NewCursor(owner);
    DiskWorld::Create(writer);
    DiskWorld::Open(writer);
    for (int32_t k = 0; k < 10; ++k)
        ASSERT_EQ(DiskWorld::Insert(writer, RowOf(k, 'a')), 0) << k;
    TQVLLocalCursor& c = w.NewCursor(w.NewSession());
    DiskWorld::Open(c);
    auto* table = dynamic_cast<TQVLAdvancedTableData*>(c.GetTableData());
    ASSERT_NE(table, nullptr);
    {
        const TQVLTableReadRun run(c.GetTableData(), c.FSession);
        EXPECT_TRUE(DiskWorld::Seek(c, 3));
    }

    // Another thread holds the sync for reading until the read is done or 20 s have passed.
    std::mutex guard;
    std::condition_variable changed;
    bool held = false, readDone = false, timedOut = false;
    std::thread holder([&] {
        table->FSessionsSync->WaitAndLockForRead();
        std::unique_lock lock(guard);
        held = true;
        changed.notify_all();
        timedOut = !changed.wait_for(lock, std::chrono::seconds(20), [&] { return readDone; });
        lock.unlock();
        table->FSessionsSync->Unlock();
    });
    {
        std::unique_lock lock(guard);
        changed.wait(lock, [&] { return held; });
    }
    bool found = false;
    std::thread reader([&] {
        {
            const TQVLTableReadRun run(c.GetTableData(), c.FSession);
            found = DiskWorld::Seek(c, 5);
        }
        std::lock_guard lock(guard);
        readDone = true;
        changed.notify_all();
    });
    reader.join();
    holder.join();
    EXPECT_TRUE(found);
    EXPECT_FALSE(timedOut) << "the read waited for the other reader's hold";

    ASSERT_EQ(DiskWorld::Insert(writer, RowOf(10, 'a')), 0);
    const TQVLTableReadRun run(c.GetTableData(), c.FSession);
    EXPECT_TRUE(DiskWorld::Seek(c, 10));
    EXPECT_EQ(DiskWorld::Current(c), RowOf(10, 'a'));
}

// The table sync: readers share it, a writer excludes them; a reader that wants to write
// becomes the writer (alone at once, else after the others), and holds re-enter.
TEST(TableSessionsSyncConcurrency, ReadersShareAndWritersExclude) {
    TQVLSharedReadThreadSync sync;
    // Holds re-enter and a lone reader becomes the writer at once.
    sync.WaitAndLockForRead();
    sync.WaitAndLockForRead();
    EXPECT_EQ(sync.GetReaderCount(), 1);
    sync.WaitAndLockForWrite();
    EXPECT_TRUE(sync.WrittenByThisThread());
    EXPECT_EQ(sync.GetReaderCount(), 0);
    sync.WaitAndLockForRead();
    for (int32_t i = 0; i < 3; ++i) {
        sync.Unlock();
        EXPECT_TRUE(sync.WrittenByThisThread());
    }
    sync.Unlock();
    EXPECT_FALSE(sync.HeldByThisThread());
    sync.Unlock(); // a thread that holds nothing changes nothing

    // Writer downgraded to a reader; then readers on several threads inside at once, while
    // writers (two of them readers that want to write) are alone whenever they are inside.
    sync.WaitAndLockForWrite();
    EXPECT_TRUE(sync.Downgrade());
    EXPECT_FALSE(sync.WrittenByThisThread());
    EXPECT_EQ(sync.GetReaderCount(), 1);
    sync.Unlock();

    std::atomic<int32_t> readersInside{0}, writersInside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int32_t t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int32_t i = 0; i < 300; ++i) {
                const bool writes = t < 2 && i % 5 == 0;
                const bool upgrades = t >= 4 && i % 7 == 0;
                if (writes) {
                    sync.WaitAndLockForWrite();
                } else {
                    sync.WaitAndLockForRead();
                    if (upgrades) sync.WaitAndLockForWrite();
                }
                if (writes || upgrades) {
                    if (writersInside.fetch_add(1) != 0 || readersInside.load() != 0)
                        overlap = true;
                    std::this_thread::yield();
                    writersInside.fetch_sub(1);
                } else {
                    readersInside.fetch_add(1);
                    if (writersInside.load() != 0) overlap = true;
                    std::this_thread::yield();
                    readersInside.fetch_sub(1);
                }
                if (upgrades) sync.Unlock();
                sync.Unlock();
                EXPECT_FALSE(sync.HeldByThisThread());
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(sync.GetReaderCount(), 0);
}

} // namespace
} // namespace qvl
