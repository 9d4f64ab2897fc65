// The second process of the disk database tests. It reads one command per line on its standard
// input and answers each with one line on its standard output:
//   connect <file> <count>   connects count shared sessions -> their ids, space-separated
//   xconnect <file>          connects one exclusive session -> its id
//   rows <table>             the table's rows in physical order, through the first session: a
//                            line with their count, then a line per row with its fields
//                            separated by spaces (an integer in decimal, a text or a BLOB as
//                            "x" and its bytes in hex, NULL as "null")
//   insert <table> <from> <count> <batch>
//                            inserts keys from .. from + count - 1 (K, S "p<key>", B NULL)
//                            through the first session, in transactions of batch rows -> "ok"
//   check <table>            -> "<rows> <distinct keys> <keys the index IK finds>"
//   locktables               takes the table-list lock for writing -> "1" or "0"
//   sfcreate <text>          creates a stored function -> "ok" or "err <code>"
//   sfdrop <text>            drops it -> "ok" or "err <code>"
//   sflist                   the stored functions, comma-separated (may be empty)
//   pair <from> <count> <flush 0|1>
//                            one transaction inserting keys from .. from + count - 1 into both
//                            T and U (S "p<key>", B the bytes PairBLOB makes) -> "ok"
//   pairloop <from> <flush 0|1>
//                            such transactions of one key each, from on, until killed,
//                            answering each key once it is committed
//   audit <table>            reads every row back and checks it: S and B as pair writes them,
//                            index IK finds each key once, its B-tree passes its integrity
//                            check -> "<rows> ok" or "<rows> bad <what>"
//   pauseat <k> <torn 0|1> <keep>
//                            the k-th write to a file from now is the last (torn: its first half
//                            only); with keep below 1 the power is then lost, keeping that
//                            share of the unsynced writes; the helper answers "paused" and
//                            waits to be killed
//   disconnect               closes every kept cursor and session (the database is closed
//                            when it has no other session) -> "ok"
//   failat <write|sync> <k>  the k-th write or sync from now fails once
//   writes                   writes to files since the last count -> number; counts restart
//   lconnect <file> <retry> <delay>
//                            connects one shared session with those lock wait settings -> its id
//   op <empty|rename|recreate> <table> [new name]
//                            empties, renames or re-creates (K Integer) the table through the
//                            first session -> "ok" or "err <code>"
//   take <table> <rw|x|s|u> [page item]
//                            opens a shared cursor on the table (kept) and takes that lock for
//                            the first session -> "1" or "0"
//   drop <table>             releases the session's locks on the table and closes the cursor
//   incr <table> <count>     count transactions through the first session, each reading the
//                            table's first row and writing its K back plus one, a refused one
//                            rolled back and run again (at most 100,000 tries in all), a pause
//                            of 2 ms after each commit -> "ok"
//   accounts <table> <n> <balance>
//                            creates the table (K Integer, V Integer) with accounts 0 .. n - 1
//                            of that balance, in one transaction -> "ok"
//   transfer <table> <count> <seed>
//                            count transactions through the first session, each moving an
//                            amount (drawn from seed) from one account to another by reading
//                            both rows and writing them back; a refused one is rolled back and
//                            run again (at most 100,000 tries in all) -> "ok"
//   sums <table> <count>     count transactions through the first session, each reading every
//                            row and adding up V -> the distinct "<rows>:<total>" seen, in
//                            order of first sight, space-separated
//   quit
// Syncs do not reach the disk (tests/engines/file/fault_file_io.h records them).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "engines/disk/disk_database_data.h"
#include "engines/engines.h"
#include "engines/file/disk_page_manager.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "support/open_local_cursor.h"
#include "platform/exception.h"
#include "platform/text.h"
#include "storage/schema/field_defs.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/btree_index.h"
#include "storage/table/index_manager.h"
#include "storage/table/table_data.h"
#include "tests/core/hex_text.h"
#include "tests/engines/disk/fake_stored_function_manager.h"
#include "tests/engines/file/fault_file_io.h"

using namespace qvl;

namespace {

// A value's bytes as the helper prints them.
std::string Hex(const std::string& Bytes) {
    return "x" + test::Hex(Bytes);
}

std::string FieldText(TQVLLocalCursor& C, int32_t FieldNo) {
    TQVLVariant v;
    C.GetFieldValue(v, FieldNo, true, true);
    if (v.GetIsNull()) return "null";
    const TQVLBaseFieldType type = C.FFieldDefs.GetDef(FieldNo)->FBaseFieldType;
    if (IsBLOBBaseType(type)) {
        TQVLStream* s = C.InternalCreateBlobStream(false, FieldNo, bomRead);
        std::string bytes(static_cast<size_t>(s->GetSize()), '\0');
        if (!bytes.empty()) s->ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        C.InternalCloseBLOB(FieldNo);
        return Hex(bytes);
    }
    return IsIntegerBaseType(type) ? v.GetAsString() : Hex(v.GetAsString());
}

// Every row of the table, as the "rows" command answers.
std::string Rows(TQVLLocalSession& Session, const WideString& Table) {
    std::unique_ptr<TQVLCursor> made = Session.CreateCursor(Table, false);
    auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
    if (c == nullptr) throw std::runtime_error("not a local cursor");
    c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    c->FCurrentRecordBuffer = c->AllocateRecordBuffer();
    struct TRelease {
        TQVLLocalCursor* C;
        ~TRelease() {
            try {
                C->CloseTable();
                C->FreeRecordBuffer(C->FCurrentRecordBuffer);
            } catch (...) {
            }
        }
    } release{c};
    std::string lines;
    int64_t count = 0;
    c->InternalFirst();
    while (c->GetRecordBuffer(grmNext) == grrOK) {
        std::string line;
        for (int32_t i = 0; i < c->FFieldDefs.Count(); ++i)
            line += (i == 0 ? "" : " ") + FieldText(*c, i);
        lines += "\n" + line;
        ++count;
    }
    return std::to_string(count) + lines;
}

// A cursor of the session on Table, open, with record buffers; closed and freed with it.
using TOpenCursor = test::TOpenLocalCursor;

std::string Insert(TQVLLocalSession& Session, const WideString& Table, int32_t From, int32_t Count,
                   int32_t Batch) {
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    for (int32_t done = 0; done < Count;) {
        Session.StartTransaction();
        for (int32_t n = 0; n < Batch && done < Count; ++n, ++done) {
            c.InternalInitRecord(c.FCurrentRecordBuffer, true);
            TQVLVariant k;
            k.SetAsInteger(From + done);
            c.SetFieldValue(k, 0, true);
            TQVLVariant text;
            text.SetAsString("p" + std::to_string(From + done));
            c.SetFieldValue(text, 1, true);
            c.InternalPost(true);
            if (c.FErrorCode != 0) {
                Session.Rollback();
                return "err " + std::to_string(c.FErrorCode) + " " + WideToAnsi(c.FErrorMessage);
            }
        }
        Session.Commit(false);
    }
    return "ok";
}

std::string Check(TQVLLocalSession& Session, const WideString& Table) {
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    std::vector<int32_t> keys;
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK) {
        TQVLVariant k;
        c.GetFieldValue(k, 0, true, true);
        keys.push_back(k.GetAsInteger());
    }
    std::vector<int32_t> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    int64_t found = 0;
    c.SetIndexName(u"IK");
    for (int32_t key : distinct) {
        c.InternalInitKeyBuffer(c.FKeyBuffer);
        TQVLVariant v;
        v.SetAsInteger(key);
        c.SetFieldValue(v, 0, true, c.FKeyBuffer);
        c.FKeyFieldCount = 1;
        if (c.FindKey(scEqual) && c.GetRecordBuffer(grmCurrent) == grrOK) {
            TQVLVariant got;
            c.GetFieldValue(got, 0, true, true);
            if (got.GetAsInteger() == key) ++found;
        }
    }
    return std::to_string(keys.size()) + " " + std::to_string(distinct.size()) + " " +
           std::to_string(found);
}

// The BLOB value of a key in the pair tables: none for every fifth key, else up to 9 KB (more
// than two pages of 4 KB) of a pattern of the key.
std::string PairBLOB(int32_t Key) {
    const size_t size = size_t(Key % 5) * 2300;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((Key * 13 + int32_t(i)) & 0xFF);
    return bytes;
}

void InsertPairRow(TQVLLocalCursor& C, int32_t Key) {
    C.InternalInitRecord(C.FCurrentRecordBuffer, true);
    TQVLVariant k;
    k.SetAsInteger(Key);
    C.SetFieldValue(k, 0, true);
    TQVLVariant text;
    text.SetAsString("p" + std::to_string(Key));
    C.SetFieldValue(text, 1, true);
    const std::string blob = PairBLOB(Key);
    if (!blob.empty()) {
        TQVLStream* w = C.InternalCreateBlobStream(true, 2, bomWrite);
        w->WriteBuffer(blob.data(), static_cast<int32_t>(blob.size()));
        C.InternalCloseBLOB(2);
    }
    C.InternalPost(true);
    if (C.FErrorCode != 0) throw EQVLException(C.FErrorCode, WideToAnsi(C.FErrorMessage));
}

// Runs Body in one transaction of Session, committed (flushed when Flush) or rolled back.
std::string InTransaction(TQVLLocalSession& Session, bool Flush, const std::function<void()>& Body) {
    Session.StartTransaction();
    try {
        Body();
    } catch (...) {
        Session.Rollback();
        throw;
    }
    try {
        Session.Commit(Flush);
    } catch (...) {
        // A failed commit has rolled back; the session lets its transaction go.
        Session.Rollback();
        throw;
    }
    return "ok";
}

std::string Pair(TQVLLocalSession& Session, int32_t From, int32_t Count, bool Flush) {
    TOpenCursor t(Session, u"T");
    TOpenCursor u(Session, u"U");
    return InTransaction(Session, Flush, [&] {
        for (int32_t key = From; key < From + Count; ++key) {
            InsertPairRow(*t.C, key);
            InsertPairRow(*u.C, key);
        }
    });
}

// Deletes the pair rows of keys From .. From + Count - 1 from both tables, each as one range
// of the key index, in one transaction.
std::string Unpair(TQVLLocalSession& Session, int32_t From, int32_t Count, bool Flush) {
    TOpenCursor t(Session, u"T");
    TOpenCursor u(Session, u"U");
    return InTransaction(Session, Flush, [&] {
        for (TOpenCursor* open : {&t, &u}) {
            TQVLLocalCursor& c = *open->C;
            c.SetIndexName(u"IK");
            uint8_t* start = c.AllocateKeyRecordBuffer();
            uint8_t* end = c.AllocateKeyRecordBuffer();
            for (auto [buffer, value] : {std::pair{start, From}, std::pair{end, From + Count - 1}}) {
                c.InternalInitKeyBuffer(buffer);
                TQVLVariant v;
                v.SetAsInteger(value);
                c.SetFieldValue(v, 0, true, buffer);
            }
            c.ApplyRange(start, end, 1, 1, false, false);
            try {
                c.DeleteVisibleRecords();
            } catch (...) {
                c.ResetRange();
                c.FreeRecordBuffer(start);
                c.FreeRecordBuffer(end);
                throw;
            }
            c.ResetRange();
            c.FreeRecordBuffer(start);
            c.FreeRecordBuffer(end);
            c.SetIndexName(u"");
        }
    });
}

std::string Audit(TQVLLocalSession& Session, const WideString& Table) {
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    std::vector<int32_t> keys;
    std::string bad;
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK) {
        TQVLVariant k;
        c.GetFieldValue(k, 0, true, true);
        const int32_t key = k.GetAsInteger();
        keys.push_back(key);
        TQVLVariant text;
        c.GetFieldValue(text, 1, true, true);
        if (bad.empty() && text.GetAsString() != "p" + std::to_string(key))
            bad = "text of key " + std::to_string(key);
        TQVLVariant b;
        c.GetFieldValue(b, 2, true, true);
        std::string blob;
        if (!b.GetIsNull()) {
            TQVLStream* r = c.InternalCreateBlobStream(false, 2, bomRead);
            blob.resize(static_cast<size_t>(r->GetSize()));
            if (!blob.empty()) r->ReadBuffer(blob.data(), static_cast<int32_t>(blob.size()));
            c.InternalCloseBLOB(2);
        }
        if (bad.empty() && blob != PairBLOB(key)) bad = "BLOB of key " + std::to_string(key);
    }
    std::vector<int32_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    if (bad.empty() && std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        bad = "a key twice";
    c.SetIndexName(u"IK");
    int64_t inIndex = 0;
    c.InternalFirst();
    while (c.GetRecordBuffer(grmNext) == grrOK)
        ++inIndex;
    if (bad.empty() && inIndex != int64_t(keys.size()))
        bad = "index has " + std::to_string(inIndex) + " entries";
    for (const int32_t key : sorted) {
        c.InternalInitKeyBuffer(c.FKeyBuffer);
        TQVLVariant v;
        v.SetAsInteger(key);
        c.SetFieldValue(v, 0, true, c.FKeyBuffer);
        c.FKeyFieldCount = 1;
        if (bad.empty() && !(c.FindKey(scEqual) && c.GetRecordBuffer(grmCurrent) == grrOK))
            bad = "index misses key " + std::to_string(key);
    }
    TQVLTableData* table = c.GetTableData();
    const TQVLIndexDefs& defs = table->GetIndexManager()->GetIndexDefs();
    for (int32_t i = 0; i < defs.Count(); ++i) {
        auto* index = dynamic_cast<TQVLBTreeIndex*>(
            table->GetIndexManager()->OpenIndex(defs.GetIndexDef(i)->FObjectID));
        try {
            if (index != nullptr) index->CheckIntegrity(Session.GetSessionID());
        } catch (const std::exception& e) {
            if (bad.empty()) bad = std::string("index integrity: ") + e.what();
        }
    }
    return std::to_string(keys.size()) + (bad.empty() ? " ok" : " bad " + bad);
}

std::string TableOperation(TQVLLocalSession& Session, const std::string& What,
                           const WideString& Table, const WideString& NewName) {
    std::unique_ptr<TQVLCursor> made = Session.CreateCursor(Table, false);
    auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
    if (c == nullptr) throw std::runtime_error("not a local cursor");
    if (What == "empty") {
        c->EmptyTable();
    } else if (What == "rename") {
        c->RenameTable(NewName);
    } else {
        TQVLFieldDefs fields;
        TQVLFieldDef* k = fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        c->CreateTable(&fields, nullptr, nullptr);
    }
    return "ok";
}

std::string Take(TQVLLocalSession& Session,
                 std::map<std::string, std::unique_ptr<TOpenCursor>>& Open,
                 const std::string& Table, const std::string& Mode, int32_t Page, int32_t Item) {
    std::unique_ptr<TOpenCursor>& open = Open[Table];
    if (!open) open = std::make_unique<TOpenCursor>(Session, AnsiToWide(Table));
    auto* table = dynamic_cast<TQVLAdvancedTableData*>(open->C->GetTableData());
    if (table == nullptr) throw std::runtime_error("not a lockable table");
    const int32_t id = Session.GetSessionID();
    bool granted = false;
    if (Mode == "rw")
        granted = table->TryToLockTableRW(id);
    else if (Mode == "x")
        granted = table->TryToLockTableX(id);
    else if (Mode == "s")
        granted = table->TryToLockTableS(id, false);
    else
        granted = table->TryToLockRecordU(id, {Page, static_cast<uint16_t>(Item)});
    return granted ? "1" : "0";
}

std::string Increment(TQVLLocalSession& Session, const WideString& Table, int32_t Count) {
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    int32_t tries = 0;
    for (int32_t done = 0; done < Count;) {
        if (++tries > 100000) return "err tries";
        Session.StartTransaction();
        try {
            c.InternalFirst();
            if (c.GetRecordBuffer(grmNext) != grrOK) throw std::runtime_error("no row");
            TQVLVariant k;
            c.GetFieldValue(k, 0, true, true);
            std::memcpy(c.FEditRecordBuffer, c.FCurrentRecordBuffer,
                        static_cast<size_t>(c.FRecordBufferSize));
            c.InternalEdit();
            TQVLVariant next;
            next.SetAsInteger(k.GetAsInteger() + 1);
            c.SetFieldValue(next, 0, true);
            c.InternalPost(false);
            if (c.FErrorCode != 0) throw EQVLException(c.FErrorCode, WideToAnsi(c.FErrorMessage));
            Session.Commit(false);
            ++done;
            // Gives a process waiting for the table its turn, so the transactions interleave.
            ::usleep(2000);
        } catch (const std::runtime_error&) {
            Session.Rollback();
            throw;
        } catch (...) {
            // Another process holds the table or the row: this transaction goes, and runs again.
            Quietly([&] { Session.Rollback(); });
        }
    }
    return "ok";
}

std::string Accounts(TQVLLocalSession& Session, const WideString& Table, int32_t Count,
                     int32_t Balance) {
    {
        std::unique_ptr<TQVLCursor> made = Session.CreateCursor(Table, false);
        auto* c = dynamic_cast<TQVLLocalCursor*>(made.get());
        if (c == nullptr) throw std::runtime_error("not a local cursor");
        TQVLFieldDefs fields;
        for (const char16_t* name : {u"K", u"V"}) {
            TQVLFieldDef* f = fields.AddCreated();
            f->SetName(name);
            f->SetFieldDefDataType(aftInteger, 0);
        }
        c->CreateTable(&fields, nullptr, nullptr);
        c->CloseTable();
    }
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    Session.StartTransaction();
    for (int32_t k = 0; k < Count; ++k) {
        c.InternalInitRecord(c.FCurrentRecordBuffer, true);
        TQVLVariant v;
        v.SetAsInteger(k);
        c.SetFieldValue(v, 0, true);
        v.SetAsInteger(Balance);
        c.SetFieldValue(v, 1, true);
        c.InternalPost(true);
        if (c.FErrorCode != 0) {
            Session.Rollback();
            return "err " + std::to_string(c.FErrorCode);
        }
    }
    Session.Commit(false);
    return "ok";
}

int32_t IntField(TQVLLocalCursor& C, int32_t FieldNo) {
    TQVLVariant v;
    C.GetFieldValue(v, FieldNo, true, true);
    return v.GetAsInteger();
}

std::string Transfer(TQVLLocalSession& Session, const WideString& Table, int32_t Count,
                     uint32_t Seed) {
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    uint32_t state = Seed * 2654435761u + 1;
    auto draw = [&](uint32_t Below) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % Below;
    };
    int32_t tries = 0;
    for (int32_t done = 0; done < Count;) {
        // The transfer is drawn once: a refused try runs the same one again.
        const int32_t from = static_cast<int32_t>(draw(1000));
        const int32_t amount = static_cast<int32_t>(draw(100)) + 1;
        bool committed = false;
        while (!committed) {
            if (++tries > 100000) return "err tries";
            Session.StartTransaction();
            try {
                c.InternalFirst();
                int32_t n = 0;
                while (c.GetRecordBuffer(grmNext) == grrOK)
                    ++n;
                if (n < 2) throw std::runtime_error("too few accounts");
                const int32_t a = from % n;
                const int32_t b = (a + 1 + from / n % (n - 1)) % n;
                c.InternalFirst();
                int32_t seen = 0;
                while (c.GetRecordBuffer(grmNext) == grrOK) {
                    const int32_t k = IntField(c, 0);
                    if (k != a && k != b) continue;
                    std::memcpy(c.FEditRecordBuffer, c.FCurrentRecordBuffer,
                                static_cast<size_t>(c.FRecordBufferSize));
                    c.InternalEdit();
                    TQVLVariant v;
                    v.SetAsInteger(IntField(c, 1) + (k == a ? -amount : amount));
                    c.SetFieldValue(v, 1, true);
                    c.InternalPost(false);
                    if (c.FErrorCode != 0)
                        throw EQVLException(c.FErrorCode, WideToAnsi(c.FErrorMessage));
                    if (++seen == 2) break;
                }
                if (seen != 2) throw std::runtime_error("account missing");
                Session.Commit(false);
                committed = true;
                ++done;
                // Gives a process waiting for the table its turn, so the transactions interleave.
                ::usleep(1000);
            } catch (const std::runtime_error&) {
                Quietly([&] { Session.Rollback(); });
                throw;
            } catch (...) {
                // Another process holds the table or a row: this try goes, and runs again.
                Quietly([&] { Session.Rollback(); });
            }
        }
    }
    return "ok";
}

std::string Sums(TQVLLocalSession& Session, const WideString& Table, int32_t Count) {
    TOpenCursor open(Session, Table);
    TQVLLocalCursor& c = *open.C;
    std::vector<std::string> seen;
    int32_t tries = 0;
    for (int32_t done = 0; done < Count;) {
        if (++tries > 100000) return "err tries";
        Session.StartTransaction();
        try {
            int64_t total = 0;
            int32_t rows = 0;
            c.InternalFirst();
            while (c.GetRecordBuffer(grmNext) == grrOK) {
                total += IntField(c, 1);
                ++rows;
            }
            Session.Commit(false);
            const std::string sum = std::to_string(rows) + ":" + std::to_string(total);
            if (std::find(seen.begin(), seen.end(), sum) == seen.end()) seen.push_back(sum);
            ++done;
            ::usleep(1000);
        } catch (...) {
            Quietly([&] { Session.Rollback(); });
        }
    }
    std::string reply;
    for (const std::string& sum : seen)
        reply += (reply.empty() ? "" : " ") + sum;
    return reply;
}

} // namespace

int main() {
    // Tests of the journal run exclusive opens through it too.
    if (const char* only = std::getenv("QVL_JOURNAL_ONLY"); only != nullptr && only[0] == '1')
        TQVLDiskPageManager::SetExclusiveLog(false);
    // Checkpoints of the log at a low limit (tests that kill a process in one).
    // They kill it after a given write of a commit or of its checkpoint: the commit that passes
    // the limit copies the log itself.
    if (const char* limit = std::getenv("QVL_CHECKPOINT_LIMIT"); limit != nullptr && std::atoll(limit) > 0) {
        TQVLDiskPageManager::SetDefaultCheckpointLimit(std::atoll(limit));
        TQVLDiskPageManager::SetDefaultBackgroundCheckpoints(false);
    }
    auto io = std::make_shared<testkit::TFaultFileIO>();
    SetFileIO(io);
    double keep = 1;
    io->OnStop = [&](TQVLFileRole) {
        if (keep < 1) io->LosePower(keep, 7);
        std::cout << "paused" << std::endl;
        for (;;)
            ::pause();
    };
    StartEngines();
    testkit::InstallFakeStoredFunctions();
    std::vector<std::unique_ptr<TQVLLocalSession>> sessions;
    std::map<std::string, std::unique_ptr<TOpenCursor>> held;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string reply;
        try {
            if (cmd == "connect") {
                std::string name;
                int count = 0;
                in >> name >> count;
                for (int i = 0; i < count; ++i) {
                    auto session = std::make_unique<TQVLLocalSession>();
                    session->FDatabaseFileName = name;
                    session->FLockParams = {100000, 1};
                    session->SetConnected(true);
                    reply += (reply.empty() ? "" : " ") + std::to_string(session->FSessionID);
                    sessions.push_back(std::move(session));
                }
            } else if (cmd == "xconnect") {
                std::string name;
                in >> name;
                auto session = std::make_unique<TQVLLocalSession>();
                session->FDatabaseFileName = name;
                session->FExclusive = true;
                session->FLockParams = {100000, 1};
                session->SetConnected(true);
                reply = std::to_string(session->FSessionID);
                sessions.push_back(std::move(session));
            } else if (cmd == "rows") {
                std::string table;
                in >> table;
                reply = Rows(*sessions.at(0), AnsiToWide(table));
            } else if (cmd == "insert") {
                std::string table;
                int32_t from = 0, count = 0, batch = 1;
                in >> table >> from >> count >> batch;
                reply = Insert(*sessions.at(0), AnsiToWide(table), from, count, batch);
            } else if (cmd == "check") {
                std::string table;
                in >> table;
                reply = Check(*sessions.at(0), AnsiToWide(table));
            } else if (cmd == "locktables") {
                auto* db = static_cast<TQVLDiskDatabaseData*>(sessions.at(0)->GetDatabaseData());
                reply = db->InternalLockTableList(true) ? "1" : "0";
            } else if (cmd == "sfcreate" || cmd == "sfdrop") {
                std::string text;
                in >> text;
                TQVLDatabaseData* db = sessions.at(0)->GetDatabaseData();
                if (cmd == "sfcreate")
                    db->CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr),
                                             AnsiToWide(text));
                else
                    db->DropStoredFunction(sessions.at(0).get(), AnsiToWide(text));
                reply = "ok";
            } else if (cmd == "sflist") {
                std::vector<WideString> names;
                std::vector<WideString> scripts;
                sessions.at(0)->GetDatabaseData()->GetStoredFunctions(names, scripts, false);
                for (const WideString& n : names)
                    reply += (reply.empty() ? "" : ",") + WideToAnsi(n);
            } else if (cmd == "pair") {
                int32_t from = 0, count = 0, flush = 0;
                in >> from >> count >> flush;
                reply = Pair(*sessions.at(0), from, count, flush != 0);
            } else if (cmd == "unpair") {
                int32_t from = 0, count = 0, flush = 0;
                in >> from >> count >> flush;
                reply = Unpair(*sessions.at(0), from, count, flush != 0);
            } else if (cmd == "pairloop") {
                int32_t from = 0, flush = 0;
                in >> from >> flush;
                for (int32_t key = from;; ++key) {
                    Pair(*sessions.at(0), key, 1, flush != 0);
                    std::cout << key << std::endl;
                }
            } else if (cmd == "audit") {
                std::string table;
                in >> table;
                reply = Audit(*sessions.at(0), AnsiToWide(table));
            } else if (cmd == "pauseat") {
                int64_t k = 0;
                int torn = 0;
                in >> k >> torn >> keep;
                io->StopAfterWrite(k, torn != 0);
                reply = "ok";
            } else if (cmd == "failat") {
                std::string what;
                int64_t k = 0;
                in >> what >> k;
                if (what == "sync")
                    io->FailSync(k);
                else
                    io->FailWrite(k);
                reply = "ok";
            } else if (cmd == "writes") {
                reply = std::to_string(io->Writes());
                io->ResetCounts();
            } else if (cmd == "lconnect") {
                std::string name;
                int32_t retry = 0, delay = 0;
                in >> name >> retry >> delay;
                auto session = std::make_unique<TQVLLocalSession>();
                session->FDatabaseFileName = name;
                session->FLockParams = {retry, delay};
                session->SetConnected(true);
                reply = std::to_string(session->FSessionID);
                sessions.push_back(std::move(session));
            } else if (cmd == "op") {
                std::string what, table, newName;
                in >> what >> table >> newName;
                reply =
                    TableOperation(*sessions.at(0), what, AnsiToWide(table), AnsiToWide(newName));
            } else if (cmd == "take") {
                std::string table, mode;
                int32_t page = 0, item = 0;
                in >> table >> mode >> page >> item;
                reply = Take(*sessions.at(0), held, table, mode, page, item);
            } else if (cmd == "drop") {
                std::string table;
                in >> table;
                auto it = held.find(table);
                if (it != held.end()) {
                    it->second->C->GetTableData()->RemoveAllSessionLocks(
                        sessions.at(0)->GetSessionID());
                    held.erase(it);
                }
                reply = "ok";
            } else if (cmd == "incr") {
                std::string table;
                int32_t count = 0;
                in >> table >> count;
                reply = Increment(*sessions.at(0), AnsiToWide(table), count);
            } else if (cmd == "accounts") {
                std::string table;
                int32_t count = 0, balance = 0;
                in >> table >> count >> balance;
                reply = Accounts(*sessions.at(0), AnsiToWide(table), count, balance);
            } else if (cmd == "transfer") {
                std::string table;
                int32_t count = 0;
                uint32_t seed = 0;
                in >> table >> count >> seed;
                reply = Transfer(*sessions.at(0), AnsiToWide(table), count, seed);
            } else if (cmd == "sums") {
                std::string table;
                int32_t count = 0;
                in >> table >> count;
                reply = Sums(*sessions.at(0), AnsiToWide(table), count);
            } else if (cmd == "disconnect") {
                held.clear();
                for (auto& session : sessions)
                    session->SetConnected(false);
                sessions.clear();
                reply = "ok";
            } else if (cmd == "quit") {
                break;
            }
        } catch (const EQVLException& e) {
            reply = "err " + std::to_string(e.NativeError());
        } catch (...) {
            reply = "err";
        }
        std::cout << reply << std::endl;
    }
    // The engines free every database object; cursors and sessions leave first.
    held.clear();
    for (auto& session : sessions)
        session->SetConnected(false);
    sessions.clear();
    StopEngines();
    return 0;
}
