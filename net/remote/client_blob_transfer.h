// The BLOB values of a client cursor. Record buffers carry no BLOB values: reading a BLOB
// field fetches the value of the current record from the server into a temporary stream;
// writing one collects the new value locally, and the values closed after a change travel with
// the cursor's next post (SendModifiedBLOBValues writes them into the post body).
//
// The client cursor owns one of these while it is open and forwards its four BLOB operations
// to it. The streams open now are the cursor's BLOBStreams; the changed values waiting for the
// next post are FBLOBCache.
#pragma once

#include <cstdint>
#include <vector>

#include "core/shared_types.h"
#include "storage/session/cursor.h"

namespace qvl {

class TQVLClientSession;
class TQVLStream;

class TQVLClientBLOBTransfer {
public:
    explicit TQVLClientBLOBTransfer(TQVLCursor& Cursor) : FCursor(Cursor) {}
    ~TQVLClientBLOBTransfer();
    TQVLClientBLOBTransfer(const TQVLClientBLOBTransfer&) = delete;
    TQVLClientBLOBTransfer& operator=(const TQVLClientBLOBTransfer&) = delete;

    // A stream on visible field FieldNo of the cursor's current record (11208 outside the
    // visible fields, 11209 when the cursor is not open). Writing (bomWrite, bomReadWrite):
    // an open writer of the same field raises 11211; a waiting changed value of the field is
    // reopened (emptied for bomWrite). Reading (bomRead, bomReadWrite of an unchanged value):
    // the value is fetched with one qvncqReadBLOBValue under CursorID; a failure answer and a
    // lost connection (50920) raise, with no stream left open.
    TQVLStream* InternalCreateBlobStream(TQVLClientSession& Session, int32_t CursorID,
                                         bool ToInsert, int32_t FieldNo,
                                         TQVLBLOBOpenMode OpenMode);
    // The caller has finished with the BLOBs of visible field FieldNo (11220, 11221): changed
    // writable values wait for the next post, the others are freed.
    void InternalCloseBLOB(int32_t FieldNo);
    // Drops the open BLOBs (only the writable ones when WriteOnly) and, when not WriteOnly,
    // the waiting values. Values dropped here are not sent.
    void ClearBLOBStreams(bool WriteOnly);
    // Writes the waiting values into a post body: the count, then per value its field number,
    // its size and its bytes; the waiting list is empty afterwards.
    void SendModifiedBLOBValues(TQVLStream& Body);

    // The changed values waiting for the next post.
    std::vector<TQVLCursorBLOBStream> FBLOBCache;

private:
    int32_t FieldOf(int32_t FieldNo, int32_t RangeCode, int32_t OpenCode) const;

    TQVLCursor& FCursor;
};

} // namespace qvl
