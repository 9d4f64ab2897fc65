// A read-only static result served straight from the bytes of the ExecSQL reply.
//
// A static result arrives as a temporary table stream (fields, indexes, records, BLOB store)
// followed by its projection. Building a temporary table of it costs a temporary session, a
// table with its managers and a copy of every record, which dominates the client's work for a
// small result. When the stream holds no index, no BLOB field and records that fit one record
// block of the session's cache, TQVLBlockResultCursor keeps the record bytes and reads the rows
// from them: navigation both ways, record count, record numbers, bookmarks and record existence
// behave exactly as on the temporary table (records numbered from 0 in stream order, the same
// record ids).
//
// Whatever else a caller asks of the cursor is served by the temporary table read from the kept
// stream bytes (see TQVLKeptRowsCursor).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engines/temporary/kept_rows_cursor.h"
#include "storage/schema/field_defs.h"

namespace qvl {

class TQVLMemoryStream;

// What a prepared query keeps of the last result it read from a block: the bytes that come
// before the records (field list, index list, page store), which read through and passed the
// block's checks, and the field definitions read from them. A run whose result starts with the
// same bytes takes the kept definitions instead of reading them again (and skips the page
// store's reader, which builds a page manager); any other result is read in full and becomes
// the kept one. The bytes decide alone, so a result whose shape changed is never served from
// the kept definitions.
struct TQVLBlockResultShape {
    std::vector<uint8_t> Head;
    TQVLFieldDefs Fields;
    // Drawn anew (unique in the process) whenever Head is replaced: a cursor read under one
    // value holds the definitions that Head reads to.
    uint64_t Generation = 0;
};

class TQVLBlockResultCursor : public TQVLKeptRowsCursor {
public:
    TQVLBlockResultCursor();

    int64_t BlockRecordCount() const noexcept { return FRecordCount; }

    // Takes the next result of the same statement at the position of Stream into this cursor,
    // which then stands as a cursor read from that result by ReceiveBlockResult would: its
    // rows, a new name, on no record, nothing that its last user set on it. Only for a result
    // whose head matches Shape byte for byte (Shape being the one this cursor was read under)
    // and whose projection bytes match this cursor's, on a cursor that still holds the
    // definitions it was read with and that nothing has moved to a temporary table or given
    // a filter, range, index or BLOB stream. False otherwise, or when the stream does not read
    // through: the stream's position is unchanged and the cursor is not to be handed out
    // again (its caller frees it and reads the result anew).
    bool Refill(TQVLMemoryStream& Stream, int64_t BlockLimit, const TQVLBlockResultShape& Shape);

protected:
    const uint8_t* KeptRow(int64_t N) const override;
    // The temporary table read from the kept stream bytes.
    std::unique_ptr<TQVLCursor> BuildTable() override;
    void ForgetRows() override;

private:
    friend std::unique_ptr<TQVLBlockResultCursor> ReadBlockResult(TQVLMemoryStream& Stream,
                                                                  int64_t BlockLimit,
                                                                  TQVLBlockResultShape* Shape);

    // Nothing a user of the cursor set on it since it was read stands in the way of a refill.
    bool Reusable() const noexcept;

    // The stream of the result (table stream and projection), for the table when it is needed.
    std::vector<uint8_t> FStreamBytes;
    // Where the records start in FStreamBytes, and where the projection (after the records and
    // the BLOB store) starts.
    size_t FRecordsOffset = 0;
    size_t FProjectionOffset = 0;
    // The shape generation the definitions were read under (0: none), their stamp and the
    // record buffer size as the read left them.
    uint64_t FShapeGeneration = 0;
    uint64_t FReadStamp = 0;
    int32_t FReadBufferSize = 0;
};

// Reads a static result at the position of Stream into a block cursor when the result can be
// served from its block: no index, no BLOB field, the records' bytes within BlockLimit, and a
// stream that reads through cleanly. A BlockLimit of 0 or less serves nothing. Otherwise returns nil with the stream's position unchanged,
// and the caller builds the temporary table (which raises whatever a bad stream deserves).
// Shape, when given, is what the caller keeps from one result to the next (see above).
std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream, int64_t BlockLimit,
                                               TQVLBlockResultShape* Shape = nullptr);
// The same, as the block cursor itself (for a caller that keeps it for Refill).
std::unique_ptr<TQVLBlockResultCursor> ReadBlockResult(TQVLMemoryStream& Stream,
                                                       int64_t BlockLimit,
                                                       TQVLBlockResultShape* Shape);

} // namespace qvl
