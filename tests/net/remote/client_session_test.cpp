// The client session's connect, command exchange, retry, answer check, messages and the
// transport's disconnect notices, over a scripted server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/stream_helpers.h"
#include "platform/exception.h"
#include "tests/net/remote/scripted_session.h"

namespace qvl {
namespace {

using test::Answer;
using test::Bytes;
using test::TCommand;
using test::TScriptedSession;

// Returns the native code of the EQVLException that the step raises, or 0 when nothing is raised.
// Exceptions of other types pass through.
int32_t CodeOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

// Catches every std::exception and copies its text, which would otherwise end with the exception.
// An empty result means that nothing was raised.
std::string MessageOf(const std::function<void()>& Step) {
    try {
        Step();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Follows one connect in both directions: the session's settings must reach the server's reader,
// and the options in the reply must end up in the session's fields. Then it disconnects.
TEST(ClientSession, ConnectSendsTheDatabaseAndReadsItsOptions) {
    TScriptedSession s;
    s.FMinCacheSize = 1429;
    s.FMaxCacheSize = 1048576;
    s.FCaseInsensitive = true;
    s.FCryptoParams.Password = "secret";
    TQVLConnectDatabaseRequest seen;
    // The handler runs inside SetConnected. It stores the request in a variable of the test,
    // because the checks come after the connect has returned.
    s.Serve = [&](const TCommand& c) -> std::optional<Bytes> {
        TQVLMemoryStream body;
        body.Write(c.Body.data(), static_cast<int32_t>(c.Body.size()));
        body.SetPosition(0);
        ReadConnectDatabaseRequest(body, seen);
        return Answer(qvncqConnectDatabase, qvncplOperationSucceed, [](TQVLMemoryStream& a) {
            TQVLConnectDatabaseReply r;
            r.Options.PageSize = 8192;
            r.Exclusive = true;
            WriteConnectDatabaseReply(a, r);
        });
    };
    EXPECT_FALSE(s.GetConnected());
    EXPECT_TRUE(s.GetDisconnected());
    s.SetConnected(true);
    EXPECT_TRUE(s.GetConnected());
    EXPECT_FALSE(s.GetDisconnected());
    EXPECT_FALSE(s.GetConnecting());
    // An ordinary connect uses the tuned transport connection, unlike the temporary one made for a
    // single question.
    EXPECT_EQ(s.TunedConnects, 1);
    ASSERT_EQ(s.Commands.size(), 1u);
    EXPECT_EQ(s.Commands[0].Request, qvncqConnectDatabase);
    EXPECT_EQ(seen.DatabaseName, "DBDemos");
    EXPECT_EQ(seen.MinCacheSize, 1429);
    EXPECT_EQ(seen.MaxCacheSize, 1048576);
    EXPECT_EQ(seen.CryptoParams.Password, "secret");
    EXPECT_TRUE(seen.CaseInsensitive);
    EXPECT_EQ(s.FOptions.PageSize, 8192u);
    EXPECT_TRUE(s.FExclusive);

    // Leaving sends nothing for the database: only the transport is left.
    s.SetConnected(false);
    EXPECT_FALSE(s.GetConnected());
    // Still the one command of the connect.
    EXPECT_EQ(s.Commands.size(), 1u);
    EXPECT_EQ(s.Disconnects, 1);
}

// Breaks the connect at each stage in turn and checks the code raised, the code reported to the
// error handler, the clean-up and that the same session can connect afterwards.
TEST(ClientSession, AFailedConnectLeavesTheSessionDisconnected) {
    struct TCase {
        const char* Name;
        bool TransportFails;
        int SendFailures;
        std::function<std::optional<Bytes>(const TCommand&)> Serve;
        int32_t Code;
        // Not the code that is raised: a failed transport raises 40039 but reports 60044.
        int32_t Reported; // the OnError code, 0 when none
    };
    // Ordered by how far the connect gets. The first two rows need no handler, since no command
    // reaches the server.
    const TCase cases[] = {
        {"transport", true, 0, nullptr, 40039, 60044},
        {"send", false, 1, nullptr, 11512, 60041},
        {"no answer", false, 0, [](const TCommand&) { return std::optional<Bytes>(); }, 11513,
         60042},
        {"refused", false, 0,
         [](const TCommand&) -> std::optional<Bytes> {
             return test::Failure(qvncqConnectDatabase, 11302, "no such database");
         },
         11302, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedSession s;
        s.ConnectFails = c.TransportFails;
        s.SendFailures = c.SendFailures;
        s.Serve = c.Serve;
        EXPECT_EQ(CodeOf([&] { s.SetConnected(true); }), c.Code);
        EXPECT_FALSE(s.GetConnected());
        EXPECT_TRUE(s.GetDisconnected());
        EXPECT_FALSE(s.GetConnecting());
        // For the refused row only the raised code is checked, not whether something was reported.
        if (c.Reported != 0) {
            ASSERT_FALSE(s.Errors.empty());
            EXPECT_EQ(s.Errors[0].first, c.Reported);
        }
        // A transport connection that was made is left again.
        EXPECT_EQ(s.Disconnects, c.TransportFails ? 0 : 1);
        // The next connect starts afresh.
        s.ConnectFails = false;
        // Clears what the row may have left behind, so that only the session's own state could
        // spoil the second connect.
        s.SendFailures = 0;
        s.ConnectOK();
        EXPECT_TRUE(s.GetConnected());
    }
}

// Sends one command with the retry: StartTransaction's, whose answer is lost Lost times.
struct TRetryRun {
    int32_t Code = 0;
    std::vector<TCommand> Commands;
    bool Connected = false;
};
// Connects, loses the first answers, runs StartTransaction and returns what happened. The losses
// and send failures are set after the connect, so they affect the command alone.
TRetryRun RunWithLostAnswers(int32_t RetryCount, int Lost, int SendFailures = 0) {
    TScriptedSession s;
    s.FConnectParams.CommandRetryCount = RetryCount;
    s.ConnectOK();
    int answered = 0;
    s.Serve = [&](const TCommand& c) -> std::optional<Bytes> {
        // Counts the requests as they arrive: with Lost = 1 the first request gets no answer (0 <
        // 1) and the second one does (1 < 1 is false).
        if (answered++ < Lost) return std::nullopt;
        return Answer(c.Request, qvncplOperationSucceed);
    };
    s.SendFailures = SendFailures;
    TRetryRun r;
    r.Code = CodeOf([&] { s.StartTransaction(); });
    // Copied, because the session ends with this function.
    r.Commands = s.Commands;
    r.Connected = s.GetConnected();
    return r;
}

TEST(ClientSession, ARetrySendsTheWholeCommandAgainUnderItsFirstRequest) {
    struct TCase {
        int32_t RetryCount;
        int Lost;
        size_t Attempts;
        int32_t Code;
    };
    // The expected attempts are the smaller of Lost + 1 and the retry count, which counts as at
    // least 1. For {5, 1} that is min(2, 5) = 2, for {5, 5} it is min(6, 5) = 5, and for {-3, 1}
    // it is min(2, 1) = 1.
    const TCase cases[] = {
        {5, 0, 1, 0},
        {5, 1, 2, 0},                        // one lost answer: the retry runs once
        {5, 4, 5, 0},                        // the last attempt succeeds
        {5, 5, 5, ClientConnectionLostCode}, // every answer lost: the outcome is unknown
        {0, 1, 1, ClientConnectionLostCode}, // 0 still makes one attempt
        {-3, 1, 1, ClientConnectionLostCode},
        {1, 0, 1, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.RetryCount << " attempts, " << c.Lost << " lost");
        const TRetryRun r = RunWithLostAnswers(c.RetryCount, c.Lost);
        EXPECT_EQ(r.Code, c.Code);
        ASSERT_EQ(r.Commands.size(), c.Attempts);
        for (size_t i = 0; i < r.Commands.size(); ++i) {
            EXPECT_EQ(r.Commands[i].Request, qvncqStartTransaction);
            // Every attempt after the first is the transport's repeat of the same command.
            EXPECT_EQ(r.Commands[i].Repeat, i > 0);
        }
        // The session stays connected only if some attempt was answered; running out of attempts
        // disconnects it.
        EXPECT_EQ(r.Connected, c.Code == 0);
    }
}

// A send that fails differs from a lost answer: the server has seen nothing, so the second attempt
// must be a first sending and not be marked as a repeat.
TEST(ClientSession, ACommandThatNeverReachedTheTransportIsSentAgainWhole) {
    TScriptedSession s;
    s.ConnectOK();
    s.Serve = [](const TCommand& c) -> std::optional<Bytes> {
        return Answer(c.Request, qvncplOperationSucceed);
    };
    s.SendFailures = 1;
    s.Commit(true);
    // The failed send does not appear in the list, so the one command here is the second attempt.
    ASSERT_EQ(s.Commands.size(), 1u);
    EXPECT_FALSE(s.Commands[0].Repeat);
    EXPECT_EQ(s.Commands[0].Request, qvncqCommit);
    EXPECT_EQ(s.Commands[0].Body, Bytes{0xFF}); // the body travels on the second attempt too
    // The retry number stays readable after the command: the first attempt failed and the second
    // succeeded.
    EXPECT_EQ(s.GetRetry(), 2);
    ASSERT_FALSE(s.Errors.empty());
    EXPECT_EQ(s.Errors[0].first, 60041);
}

// Each lost answer multiplies the two receive time-outs by retry / 4 + 1, and the growth builds on
// the previous result, including after the last attempt.
TEST(ClientSession, RetriesGrowTheTimeOutsTheyWaited) {
    TScriptedSession s;
    s.ConnectOK();
    s.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
    EXPECT_EQ(CodeOf([&] { s.Rollback(); }), ClientConnectionLostCode);
    // Five lost answers: x1.25, x1.5, x1.75, x2, x2.25, each truncated.
    int32_t start = 1000, receive = 2000;
    for (int retry = 1; retry <= 5; ++retry) {
        start = static_cast<int32_t>(start * (retry / 4.0 + 1));
        receive = static_cast<int32_t>(receive * (retry / 4.0 + 1));
    }
    EXPECT_EQ(s.FConnectParams.StartReceiveTimeOut, start);
    EXPECT_EQ(s.FConnectParams.ReceiveTimeOut, receive);
    // No send failed, so the send time-out keeps its value.
    EXPECT_EQ(s.FConnectParams.SendTimeOut, 3000);

    // A failed send grows the send time-out; past Int32 the growth is a range error.
    TScriptedSession t;
    t.ConnectOK();
    // The first growth already gives 2500000000, above the Int32 maximum of 2147483647, so the
    // range error replaces the lost-connection code.
    t.FConnectParams.StartReceiveTimeOut = 2000000000;
    t.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
    EXPECT_THROW(t.Rollback(), ERangeError);
}

// An answer other than success makes Commit raise. The server's code and message are used if there
// is a message; otherwise a general code and text take their place.
TEST(ClientSession, TheAnswerCheckRaisesTheServersFailure) {
    struct TCase {
        const char* Name;
        Bytes Answer;
        int32_t Code;
        const char* Text;
    };
    // The percent sign in the first message must come through unchanged. In the second row the
    // server's code 11305 gives way to 60000 because the message is empty. In the third, yes is a
    // valid reply to a question but not to a commit.
    const TCase cases[] = {
        {"failure", test::Failure(qvncqCommit, 11305, "table locked 100%"), 11305,
         "Error - remote command failed. ReplyNo = 4, error message:\r\ntable locked 100%"},
        // A failure with an empty message is 8 bytes of data: the server said nothing.
        {"empty failure", test::Failure(qvncqCommit, 11305, ""), 60000,
         "ReplyNo = 4, error message:\r\nUnknown error"},
        {"yes for success", Answer(qvncqCommit, qvncplYes), 60000,
         "ReplyNo = 1, error message:\r\nUnknown error"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedSession s;
        s.ConnectOK();
        s.Serve = [&](const TCommand&) -> std::optional<Bytes> { return c.Answer; };
        std::string text;
        int32_t code = 0;
        // Written out instead of using CodeOf, because code and text must come from the same
        // exception.
        try {
            s.Commit(false);
        } catch (const EQVLException& e) {
            code = e.NativeError();
            text = e.what();
        }
        EXPECT_EQ(code, c.Code);
        EXPECT_NE(text.find(c.Text), std::string::npos) << text;
        EXPECT_TRUE(s.GetConnected()); // a failure answer keeps the connection
    }
    // A failure answer whose message is cut raises the reader's code.
    TScriptedSession s;
    s.ConnectOK();
    s.Serve = [](const TCommand&) -> std::optional<Bytes> {
        Bytes a = test::Failure(qvncqCommit, 1, "a long message");
        // Cuts the end off the message, so reading it fails and the reader's code is raised
        // instead of the server's code 1.
        a.resize(a.size() - 3);
        return a;
    };
    EXPECT_EQ(CodeOf([&] { s.Commit(false); }), 10864);
}

// While disconnected the setting is only stored. When connected it is sent once, and although the
// server stays silent there is no retry, no exception and no disconnect.
TEST(ClientSession, CaseInsensitiveIsSentOnlyWhenConnectedAndAwaitsNoAnswer) {
    TScriptedSession s;
    s.SetCaseInsensitive(true);
    EXPECT_TRUE(s.GetCaseInsensitive());
    EXPECT_TRUE(s.Commands.empty());
    s.ConnectOK();
    s.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
    s.SetCaseInsensitive(false);
    ASSERT_EQ(s.Commands.size(), 1u);
    EXPECT_EQ(s.Commands[0].Request, qvncqSetCaseInsensitive);
    // False travels as the byte 0x00, just as the true flag of Commit travels as 0xFF.
    EXPECT_EQ(s.Commands[0].Body, Bytes{0x00});
    EXPECT_TRUE(s.GetConnected());
}

// The first byte decides which handler gets a message. With 32 the command handler receives the
// bytes after it, so {32, 7, 8} arrives as {7, 8}; with 1 the other handler receives the whole
// message, first byte included.
TEST(ClientSession, MessagesGoToTheirHandlers) {
    TScriptedSession s;
    std::vector<Bytes> commands, messages;
    const Bytes command{32, 7, 8}, text{1, 'h', 'i'};
    // Without handlers both are dropped.
    s.ReceiveMessage(command.data(), 3);
    s.ReceiveMessage(text.data(), 3);
    s.OnReceiveCommandMessage = [&](const uint8_t* B, int32_t N) { commands.emplace_back(B, B + N); };
    s.OnReceiveMessage = [&](const uint8_t* B, int32_t N) { messages.emplace_back(B, B + N); };
    s.ReceiveMessage(command.data(), 3);
    s.ReceiveMessage(text.data(), 3);
    // One entry each, although every message was received twice: those that came before the
    // handlers were set are not kept for later.
    EXPECT_EQ(commands, (std::vector<Bytes>{{7, 8}}));
    EXPECT_EQ(messages, (std::vector<Bytes>{text}));

    s.SendMessage(text.data(), 3);
    EXPECT_EQ(s.Messages, (std::vector<Bytes>{text}));
}

// Both notices must close the remote datasets once and disconnect the session. The handler's
// argument tells them apart: true for OnDisconnect, false for DoCloseSessionOnNetworkError.
TEST(ClientSession, TransportNoticesDisconnectTheSession) {
    struct TCase {
        bool ServerShutdown;
    };
    for (const TCase c : {TCase{true}, TCase{false}}) {
        TScriptedSession s;
        std::vector<bool> closed;
        s.OnDisconnectRemoteDatasets = [&](bool Shutdown) { closed.push_back(Shutdown); };
        // Not connected: nothing happens.
        if (c.ServerShutdown)
            s.OnDisconnect();
        else
            s.DoCloseSessionOnNetworkError();
        EXPECT_TRUE(closed.empty());
        s.ConnectOK();
        if (c.ServerShutdown)
            s.OnDisconnect();
        else
            s.DoCloseSessionOnNetworkError();
        EXPECT_EQ(closed, std::vector<bool>{c.ServerShutdown});
        EXPECT_FALSE(s.GetConnected());
        EXPECT_TRUE(s.GetDisconnected());
        // Nothing more is sent: an operation fails at once with the lost connection.
        s.Commands.clear();
        EXPECT_EQ(CodeOf([&] { s.StartTransaction(); }), ClientConnectionLostCode);
        EXPECT_TRUE(s.Commands.empty());
    }
}

// The notice arrives from within the handler, while SetConnected still waits for its answer. The
// connect must then fail with a message that names the server it tried.
TEST(ClientSession, TheServerEndingTheSessionWhileConnectingIsRefusedByName) {
    TScriptedSession s;
    s.FConnectParams.RemoteHost = "127.0.0.1";
    s.FConnectParams.RemotePort = 16000;
    s.Serve = [&](const TCommand&) -> std::optional<Bytes> {
        // The notice itself raises in this state. CodeOf catches the exception here, so the
        // connect fails through the missing answer that follows.
        EXPECT_EQ(CodeOf([&] { s.OnDisconnect(); }), 11335);
        return std::nullopt;
    };
    const std::string text = MessageOf([&] { s.SetConnected(true); });
    EXPECT_NE(text.find("Cannot connect to remote database server"), std::string::npos) << text;
    EXPECT_NE(text.find("RemotePort = 16000"), std::string::npos) << text;
    EXPECT_FALSE(s.GetConnected());
}

// A disconnect notice on another thread while a command waits for its answer: the notice
// waits for the command, which ends at once (the transport is disconnecting), and only then are
// the datasets closed.
TEST(ClientSessionConcurrency, ADisconnectNoticeWaitsForTheRunningCommand) {
    for (const bool shutdown : {true, false}) {
        TScriptedSession s;
        s.ConnectOK();
        // Shared between the command's thread and the notice thread, hence atomic.
        std::atomic<bool> running{false}, disconnecting{false}, closedDuringCommand{false};
        std::atomic<int> closed{0};
        s.OnDisconnectRemoteDatasets = [&](bool) {
            // Runs on the thread that gives the notice. If running is still set, the datasets were
            // closed under a command in progress.
            if (running.load()) closedDuringCommand = true;
            ++closed;
        };
        s.Serve = [](const TCommand&) { return std::optional<Bytes>(); };
        // Runs on the command's thread in place of the transport's wait, and marks with running
        // the time in which the datasets must not be closed.
        s.OnReceive = [&] {
            running = true;
            // The transport's receive: it ends when the record is disconnecting (bounded).
            for (int i = 0; i < 5000 && !disconnecting.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            running = false;
        };
        std::thread notice([&] {
            // Holds the notice back until the command is waiting for its answer. The limit of 5000
            // short sleeps lets a broken test fail instead of hanging.
            for (int i = 0; i < 5000 && !running.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Must come before the notice. The notice waits for the command, and the command's
            // wait ends early only when it sees this flag; in the other order both would sit until
            // the limit runs out.
            disconnecting = true;
            if (shutdown)
                s.OnDisconnect();
            else
                s.DoCloseSessionOnNetworkError();
        });
        // GetInTransaction turns a failure answer into False, but here the connection itself is
        // gone, so it raises.
        EXPECT_EQ(CodeOf([&] { s.GetInTransaction(); }), ClientConnectionLostCode);
        // The handler may still be running when the command returns, so its results are read only
        // after the join. A thread that is still joinable when destroyed would also end the
        // program.
        notice.join();
        EXPECT_EQ(closed.load(), 1);
        EXPECT_FALSE(closedDuringCommand.load());
        EXPECT_FALSE(s.GetConnected());
    }
}

} // namespace
} // namespace qvl
