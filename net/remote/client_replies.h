// What the client engine reads of the server's answers about cursors and SQL, apart from the
// exchange itself: the server cursor description, the record layout a client cursor computes from
// the field definitions it received, and the static result of an ExecSQL reply.
//
// Everything here reads bytes a server sent, so nothing is trusted: every list goes through the
// storage core's bounded readers, every count is checked against the bytes left before anything
// is made, and every field-number reference must name a physical field of the same type and size
// as the visible field that refers to it (else a field read of the dataset layer would copy past
// the buffer it sized from the visible definition).
#pragma once

#include <cstdint>
#include <memory>

#include "net/command/request_bodies.h"

namespace qvl {

class TQVLCursor;
class TQVLStream;

// The record layout of a remote cursor from its field definitions (offsets recomputed): with E the
// end of the last field's memory data, FieldValuesOffset := the first field's offset,
// BookmarkOffset := KeyOffset := E, KeyBufferSize := E + 6, RecordSize := RecordBufferSize :=
// CalculatedFieldsOffset := E + 7. Without fields every value is 0.
void SetRemoteRecordLayout(TQVLCursor& Cursor);

// Checks that every visible field of Cursor refers to a physical field (50935) of its own type and
// size (50936).
void CheckVisibleFieldReferences(const TQVLCursor& Cursor);

// Reads a cursor description into Cursor: CursorID (returned), Comment, the four definition lists
// (replaced), the query part. A table's visible field i refers to physical field i, so it may not
// have more visible fields than fields (50935); a query's references are those it sent. The
// references are checked (CheckVisibleFieldReferences) and the record layout set. A failure
// leaves the cursor's lists in any state; the caller keeps the cursor closed then.
TQVLCursorDescription ReceiveCursorDescription(TQVLStream& Stream, TQVLCursor& Cursor);

// A static result: the temporary table stream loaded into a new cursor of a temporary session on
// "TEMP" (through the temporary engine's checked reader), opened, its first index selected, and
// the projection that follows it applied when the reply has one (references checked as above). The cursor owns its session: it goes when the
// cursor has closed its table.
std::unique_ptr<TQVLCursor> ReceiveStaticResult(TQVLStream& Stream);

} // namespace qvl
