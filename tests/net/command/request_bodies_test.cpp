// The request and reply bodies: each written body reads back the same, a body cut at any byte
// raises the code of the field it was cut in (never another exception or an allocation of the
// stated size), and flags read any non-zero byte as True.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "net/command/request_bodies.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"

namespace qvl {
namespace {

// Each row pairs a writer of one sample body with an echo that parses the body and writes the
// parsed value again. Bodies are therefore compared as bytes, and no request type needs an
// equality operator. A lost field shows only if its sample value differs from the one the reader
// leaves in place, so a new row should carry distinctive values.
struct TBody {
    const char* Name;
    std::function<void(TQVLStream&)> Write;
    // Reads the body and writes what it read again (the same bytes when it read right).
    std::function<void(TQVLStream& In, TQVLStream& Out)> Echo;
};

// Shared by the connect and the crypto valid rows. Members not set here keep their defaults and
// still travel through both rows.
TQVLCryptoInfo Crypto() {
    TQVLCryptoInfo c;
    c.Password = "pw";
    c.CryptoAlgorithm = 1;
    c.KeyInfo.KeySize = 16;
    return c;
}

// The table is built from closures that run after this function has returned, so whatever they use
// is captured by value or created inside them.
std::vector<TBody> Bodies() {
    std::vector<TBody> b;
    b.push_back({"failure", [](TQVLStream& S) { WriteFailureReply(S, {60004, u"msg"}); },
                 [](TQVLStream& I, TQVLStream& O) { WriteFailureReply(O, ReadFailureReply(I)); }});
    b.push_back({"connect",
                 [](TQVLStream& S) {
                     WriteConnectDatabaseRequest(S, {"Sales", 10, 20, Crypto(), true});
                 },
                 [](TQVLStream& I, TQVLStream& O) {
                     // The request is filled through a reference, so a fresh one is made for each
                     // echo and nothing is left over from an earlier cut body.
                     TQVLConnectDatabaseRequest r;
                     ReadConnectDatabaseRequest(I, r);
                     WriteConnectDatabaseRequest(O, r);
                 }});
    b.push_back({"connect reply",
                 [](TQVLStream& S) { WriteConnectDatabaseReply(S, {{8, 4096, 16, 3}, true}); },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteConnectDatabaseReply(O, ReadConnectDatabaseReply(I));
                 }});
    // One body shape serves three requests. The request code goes to writer and reader alike, and
    // each closure keeps its own copy because the loop variable is gone by the time the test calls
    // it.
    for (auto request : {qvncqIsDatabaseExists, qvncqIsDatabaseEncrypted,
                         qvncqIsDatabaseEncryptedByPassword})
        b.push_back({"database name",
                     [request](TQVLStream& S) { WriteDatabaseNameRequest(S, request, "db"); },
                     [request](TQVLStream& I, TQVLStream& O) {
                         WriteDatabaseNameRequest(O, request, ReadDatabaseNameRequest(I, request));
                     }});
    b.push_back({"crypto valid",
                 [](TQVLStream& S) { WriteCryptoParamsValidRequest(S, {"db", Crypto()}); },
                 [](TQVLStream& I, TQVLStream& O) {
                     TQVLCryptoParamsValidRequest r;
                     ReadCryptoParamsValidRequest(I, r);
                     WriteCryptoParamsValidRequest(O, r);
                 }});
    b.push_back({"tables info",
                 [](TQVLStream& S) {
                     // The two entries fill different members: the first has a name and no
                     // comment, the second a comment and no name. Empty strings are thus covered
                     // too, and mixing up the entries changes the bytes.
                     TQVLTableInfoArray info(2);
                     info[0].TableName = u"a";
                     info[1].Comment = u"c";
                     info[1].TableState.TableState = 7;
                     info[1].CreationDate = 1.5;
                     WriteTablesInfoReply(S, info);
                 },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteTablesInfoReply(O, ReadTablesInfoReply(I));
                 }});
    b.push_back({"create table",
                 [](TQVLStream& S) {
                     // One field with empty index and constraint lists, so the body also covers
                     // lists that hold nothing.
                     TQVLFieldDefs f;
                     TQVLFieldDef* k = f.AddCreated();
                     k->SetName(u"K");
                     k->SetFieldDefDataType(aftInteger, 0);
                     TQVLIndexDefs i;
                     TQVLConstraintDefs c;
                     WriteCreateTableRequest(S, u"T", f, i, c);
                 },
                 [](TQVLStream& I, TQVLStream& O) {
                     TQVLFieldDefs f;
                     TQVLIndexDefs i;
                     TQVLConstraintDefs c;
                     // The table name is the return value while the three lists are filled in
                     // place, so they have to start empty here.
                     const WideString name = ReadCreateTableRequest(I, f, i, c);
                     WriteCreateTableRequest(O, name, f, i, c);
                 }});
    // Five requests share the pair body. The two names differ in length, so swapping them, or
    // taking one length for both, changes the echoed bytes.
    for (auto request : {qvncqRenameTable, qvncqDeleteIndex, qvncqSetTableComment,
                         qvncqAlterStoredFunction, qvncqAlterStoredFunctionRename})
        b.push_back({"name pair",
                     [request](TQVLStream& S) { WriteNamePairRequest(S, request, {u"a", u"bc"}); },
                     [request](TQVLStream& I, TQVLStream& O) {
                         WriteNamePairRequest(O, request, ReadNamePairRequest(I, request));
                     }});
    // Three different names of equal length: an exchange of table, old or new name leaves the size
    // alone but not the bytes.
    b.push_back({"rename field",
                 [](TQVLStream& S) { WriteRenameFieldRequest(S, {u"t", u"a", u"b"}); },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteRenameFieldRequest(O, ReadRenameFieldRequest(I));
                 }});
    b.push_back({"export database",
                 [](TQVLStream& S) { WriteExportDatabaseRequest(S, {}); },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteExportDatabaseRequest(O, ReadExportDatabaseRequest(I));
                 }});
    b.push_back({"stored functions",
                 [](TQVLStream& S) {
                     // Names and scripts are two parallel lists, and the second is passed by
                     // pointer on both sides.
                     TQVLWideStringList n, s;
                     n.Add(u"f");
                     s.Add(u"script");
                     WriteStoredFunctionsReply(S, n, &s);
                 },
                 [](TQVLStream& I, TQVLStream& O) {
                     TQVLWideStringList n, s;
                     ReadStoredFunctionsReply(I, n, &s);
                     WriteStoredFunctionsReply(O, n, &s);
                 }});
    b.push_back({"create view",
                 [](TQVLStream& S) {
                     WriteCreateViewRequest(S, {u"v", u"SELECT 1", true, {u"a"}, true, u"c"});
                 },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteCreateViewRequest(O, ReadCreateViewRequest(I));
                 }});
    b.push_back({"drop view", [](TQVLStream& S) { WriteDropViewRequest(S, {u"v", true}); },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteDropViewRequest(O, ReadDropViewRequest(I));
                 }});
    b.push_back({"table state",
                 [](TQVLStream& S) {
                     // The braces clear the members that are not set below, so the written bytes
                     // do not depend on what was on the stack.
                     TQVLTableState st{};
                     st.TableState = 9;
                     st.LastModificationDate = 2.25;
                     WriteTableStateReply(S, st);
                 },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteTableStateReply(O, ReadTableStateReply(I));
                 }});
    // The SQL bodies: a new statement with parameters, a kept one run again without any, the
    // reply heads with and without the Handle and cursor, the projection and unprepare.
    for (const int32_t handle : {0, 0x1234}) {
        // Handle 0 stands for a new statement and sends the parameters; 0x1234 stands for a kept
        // one and passes a null pointer instead of a list.
        const auto write = [handle](TQVLStream& S) {
            TQVLSQLParams params;
            TQVLSQLParam* p = params.AddCreated();
            p->SetName(u"Id");
            p->SetAsInteger(7);
            // This parameter gets a name but no value, so the unset state has to survive the trip
            // as well.
            params.AddCreated()->SetName(u"Name");
            // The text is set for both handles, but a body with a handle does not carry it. The
            // echo then writes from a request with an empty text and must still give the same
            // bytes.
            TQVLExecSQLRequest r{handle, u"SELECT * FROM T WHERE Id = :Id", true, false, true};
            WriteExecSQLRequest(S, r, handle == 0 ? &params : nullptr);
        };
        b.push_back({"exec sql", write, [](TQVLStream& I, TQVLStream& O) {
                         TQVLExecSQLRequest r;
                         // The handle has to be read and stored first, because the rest of the
                         // reader looks at it to know whether a text follows.
                         r.Handle = ReadExecSQLHandle(I);
                         TQVLSQLParams params;
                         // The result tells whether the body carried parameters. Passing null when
                         // it did not keeps the parameters flag as it was; an empty list in its
                         // place would be a different request.
                         const bool sent = ReadExecSQLRequestRest(I, r, params);
                         WriteExecSQLRequest(O, r, sent ? &params : nullptr);
                     }});
    }
    for (const bool withHandle : {true, false})
        for (const bool hasCursor : {true, false})
            b.push_back({"exec sql reply",
                         [=](TQVLStream& S) {
                             // 1 << 40 does not fit in 32 bits and its low 32 bits are zero, so a
                             // value narrowed on the way would come back as 0. The reader is given
                             // the same withHandle as the writer.
                             WriteExecSQLReplyHead(S, {5, int64_t(1) << 40, hasCursor, true},
                                                   withHandle);
                         },
                         [=](TQVLStream& I, TQVLStream& O) {
                             WriteExecSQLReplyHead(O, ReadExecSQLReplyHead(I, withHandle),
                                                   withHandle);
                         }});
    // Lays the projection out by hand: a flag byte of 1, the field definitions, then four bytes
    // for each reference. No count is written before the references; the sample has one field and
    // one reference.
    const auto writeProjection = [](TQVLStream& S, TQVLFieldDefs& Defs,
                                    const std::vector<int32_t>& Refs) {
        const uint8_t flag = 1;
        S.WriteBuffer(&flag, 1);
        Defs.SaveToStream(S);
        for (int32_t r : Refs) S.WriteBuffer(&r, 4);
    };
    b.push_back({"static result projection",
                 [=](TQVLStream& S) {
                     TQVLFieldDefs f;
                     TQVLFieldDef* k = f.AddCreated();
                     k->SetName(u"K");
                     k->SetFieldDefDataType(aftInteger, 0);
                     writeProjection(S, f, {3});
                 },
                 [=](TQVLStream& I, TQVLStream& O) {
                     TQVLFieldDefs f;
                     std::vector<int32_t> refs;
                     // A failed ASSERT leaves just this closure, which is possible because it
                     // returns void. The output then stays empty and the byte comparison in the
                     // test fails too.
                     ASSERT_TRUE(ReadStaticResultProjection(I, f, refs));
                     writeProjection(O, f, refs);
                 }});
    // A negative handle shows that the sign is kept.
    b.push_back({"unprepare", [](TQVLStream& S) { WriteSQLUnprepareRequest(S, -9); },
                 [](TQVLStream& I, TQVLStream& O) {
                     WriteSQLUnprepareRequest(O, ReadSQLUnprepareRequest(I));
                 }});
    return b;
}

// Copies the whole stream from its start, whatever the current position is; an empty stream gives
// an empty vector.
std::vector<uint8_t> Bytes(TQVLMemoryStream& S) {
    const auto* p = static_cast<const uint8_t*>(S.GetMemory());
    return {p, p + S.GetSize()};
}

TEST(RequestBodies, EachBodyReadsBackAndACutBodyRaisesItsFieldCode) {
    for (const TBody& body : Bodies()) {
        SCOPED_TRACE(body.Name);
        TQVLMemoryStream written;
        body.Write(written);
        const std::vector<uint8_t> bytes = Bytes(written);
        // Writing left the position at the end, so without this the echo would find nothing to
        // read.
        written.SetPosition(0);
        TQVLMemoryStream echoed;
        body.Echo(written, echoed);
        EXPECT_EQ(Bytes(echoed), bytes);
        // The reader must stop exactly at the end of the body, leaving no byte that a following
        // read would take for its own.
        EXPECT_EQ(written.GetPosition(), written.GetSize());
        // Tries each proper prefix: a body of 8 bytes is cut at 0 to 7. The full length is left
        // out because it is valid.
        for (size_t cut = 0; cut < bytes.size(); ++cut) {
            TQVLMemoryStream in, out;
            if (cut > 0) in.WriteBuffer(bytes.data(), static_cast<int32_t>(cut));
            in.SetPosition(0);
            // The check passes for EQVLException or a class derived from it. A std::bad_alloc or
            // std::length_error, which a stated length used unchecked could cause, fails the test.
            EXPECT_THROW(body.Echo(in, out), EQVLException) << "cut at " << cut;
        }
    }
}

TEST(RequestBodies, FlagsReadAnyNonZeroByteAndLengthsAreChecked) {
    TQVLMemoryStream s;
    // The sole zero is the second byte and must land in AddDropTableCommand. 2 and 0x80 both have
    // the low bit clear, so a reader that compared with 1 or tested that bit would take them for
    // False.
    const uint8_t flags[] = {2, 0, 0x80, 1, 1, 1, 1, 1, 1, 1};
    s.WriteBuffer(flags, sizeof flags);
    s.SetPosition(0);
    const TQVLExportDatabaseRequest r = ReadExportDatabaseRequest(s);
    EXPECT_TRUE(r.ExportStructure);
    EXPECT_FALSE(r.AddDropTableCommand);
    EXPECT_TRUE(r.ExportIndexes);

    // A name stating 2 GB is refused with its length code before anything is allocated.
    TQVLMemoryStream huge;
    // The length is positive, so a check for negative values lets it through; it has to be
    // compared with the bytes left, which are none.
    const int32_t length = 0x7FFFFFF0;
    huge.WriteBuffer(&length, 4);
    huge.SetPosition(0);
    try {
        ReadDatabaseNameRequest(huge, qvncqIsDatabaseEncrypted);
        // Reached when nothing was raised. FAIL records the failure and returns from the test, so
        // the checks below are skipped as well.
        FAIL();
    } catch (const EQVLException& e) {
        EXPECT_EQ(e.NativeError(), 10902);
    }
    // A count of tables larger than the bytes left.
    TQVLMemoryStream many;
    const int32_t count = 1000000;
    many.WriteBuffer(&count, 4);
    many.SetPosition(0);
    EXPECT_THROW(ReadTablesInfoReply(many), EQVLException);

    // ExecSQL: a text, a parameter count and a projection's references stating more than the
    // bytes left are refused with their codes before anything is made for them.
    const auto code = [](const std::vector<int32_t>& Words, auto&& Read) {
        TQVLMemoryStream in;
        for (int32_t w : Words) in.WriteBuffer(&w, 4);
        in.SetPosition(0);
        try {
            Read(in);
        } catch (const EQVLException& e) {
            return e.NativeError();
        }
        return 0;
    };
    // No handle is set here, so the first word of the input is taken as the length of the text.
    const auto rest = [](TQVLStream& In) {
        TQVLExecSQLRequest r;
        TQVLSQLParams p;
        ReadExecSQLRequestRest(In, r, p);
    };
    EXPECT_EQ(code({0x7FFFFFF0}, rest), 11178);
    // Handle 1: no text; the three flags and the parameters flag (one word), then the count.
    EXPECT_EQ(code({0x01010101, 1000000}, [](TQVLStream& In) {
                  TQVLExecSQLRequest r;
                  // The handle is set by hand because this input starts after it. All four bytes
                  // of the first word are 1, so the byte order of the machine does not matter, and
                  // after the count no bytes are left for a million parameters.
                  r.Handle = 1;
                  TQVLSQLParams p;
                  ReadExecSQLRequestRest(In, r, p);
              }),
              11188);
}

} // namespace
} // namespace qvl
