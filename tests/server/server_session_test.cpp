// The server session: the dispatch over every request code, ConnectDatabase and the encryption
// questions, the password limits, transactions, closing, schema and stored-function requests
// and the record event bridges, each command handed to a session without a transport.
#include <gtest/gtest.h>

#include <regex>

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/memory_stream.h"
#include "core/wide_string_list.h"
#include "dataset/components/qvl_table.h"
#include "core/qvl_exception.h"
#include "engines/local/local_session.h"
#include "net/socket/transport_clock.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/table/stored_function_manager.h"
#include "tests/engines/file/file_test_util.h"
#include "tests/server/session_kit.h"

namespace qvl {

// The memory engine's catalogue hook (engines/memory/memory_database_data.h, whose header
// cannot share a unit with the transport's).
class TQVLDatabaseData;
using TQVLStoredFunctionManagerFactory =
    std::function<std::unique_ptr<TQVLStoredFunctionManager>(TQVLDatabaseData* DatabaseData)>;
// Declared by hand, so it has to match the engine's definition or the test does not link. It
// returns the factory set before, which the caller keeps in order to put it back.
TQVLStoredFunctionManagerFactory
SetStoredFunctionManagerFactory(TQVLStoredFunctionManagerFactory Factory);

namespace {

using testkit::TCapturingSession;
using testkit::TReply;
using testkit::TSessionServer;

bool Has(const std::string& Text, const std::string& Part) {
    return Text.find(Part) != std::string::npos;
}

// Sends all 256 values of the request byte with an empty body and sorts them by the failure they
// get. A new request code or handler therefore needs a change in the branches below.
TEST(ServerSession, EveryRequestCodeOnAnUnconnectedSessionGetsItsReplyKind) {
    TSessionServer s;
    // Without its file the published database cannot be opened. The connect fails, yet the session
    // remembers the name, which the "not connected" texts below repeat.
    std::filesystem::remove(s.Dir.File("sales.qvd"));
    TCapturingSession session(s.Server);
    ASSERT_EQ(session.Connect("Sales").Code(), 60003);
    ASSERT_FALSE(session.GetConnected());
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const std::vector<TReply> replies = session.Run(static_cast<uint8_t>(code));
        // This request has no reply even when it fails, so it has to be set apart before the check
        // for exactly one reply.
        if (code == qvncqSetCaseInsensitive) {
            EXPECT_TRUE(replies.empty());
            continue;
        }
        ASSERT_EQ(replies.size(), 1u);
        const TReply& r = replies[0];
        EXPECT_EQ(r.Request, code);
        EXPECT_EQ(r.Reply, qvncplOperationFailed);
        // For these codes the missing body is reported ahead of the missing connection, so they
        // answer 60001 and not 60004.
        if (code == 1 || code == 3 || code == 9 || code == 10 || code == 11) {
            EXPECT_EQ(r.Code(), 60001);
        } else if (code == 0 || code == 2 || code == 29 || code >= 62) {
            // Codes 0, 2, 29 and 62 to 255 have no handler, and the text names the code as a
            // decimal number.
            EXPECT_EQ(r.Code(), 50800);
            EXPECT_TRUE(Has(r.Text(), "request " + std::to_string(code) + " is not supported"));
        } else {
            // The remaining codes up to 61 need a database and fail on the missing connection,
            // whatever their body lacks.
            EXPECT_EQ(r.Code(), 60004);
            EXPECT_EQ(r.Text(), "Database 'Sales' is not connected");
        }
    }
    // Yes / No without a connection, and the failure reply's minimal size.
    const TReply exists = session.One(qvncqIsDatabaseExists, [](TQVLMemoryStream& S) {
        WriteDatabaseNameRequest(S, qvncqIsDatabaseExists, "sales");
    });
    // Yes although the file was removed above, so the answer does not depend on the file being
    // there.
    EXPECT_EQ(exists.Reply, qvncplYes);
    const TReply missing = session.One(qvncqIsDatabaseExists, [](TQVLMemoryStream& S) {
        WriteDatabaseNameRequest(S, qvncqIsDatabaseExists, "Other");
    });
    EXPECT_EQ(missing.Reply, qvncplNo);
    EXPECT_GE(session.One(5).Data.size(), 8u);
}

TEST(ServerSession, PrivateDatabaseNamesAreMadeOfUnsignedNumbers) {
    // The pattern accepts digits alone, so a number printed with a minus sign would fail the
    // match.
    const std::regex shape("QVLServerDBName_([0-9]+)_([0-9]+)_([0-9]+)");
    for (const int32_t id : {int32_t{-2147483645}, int32_t{-1}, int32_t{0}, int32_t{16}}) {
        const std::string name = SessionDatabaseName(id);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(name, m, shape)) << name;
        // The id is compared as its unsigned 32-bit value: -1 must appear as 4294967295 and
        // -2147483645 as 2147483651.
        EXPECT_EQ(std::stoull(m[1].str()), static_cast<uint32_t>(id)) << name;
        EXPECT_LE(std::stoull(m[2].str()), 4294967295ull) << name;
    }
}

// One session goes through an unpublished name, a wrong password, a good connect and a second
// connect, in that order. The later checks rely on it staying connected to Sales.
TEST(ServerSession, ConnectDatabaseNamesCasesPasswordsAndASecondConnect) {
    TSessionServer s;
    TCapturingSession session(s.Server);
    const TReply unpublished = session.Connect("Nowhere");
    EXPECT_EQ(unpublished.Code(), 60002);
    EXPECT_EQ(unpublished.Text(), "Database 'Nowhere' does not exists on this server");

    // The encrypted database refuses a wrong password and the session stays unconnected.
    const TReply wrong = session.Connect("Vault", TSessionServer::Password("guess"));
    EXPECT_EQ(wrong.Code(), 60003);
    EXPECT_TRUE(Has(wrong.Text(), "Database file cannot be opened due to error: "));
    EXPECT_FALSE(session.GetConnected());
    // The name of the failed attempt stays with the session and appears in this text, although no
    // database is open.
    EXPECT_EQ(session.One(qvncqGetTablesList).Text(), "Database 'Vault' is not connected");

    // Another case connects; the reply carries the options and the exclusive flag.
    const TReply ok = session.Connect("sALES");
    ASSERT_EQ(ok.Reply, qvncplOperationSucceed) << ok.Text();
    EXPECT_EQ(ok.Request, qvncqConnectDatabase);
    const TQVLConnectDatabaseReply options = ReadConnectDatabaseReply(*ok.Stream());
    EXPECT_GT(options.Options.PageSize, 0u);
    EXPECT_FALSE(options.Exclusive);

    // A second connect to another published name is refused, with or without its password:
    // the session stays on its first database and reports its name. The same name again
    // answers the options.
    const std::string file = session.Handle()->FDatabaseFileName;
    for (const char* password : {"secret", "guess"}) {
        const TReply second = session.Connect("Vault", TSessionServer::Password(password));
        EXPECT_EQ(second.Code(), 50738);
        // The text gives the current database as the client spelled it, sALES, and not in the
        // published case.
        EXPECT_EQ(second.Text(), "Cannot connect to database 'Vault': the session is connected "
                                 "to database 'sALES'");
        EXPECT_EQ(session.Handle()->FDatabaseFileName, file);
        EXPECT_EQ(session.GetClientInfo().DatabaseName, "sALES");
    }
    // Sales and sALES count as the same name, so this is a repeated connect and not a switch to
    // another database.
    EXPECT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);

    // The encryption questions use a probe of their own: the connection is untouched.
    const TReply encrypted = session.One(qvncqIsDatabaseEncrypted, [](TQVLMemoryStream& S) {
        WriteDatabaseNameRequest(S, qvncqIsDatabaseEncrypted, "Vault");
    });
    EXPECT_EQ(encrypted.Reply, qvncplYes);
    const TReply plain = session.One(qvncqIsDatabaseEncryptedByPassword, [](TQVLMemoryStream& S) {
        WriteDatabaseNameRequest(S, qvncqIsDatabaseEncryptedByPassword, "Sales");
    });
    EXPECT_EQ(plain.Reply, qvncplNo);
    // Asks about Vault while the session is connected to Sales. A wrong password is answered No
    // here and not with a failure.
    const auto valid = [&](const std::string& Password) {
        return session.One(qvncqIsCryptoParamsValid, [&](TQVLMemoryStream& S) {
            WriteCryptoParamsValidRequest(S, {"Vault", TSessionServer::Password(Password)});
        });
    };
    EXPECT_EQ(valid("secret").Reply, qvncplYes);
    EXPECT_EQ(valid("nope").Reply, qvncplNo);
    EXPECT_EQ(session.Handle()->FDatabaseFileName, file);
    EXPECT_EQ(session.One(qvncqIsInTransaction).Reply, qvncplNo);

    // A published name without a file is answered, not left hanging.
    s.Server.DatabaseNames.push_back("Orphan");
    // A fresh session is needed: the first one is bound to Sales and would answer 50738 before the
    // missing file came into play.
    TCapturingSession other(s.Server);
    EXPECT_EQ(other.Connect("Orphan").Code(), 60003);

    // SetCaseInsensitive gets no reply; the next request gets exactly its own.
    EXPECT_TRUE(session.Run(qvncqSetCaseInsensitive, [](TQVLMemoryStream& S) {
        WriteSetCaseInsensitiveRequest(S, true);
    }).empty());
    EXPECT_EQ(session.Run(qvncqIsTableExists, [](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqIsTableExists, u"x");
    }).size(), 1u);
}

TEST(ServerSession, UndecodableCommandIsAnsweredAndTheNextOneServed) {
    TSessionServer s;
    TCapturingSession session(s.Server);
    // Stands in for a command that could not be decoded. Its request code is unknown, so the reply
    // carries request 0, and the client sees 50806 instead of the 50520 passed in.
    session.CommandFailed(50520);
    ASSERT_EQ(session.Replies.size(), 1u);
    EXPECT_EQ(session.Replies[0].Request, 0);
    EXPECT_EQ(session.Replies[0].Code(), 50806);
    EXPECT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);
    // A buffer shorter than the header is not dispatched.
    uint8_t one = 1;
    // A command has a header of two bytes. This call goes straight to the session, so the
    // exception reaches the test instead of becoming a reply.
    EXPECT_THROW(session.ReceiveData(&one, 1), EQVLException);
}

// Follows the back-off on a manual clock that starts at 5000. Failures are counted by address and
// not by session, which is why three sessions with three addresses are used.
TEST(ServerSession, PasswordFailuresBackOffPerAddress) {
    TSessionServer s;
    TQVLManualTransportClock clock(5000);
    // As the steps below show, 2 is the number of failures allowed and 1000 the length of the
    // first back-off.
    s.Server.PasswordGuard().Configure({2, 60000, 1000, 4000}, &clock);
    TCapturingSession a(s.Server, "127.0.0.1");
    TCapturingSession b(s.Server, "127.0.0.2");
    const TQVLCryptoInfo wrong = TSessionServer::Password("guess");
    const TQVLCryptoInfo right = TSessionServer::Password("secret");
    EXPECT_EQ(a.Connect("Vault", wrong).Code(), 60003);
    EXPECT_EQ(a.Connect("Vault", wrong).Code(), 60003);
    EXPECT_EQ(a.Connect("Vault", wrong).Code(), 60003); // over the limit: back-off starts
    // The right password is refused as well, so a client cannot learn during the back-off whether
    // a guess was correct.
    const TReply refused = a.Connect("Vault", right);
    EXPECT_EQ(refused.Code(), 50807);
    EXPECT_TRUE(Has(refused.Text(), "too many failed attempts from 127.0.0.1"));
    EXPECT_FALSE(a.GetConnected());
    // The crypto question is refused too.
    EXPECT_EQ(a.One(qvncqIsCryptoParamsValid, [&](TQVLMemoryStream& S) {
        WriteCryptoParamsValidRequest(S, {"Vault", right});
    }).Code(), 50807);
    // Another address is not affected.
    EXPECT_EQ(b.Connect("Vault", right).Reply, qvncplOperationSucceed);
    // The back-off started at 5000 and lasts 1000; the clock now stands at 6001, just past it.
    clock.Advance(1001);
    EXPECT_EQ(a.Connect("Vault", right).Reply, qvncplOperationSucceed);

    // Refused transport challenges count on the same counter.
    TCapturingSession c(s.Server, "127.0.0.3");
    // No Connect is made here. The three notes alone bring the address over the limit at 6001, so
    // the refusal below lasts until 7001.
    for (int i = 0; i < 3; ++i) s.Server.NoteRefusedConnect("127.0.0.3");
    EXPECT_EQ(c.Connect("Vault", right).Code(), 50807);
    // Each further failure doubles the back-off up to the cap.
    clock.Advance(1001);
    // At 7002 the attempt is let through and fails as the fourth failure. The back-off doubles to
    // 2000 and now runs until 9002.
    EXPECT_EQ(c.Connect("Vault", wrong).Code(), 60003);
    // The clock moves to 8502, which is still before 9002. With an undoubled back-off, ending at
    // 8002, the next connect would have succeeded.
    clock.Advance(1500);
    EXPECT_EQ(c.Connect("Vault", right).Code(), 50807);
    // At 9102 the doubled back-off is over.
    clock.Advance(600);
    EXPECT_EQ(c.Connect("Vault", right).Reply, qvncplOperationSucceed);
}

// Senders of many (forged) addresses fill the guard: a new address is still counted, and the
// address whose newest failure is oldest makes room.
TEST(ServerSession, PasswordGuardEvictsTheOldestAddressWhenFull) {
    // The clock belongs to the test because the order of failures, and not real time, must decide
    // which address is dropped.
    TQVLManualTransportClock clock(5000);
    TQVLPasswordGuard guard;
    guard.Configure({0, 60000, 60000, 60000}, &clock); // every failure backs off for a minute
    // Spreads the index over the last three parts of the address: 65793 gives 1, 1 and 1. The
    // addresses stay distinct for indexes below 16777216.
    auto address = [](size_t I) {
        return "10." + std::to_string(I / 65536) + "." + std::to_string(I / 256 % 256) + "." +
               std::to_string(I % 256);
    };
    for (size_t i = 0; i < TQVLPasswordGuard::MaxAddresses; ++i) {
        guard.NoteFailure(address(i));
        // One step between failures gives each address its own time, so there is exactly one
        // oldest entry.
        clock.Advance(1);
    }
    EXPECT_EQ(guard.TrackedAddresses(), TQVLPasswordGuard::MaxAddresses);
    // The first back-off runs from 5000 to 65000, and the loop has moved the clock by
    // MaxAddresses. The test therefore needs MaxAddresses to be below 60000.
    EXPECT_GT(guard.RefusedFor(address(0)), 0u);
    // The first address fails again: it is now newer than the second.
    guard.NoteFailure(address(0));
    // The table is full, so this failure has to push an entry out. After the renewal above, that
    // entry is address(1).
    guard.NoteFailure("192.0.2.1");
    EXPECT_GT(guard.RefusedFor("192.0.2.1"), 0u) << "a new address is counted";
    // Its own back-off would have lasted until 65001, so the 0 comes from the lost entry and not
    // from elapsed time.
    EXPECT_EQ(guard.RefusedFor(address(1)), 0u) << "the oldest made room";
    EXPECT_GT(guard.RefusedFor(address(0)), 0u);
    EXPECT_GT(guard.RefusedFor(address(2)), 0u);
    EXPECT_EQ(guard.TrackedAddresses(), TQVLPasswordGuard::MaxAddresses);
}

// The steps build on each other: the transaction opened first must survive two failed requests
// before the commit ends it.
TEST(ServerSession, TransactionsAndTheirFailures) {
    TSessionServer s;
    TCapturingSession session(s.Server);
    ASSERT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);
    EXPECT_EQ(session.One(qvncqStartTransaction).Reply, qvncplOperationSucceed);
    EXPECT_EQ(session.One(qvncqIsInTransaction).Reply, qvncplYes);
    // Transactions do not nest. The refused second start leaves the first one open, as the later
    // commit shows.
    const TReply twice = session.One(qvncqStartTransaction);
    EXPECT_EQ(twice.Code(), 60006);
    EXPECT_EQ(twice.Text(), "Error - cannot start a transaction in database 'Sales'");
    // The commit fails while its body is read, before it touches the transaction, so the same
    // transaction can still be committed by the next request.
    EXPECT_EQ(session.One(qvncqCommit).Code(), 60001); // the flag is missing
    EXPECT_EQ(session.One(qvncqCommit, [](TQVLMemoryStream& S) {
        S.WriteBuffer("\x07", 1); // any non-zero byte is True
    }).Reply, qvncplOperationSucceed);
    // Well formed this time, but the transaction has already ended. Commit and rollback report
    // this with codes of their own, 60007 and 60008.
    EXPECT_EQ(session.One(qvncqCommit, [](TQVLMemoryStream& S) {
        WriteCommitRequest(S, false);
    }).Code(), 60007);
    EXPECT_EQ(session.One(qvncqRollback).Code(), 60008);
    EXPECT_EQ(session.One(qvncqClearCache).Reply, qvncplOperationSucceed);
    EXPECT_EQ(session.One(qvncqFlushFileBuffers).Reply, qvncplOperationSucceed);
    const TReply version = session.One(qvncqGetFormatVersion);
    ASSERT_EQ(version.Reply, qvncplOperationSucceed);
    EXPECT_GT(ReadFormatVersionReply(*version.Stream()), 0.0);
    const TReply total = session.One(qvncqGetTotalPageCount);
    const TReply free = session.One(qvncqGetFreePageCount);
    // Free pages are part of the total, so the total can never be the smaller number.
    EXPECT_GE(ReadTotalPageCountReply(*total.Stream()), ReadFreePageCountReply(*free.Stream()));
}

// Field, index and constraint definitions of a table with an integer key K.
struct TKeyedTable {
    // The index and the primary key constraint describe the same key. They are tied by the name in
    // FIndexName, so renaming one means renaming the other.
    TKeyedTable() {
        TQVLFieldDef* k = Fields.AddCreated();
        k->SetName(u"K");
        k->SetFieldDefDataType(aftInteger, 0);
        TQVLIndexDef* pk = Indexes.AddCreated();
        pk->SetName(u"PK");
        pk->SetColumnCount(1);
        pk->GetIndexColumn(0).SetFieldName(u"K");
        pk->FPrimary = pk->FUnique = true;
        TQVLConstraintDefPrimary* c = Constraints.AddPK();
        c->SetName(u"PK");
        c->FIndexName = u"PK";
        c->Columns.push_back({u"K", 0});
    }
    // Leaves the definitions unchanged, so one object can describe several tables under different
    // names.
    void Write(TQVLMemoryStream& S, const WideString& Name) const {
        WriteCreateTableRequest(S, Name, Fields, Indexes, Constraints);
    }
    TQVLFieldDefs Fields;
    TQVLIndexDefs Indexes;
    TQVLConstraintDefs Constraints;
};

// A single table runs through the whole test: created as T, renamed to V, its field K renamed to
// K2, and deleted at the end. A request moved out of order would meet the wrong name.
TEST(ServerSession, SchemaRequests) {
    TSessionServer s;
    TCapturingSession session(s.Server);
    ASSERT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);
    // Asks the server anew at each call, so the count shows what the database holds and not what
    // the test expects to have created.
    const auto tables = [&] {
        TQVLWideStringList names;
        ReadTablesListReply(*session.One(qvncqGetTablesList).Stream(), names);
        return names.Count();
    };
    EXPECT_EQ(tables(), 0);

    TKeyedTable t;
    EXPECT_EQ(session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) { t.Write(S, u"T"); }).Reply,
              qvncplOperationSucceed);
    // The engine's failure (a table without fields) comes back with its text.
    const TReply again = session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) {
        // The table has no fields while its index and constraint still name K.
        TQVLFieldDefs noFields;
        WriteCreateTableRequest(S, u"W", noFields, t.Indexes, t.Constraints);
    });
    EXPECT_EQ(again.Code(), 60009);
    EXPECT_TRUE(Has(again.Text(), "Error - cannot create table: ")) << again.Text();
    // The prefix alone would satisfy the check before, so this one makes sure that the engine's
    // own message follows it.
    EXPECT_GT(again.Text().size(), std::string("Error - cannot create table: ").size());

    // A table of that name is refused, never replaced.
    const TReply duplicate = session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) {
        // The name t differs from T in case alone. The refusal may quote either spelling, and both
        // are accepted below.
        TKeyedTable other;
        other.Write(S, u"t");
    });
    EXPECT_EQ(duplicate.Code(), 60009);
    EXPECT_TRUE(Has(duplicate.Text(), "Table 'T' already exists") ||
                Has(duplicate.Text(), "Table 't' already exists")) << duplicate.Text();

    // A body cut inside the constraints creates nothing.
    TQVLMemoryStream whole;
    t.Write(whole, u"U");
    // Three bytes are missing at the end, where the constraints are written, so everything before
    // them can still be read.
    const int64_t cut = whole.GetSize() - 3;
    const TReply cutReply = session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) {
        S.WriteBuffer(whole.GetMemory(), static_cast<int32_t>(cut));
    });
    EXPECT_EQ(cutReply.Code(), 60001);
    EXPECT_EQ(cutReply.Request, qvncqCreateTable);
    // T is still the only table: the requests for W, t and U have left nothing behind.
    EXPECT_EQ(tables(), 1);

    const auto exists = [&](const WideString& Name) {
        return session.One(qvncqIsTableExists, [&](TQVLMemoryStream& S) {
            WriteTableNameRequest(S, qvncqIsTableExists, Name);
        }).Reply;
    };
    EXPECT_EQ(exists(u"t"), qvncplYes);
    EXPECT_EQ(session.One(qvncqRenameTable, [](TQVLMemoryStream& S) {
        WriteNamePairRequest(S, qvncqRenameTable, {u"T", u"V"});
    }).Reply, qvncplOperationSucceed);
    EXPECT_EQ(exists(u"V"), qvncplYes);
    EXPECT_EQ(session.One(qvncqSetTableComment, [](TQVLMemoryStream& S) {
        WriteNamePairRequest(S, qvncqSetTableComment, {u"V", u"hello"});
    }).Reply, qvncplOperationSucceed);
    const TReply comment = session.One(qvncqGetTableComment, [](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqGetTableComment, u"V");
    });
    EXPECT_EQ(ReadTableCommentReply(*comment.Stream()), u"hello");
    const TReply info = session.One(qvncqGetTablesInfo, [](TQVLMemoryStream& S) {
        WriteTablesInfoRequest(S, true);
    });
    const TQVLTableInfoArray infos = ReadTablesInfoReply(*info.Stream());
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].TableName, u"V");
    EXPECT_EQ(infos[0].Comment, u"hello");
    // A short read of the later requests gets the request's own failure.
    EXPECT_EQ(session.One(qvncqGetTablesInfo).Code(), 60049);

    const TReply state = session.One(qvncqGetTableState, [](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqGetTableState, u"Missing");
    });
    EXPECT_EQ(state.Code(), 60050);
    // The failure text repeats the request's parameter, so a client can see which table was meant.
    EXPECT_TRUE(Has(state.Text(), "TableName = Missing")) << state.Text();
    EXPECT_EQ(session.One(qvncqGetTableState, [](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqGetTableState, u"V");
    }).Reply, qvncplOperationSucceed);

    const TReply script = session.One(qvncqExportDatabaseToSQL, [](TQVLMemoryStream& S) {
        TQVLExportDatabaseRequest r;
        r.ExportStoredFunctions = false;
        WriteExportDatabaseRequest(S, r);
    });
    ASSERT_EQ(script.Reply, qvncplOperationSucceed) << script.Text();
    EXPECT_TRUE(Has(WideToUtf8(ReadTextReply(*script.Stream(), qvncqExportDatabaseToSQL)), "V"));

    // Removes the primary key index along with the others. After this the table has no index until
    // ByK is added.
    const TReply dropped = session.One(qvncqDeleteAllIndexes, [](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqDeleteAllIndexes, u"V");
    });
    EXPECT_EQ(dropped.Reply, qvncplOperationSucceed) << dropped.Text();
    EXPECT_EQ(session.One(qvncqDeleteIndex, [](TQVLMemoryStream& S) {
        // No index of this name exists, so deleting it is an error and not a silent success.
        WriteNamePairRequest(S, qvncqDeleteIndex, {u"V", u"Nope"});
    }).Code(), 60018);
    TQVLIndexDef byK;
    byK.SetName(u"ByK");
    byK.SetColumnCount(1);
    // K2 does not exist yet at this point. The definition is just built here and is sent after the
    // field has been renamed, an order that has to stay.
    byK.GetIndexColumn(0).SetFieldName(u"K2");
    const TReply renamed = session.One(qvncqRenameField, [](TQVLMemoryStream& S) {
        WriteRenameFieldRequest(S, {u"V", u"K", u"K2"});
    });
    EXPECT_EQ(renamed.Reply, qvncplOperationSucceed) << renamed.Text();
    const TReply added = session.One(qvncqAddIndex, [&](TQVLMemoryStream& S) {
        WriteAddIndexRequest(S, u"V", byK);
    });
    EXPECT_EQ(added.Reply, qvncplOperationSucceed) << added.Text();
    EXPECT_EQ(session.One(qvncqEmptyTable, [](TQVLMemoryStream& S) {
        WriteTableNameRequest(S, qvncqEmptyTable, u"V");
    }).Reply, qvncplOperationSucceed);
    EXPECT_EQ(session.One(qvncqDeleteTable, [](TQVLMemoryStream& S) {
        WriteDeleteTableRequest(S, {u"V", false});
    }).Reply, qvncplOperationSucceed);
    // Back at the starting count, so the rename did not leave a second table behind.
    EXPECT_EQ(tables(), 0);
}

// A catalogue of scripts whose names are the scripts themselves.
class TListManager : public TQVLStoredFunctionManager {
public:
    using TQVLStoredFunctionManager::TQVLStoredFunctionManager;
    // The function pointer is null when the call comes by way of CreateStoredFunction below, so it
    // must not be read here. The script is all that is kept.
    void InternalCreateStoredFunction(TQVLStoredFunction*, const WideString& S) override {
        Items.push_back(S);
    }
    void InternalDropStoredFunction(TQVLBaseSession*, const WideString&) override {}
    void InternalAlterStoredFunction(TQVLBaseSession*, const WideString&,
                                     const WideString&) override {}
    void InternalAlterStoredFunctionRename(TQVLBaseSession*, const WideString&,
                                           const WideString&) override {}
    void CreateStoredFunction(TQVLBaseSession*, const WideString& S) override {
        // Passes the script on without parsing it. The cast selects the overload that takes a
        // function; a bare nullptr would fit the session overload as well.
        TQVLStoredFunctionManager::CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr),
                                                        S);
    }
    using TQVLStoredFunctionManager::CreateStoredFunction;
    void ParseStoredFunction(TQVLBaseSession*, TQVLLexer*, TToken&, TQVLStoredFunction*&,
                             WideString&) override {}
    bool ExecuteStoredFunction(TQVLBaseSession*, const WideString&, TQVLVariant&,
                               TQVLSQLParams*) override {
        return false;
    }
    // Compares exactly, with case, and returns an empty string when nothing matches.
    WideString FindStoredFunction(const WideString& N) override {
        for (const WideString& i : Items)
            if (i == N) return i;
        return {};
    }
    TQVLStoredFunction* GetStoredFunctionByName(const WideString&, TQVLBaseSession*) override {
        return nullptr;
    }
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLBaseSession*, TQVLLexer*,
                                                  TQVLStoredFunction*, TToken&,
                                                  TQVLExpressions*&) override {
        return nullptr;
    }
    // Names and scripts are the same list here, so both always have the same length. The flag is
    // ignored.
    void GetStoredFunctions(std::vector<WideString>& N, std::vector<WideString>& S,
                            bool) override {
        N = Items;
        S = Items;
    }
    void GetStoredFunctions(TQVLWideStringList& N, TQVLWideStringList& S, bool) override {
        for (const WideString& i : Items) {
            N.Add(i);
            S.Add(i);
        }
    }
    void ExportStoredFunctionsToSQL(WideString& SQL) override {
        // Appends to the caller's string in the order of creation, so f1 and f2 give f1f2 without
        // a separator.
        for (const WideString& i : Items) SQL += i;
    }
    // Nothing is stored, so the catalogue lasts as long as this object.
    void Save(TQVLStream&) override {}
    void Load(TQVLStream&, bool) override {}
    std::vector<WideString> Items;
};

TEST(ServerSession, StoredFunctionRequests) {
    TSessionServer s;
    // Without a catalogue every request fails with its own code.
    TCapturingSession plain(s.Server);
    // Must come before Connect: the replaceable catalogue belongs to the memory engine, so the
    // session has to open its database there.
    plain.SetOpenInMemory(true);
    ASSERT_EQ(plain.Connect("Sales").Reply, qvncplOperationSucceed);
    const TReply none = plain.One(qvncqCreateStoredFunction, [](TQVLMemoryStream& S) {
        WriteTextRequest(S, qvncqCreateStoredFunction, u"f1");
    });
    EXPECT_EQ(none.Code(), 60055);
    // The script comes back in the failure text between CRLF line ends, followed by the engine's
    // error.
    EXPECT_TRUE(Has(none.Text(), "SQL Script:\r\nf1\r\nError: ")) << none.Text();

    // The hook is shared by the whole process. It is replaced after the plain session has
    // connected and before the next one does, so the two sessions see different catalogues.
    const TQVLStoredFunctionManagerFactory previous =
        SetStoredFunctionManagerFactory([](TQVLDatabaseData* D) {
            return std::make_unique<TListManager>(D);
        });
    // Puts the old factory back even when an ASSERT leaves the test early. It is declared before
    // the session and so runs after the session is gone.
    struct TRestore {
        TQVLStoredFunctionManagerFactory F;
        ~TRestore() { SetStoredFunctionManagerFactory(F); }
    } restore{previous};
    TCapturingSession session(s.Server);
    session.SetOpenInMemory(true);
    ASSERT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);
    for (const char16_t* f : {u"f1", u"f2"})
        EXPECT_EQ(session.One(qvncqCreateStoredFunction, [&](TQVLMemoryStream& S) {
            WriteTextRequest(S, qvncqCreateStoredFunction, f);
        }).Reply, qvncplOperationSucceed);
    for (bool withScripts : {false, true}) {
        const TReply r = session.One(qvncqGetStoredFunctions, [&](TQVLMemoryStream& S) {
            WriteGetStoredFunctionsRequest(S, {withScripts, true});
        });
        auto stream = r.Stream();
        TQVLWideStringList names, scripts;
        // Without scripts the reply holds the names alone, and a null pointer tells the reader not
        // to expect a second list. The position check below fails if the two sides disagree.
        ReadStoredFunctionsReply(*stream, names, withScripts ? &scripts : nullptr);
        EXPECT_EQ(names.Count(), 2);
        if (withScripts) {
            EXPECT_EQ(scripts.Count(), names.Count());
        }
        EXPECT_EQ(stream->GetPosition(), stream->GetSize()); // nothing else follows
    }
    const TReply exported = session.One(qvncqExportStoredFunctionsToSQL, [](TQVLMemoryStream& S) {
        // The export covers the whole catalogue, whatever text the request carries.
        WriteTextRequest(S, qvncqExportStoredFunctionsToSQL, u"IGNORED");
    });
    EXPECT_EQ(ReadTextReply(*exported.Stream(), qvncqExportStoredFunctionsToSQL), u"f1f2");
    const TReply found = session.One(qvncqFindStoredFunction, [](TQVLMemoryStream& S) {
        WriteTextRequest(S, qvncqFindStoredFunction, u"f2");
    });
    EXPECT_EQ(ReadTextReply(*found.Stream(), qvncqFindStoredFunction), u"f2");
    // A short read of a stored-function request gets the request's own code.
    EXPECT_EQ(session.One(qvncqDropStoredFunction).Code(), 60056);
    // Body errors in stored-function requests get a separate code per request: 60058 for the
    // rename, 60056 for the drop.
    EXPECT_EQ(session.One(qvncqAlterStoredFunctionRename).Code(), 60058);
}

// Closing happens in the session's destructor, so the test can judge it just by its traces: the
// rows left, the errors reported, the steps seen and the cursor's flag.
TEST(ServerSession, ClosingRollsBackReportsEachStepAndFreesCursors) {
    TSessionServer s;
    std::vector<int32_t> errors;
    s.Server.OnError = [&](TQVLServer*, int32_t Code, int32_t, const AnsiString&) {
        errors.push_back(Code);
    };
    TKeyedTable t;
    {
        // This session lives in a block of its own, so it is closed before the other sessions work
        // on the table.
        TCapturingSession maker(s.Server);
        ASSERT_EQ(maker.Connect("Sales").Reply, qvncplOperationSucceed);
        ASSERT_EQ(maker.One(qvncqCreateTable, [&](TQVLMemoryStream& S) {
            t.Write(S, u"T");
        }).Reply, qvncplOperationSucceed);
    }
    // Adds the row through a table component that shares the session's database by name, without
    // sending a command. The row therefore belongs to whatever transaction the session has open.
    const auto insert = [](TQVLServerSession& Session, int32_t Key) {
        TQVLTable table(nullptr);
        table.SetSessionName(Session.DatasetSessionName());
        table.SetDatabaseName(Session.Database()->GetDatabaseName());
        table.SetTableName(u"T");
        table.Open();
        table.Append();
        table.FieldByName(u"K")->SetAsInteger(Key);
        table.Post();
    };
    // Opens a new session for each count, so it sees committed rows and none that another session
    // still holds in a transaction.
    const auto count = [&] {
        TCapturingSession reader(s.Server);
        reader.Connect("Sales");
        TQVLTable table(nullptr);
        table.SetSessionName(reader.DatasetSessionName());
        table.SetDatabaseName(reader.Database()->GetDatabaseName());
        table.SetTableName(u"T");
        table.Open();
        return table.RecordCount();
    };
    bool freed = false;
    struct TTrackedCursor : TQVLServerCursor {
        TTrackedCursor(bool& F) : TQVLServerCursor(1), Freed(F) {}
        // Sets the flag from FForcedDestroy and not simply to true, so the test also fails if the
        // cursor is freed without being marked as forced.
        ~TTrackedCursor() override { Freed = FForcedDestroy; }
        // Refers to a local of the test, which must outlive the session that owns the cursor.
        bool& Freed;
    };
    {
        auto session = std::make_unique<TCapturingSession>(s.Server);
        ASSERT_EQ(session->Connect("Sales").Reply, qvncplOperationSucceed);
        ASSERT_EQ(session->One(qvncqStartTransaction).Reply, qvncplOperationSucceed);
        insert(*session, 1);
        session.reset(); // freed in the transaction: rolled back
    }
    // Had the row been committed on closing, this would be 1.
    EXPECT_EQ(count(), 0);
    EXPECT_TRUE(errors.empty());

    std::vector<int32_t> steps;
    {
        auto session = std::make_unique<TCapturingSession>(s.Server);
        ASSERT_EQ(session->Connect("Sales").Reply, qvncplOperationSucceed);
        // The session takes ownership, so the cursor is freed by the closing below and not by the
        // test.
        session->AddServerCursor(std::make_unique<TTrackedCursor>(freed));
        EXPECT_NE(session->FindServerCursor(1), nullptr);
        session->OnCloseStep = [&](int32_t Step) {
            // Recorded before the throw, so that the failing step appears in the list too.
            steps.push_back(Step);
            if (Step == 1) throw EQVLException(1, "rollback fails");
        };
        // Step 1 throws inside the destructor. The session has to catch this itself, because an
        // exception leaving a destructor would end the process.
        session.reset();
    }
    EXPECT_EQ(errors, (std::vector<int32_t>{60038}));
    // Steps 2 to 4 still run after the failure of step 1, so a failed rollback does not keep the
    // cursors or the connection alive.
    EXPECT_EQ(steps, (std::vector<int32_t>{1, 2, 3, 4}));
    EXPECT_TRUE(freed);
}

TEST(ServerSession, RecordEventsAssignedAfterTheConnectReachTheClient) {
    TSessionServer s;
    TKeyedTable t;
    TCapturingSession session(s.Server, "127.0.0.9");
    ASSERT_EQ(session.Connect("Sales").Reply, qvncplOperationSucceed);
    ASSERT_EQ(session.One(qvncqCreateTable, [&](TQVLMemoryStream& S) { t.Write(S, u"T"); }).Reply,
              qvncplOperationSucceed);
    std::vector<std::string> seen;
    // Assigned after the session has connected, so the session must look the handler up when the
    // event occurs and not copy it at connect time.
    s.Server.BeforeInsertRecord = [&](TPersistent*, TQVLClientInfo Client, TQVLDatabase* Db,
                                      const WideString& Table, const TQVLArrayOfTQVLVariant&,
                                      bool& Abort) {
        seen.push_back(Client.Host + "/" + WideToUtf8(Table));
        // The event names the session's own database object, not that of another client.
        EXPECT_EQ(Db, session.Database());
        Abort = true;
    };
    TQVLTable table(nullptr);
    table.SetSessionName(session.DatasetSessionName());
    table.SetDatabaseName(session.Database()->GetDatabaseName());
    table.SetTableName(u"T");
    table.Open();
    table.Append();
    table.FieldByName(u"K")->SetAsInteger(5);
    EXPECT_ANY_THROW(table.Post()); // aborted by the handler
    // The refused Post leaves the new record in the table's edit buffer; it is given up before the
    // rows are counted.
    table.Cancel();
    // One entry shows that the handler ran once, with the address of the client and the name of
    // the table.
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.9/T"}));
    EXPECT_EQ(table.RecordCount(), 0);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

// Counts inside the given session, so the rows of its own open transaction are included.
int32_t CountRows(testkit::TCapturingSession& Session) {
    TQVLTable table(nullptr);
    table.SetSessionName(Session.DatasetSessionName());
    table.SetDatabaseName(Session.Database()->GetDatabaseName());
    table.SetTableName(u"T");
    table.Open();
    return table.RecordCount();
}

// Does not commit by itself: with a transaction open in the session, the row stays hidden from
// other sessions until the commit.
void InsertRow(testkit::TCapturingSession& Session, int32_t Key) {
    TQVLTable table(nullptr);
    table.SetSessionName(Session.DatasetSessionName());
    table.SetDatabaseName(Session.Database()->GetDatabaseName());
    table.SetTableName(u"T");
    table.Open();
    table.Append();
    table.FieldByName(u"K")->SetAsInteger(Key);
    table.Post();
}

// Both sessions live in one process and open one file, so the server has to keep them apart by
// session id and by private database name.
TEST(ServerSession, TwoSessionsOnOneDiskDatabaseKeepTheirTransactionsApart) {
    testkit::TSessionServer s;
    testkit::TCapturingSession a(s.Server), b(s.Server);
    ASSERT_EQ(a.Connect("Sales").Reply, qvncplOperationSucceed);
    ASSERT_EQ(b.Connect("Sales").Reply, qvncplOperationSucceed);
    EXPECT_NE(a.Handle()->GetSessionID(), b.Handle()->GetSessionID());
    EXPECT_NE(a.Database()->GetDatabaseName(), b.Database()->GetDatabaseName());
    TKeyedTable t;
    ASSERT_EQ(a.One(qvncqCreateTable, [&](TQVLMemoryStream& S) { t.Write(S, u"T"); }).Reply,
              qvncplOperationSucceed);

    ASSERT_EQ(a.One(qvncqStartTransaction).Reply, qvncplOperationSucceed);
    InsertRow(a, 1);
    EXPECT_EQ(CountRows(a), 1);
    EXPECT_EQ(CountRows(b), 0); // not committed
    // A still has its transaction open here. B can begin and end one of its own without waiting
    // for A.
    ASSERT_EQ(b.One(qvncqStartTransaction).Reply, qvncplOperationSucceed);
    EXPECT_EQ(b.One(qvncqIsInTransaction).Reply, qvncplYes);
    ASSERT_EQ(b.One(qvncqRollback).Reply, qvncplOperationSucceed);
    EXPECT_EQ(CountRows(a), 1); // B's rollback leaves A's work
    ASSERT_EQ(a.One(qvncqCommit, [](TQVLMemoryStream& S) { WriteCommitRequest(S, true); }).Reply,
              qvncplOperationSucceed);
    // The same count gave 0 before the commit, so B now reads A's row without connecting again.
    EXPECT_EQ(CountRows(b), 1);
}

} // namespace
} // namespace qvl

namespace qvl {
namespace {

TEST(ServerSession, ExclusiveModeServesTwoClientsAndLocksOtherProcessesOut) {
    testkit::TSessionServer s;
    // Set before the first connect, since that is when the file is opened and its mode is chosen.
    s.Server.OpenDatabasesInExclusiveMode = true;
    const std::string file = s.Dir.File("sales.qvd");
    {
        testkit::TCapturingSession a(s.Server), b(s.Server);
        const TReply first = a.Connect("Sales");
        ASSERT_EQ(first.Reply, qvncplOperationSucceed) << first.Text();
        EXPECT_TRUE(ReadConnectDatabaseReply(*first.Stream()).Exclusive);
        // Exclusive refers to other processes: a second session of the same server still gets in.
        ASSERT_EQ(b.Connect("Sales").Reply, qvncplOperationSucceed);
        TKeyedTable t;
        EXPECT_EQ(a.One(qvncqCreateTable, [&](TQVLMemoryStream& S) { t.Write(S, u"T"); }).Reply,
                  qvncplOperationSucceed);
        EXPECT_EQ(b.One(qvncqIsTableExists, [](TQVLMemoryStream& S) {
            WriteTableNameRequest(S, qvncqIsTableExists, u"T");
        }).Reply, qvncplYes);
        // The encryption questions answer while the file is held exclusively.
        EXPECT_EQ(a.One(qvncqIsDatabaseEncrypted, [](TQVLMemoryStream& S) {
            WriteDatabaseNameRequest(S, qvncqIsDatabaseEncrypted, "Sales");
        }).Reply, qvncplNo);
        testkit::THelperProcess other(QVL_DISK_HELPER);
        // The search is tied to position 0, so it returns 0 if the answer starts with err and npos
        // otherwise. The helper runs as a process of its own and must be locked out.
        EXPECT_EQ(other.Ask("lconnect " + file + " 2 1").rfind("err", 0), 0u);
    }
    testkit::THelperProcess other(QVL_DISK_HELPER);
    // Both sessions ended with the block above, so the file is free and the same request no longer
    // fails. This shows that the earlier error came from the lock and not from a bad command.
    EXPECT_NE(other.Ask("lconnect " + file + " 2 1").rfind("err", 0), 0u);
}

} // namespace
} // namespace qvl
