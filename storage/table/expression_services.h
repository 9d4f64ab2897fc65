// What the storage core asks of the SQL expression layer: expressions built for a purpose of
// its own (locating records by field values, finding the record a foreign key refers to,
// selecting the records that refer to a record). The expression layer derives the services and
// installs them once at start-up; every caller reaches them through GetExpressionServices.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/expression.h"

namespace qvl {

class TQVLConstraintDefForeignKeyAction;
class TQVLCursor;
class TQVLIndexDef;
class TQVLVariant;

// Key values of a locate, borrowed from the caller: one value, or one per field.
using TQVLLocateKeyValues = std::vector<const TQVLVariant*>;

class TQVLExpressionServices {
public:
    virtual ~TQVLExpressionServices() = default;

    // A new expression for the cursor's session holding the whole of Filter as a condition on
    // the cursor's fields (the text filter of a cursor), case-insensitive when asked or when the
    // cursor is. 30119 for a blank text; the parser's codes for a malformed one.
    virtual std::unique_ptr<TQVLSearchExpression>
    ParseForFilter(TQVLCursor* Cursor, std::u16string_view Filter, bool CaseInsensitive,
                   bool PartialKey) = 0;

    // A new expression for the cursor's session that locates KeyValues in the fields of
    // KeyFields (separated by ";" or ","): one equality per field, case-insensitive when asked
    // or when the cursor is. 30112 when the counts differ, 12389 for an empty field list.
    virtual std::unique_ptr<TQVLSearchExpression>
    ParseForLocate(TQVLCursor* Cursor, std::u16string_view KeyFields,
                   const TQVLLocateKeyValues& KeyValues, bool CaseInsensitive,
                   bool PartialKey) = 0;

    // The search for the record a foreign key refers to, for the session of Cursor: for each
    // foreign-key column i whose value in Cursor's current record is not NULL, primary-key
    // column i of ReferencedCursor's table equals that value; joined by AND; two-valued logic;
    // case-insensitive when Cursor is. The values are copied into the expression when it is
    // made: it keeps no reference to Cursor's record.
    virtual std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyCheck(TQVLCursor* ReferencedCursor, TQVLCursor* Cursor,
                           const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                           const TQVLIndexDef& PrimaryIndex) = 0;

    // The filter of the records that refer to Cursor's current record, for the session of
    // ReferencingCursor: for each primary-key column i, its value in Cursor's current record
    // equals action column i of ReferencingCursor's table; NULL values are left out unless the
    // match type is partial (three-valued logic then); case-sensitive; joined by AND. The
    // values are copied into the expression when it is made, as above.
    virtual std::unique_ptr<TQVLSearchExpression>
    PrepareForeignKeyActionFilter(TQVLCursor* ReferencingCursor, TQVLCursor* Cursor,
                                  const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                                  const TQVLIndexDef& PrimaryIndex) = 0;
};

// Installs Services (nil removes them) and returns the ones they replace. Callers that got the
// old services keep them alive until they are done.
std::shared_ptr<TQVLExpressionServices>
SetExpressionServices(std::shared_ptr<TQVLExpressionServices> Services);
// The installed services (nil when none are).
std::shared_ptr<TQVLExpressionServices> GetExpressionServices();

} // namespace qvl
