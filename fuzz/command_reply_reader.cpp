// The answers a client session receives, read by the session's operations and its BLOB fetch.
#include <functional>
#include <memory>
#include <stdexcept>

#include "core/memory_stream.h"
#include "core/wide_string_list.h"
#include "engines/local/local_cursor.h"
#include "fuzz/readers.h"
#include "net/command/request_bodies.h"
#include "net/remote/client_blob_transfer.h"
#include "net/remote/client_session.h"
#include "storage/schema/field_def.h"

namespace qvl::fuzz {

namespace {

// A connected session whose transport answers every command with the input.
class TReplySession : public TQVLClientSession {
public:
    // The connected state is set by hand because no connect exchange runs here; the session's
    // operations can then be called directly after construction.
    explicit TReplySession(Bytes Reply) : FReply(std::move(Reply)) {
        FConnectParams.CommandRetryCount = 1;
        FConnected = true;
        FDisconnected = false;
    }
    // The flags go back to disconnected before the base destructor runs. By then the overrides
    // below are out of reach, since a virtual call made from a base destructor no longer
    // dispatches to this class.
    ~TReplySession() override {
        FConnected = false;
        FDisconnected = true;
    }

protected:
    // Connecting, disconnecting and sending do nothing, so what an operation writes into its
    // request has no influence on the answer it gets.
    void TransportConnect(bool) override {}
    void TransportDisconnect() override {}
    void TransportSend(const std::vector<uint8_t>&) override {}
    bool TransportRepeat() override { return true; }
    // Each call returns a fresh copy of the whole input answer. An operation that receives more
    // than once therefore reads the same bytes from the start every time.
    std::vector<uint8_t> TransportReceive() override { return FReply; }
    void TransportSendMessage(const std::vector<uint8_t>&) override {}

private:
    Bytes FReply;
};

// A cursor that carries the fields a BLOB fetch looks at.
struct TReplyCursor : TQVLLocalCursor {
    // The same single field is entered in both the full and the visible list, so field number 0
    // exists in each. The open flag is set directly, as no table stands behind this cursor.
    TReplyCursor() {
        auto def = std::make_unique<TQVLFieldDef>();
        def->SetName(u"DATA");
        FFieldDefs.Add(std::move(def));
        auto visible = std::make_unique<TQVLFieldDef>();
        visible->SetName(u"DATA");
        FVisibleFieldDefs.Add(std::move(visible));
        FIsOpen = true;
    }
    // The stream list is emptied and the open flag lowered before the base destructor runs,
    // because there is no opened table to close.
    ~TReplyCursor() override {
        FBLOBStreams.clear();
        FIsOpen = false;
    }
};

// Must equal the number of branches in RunOperation: cases 0 to 13 plus the default. A new case
// needs a higher count here, which also changes the operation that larger first bytes select.
constexpr int OperationCount = 15;

// Runs operation Op of the session against its answer.
void RunOperation(int Op, TReplySession& S, size_t AnswerSize) {
    // Cases 0 to 13 drop their results and only exercise the reading; the BLOB fetch also checks
    // what it got.
    const WideString name = u"T";
    switch (Op) {
    case 0: {
        TQVLWideStringList list;
        S.GetTablesList(list);
        break;
    }
    case 1: S.GetTablesInfo(true); break;
    case 2: S.GetTableState(name); break;
    case 3: S.TableExists(name); break;
    case 4: S.GetFormatVersion(); break;
    case 5: S.GetTotalPageCount(); break;
    case 6: S.GetFreePageCount(); break;
    case 7: S.GetTableComment(name); break;
    case 8: S.FindStoredFunction(name); break;
    case 9: {
        TQVLWideStringList names, scripts;
        S.GetStoredFunctions(&names, &scripts, true);
        break;
    }
    case 10: {
        WideString sql;
        S.ExportStoredFunctionsToSQL(sql);
        break;
    }
    case 11:
        S.ExportDatabaseToSQL(true, true, true, true, true, true, true, true, true, true);
        break;
    case 12: S.Commit(true); break;
    case 13: S.IsDatabaseEncrypted(); break;
    // Reached with Op 14 only, since the caller reduces the byte modulo OperationCount.
    default: {
        TReplyCursor cursor;
        TQVLClientBLOBTransfer blobs(cursor);
        TQVLStream* value = blobs.InternalCreateBlobStream(S, 1, false, 0, bomRead);
        if (value == nullptr) throw std::logic_error("a fetched BLOB has no stream");
        // The value comes from the answer: never larger than it.
        if (value->GetSize() < 0 || static_cast<uint64_t>(value->GetSize()) > AnswerSize)
            throw std::logic_error("a BLOB value larger than its answer");
        // The stream is held through a raw pointer and not deleted here, so its size is checked
        // before the streams are cleared.
        blobs.ClearBLOBStreams(false);
        break;
    }
    }
}

} // namespace

// Input: byte 0 chooses the operation, the rest is the whole answer (request, reply, data).
bool RunCommandReply(const uint8_t* Data, size_t Size) {
    // Without a first byte there is no operation to choose. An input of one byte is accepted and
    // gives an empty answer.
    if (Size == 0) return false;
    // Every byte value maps to an operation: 14 gives the BLOB fetch, 15 wraps to 0 and 16 to 1.
    const int op = Data[0] % OperationCount;
    TReplySession session(Bytes(Data + 1, Data + Size));
    // Size - 1 leaves out the operation byte, so the BLOB size is measured against the answer
    // alone.
    return Guarded([&] { RunOperation(op, session, Size - 1); });
}

// Each operation gets a successful answer in the layout RunCommandReply takes apart, and the
// table-exists question gets a failure as well.
std::vector<Bytes> SeedCommandReply() {
    std::vector<Bytes> seeds;
    // An empty Write is allowed and leaves a seed of three bytes: operation, request and reply.
    // The operation numbers must match the cases of RunOperation.
    const auto add = [&](int Op, uint8_t Request, uint8_t Reply,
                         const std::function<void(TQVLMemoryStream&)>& Write) {
        TQVLMemoryStream s;
        if (Write) Write(s);
        Bytes seed{static_cast<uint8_t>(Op), Request, Reply};
        if (s.GetSize() > 0) seed.insert(seed.end(), s.GetMemory(), s.GetMemory() + s.GetSize());
        seeds.push_back(std::move(seed));
    };
    const uint8_t ok = qvncplOperationSucceed;
    add(0, qvncqGetTablesList, ok, [](TQVLMemoryStream& s) {
        TQVLWideStringList l;
        l.Add(u"country");
        WriteTablesListReply(s, l);
    });
    // One entry has only a name and the other only a comment, so the seed holds both filled and
    // empty texts.
    add(1, qvncqGetTablesInfo, ok, [](TQVLMemoryStream& s) {
        TQVLTableInfoArray info(2);
        info[0].TableName = u"a";
        info[1].Comment = u"b";
        WriteTablesInfoReply(s, info);
    });
    add(2, qvncqGetTableState, ok, [](TQVLMemoryStream& s) { WriteTableStateReply(s, {}); });
    // The reply code itself carries the yes, so no data follows.
    add(3, qvncqIsTableExists, qvncplYes, {});
    add(4, qvncqGetFormatVersion, ok, [](TQVLMemoryStream& s) { WriteFormatVersionReply(s, 24); });
    add(5, qvncqGetTotalPageCount, ok, [](TQVLMemoryStream& s) { WriteTotalPageCountReply(s, 9); });
    add(6, qvncqGetFreePageCount, ok, [](TQVLMemoryStream& s) { WriteFreePageCountReply(s, 1); });
    add(7, qvncqGetTableComment, ok, [](TQVLMemoryStream& s) { WriteTableCommentReply(s, u"c"); });
    add(8, qvncqFindStoredFunction, ok, [](TQVLMemoryStream& s) {
        WriteTextReply(s, qvncqFindStoredFunction, u"CREATE FUNCTION f");
    });
    // Both lists are written, matching the call in RunOperation, which asks for names and scripts
    // together.
    add(9, qvncqGetStoredFunctions, ok, [](TQVLMemoryStream& s) {
        TQVLWideStringList names, scripts;
        names.Add(u"f");
        scripts.Add(u"CREATE FUNCTION f");
        WriteStoredFunctionsReply(s, names, &scripts);
    });
    add(10, qvncqExportStoredFunctionsToSQL, ok, [](TQVLMemoryStream& s) {
        WriteTextReply(s, qvncqExportStoredFunctionsToSQL, u"script");
    });
    add(11, qvncqExportDatabaseToSQL, ok, [](TQVLMemoryStream& s) {
        WriteTextReply(s, qvncqExportDatabaseToSQL, u"script");
    });
    add(12, qvncqCommit, ok, {});
    // A failure answer to a yes-question reads as No.
    add(3, qvncqIsTableExists, qvncplOperationFailed,
        [](TQVLMemoryStream& s) { WriteFailureReply(s, {11305, u"locked"}); });
    add(13, qvncqIsDatabaseEncrypted, qvncplNo, {});
    // The declared size of 3 matches the three bytes written after it, so the value stays below
    // the answer size that RunOperation compares it with.
    add(14, qvncqReadBLOBValue, ok, [](TQVLMemoryStream& s) {
        const uint8_t v[3] = {1, 2, 3};
        WriteBLOBSize(s, 3, 11219);
        s.WriteBuffer(v, 3);
    });
    return seeds;
}

} // namespace qvl::fuzz
