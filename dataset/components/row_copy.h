// Copying every record of one dataset into another, field by field. A value that the
// destination refuses becomes NULL and a record that does not post is skipped; both are written
// to the log and the copy goes on. Moves that fail and an abort from the progress event end it.
#pragma once

#include "core/shared_types.h"
#include "dataset/components/database.h"

namespace qvl {

class TDataSet;
class TQVLWideStringList;

// Log is cleared first; empty afterwards means a clean copy. ByName matches fields by name;
// otherwise by position, where FieldNames (when not empty) names the destination field of each
// source position. Progress goes to the OnProgress event of the source table component when
// ProgressOnSource is set, else of the destination's.
//
// A value a destination field refuses: a copy by a statement (tbopCopy) refuses its whole row
// (a log line names the record and the field) and goes on; the other operations store NULL in
// that field, log it, and post the row.
//
// For an import, restructure or repair into a component dataset, autoincrement values are
// stored as given; afterwards the last value of each autoincrement field becomes the largest
// (smallest, for a negative increment) value copied into that field, unless its sequence is
// already ahead of it.
// The log line of a copy that could not read record N (N > 1) and ended there.
WideString RowCopyAbortedText(int32_t N);

void CopyDataSetRows(TDataSet* Source, TDataSet* Destination, bool ProgressOnSource,
                     WideString& Log, const TQVLWideStringList* FieldNames, bool ByName,
                     TQVLTableOperation Operation);

} // namespace qvl
