// Every database operation of the client session over a scripted server that reads the requests
// with the server's body readers: what each sends, what it makes of the answer, of a failure
// answer and of a lost connection; the refused operations and the temporary connection.
#include <gtest/gtest.h>

#include <map>

#include "core/variant.h"
#include "core/wide_string_list.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/schema/view_def.h"
#include "tests/net/remote/scripted_session.h"

namespace qvl {
namespace {

using test::Answer;
using test::Bytes;
using test::TCommand;
using test::TScriptedSession;

// Returns the native code of the EQVLException that the step raises, or 0 when the step returns
// normally. An exception of another type is not caught and fails the test that called it.
int32_t CodeOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

// Lets the tables and checks below write UTF-8 literals where the session and the stream writers
// take wide strings.
WideString W(const char* S) { return Utf8ToWide(S); }

// A server that answers every request as the real one would, from fixed data, and keeps the
// request bodies it read.
struct TFakeServer {
    // Keyed by request code. Values are turned into short texts so that one string per operation
    // can describe what arrived, whatever the body's layout.
    std::map<uint8_t, std::vector<std::string>> Seen; // what it read of each request

    // Rewinds the body into a stream, reads it with the reader that belongs to the request,
    // records it and builds the answer. It returns an answer on every path; an empty optional,
    // which the other tests use for a lost answer, does not occur here.
    std::optional<Bytes> operator()(const TCommand& c) {
        TQVLMemoryStream in;
        // Requests such as StartTransaction carry no body, and the data pointer of an empty
        // container may be null, so the write is skipped.
        if (!c.Body.empty()) in.Write(c.Body.data(), static_cast<int32_t>(c.Body.size()));
        // Writing leaves the position at the end; without the rewind the readers would find
        // nothing to read.
        in.SetPosition(0);
        // Creates the entry even when the case below records nothing, so an empty list means the
        // request arrived but its body was not noted.
        auto& seen = Seen[c.Request];
        // Builds a success answer, with the payload written by the given function if there is one.
        // Inside this lambda W is that writer and hides the string helper of the same name.
        const auto ok = [&](const std::function<void(TQVLMemoryStream&)>& W = {}) {
            return Answer(c.Request, qvncplOperationSucceed, W);
        };
        switch (c.Request) {
        case qvncqIsDatabaseExists:
        case qvncqIsDatabaseEncrypted:
        case qvncqIsDatabaseEncryptedByPassword:
            // Three requests share this body, a bare database name, so the reader is told which of
            // them it is reading.
            seen.push_back(ReadDatabaseNameRequest(in, static_cast<TQVLCommunicationRequest>(c.Request)));
            // The yes-questions are answered by the reply code alone; no payload follows it.
            return Answer(c.Request, qvncplYes);
        case qvncqIsCryptoParamsValid: {
            TQVLCryptoParamsValidRequest r;
            ReadCryptoParamsValidRequest(in, r);
            // Name and password are joined into one text, so the IsCryptoParamsValid operation
            // expects DBDemos/pw.
            seen.push_back(r.DatabaseName + "/" + r.CryptoParams.Password);
            return Answer(c.Request, qvncplYes);
        }
        case qvncqGetTablesList:
            return ok([](TQVLMemoryStream& s) {
                TQVLWideStringList names;
                names.Add(W("country"));
                names.Add(W("orders"));
                WriteTablesListReply(s, names);
            });
        case qvncqGetTablesInfo:
            seen.push_back(ReadTablesInfoRequest(in) ? "sorted" : "unsorted");
            return ok([](TQVLMemoryStream& s) {
                TQVLTableInfoArray info(2);
                info[0].TableName = W("a");
                info[1].TableName = W("b");
                // Only the second table gets a comment, so a client that mixes up the entries or
                // drops the field is noticed.
                info[1].Comment = W("second");
                WriteTablesInfoReply(s, info);
            });
        case qvncqGetTableState:
        case qvncqIsTableExists:
        case qvncqGetTableComment:
            // All three requests carry just a table name. They are read and recorded together
            // here, and only the answers below differ.
            seen.push_back(WideToUtf8(ReadTableNameRequest(in, static_cast<TQVLCommunicationRequest>(c.Request))));
            if (c.Request == qvncqIsTableExists) return Answer(c.Request, qvncplYes);
            if (c.Request == qvncqGetTableComment)
                return ok([](TQVLMemoryStream& s) { WriteTableCommentReply(s, W("a comment")); });
            return ok([](TQVLMemoryStream& s) {
                TQVLTableState st{};
                // An arbitrary nonzero value that the GetTableState operation looks for, so that a
                // state left at its zero default cannot pass.
                st.TableState = 42;
                WriteTableStateReply(s, st);
            });
        case qvncqExportDatabaseToSQL: {
            const TQVLExportDatabaseRequest r = ReadExportDatabaseRequest(in);
            // Of the export flags only this one is recorded; the other flags the client sends are
            // not checked.
            seen.push_back(r.ExportViews ? "views" : "no views");
            return ok([](TQVLMemoryStream& s) {
                WriteTextReply(s, qvncqExportDatabaseToSQL, W("CREATE TABLE t;"));
            });
        }
        case qvncqGetFormatVersion:
            // Differs from 23.0, the default after a failure answer, and is exact in binary, so
            // the test can compare it with plain equality.
            return ok([](TQVLMemoryStream& s) { WriteFormatVersionReply(s, 24.5); });
        case qvncqGetTotalPageCount:
            // The two page counts, 7 and 3, differ from each other and from the default 0, so
            // swapped or defaulted counters show up.
            return ok([](TQVLMemoryStream& s) { WriteTotalPageCountReply(s, 7); });
        case qvncqGetFreePageCount:
            return ok([](TQVLMemoryStream& s) { WriteFreePageCountReply(s, 3); });
        case qvncqIsInTransaction:
            return Answer(c.Request, qvncplYes);
        case qvncqCommit:
            seen.push_back(ReadCommitRequest(in) ? "flush" : "no flush");
            return ok();
        case qvncqSetTableComment:
        case qvncqAlterStoredFunction:
        case qvncqAlterStoredFunctionRename: {
            const auto r = ReadNamePairRequest(in, static_cast<TQVLCommunicationRequest>(c.Request));
            // The order of the pair matters: renaming f to g must arrive as f/g, and a client that
            // swaps the two would record g/f.
            seen.push_back(WideToUtf8(r.First) + "/" + WideToUtf8(r.Second));
            return ok();
        }
        case qvncqCreateStoredFunction:
        case qvncqDropStoredFunction:
        case qvncqFindStoredFunction:
        case qvncqExportStoredFunctionsToSQL:
            seen.push_back(WideToUtf8(ReadTextRequest(in, static_cast<TQVLCommunicationRequest>(c.Request))));
            // Finding and exporting give text back; creating and dropping fall through to the
            // plain success below.
            if (c.Request == qvncqFindStoredFunction || c.Request == qvncqExportStoredFunctionsToSQL)
                return ok([&](TQVLMemoryStream& s) {
                    WriteTextReply(s, static_cast<TQVLCommunicationRequest>(c.Request), W("script"));
                });
            return ok();
        case qvncqGetStoredFunctions: {
            const auto r = ReadGetStoredFunctionsRequest(in);
            // The two flags are recorded independently: names with sorting reads "names, sorted",
            // scripts without sorting reads "scripts".
            seen.push_back(std::string(r.WithSQLScripts ? "scripts" : "names") +
                           (r.SortNamesByAlphabet ? ", sorted" : ""));
            return ok([&](TQVLMemoryStream& s) {
                TQVLWideStringList names, scripts;
                names.Add(W("f"));
                scripts.Add(W("CREATE FUNCTION f"));
                // The scripts reach the writer only when the request asked for them; otherwise it
                // gets null and writes the names alone.
                WriteStoredFunctionsReply(s, names, r.WithSQLScripts ? &scripts : nullptr);
            });
        }
        case qvncqCreateView: {
            const auto r = ReadCreateViewRequest(in);
            seen.push_back(WideToUtf8(r.ViewName) + (r.HasColumns ? " with columns" : ""));
            return ok();
        }
        case qvncqDropView: {
            const auto r = ReadDropViewRequest(in);
            seen.push_back(WideToUtf8(r.ViewName) + (r.Cascade ? " cascade" : ""));
            return ok();
        }
        // Requests without a case, such as FlushFileBuffers, Rollback or ClearCache, get a bare
        // success and leave no record. Their rows in the table therefore have an empty Seen, and
        // only the request code is checked.
        default:
            return ok();
        }
    }
};

// One row of the table shared by the first three tests, which run it against a server that
// answers, one that refuses and one that stays silent. Call must cause exactly one request when
// the server answers.
struct TOperation {
    const char* Name;
    // Not a unique key: both GetStoredFunctions rows use the same code.
    uint8_t Request;
    // Runs the operation; checks its result against the fake server's answer.
    std::function<void(TQVLClientSession&)> Call;
    // What the server read of the request ("" when nothing is checked).
    std::string Seen;
    // How a failure answer surfaces: raised (true) or turned into a default (false).
    bool FailureRaises;
};

// Built once, on first use, and then shared by the tests. A new row also needs a case in
// TFakeServer if its answer has a payload or its request is to be checked, and a case in the
// failure test's switch if FailureRaises is false.
const std::vector<TOperation>& Operations() {
    static const std::vector<TOperation> ops = {
        {"GetTablesList", qvncqGetTablesList,
         [](TQVLClientSession& s) {
             TQVLWideStringList l;
             // The list starts with an old entry to show that the operation replaces the content:
             // appending would give a count of 3 instead of 2.
             l.Add(W("stale"));
             s.GetTablesList(l);
             // Guards the access to index 1 below. A failed assertion leaves only this lambda, not
             // the test that runs it.
             ASSERT_EQ(l.Count(), 2);
             EXPECT_EQ(l.GetStrings(1), W("orders"));
         },
         "", true},
        {"GetTablesInfo", qvncqGetTablesInfo,
         [](TQVLClientSession& s) {
             const TQVLTableInfoArray info = s.GetTablesInfo(true);
             ASSERT_EQ(info.size(), 2u);
             EXPECT_EQ(info[1].Comment, W("second"));
         },
         "sorted", true},
        {"GetTableState", qvncqGetTableState,
         [](TQVLClientSession& s) { EXPECT_EQ(s.GetTableState(W("orders")).TableState, 42u); },
         "orders", true},
        {"TableExists", qvncqIsTableExists,
         [](TQVLClientSession& s) { EXPECT_TRUE(s.TableExists(W("orders"))); }, "orders", false},
        {"ExportDatabaseToSQL", qvncqExportDatabaseToSQL,
         [](TQVLClientSession& s) {
             // The mix of true and false must reach the server as "no views".
             EXPECT_EQ(s.ExportDatabaseToSQL(true, false, true, false, true, true, true, true,
                                             true, false),
                       W("CREATE TABLE t;"));
         },
         "no views", true},
        {"FlushFileBuffers", qvncqFlushFileBuffers,
         [](TQVLClientSession& s) { s.FlushFileBuffers(); }, "", true},
        {"GetFormatVersion", qvncqGetFormatVersion,
         [](TQVLClientSession& s) { EXPECT_EQ(s.GetFormatVersion(), 24.5); }, "", false},
        {"GetTotalPageCount", qvncqGetTotalPageCount,
         [](TQVLClientSession& s) { EXPECT_EQ(s.GetTotalPageCount(), 7); }, "", false},
        {"GetFreePageCount", qvncqGetFreePageCount,
         [](TQVLClientSession& s) { EXPECT_EQ(s.GetFreePageCount(), 3); }, "", false},
        {"IsDatabaseEncrypted", qvncqIsDatabaseEncrypted,
         [](TQVLClientSession& s) { EXPECT_TRUE(s.IsDatabaseEncrypted()); }, "DBDemos", false},
        {"IsDatabaseEncryptedByPassword", qvncqIsDatabaseEncryptedByPassword,
         [](TQVLClientSession& s) { EXPECT_TRUE(s.IsDatabaseEncryptedByPassword()); }, "DBDemos",
         false},
        {"IsCryptoParamsValid", qvncqIsCryptoParamsValid,
         [](TQVLClientSession& s) { EXPECT_TRUE(s.IsCryptoParamsValid()); }, "DBDemos/pw",
         false},
        {"InTransaction", qvncqIsInTransaction,
         [](TQVLClientSession& s) { EXPECT_TRUE(s.GetInTransaction()); }, "", false},
        {"StartTransaction", qvncqStartTransaction,
         [](TQVLClientSession& s) { s.StartTransaction(); }, "", true},
        {"Commit", qvncqCommit, [](TQVLClientSession& s) { s.Commit(true); }, "flush", true},
        {"Rollback", qvncqRollback, [](TQVLClientSession& s) { s.Rollback(); }, "", true},
        {"ClearCache", qvncqClearCache, [](TQVLClientSession& s) { s.ClearCache(); }, "", true},
        {"GetTableComment", qvncqGetTableComment,
         [](TQVLClientSession& s) { EXPECT_EQ(s.GetTableComment(W("t")), W("a comment")); }, "t",
         true},
        {"SetTableComment", qvncqSetTableComment,
         [](TQVLClientSession& s) { s.SetTableComment(W("t"), W("new")); }, "t/new", true},
        {"CreateStoredFunction", qvncqCreateStoredFunction,
         [](TQVLClientSession& s) { s.CreateStoredFunction(W("CREATE FUNCTION f")); },
         "CREATE FUNCTION f", true},
        {"DropStoredFunction", qvncqDropStoredFunction,
         [](TQVLClientSession& s) { s.DropStoredFunction(W("f")); }, "f", true},
        {"AlterStoredFunction", qvncqAlterStoredFunction,
         [](TQVLClientSession& s) { s.AlterStoredFunction(W("f"), W("body")); }, "f/body", true},
        {"AlterStoredFunctionRename", qvncqAlterStoredFunctionRename,
         [](TQVLClientSession& s) { s.AlterStoredFunctionRename(W("f"), W("g")); }, "f/g", true},
        {"FindStoredFunction", qvncqFindStoredFunction,
         [](TQVLClientSession& s) { EXPECT_EQ(s.FindStoredFunction(W("f")), W("script")); }, "f",
         true},
        {"GetStoredFunctions names", qvncqGetStoredFunctions,
         [](TQVLClientSession& s) {
             TQVLWideStringList names;
             // A null scripts list asks for names only, and the last argument asks for sorting,
             // hence the expected "names, sorted".
             s.GetStoredFunctions(&names, nullptr, true);
             EXPECT_EQ(names.Count(), 1);
         },
         "names, sorted", true},
        {"GetStoredFunctions scripts", qvncqGetStoredFunctions,
         [](TQVLClientSession& s) {
             std::vector<WideString> names, scripts;
             // The overload that fills vectors asks for names and scripts together, here unsorted,
             // so the server must read "scripts" with no suffix.
             s.GetStoredFunctions(names, scripts, false);
             EXPECT_EQ(scripts, std::vector<WideString>{W("CREATE FUNCTION f")});
         },
         "scripts", true},
        {"ExportStoredFunctionsToSQL", qvncqExportStoredFunctionsToSQL,
         [](TQVLClientSession& s) {
             // This argument goes both ways: the current text is sent, as the row's Seen checks,
             // and is then replaced by the text of the reply.
             WideString sql = W("current text");
             s.ExportStoredFunctionsToSQL(sql);
             EXPECT_EQ(sql, W("script"));
         },
         "current text", true},
        {"CreateView", qvncqCreateView,
         [](TQVLClientSession& s) { s.CreateView(W("v"), W("SELECT 1"), nullptr, false, W("")); },
         "v", true},
        {"DropView", qvncqDropView, [](TQVLClientSession& s) { s.DropView(W("v"), true); },
         "v cascade", true},
    };
    return ops;
}

// With a server that answers, each operation must send one command of the expected kind, hand over
// its arguments intact and leave both the answer stream empty and the session connected.
TEST(ClientSessionOperations, EachSendsItsRequestAndReadsItsAnswer) {
    for (const TOperation& op : Operations()) {
        SCOPED_TRACE(op.Name);
        TScriptedSession s;
        // Needed by the IsCryptoParamsValid row, which expects this password at the server.
        s.FCryptoParams.Password = "pw";
        s.ConnectOK();
        TFakeServer server;
        // The lambda refers to the server instead of copying it. Stored directly in Serve, the
        // server would be copied and the Seen checked below would stay empty.
        s.Serve = [&](const TCommand& c) { return server(c); };
        op.Call(s);
        // Stops before the index below if nothing was sent. The count covers the operation alone,
        // so the command of the connect must not be in the list.
        ASSERT_EQ(s.Commands.size(), 1u);
        EXPECT_EQ(s.Commands[0].Request, op.Request);
        if (!op.Seen.empty()) {
            ASSERT_EQ(server.Seen[op.Request].size(), 1u);
            EXPECT_EQ(server.Seen[op.Request][0], op.Seen);
        }
        EXPECT_EQ(s.ReceivedCommandDataStream().GetSize(), 0); // the answer was consumed
        EXPECT_TRUE(s.GetConnected());
    }
}

// Sends every operation a refusal. Rows with FailureRaises must pass on the server's code; the
// others must swallow it and return their default.
TEST(ClientSessionOperations, AFailureAnswerRaisesOrGivesTheDefault) {
    for (const TOperation& op : Operations()) {
        SCOPED_TRACE(op.Name);
        TScriptedSession s;
        s.ConnectOK();
        s.Serve = [](const TCommand& c) -> std::optional<Bytes> {
            // Echoes the request code, so the client accepts it as the answer to its own command
            // and has to deal with the failure itself.
            return test::Failure(c.Request, 11900, "refused");
        };
        if (op.FailureRaises) {
            // The exception leaves Call before its own checks run, so those checks, written for
            // the fake server's data, do not get in the way.
            EXPECT_EQ(CodeOf([&] { op.Call(s); }), 11900);
        } else {
            // A yes-question answers False; the three counters give their defaults.
            bool failed = false;
            // Call cannot be used for these rows: nothing is raised, and its checks expect a yes
            // or the fake server's numbers. Each operation is therefore called again with its
            // default spelled out.
            switch (op.Request) {
            case qvncqGetFormatVersion: EXPECT_EQ(s.GetFormatVersion(), 23.0); break;
            case qvncqGetTotalPageCount: EXPECT_EQ(s.GetTotalPageCount(), 0); break;
            case qvncqGetFreePageCount: EXPECT_EQ(s.GetFreePageCount(), 0); break;
            case qvncqIsTableExists: EXPECT_FALSE(s.TableExists(W("t"))); break;
            case qvncqIsDatabaseEncrypted: EXPECT_FALSE(s.IsDatabaseEncrypted()); break;
            case qvncqIsDatabaseEncryptedByPassword:
                EXPECT_FALSE(s.IsDatabaseEncryptedByPassword());
                break;
            case qvncqIsCryptoParamsValid: EXPECT_FALSE(s.IsCryptoParamsValid()); break;
            case qvncqIsInTransaction: EXPECT_FALSE(s.GetInTransaction()); break;
            // A row marked as not raising but without a case here fails the test instead of
            // passing unchecked.
            default: failed = true;
            }
            EXPECT_FALSE(failed);
        }
        // A refusal is still an answer, so it must not cost the session its connection.
        EXPECT_TRUE(s.GetConnected());
    }
}

// With no answer at all even the operations that turn a refusal into a default must raise, because
// a silent server says nothing about the question.
TEST(ClientSessionOperations, EveryOperationRaisesTheLostConnectionAfterItsLastAttempt) {
    for (const TOperation& op : Operations()) {
        SCOPED_TRACE(op.Name);
        TScriptedSession s;
        // Two attempts are enough to tell the operations that retry from the direct ones, which
        // send once whatever this value is.
        s.FConnectParams.CommandRetryCount = 2;
        s.ConnectOK();
        // An empty optional stands for a lost answer.
        s.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
        const int32_t code = CodeOf([&] { op.Call(s); });
        // The direct pattern names its own failure; everything else the lost connection.
        const bool direct = op.Request == qvncqExportDatabaseToSQL ||
                            op.Request == qvncqIsDatabaseEncrypted ||
                            op.Request == qvncqIsDatabaseEncryptedByPassword ||
                            op.Request == qvncqIsCryptoParamsValid;
        if (direct) {
            // Here it is enough that some code is raised; the next test checks the exact ones.
            EXPECT_NE(code, 0);
            EXPECT_EQ(s.Commands.size(), 1u);
        } else {
            EXPECT_EQ(code, ClientConnectionLostCode);
            // Both allowed attempts were used before the session gave up and disconnected.
            EXPECT_EQ(s.Commands.size(), 2u);
            EXPECT_FALSE(s.GetConnected());
        }
    }
    // The existence question never raises.
    TScriptedSession s;
    // GetDatabaseExists is not in the table, so it gets its own session. It answers False where
    // the other questions raise.
    s.ConnectOK();
    s.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
    EXPECT_FALSE(s.GetDatabaseExists());
}

// The operations that do not retry each raise a code of their own instead of the common
// lost-connection code.
TEST(ClientSessionOperations, TheDirectPatternNamesWhatFailed) {
    TScriptedSession s;
    s.ConnectOK();
    s.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
    EXPECT_EQ(CodeOf([&] { s.IsDatabaseEncrypted(); }), 11574);
    // Makes the next send fail, so IsDatabaseEncryptedByPassword fails before its command leaves,
    // while the calls around it lose their answer.
    s.SendFailures = 1;
    EXPECT_EQ(CodeOf([&] { s.IsDatabaseEncryptedByPassword(); }), 11575);
    EXPECT_EQ(CodeOf([&] { s.IsCryptoParamsValid(); }), 11578);
    EXPECT_EQ(CodeOf([&] {
                  s.ExportDatabaseToSQL(true, true, true, true, true, true, true, true, true, true);
              }),
              12150);
}

// Operations that a remote session does not offer must raise their own code locally. The session
// is connected, so the refusal cannot come from a missing connection.
TEST(ClientSessionOperations, RefusedOperations) {
    TScriptedSession s;
    s.ConnectOK();
    TQVLVariant value;
    TToken token{};
    TQVLStoredFunction* function = nullptr;
    TQVLExpressions* params = nullptr;
    WideString script = W("kept?");
    // Pairs of expected code and call. GetStoredFunctions is refused only for its arguments: with
    // both lists null there is nothing to fill, while the same operation with a list works in the
    // table above.
    const std::pair<int32_t, std::function<void()>> cases[] = {
        {11288, [&] { s.MakeExeDatabase("a", "b"); }},
        {11298, [&] { s.RemoveDatabaseFromExe(); }},
        {12254, [&] { s.CreateStoredFunction(nullptr, W("x")); }},
        {12255, [&] { s.ParseStoredFunction(nullptr, token, function, script); }},
        {12256, [&] { s.ExecuteStoredFunction(W("f"), value, nullptr); }},
        {12257, [&] { s.ParseStoredFunctionParams(nullptr, nullptr, token, params); }},
        {10888, [&] { s.CreateDatabase(); }},
        {12274, [&] { s.GetStoredFunctions(nullptr, nullptr, false); }},
    };
    for (const auto& [code, call] : cases) EXPECT_EQ(CodeOf(call), code);
    // ParseStoredFunction empties its script argument before it raises, so the text set above must
    // be gone.
    EXPECT_TRUE(script.empty());
    // These two do not raise: looking up a view gives null and the file question gives False.
    EXPECT_EQ(s.FindView(W("v")), nullptr);
    EXPECT_FALSE(s.IsQuorvanelDatabaseFile());
    EXPECT_TRUE(s.Commands.empty());
}

// On a session that was never connected the counters give the same defaults as after a failure
// answer, and they must not open a connection to find out more.
TEST(ClientSessionOperations, CountersOfADisconnectedSessionSendNothing) {
    TScriptedSession s;
    EXPECT_EQ(s.GetFormatVersion(), 23.0);
    EXPECT_EQ(s.GetTotalPageCount(), 0);
    EXPECT_EQ(s.GetFreePageCount(), 0);
    EXPECT_TRUE(s.Commands.empty());
    EXPECT_EQ(s.Connects, 0);
}

// Follows the questions about the database through three states of one session: not connected, not
// connected with a failing transport, and connected.
TEST(ClientSessionOperations, TheDatabaseQuestionsUseATemporaryConnection) {
    TFakeServer server;
    // Not connected: one untuned transport connection for the request, left afterwards.
    TScriptedSession s;
    s.Serve = [&](const TCommand& c) { return server(c); };
    EXPECT_TRUE(s.GetDatabaseExists());
    EXPECT_TRUE(s.IsDatabaseEncrypted());
    // Each question opens and leaves its own connection, so two questions make two connects and
    // two disconnects.
    EXPECT_EQ(s.Connects, 2);
    EXPECT_EQ(s.TunedConnects, 0);
    EXPECT_EQ(s.Disconnects, 2);
    EXPECT_FALSE(s.GetConnected());
    EXPECT_TRUE(s.GetDisconnected());
    // A failing transport: the existence question answers False, the others raise.
    s.ConnectFails = true;
    EXPECT_FALSE(s.GetDatabaseExists());
    // The same code that SetConnected raises when the transport cannot connect.
    EXPECT_EQ(CodeOf([&] { s.IsDatabaseEncrypted(); }), 40039);
    EXPECT_TRUE(s.GetDisconnected());
    // Connected: the session's own connection, kept.
    s.ConnectFails = false;
    s.ConnectOK();
    // The temporary connections above were counted too, so the check below compares with the count
    // at this point and not with a fixed number.
    const int connects = s.Connects;
    // Set again after the connect, so that the question is answered by the fake server whatever
    // handler ConnectOK used.
    s.Serve = [&](const TCommand& c) { return server(c); };
    EXPECT_TRUE(s.GetDatabaseExists());
    EXPECT_EQ(s.Connects, connects);
    EXPECT_TRUE(s.GetConnected());
    EXPECT_FALSE(s.GetDisconnected());
}

} // namespace
} // namespace qvl
