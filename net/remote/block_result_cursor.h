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
};

class TQVLBlockResultCursor : public TQVLKeptRowsCursor {
public:
    int64_t BlockRecordCount() const noexcept { return FRecordCount; }

protected:
    const uint8_t* KeptRow(int64_t N) const override;
    // The temporary table read from the kept stream bytes.
    std::unique_ptr<TQVLCursor> BuildTable() override;
    void ForgetRows() override;

private:
    friend std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream,
                                                          int64_t BlockLimit,
                                                          TQVLBlockResultShape* Shape);

    // The stream of the result (table stream and projection), for the table when it is needed.
    std::vector<uint8_t> FStreamBytes;
    // Where the records start in FStreamBytes.
    size_t FRecordsOffset = 0;
};

// Reads a static result at the position of Stream into a block cursor when the result can be
// served from its block: no index, no BLOB field, the records' bytes within BlockLimit, and a
// stream that reads through cleanly. A BlockLimit of 0 or less serves nothing. Otherwise returns nil with the stream's position unchanged,
// and the caller builds the temporary table (which raises whatever a bad stream deserves).
// Shape, when given, is what the caller keeps from one result to the next (see above).
std::unique_ptr<TQVLCursor> ReceiveBlockResult(TQVLMemoryStream& Stream, int64_t BlockLimit,
                                               TQVLBlockResultShape* Shape = nullptr);

} // namespace qvl
