/*
 * Turns an outgoing header and data stream into one contiguous frame, and takes an arriving frame
 * apart into the received header and stream. Sending runs from SendCommand through the virtual
 * SendBuffer, with failures going to the virtual DoOnError; arriving vectors pass a size check and
 * go on to the virtual pointer-and-length overloads. A caller fills the sent header and stream
 * before SendCommand, which empties the stream on its way out. The transport hooks do nothing in
 * this base, while the engine operations refuse by raising, so a derived session overrides what it
 * supports.
 */
#include "net/transport/network_session.h"

#include <cstring>
#include <limits>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "platform/format.h"
#include "storage/schema/view_def.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// Being noreturn, it lets the stubs below that return a value end in this call without a return
// statement.
[[noreturn]] void NotServed(const char* Operation) {
    throw EQVLException(50724, msg::SessionOperationNotSupported, {std::string(Operation)});
}

} // namespace

// Both streams exist from construction on, so the methods dereference them without a null check.
TQVLNetworkSession::TQVLNetworkSession()
    : FSentCommandDataStream(std::make_unique<TQVLMemoryStream>()),
      FReceivedCommandDataStream(std::make_unique<TQVLMemoryStream>()) {}

TQVLNetworkSession::~TQVLNetworkSession() {
    // Runs in the destructor body, while the streams and the send frame still exist. A derived
    // session's own members are already destroyed by then, and virtual calls no longer reach its
    // overrides.
    DetachOnDestroy();
}

void TQVLNetworkSession::ReceiveData(uint8_t* Buffer, int32_t BufferSize) {
    // Checked before any state changes; a negative size is refused here too, so the subtractions
    // below cannot go negative.
    if (BufferSize < CommunicationCommandHeaderSize)
        throw EQVLException(11511, msg::CommandBufferTooShort,
                            {static_cast<int64_t>(BufferSize),
                             static_cast<int64_t>(CommunicationCommandHeaderSize)});
    // None of this class's methods sets the flag back to false.
    FCommandReceived = true;
    TQVLMemoryStream& stream = *FReceivedCommandDataStream;
    // Sized before the copy so that the memory fits the new payload, and so that no tail of a
    // longer earlier command remains.
    stream.SetSize(BufferSize - CommunicationCommandHeaderSize);
    FReceivedCommandHeader.Request = Buffer[0];
    FReceivedCommandHeader.Reply = Buffer[1];
    // A buffer of exactly the header's size is a valid command without data; the copy is then
    // skipped and the stream stays empty.
    if (BufferSize > CommunicationCommandHeaderSize)
        std::memcpy(stream.GetMemory(), Buffer + CommunicationCommandHeaderSize,
                    static_cast<size_t>(BufferSize - CommunicationCommandHeaderSize));
    stream.SetPosition(0);
}

void TQVLNetworkSession::ReceiveData(std::vector<uint8_t> Buffer) {
    // Tested before the narrowing cast: 2147483648 bytes would otherwise become a negative length.
    if (Buffer.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EIntOverflow();
    ReceiveData(Buffer.data(), static_cast<int32_t>(Buffer.size()));
}

// The vector is destroyed when this returns, so an override of the pointer overload has to copy
// what it wants to keep.
void TQVLNetworkSession::ReceiveMessage(std::vector<uint8_t> Buffer) {
    if (Buffer.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        throw EIntOverflow();
    ReceiveMessage(Buffer.data(), static_cast<int32_t>(Buffer.size()));
}

bool TQVLNetworkSession::SendCommand() {
    TQVLMemoryStream& stream = *FSentCommandDataStream;
    // Cleans up on every exit: success, reported failure, or an exception. It is declared before
    // the size test so that an oversized command is emptied as well.
    struct TEmptied {
        TQVLMemoryStream& S;
        std::vector<uint8_t>& Frame;
        ~TEmptied() {
            Quietly([&] { S.Empty(); });
            // Swapping with a temporary gives the memory back, which clearing would not. A frame
            // with capacity 65536 stays for the next command, one grown to 100000 is released, and
            // one moved out by SendBuffer normally has nothing left to release.
            if (Frame.capacity() > KeptSendFrameCapacity) std::vector<uint8_t>().swap(Frame);
        }
    } emptied{stream, FSendFrame};
    const int64_t dataSize = stream.GetSize();
    // The limit leaves room for the header, so the whole frame's length still fits a signed 32-bit
    // integer.
    if (dataSize > std::numeric_limits<int32_t>::max() - CommunicationCommandHeaderSize)
        throw EIntOverflow();
    std::vector<uint8_t>& buffer = FSendFrame;
    // Sets the exact length whether the frame still holds the previous command or was moved out,
    // so no old bytes trail the new ones.
    buffer.resize(static_cast<size_t>(dataSize + CommunicationCommandHeaderSize));
    buffer[0] = FSentCommandHeader.Request;
    buffer[1] = FSentCommandHeader.Reply;
    if (dataSize > 0)
        std::memcpy(buffer.data() + CommunicationCommandHeaderSize, stream.GetMemory(),
                    static_cast<size_t>(dataSize));
    stream.SetPosition(0);
    // Stays -1 unless an EQVLException supplies a native code; an exception of unknown type also
    // leaves the text empty.
    int32_t native = -1;
    std::string text;
    try {
        SendBuffer(buffer);
        return true;
    } catch (const EQVLException& error) {
        native = error.NativeError();
        text = error.Message();
    } catch (const Exception& error) {
        text = error.Message();
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
    }
    // Called outside the try block, so an exception from an override reaches SendCommand's caller.
    // The cleanup has not run yet, so the sent header and stream are still filled at this point.
    DoOnError(60041, native,
              Format(msg::CommandSendError, {static_cast<int64_t>(FSentCommandHeader.Request),
                                             static_cast<int64_t>(FSentCommandHeader.Reply),
                                             static_cast<int64_t>(SessionID()), text}));
    return false;
}

// With this base version SendCommand returns true although nothing has been sent.
void TQVLNetworkSession::SendBuffer(std::vector<uint8_t>& /*Buffer*/) {}
void TQVLNetworkSession::SendMessage(const uint8_t* /*Buffer*/, int32_t /*BufferSize*/) {}
void TQVLNetworkSession::ReceiveMessage(const uint8_t* /*Buffer*/, int32_t /*BufferSize*/) {}
void TQVLNetworkSession::DoCloseSessionOnNetworkError() {}
// Without an override, a failed send shows only in SendCommand's false result.
void TQVLNetworkSession::DoOnError(int32_t /*ErrorCode*/, int32_t /*NativeError*/,
                                   const std::string& /*Text*/) {}

// ---- Engine session operations not served ------------------------------------------------

void TQVLNetworkSession::FlushFileBuffers() { NotServed("FlushFileBuffers"); }
double TQVLNetworkSession::GetFormatVersion() { NotServed("GetFormatVersion"); }
int32_t TQVLNetworkSession::GetTotalPageCount() { NotServed("GetTotalPageCount"); }
int32_t TQVLNetworkSession::GetFreePageCount() { NotServed("GetFreePageCount"); }
bool TQVLNetworkSession::IsDatabaseEncrypted() { NotServed("IsDatabaseEncrypted"); }
bool TQVLNetworkSession::IsDatabaseEncryptedByPassword() {
    NotServed("IsDatabaseEncryptedByPassword");
}
bool TQVLNetworkSession::IsCryptoParamsValid() { NotServed("IsCryptoParamsValid"); }
bool TQVLNetworkSession::GetDatabaseExists() { NotServed("GetDatabaseExists"); }
void TQVLNetworkSession::GetTablesList(TQVLWideStringList&) { NotServed("GetTablesList"); }
TQVLTableInfoArray TQVLNetworkSession::GetTablesInfo(bool) { NotServed("GetTablesInfo"); }
TQVLTableState TQVLNetworkSession::GetTableState(const WideString&) {
    NotServed("GetTableState");
}
// Raising instead of returning false keeps an unserved call from being taken for a missing table.
bool TQVLNetworkSession::TableExists(const WideString&) { NotServed("TableExists"); }
WideString TQVLNetworkSession::ExportDatabaseToSQL(bool, bool, bool, bool, bool, bool, bool, bool,
                                                   bool, bool) {
    NotServed("ExportDatabaseToSQL");
}
void TQVLNetworkSession::LoadDatabaseFromStream(TQVLStream&) {
    NotServed("LoadDatabaseFromStream");
}
void TQVLNetworkSession::SaveDatabaseToStream(TQVLStream&, TQVLCompressionAlgorithm, uint8_t,
                                              int32_t) {
    NotServed("SaveDatabaseToStream");
}
void TQVLNetworkSession::MakeExeDatabase(const AnsiString&, const AnsiString&) {
    NotServed("MakeExeDatabase");
}
void TQVLNetworkSession::RemoveDatabaseFromExe() { NotServed("RemoveDatabaseFromExe"); }
bool TQVLNetworkSession::IsQuorvanelDatabaseFile() { NotServed("IsQuorvanelDatabaseFile"); }
// Raises even for this plain query, so code shared with other sessions cannot probe for a
// transaction here without handling the exception.
bool TQVLNetworkSession::GetInTransaction() { NotServed("GetInTransaction"); }
void TQVLNetworkSession::StartTransaction() { NotServed("StartTransaction"); }
void TQVLNetworkSession::Commit(bool) { NotServed("Commit"); }
void TQVLNetworkSession::Rollback() { NotServed("Rollback"); }
void TQVLNetworkSession::CreateStoredFunction(const WideString&) {
    NotServed("CreateStoredFunction");
}
// The pointer is neither stored nor deleted, so ownership stays where it was before the call.
void TQVLNetworkSession::CreateStoredFunction(TQVLStoredFunction*, const WideString&) {
    NotServed("CreateStoredFunction");
}
void TQVLNetworkSession::ParseStoredFunction(TQVLLexer*, TToken&, TQVLStoredFunction*&,
                                             WideString&) {
    NotServed("ParseStoredFunction");
}
void TQVLNetworkSession::DropStoredFunction(const WideString&) { NotServed("DropStoredFunction"); }
void TQVLNetworkSession::AlterStoredFunction(const WideString&, const WideString&) {
    NotServed("AlterStoredFunction");
}
void TQVLNetworkSession::AlterStoredFunctionRename(const WideString&, const WideString&) {
    NotServed("AlterStoredFunctionRename");
}
// ResultValue keeps its earlier content, since the call raises before anything is written.
bool TQVLNetworkSession::ExecuteStoredFunction(const WideString&, TQVLVariant&, TQVLSQLParams*) {
    NotServed("ExecuteStoredFunction");
}
WideString TQVLNetworkSession::FindStoredFunction(const WideString&) {
    NotServed("FindStoredFunction");
}
TQVLStoredFunction* TQVLNetworkSession::GetStoredFunctionByName(const WideString&) {
    NotServed("GetStoredFunctionByName");
}
TQVLStoredFunction* TQVLNetworkSession::ParseStoredFunctionParams(TQVLLexer*, TQVLStoredFunction*,
                                                                  TToken&, TQVLExpressions*&) {
    NotServed("ParseStoredFunctionParams");
}
void TQVLNetworkSession::GetStoredFunctions(std::vector<WideString>&, std::vector<WideString>&,
                                            bool) {
    NotServed("GetStoredFunctions");
}
// Reports the same operation name as the vector overload, so the error does not tell which of the
// two was called.
void TQVLNetworkSession::GetStoredFunctions(TQVLWideStringList&, TQVLWideStringList&, bool) {
    NotServed("GetStoredFunctions");
}
void TQVLNetworkSession::ExportStoredFunctionsToSQL(WideString&) {
    NotServed("ExportStoredFunctionsToSQL");
}
void TQVLNetworkSession::CreateView(const WideString&, const WideString&,
                                    const TQVLWideStringList*, bool, const WideString&) {
    NotServed("CreateView");
}
void TQVLNetworkSession::DropView(const WideString&, bool) { NotServed("DropView"); }
std::unique_ptr<TQVLViewDef> TQVLNetworkSession::FindView(const WideString&) {
    NotServed("FindView");
}
void TQVLNetworkSession::CloseLocalSessionWithoutDatabase() {
    NotServed("CloseLocalSessionWithoutDatabase");
}
// Never yields a null cursor: the call ends in the exception.
std::unique_ptr<TQVLCursor> TQVLNetworkSession::CreateCursor(const WideString&, bool) {
    NotServed("CreateCursor");
}

} // namespace qvl
