/*
 * Turns bytes received from a server into cursors the client can use, in two ways.
 * ReceiveCursorDescription fills the definition lists of a cursor that stays on the server, points
 * its visible fields at physical ones, checks those references and then computes the record
 * layout. ReceiveStaticResult builds a local temporary cursor instead, loads the sent table into
 * it and applies the projection that may follow. Both check field numbers taken from the stream
 * before the cursor is handed back.
 */
#include "net/remote/client_replies.h"

#include <vector>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "engines/local/local_session.h"
#include "platform/exception.h"
#include "storage/schema/record_buffer.h"
#include "storage/session/cursor.h"

namespace qvl {

void SetRemoteRecordLayout(TQVLCursor& Cursor) {
    TQVLFieldDefs& fields = Cursor.FFieldDefs;
    // The offsets have to be recomputed first, because the whole layout below is derived from
    // them.
    fields.RecalcFieldOffsets();
    const int32_t count = fields.Count();
    if (count == 0) {
        Cursor.FFieldValuesOffset = Cursor.FBookmarkOffset = Cursor.FKeyOffset = 0;
        Cursor.FKeyBufferSize = Cursor.FRecordSize = Cursor.FRecordBufferSize =
            Cursor.FCalculatedFieldsOffset = 0;
        return;
    }
    const TQVLFieldDef& first = *fields.GetDef(0);
    const TQVLFieldDef& last = *fields.GetDef(count - 1);
    // If the last field starts at 12 and takes 8 bytes, end is 20: bookmark and key both start at
    // 20, the key buffer takes 26 bytes and the record 27.
    const int32_t end = last.FMemoryOffset + last.FMemoryDataSize;
    Cursor.FFieldValuesOffset = first.FMemoryOffset;
    Cursor.FBookmarkOffset = Cursor.FKeyOffset = end;
    Cursor.FKeyBufferSize = end + KeyStateSize;
    Cursor.FRecordSize = Cursor.FRecordBufferSize = Cursor.FCalculatedFieldsOffset =
        end + RecordBookmarkSize;
}

void CheckVisibleFieldReferences(const TQVLCursor& Cursor) {
    const TQVLFieldDefs& fields = Cursor.FFieldDefs;
    const TQVLFieldDefs& visible = Cursor.FVisibleFieldDefs;
    for (int32_t i = 0; i < visible.Count(); ++i) {
        const TQVLFieldDef& v = *visible.GetDef(i);
        const int32_t ref = v.FFieldNoReference;
        // The range is tested before GetDef, so a bad number is reported as 50935 and is not used
        // as an index.
        if (ref < 0 || ref >= fields.Count())
            throw EQVLException(50935, msg::RemoteFieldReferenceOutside,
                                {int64_t(i), int64_t(ref), int64_t(fields.Count())});
        const TQVLFieldDef& p = *fields.GetDef(ref);
        if (p.FAdvancedFieldType != v.FAdvancedFieldType || p.FFieldSize != v.FFieldSize)
            throw EQVLException(50936, msg::RemoteFieldReferenceMismatch,
                                {v.GetName(), int64_t(ref), p.GetName()});
    }
}

TQVLCursorDescription ReceiveCursorDescription(TQVLStream& Stream, TQVLCursor& Cursor) {
    TQVLCursorDescription d = ReadCursorDescription(
        Stream, Cursor.FFieldDefs, Cursor.FVisibleFieldDefs, Cursor.FIndexDefs,
        Cursor.FConstraintDefs);
    Cursor.FComment = d.Comment;
    TQVLFieldDefs& visible = Cursor.FVisibleFieldDefs;
    if (d.IsQuery) {
        for (int32_t i = 0; i < visible.Count(); ++i)
            visible.GetDef(i)->FFieldNoReference = d.FieldNoReferences[static_cast<size_t>(i)];
    } else {
        // With 4 visible fields over 3 physical ones, field 3 gets reference 3 and the check below
        // raises 50935 for it.
        for (int32_t i = 0; i < visible.Count(); ++i) visible.GetDef(i)->FFieldNoReference = i;
    }
    CheckVisibleFieldReferences(Cursor);
    SetRemoteRecordLayout(Cursor);
    return d;
}

std::unique_ptr<TQVLCursor> ReceiveStaticResult(TQVLStream& Stream) {
    auto session = std::make_shared<TQVLLocalSession>();
    session->FTemporary = true;
    session->SetConnected(true);
    std::unique_ptr<TQVLCursor> cursor = session->CreateCursor(u"", false);
    if (cursor == nullptr) throw EQVLException(50938, msg::NilPointerOccured);
    // The session outlives every use of the cursor and goes after it has closed its table.
    cursor->FKeepAlive = session;
    cursor->FTemporary = true;
    cursor->LoadTableFromStream(Stream);
    // Opened before anything more is read: a loaded table that no cursor has open would outlive
    // a failure of the reads after it.
    cursor->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
    cursor->InternalInitFieldDefs();
    std::vector<int32_t> references;
    // The projection follows the table in the same stream, so it can be read only after
    // LoadTableFromStream has consumed the table.
    const bool projection =
        ReadStaticResultProjection(Stream, cursor->FVisibleFieldDefs, references);
    TQVLIndexDefs* indexes = cursor->GetIndexDefs();
    if (indexes != nullptr && indexes->Count() > 0) {
        const TQVLIndexDef* first = indexes->GetIndexDef(0);
        cursor->FIndexName = first->GetName();
        cursor->FIndexID = first->FObjectID;
    }
    if (projection) {
        for (int32_t i = 0; i < cursor->FVisibleFieldDefs.Count(); ++i)
            cursor->FVisibleFieldDefs.GetDef(i)->FFieldNoReference =
                references[static_cast<size_t>(i)];
        // The flag is set after the check, so a bad reference raises before the cursor counts as
        // projected.
        CheckVisibleFieldReferences(*cursor);
        cursor->FIsProjectionSet = true;
    }
    return cursor;
}

} // namespace qvl
