// What the expression nodes ask of the SQL processor's query plan: a relational operator whose
// current output row field nodes can read, and a select-list item that field nodes fill in and
// resolve aliases against. The SQL processor derives its operators and items from these.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/shared_types.h"
#include "platform/text.h"

namespace qvl {

class TQVLVariant;
class TQVLBaseSession;
class TQVLSQLParams;
class TQVLExpression;
class TQVLCursor;


class TQVLExprRowSource {
public:
    TQVLExprRowSource();
    virtual ~TQVLExprRowSource();
    TQVLExprRowSource(const TQVLExprRowSource&) = delete;
    TQVLExprRowSource& operator=(const TQVLExprRowSource&) = delete;

    // Collects into FieldNumbers the numbers of the operator's fields named FieldName (and of
    // table TableName when that is not empty), comparing names ignoring case, and returns how
    // many there are. Unhide also finds hidden fields; UnhideChildrenOnly only those of the
    // operator's children.
    virtual int32_t FieldExists(const WideString& FieldName, const WideString& TableName,
                                bool Unhide, std::vector<int32_t>& FieldNumbers,
                                bool UnhideChildrenOnly) = 0;
    // Fills Value with field FieldNo of the current row (a copy of the data with bCopy).
    virtual void GetFieldValue(TQVLVariant& Value, int32_t FieldNo, bool bCopy,
                               bool AccessToHidden) = 0;
    // Field FieldNo of the current row as the whole number it holds, read where the row lies:
    // False, Value untouched, where GetFieldValue must be asked (a NULL, another type, a value
    // the operator makes itself, an operator that does not read in place).
    virtual bool ReadIntegerField(int32_t /*FieldNo*/, int64_t& /*Value*/) { return false; }
    virtual TQVLAdvancedFieldType GetFieldType(int32_t FieldNo) = 0;
    virtual int32_t GetFieldSize(int32_t FieldNo) = 0;
    virtual int32_t GetFieldPrecision(int32_t FieldNo) = 0;
    // A table operator: whether the field definitions of the table it reads hold FieldName.
    // Other operators read no table of their own.
    virtual bool SourceDatasetHasField(const WideString& /*FieldName*/) { return false; }
    // A table operator: the cursor of the table it reads (its source filter is evaluated there);
    // none for other operators.
    virtual TQVLCursor* GetSourceCursor() { return nullptr; }
    // Installs Expression (none: no filter) as the operator's filter, freeing the old one.
    virtual void SetFilter(std::unique_ptr<TQVLExpression> Expression);
    TQVLExpression* GetFilter() const noexcept { return FFilterExpr.get(); }
    // Takes the filter expression out of the operator (the caller owns it from then on).
    std::unique_ptr<TQVLExpression> TakeFilter();

    bool FCaseInsensitive = false;
    TQVLBaseSession* LSession = nullptr; // not owned
    TQVLSQLParams* LParams = nullptr;    // not owned
    // A join operator: its kind and its two inputs (not owned); the inputs of other operators
    // with children are FLeftAO and FRightAO as well.
    bool FIsJoin = false;
    TQVLJoinType FJoinType = ajtInner;
    TQVLExprRowSource* FLeftAO = nullptr;
    TQVLExprRowSource* FRightAO = nullptr;

protected:
    std::unique_ptr<TQVLExpression> FFilterExpr; // the operator's filter, owned
};

// One item of a select list.
class TQVLExprSelectItem {
public:
    virtual ~TQVLExprSelectItem() = default;
    // Whether the item is computed by an expression rather than naming a field.
    virtual bool IsExpression() const = 0;
    // Drops the item's value expression (it becomes a plain field reference).
    virtual void ClearValueExpression() = 0;

    WideString FFieldName;
    WideString FTableName;
    WideString Pseudonym; // the alias, empty when none
};

using TQVLExprSelectList = std::vector<TQVLExprSelectItem*>;

// A plain field reference as a select-list item, what a field node fills in.
class TQVLFieldItem : public TQVLExprSelectItem {
public:
    bool IsExpression() const override { return false; }
    void ClearValueExpression() override {}
};

// A list of field descriptions (the field lists of a join).
class TQVLExprFieldList {
public:
    virtual ~TQVLExprFieldList() = default;
    // Appends a copy of Item.
    virtual void Append(const TQVLExprSelectItem& Item) = 0;
};

} // namespace qvl
