// A scenario client made of the packet-level reliable client and the request bodies: every
// operation is one or more commands whose bodies it writes and whose replies it reads itself.
// It keeps, per open cursor, the field definitions of the cursor description (from which it lays
// out record buffers) and the position it believes in, which it sends with each request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/memory_stream.h"
#include "net/test_peer.h"
#include "storage/schema/field_defs.h"
#include "tests/server/scenario_client.h"

namespace qvl::scenario {

struct TRawReply {
    uint8_t Request = 0;
    uint8_t Reply = 0;
    std::vector<uint8_t> Data;
    std::unique_ptr<TQVLMemoryStream> Stream() const;
};

class TRawScenarioClient : public TScenarioClient {
public:
    // Connects to the server (or a relay) on the loopback port and to the published database.
    // SourceID tells the clients of one test apart. Raises std::runtime_error when the server
    // cannot be reached, EQVLException when the database refuses.
    TRawScenarioClient(int32_t ServerID, int32_t Port, bool TCP, int32_t SourceID,
                       const std::string& Database, int ResendMilliseconds = 20);
    // Leaves: the server ends the session at once.
    ~TRawScenarioClient() override;
    // Tells the server the client leaves; True when it acknowledged.
    bool Disconnect();
    int32_t SessionID() const noexcept { return FClient.SessionID(); }

    void CreateTable(const std::string& Table) override;
    int32_t OpenTable(const std::string& Table, const std::string& Index = "") override;
    void CloseTable(int32_t Cursor) override;
    int64_t RecordCount(int32_t Cursor) override;
    std::optional<TRow> First(int32_t Cursor) override;
    std::optional<TRow> Last(int32_t Cursor) override;
    std::optional<TRow> Next(int32_t Cursor) override;
    std::optional<TRow> Prior(int32_t Cursor) override;
    std::optional<TRow> GoTo(int32_t Cursor, int64_t RecNo) override;
    std::optional<TRow> Locate(int32_t Cursor, int32_t Key) override;
    std::vector<TRow> Rows(int32_t Cursor) override;
    void Insert(int32_t Cursor, const TRow& Row, const std::optional<std::string>& Blob = {}) override;
    void Edit(int32_t Cursor, int32_t Key, const TRow& Row,
              const std::optional<std::string>& Blob = {}) override;
    void BeginEdit(int32_t Cursor, int32_t Key) override;
    void Cancel(int32_t Cursor, int32_t Key) override;
    void Delete(int32_t Cursor, int32_t Key) override;
    std::string ReadBLOB(int32_t Cursor, int32_t Key) override;
    void StartTransaction() override;
    void Commit() override;
    void Rollback() override;
    int64_t Execute(const std::string& SQL) override;
    TTextRows Query(const std::string& SQL) override;

    // One command: the request code and its body; the reply as it came (no failure check).
    TRawReply Run(uint8_t Request, const std::function<void(TQVLMemoryStream&)>& Body = {});

private:
    struct TCursorState {
        int32_t ID = 0;
        int32_t IndexID = -1;
        TQVLFieldDefs Fields;
        int32_t RecordSize = 0;
        int32_t K = 0, V = 1, S = 2, B = 3;
        TQVLRecordID Current{-1, 0};
        bool FirstPosition = true;
        bool LastPosition = false;
        std::vector<uint8_t> Record;
    };
    // Runs the command and raises the failure reply as EQVLException.
    TRawReply Expect(uint8_t Request, const std::function<void(TQVLMemoryStream&)>& Body = {});
    TCursorState& State(int32_t Cursor);
    TRow Decode(const TCursorState& C, const uint8_t* Record) const;
    void Encode(const TCursorState& C, const TRow& Row, std::vector<uint8_t>& Record) const;
    std::optional<TRow> Move(TCursorState& C, TQVLGetRecordMode Mode, bool FirstPosition,
                             bool LastPosition);
    // ExecSQL of a new statement without parameters: a read-only result's rows as text.
    TTextRows RunSQL(const std::string& SQL, int64_t& RowsAffected);
    static TTextRows ReadStaticRows(TQVLStream& Stream);
    // Locate that must find the row.
    void Find(TCursorState& C, int32_t Key);
    void Post(TCursorState& C, bool ToInsert, const std::vector<uint8_t>& Record,
              const std::vector<uint8_t>* OldRecord, const std::optional<std::string>& Blob);

    test::TQVLReliableClient FClient;
    bool FConnected = false;
    std::map<int32_t, std::unique_ptr<TCursorState>> FCursors;
};

} // namespace qvl::scenario
