// The tables the aggregate and system nodes work with. They are made with the table component
// of the dataset layer, which sits above the expression layer; the dataset layer installs the
// two factories at start-up. Without them the nodes that need a table raise 50602.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/shared_types.h"
#include "core/variant.h"
#include "platform/text.h"

namespace qvl {

// The values of one group: a temporary table with one field "Expr" and an index "Index" on it
// (duplicates allowed), used to find values already seen and to read them back in order.
class TQVLExprValueTable {
public:
    virtual ~TQVLExprValueTable() = default;
    // Makes the table for values of Type and Size, indexed descending when Descending; a table
    // already made for the same layout is emptied instead.
    virtual void Prepare(TQVLAdvancedFieldType Type, int32_t Size, bool Descending) = 0;
    virtual bool IsEmpty() = 0;
    // Whether a row holds Value (a key search on the index).
    virtual bool Contains(TQVLVariant& Value) = 0;
    virtual void Add(TQVLVariant& Value) = 0;
    // Calls Visit with each value in index order.
    virtual void ForEach(const std::function<void(TQVLVariant& Value)>& Visit) = 0;
    // The table's name in the temporary database; empty before Prepare.
    virtual WideString Name() const = 0;
};

// A table open read-only for reading its last auto-increment values.
class TQVLExprTableReader {
public:
    virtual ~TQVLExprTableReader() = default;
    // DatabaseName empty: the session's default database.
    virtual void Open(const WideString& SessionName, const WideString& DatabaseName,
                      const WideString& TableName, bool InMemory) = 0;
    // The declared type of a column; False when the table has no such column.
    virtual bool FindColumn(const WideString& ColumnName, TQVLAdvancedFieldType& Type) = 0;
    virtual int64_t LastAutoincValue(const WideString& ColumnName) = 0;
};

using TQVLExprValueTableFactory = std::function<std::unique_ptr<TQVLExprValueTable>()>;
using TQVLExprTableReaderFactory = std::function<std::unique_ptr<TQVLExprTableReader>()>;

// Installs both (empty functions remove them).
void SetExprTableServices(TQVLExprValueTableFactory ValueTables,
                          TQVLExprTableReaderFactory TableReaders);
// 50602 when the service is not installed.
std::unique_ptr<TQVLExprValueTable> MakeExprValueTable();
std::unique_ptr<TQVLExprTableReader> MakeExprTableReader();

} // namespace qvl
