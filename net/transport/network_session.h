// The session base of both ends of a connection: one outgoing and one incoming command, each a
// command header and a data stream, with the frame's building (SendCommand) and splitting
// (ReceiveData). It is an abstract engine session (the database-level operations) and the
// session the transport calls (complete commands and messages, errors of its threads).
//
// The database-level operations that an end does not serve raise 50724 naming the operation;
// the client and the server session override those they carry out. Connected is a flag of the
// network session.
//
// A session runs one command at a time, so its two command slots are used without locks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "net/command/command_frame.h"
#include "net/transport/transport_session.h"
#include "storage/session/base_session.h"

namespace qvl {

class TQVLNetworkSession : public TQVLBaseSession, public TQVLTransportSession {
public:
    TQVLNetworkSession();
    ~TQVLNetworkSession() override;

    // The transport's connection parameters: the connect fills them, the envelope reads them.
    using TQVLTransportSession::FConnectParams;

    // Splits one received command buffer into the received header and data stream (positioned
    // at 0). A buffer shorter than the header raises 11511 and changes nothing. The buffer stays
    // the caller's.
    void ReceiveData(uint8_t* Buffer, int32_t BufferSize) override;
    // The transport's complete command: split as above.
    void ReceiveData(std::vector<uint8_t> Buffer) override;
    // The transport's complete message: handed to ReceiveMessage(Buffer, BufferSize).
    void ReceiveMessage(std::vector<uint8_t> Buffer) override;

    // Sends the sent header and the whole sent data stream as one command through SendBuffer.
    // A failure of SendBuffer is not raised: it is reported through DoOnError (60041) and the
    // result is False. The sent data stream is empty afterwards in every case. A command that
    // would not fit 32 bits raises EIntOverflow.
    bool SendCommand();
    // Hands one whole command buffer to the transport; an override that keeps the buffer moves
    // it out. Base: nothing.
    virtual void SendBuffer(std::vector<uint8_t>& Buffer);
    // A free-form message to the peer. Base: nothing.
    virtual void SendMessage(const uint8_t* Buffer, int32_t BufferSize);
    // A free-form message of the peer. Base: nothing.
    virtual void ReceiveMessage(const uint8_t* Buffer, int32_t BufferSize);
    // The transport lost the connection of this session. Base: nothing.
    virtual void DoCloseSessionOnNetworkError();
    // An error with no caller to raise it to. Base: nothing.
    void DoOnError(int32_t ErrorCode, int32_t NativeError, const std::string& Text) override;

    TQVLCommunicationCommandHeader& SentCommandHeader() noexcept { return FSentCommandHeader; }
    TQVLMemoryStream& SentCommandDataStream() noexcept { return *FSentCommandDataStream; }
    const TQVLCommunicationCommandHeader& ReceivedCommandHeader() const noexcept {
        return FReceivedCommandHeader;
    }
    TQVLMemoryStream& ReceivedCommandDataStream() noexcept { return *FReceivedCommandDataStream; }
    int64_t GetMinCacheSize() const noexcept { return FMinCacheSize; }
    void SetMinCacheSize(int64_t Value) noexcept { FMinCacheSize = Value; }
    int64_t GetMaxCacheSize() const noexcept { return FMaxCacheSize; }
    void SetMaxCacheSize(int64_t Value) noexcept { FMaxCacheSize = Value; }

    // ---- Engine session operations not served by this end (50724) ------------------------
    bool GetConnected() override { return FConnected; }
    void SetConnected(bool Value) override { FConnected = Value; }
    void FlushFileBuffers() override;
    double GetFormatVersion() override;
    int32_t GetTotalPageCount() override;
    int32_t GetFreePageCount() override;
    bool IsDatabaseEncrypted() override;
    bool IsDatabaseEncryptedByPassword() override;
    bool IsCryptoParamsValid() override;
    bool GetDatabaseExists() override;
    void GetTablesList(TQVLWideStringList& List) override;
    TQVLTableInfoArray GetTablesInfo(bool SortByTableName) override;
    TQVLTableState GetTableState(const WideString& TableName) override;
    bool TableExists(const WideString& TableName) override;
    WideString ExportDatabaseToSQL(bool ExportStructure, bool AddDropTableCommand,
                                   bool ExportIndexes, bool AddDropIndexCommand, bool ExportData,
                                   bool ExportBLOBFields, bool UseBracketsForNames,
                                   bool ExportForeignKeys, bool ExportStoredFunctions,
                                   bool ExportViews) override;
    void LoadDatabaseFromStream(TQVLStream& Stream) override;
    void SaveDatabaseToStream(TQVLStream& Stream, TQVLCompressionAlgorithm CompressionAlgorithm,
                              uint8_t CompressionMode, int32_t BlockSize) override;
    void MakeExeDatabase(const AnsiString& ExeFileName,
                         const AnsiString& ExeDatabaseFileName) override;
    void RemoveDatabaseFromExe() override;
    bool IsQuorvanelDatabaseFile() override;
    bool GetInTransaction() override;
    void StartTransaction() override;
    void Commit(bool FlushFileBuffers) override;
    void Rollback() override;
    void CreateStoredFunction(const WideString& SQLScript) override;
    void CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                              const WideString& SQLScript) override;
    void ParseStoredFunction(TQVLLexer* Lexer, TToken& Token, TQVLStoredFunction*& StoredFunction,
                             WideString& SQLScript) override;
    void DropStoredFunction(const WideString& FunctionName) override;
    void AlterStoredFunction(const WideString& FunctionName,
                             const WideString& NewSQLScript) override;
    void AlterStoredFunctionRename(const WideString& FunctionName,
                                   const WideString& NewFunctionName) override;
    bool ExecuteStoredFunction(const WideString& FunctionName, TQVLVariant& ResultValue,
                               TQVLSQLParams* Params) override;
    WideString FindStoredFunction(const WideString& FunctionName) override;
    TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName) override;
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLLexer* Lexer,
                                                  TQVLStoredFunction* ParentFunction,
                                                  TToken& Token,
                                                  TQVLExpressions*& Params) override;
    void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                            std::vector<WideString>& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                            TQVLWideStringList& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void ExportStoredFunctionsToSQL(WideString& SQL) override;
    void CreateView(const WideString& ViewName, const WideString& SelectStatement,
                    const TQVLWideStringList* Columns, bool bWithCheckOption,
                    const WideString& Comment) override;
    void DropView(const WideString& ViewName, bool bCascade) override;
    std::unique_ptr<TQVLViewDef> FindView(const WideString& ViewName) override;
    void CloseLocalSessionWithoutDatabase() override;
    std::unique_ptr<TQVLCursor> CreateCursor(const WideString& TableName,
                                             bool bOpenView) override;

    // ---- State, in declaration order --------------------------------------------------------
    TQVLCommunicationCommandHeader FSentCommandHeader;
    std::unique_ptr<TQVLMemoryStream> FSentCommandDataStream;
    // The frame SendCommand builds, kept between commands (up to KeptSendFrameCapacity) so a
    // command's frame is not allocated anew each time; SendBuffer may take it.
    std::vector<uint8_t> FSendFrame;
    static constexpr size_t KeptSendFrameCapacity = 65536;
    TQVLCommunicationCommandHeader FReceivedCommandHeader;
    std::unique_ptr<TQVLMemoryStream> FReceivedCommandDataStream;
    bool FCommandReceived = false;
    int64_t FMinCacheSize = 0;
    int64_t FMaxCacheSize = 0;
    bool FConnected = false;
};

} // namespace qvl
