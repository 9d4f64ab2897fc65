// The SQL script of a table or view: DROP, CREATE TABLE (or VIEW) with the column definitions,
// the primary key and the comment, CREATE INDEX for the other indexes, INSERT for the rows (BLOB
// values as Base64 text) and ALTER TABLE for the foreign keys. The local cursor's and the local
// session's exports build their text with it. Every keyword comes from the reserved-word table.
//
// The text is built by appending, in time linear in its length. Numbers are written without the
// process's regional settings; floating-point values in the shortest text that reads back to the
// same value; strings as UTF-16 text in single quotes with inner quotes doubled (so no character
// is lost); the comment with its quotes doubled as well. A BLOB of length 0 is written as NULL,
// like a NULL one. Foreign keys name their columns and the referenced table, not the referenced
// columns (the referenced table's primary key is meant).
#pragma once

#include <string>

#include "platform/text.h"

namespace qvl {

class TQVLCursor;

// The export options, in the order of the cursor's and the session's exports.
struct TQVLSQLExportOptions {
    bool ExportStructure = true;
    bool AddDropTableCommand = false;
    bool ExportIndexes = true;
    bool AddDropIndexCommand = false;
    bool ExportData = true;
    bool ExportBLOBFields = true;
    bool UseBracketsForNames = false;
    bool ExportForeignKeys = true;
};

// Appends the statements of the cursor's table or view to Result and, with ExportForeignKeys,
// its foreign-key statements to ForeignKeys. A table cursor must be open. The cursor's position,
// current record buffer and open BLOB streams are restored on every way out; errors of reading
// records or values pass unchanged.
void ExportTableToSQLScript(TQVLCursor& Cursor, WideString& Result, WideString& ForeignKeys,
                            const TQVLSQLExportOptions& Options);

} // namespace qvl
