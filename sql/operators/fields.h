// The select-list item and the list type the SQL layer uses for every list of column references:
// select lists, GROUP BY lists, the two sides of join column lists and CORRESPONDING BY lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "sqlexpr/relational_operator.h"

namespace qvl {

class TQVLBaseSession;
class TQVLExpression;
class TQVLSQLParams;
class TQVLStoredFunction;

// One select-list entry or column reference. FTableName qualifies the column (empty when not
// qualified), FFieldName names it, Pseudonym is the alias written with AS.
class TQVLSelectListItem : public TQVLExprSelectItem {
public:
    TQVLSelectListItem() = default;
    TQVLSelectListItem(TQVLSelectListItem&&) noexcept = default;
    TQVLSelectListItem& operator=(TQVLSelectListItem&&) noexcept = default;
    ~TQVLSelectListItem() override;

    bool IsExpression() const override { return FIsExpression; }
    void ClearValueExpression() override;

    bool AllFields = false;     // * or table.*
    bool FIsExpression = false; // more than a field reference
    std::unique_ptr<TQVLExpression> ValueExpr; // an expression item's expression, owned
};

class TQVLFields : public TQVLExprFieldList {
public:
    TQVLFields() = default;
    ~TQVLFields() override;
    TQVLFields(const TQVLFields&) = delete;
    TQVLFields& operator=(const TQVLFields&) = delete;

    // Copies the names of Item (a plain column reference).
    void Append(const TQVLExprSelectItem& Item) override;
    // Takes Item over, its expression included.
    void Append(TQVLSelectListItem&& Item);
    // Frees the expressions and wipes the names.
    void Clear() noexcept;
    // 12196 without a source, 12197 for a source of another class; a deep copy otherwise, the
    // copied expressions taking this list's CaseInsensitive.
    void Assign(const TQVLFields* Source);
    void UpdateExpressionParams(TQVLStoredFunction* aStoredFunction, TQVLBaseSession* aSession,
                                TQVLSQLParams* aParams);
    virtual std::string_view ClassName() const noexcept { return "TQVLFields"; }
    int32_t ItemCount() const noexcept { return static_cast<int32_t>(Items.size()); }

    std::vector<TQVLSelectListItem> Items;
    bool CaseInsensitive = false;
};

// A deep copy of one item (a new expression object when the item has one).
TQVLSelectListItem CopySelectListItem(const TQVLSelectListItem& Item, bool CaseInsensitive);

} // namespace qvl
