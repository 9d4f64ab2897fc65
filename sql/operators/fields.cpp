/*
 * Copies, clears and rebinds lists of column references whose entries may own an expression.
 * Assign empties the list and rebuilds it through CopySelectListItem, so two lists never share an
 * expression object. A copied expression starts on its source's session and parameters until
 * UpdateExpressionParams points the whole list at others.
 */
#include "sql/operators/fields.h"

#include <typeinfo>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "sqlexpr/expression.h"

namespace qvl {

// Defined here because the header only forward-declares TQVLExpression, and unique_ptr needs the
// complete type to delete it.
TQVLSelectListItem::~TQVLSelectListItem() = default;

// The flag falls with the pointer, so IsExpression stops reporting an expression that is gone; the
// names stay.
void TQVLSelectListItem::ClearValueExpression() {
    ValueExpr.reset();
    FIsExpression = false;
}

TQVLSelectListItem CopySelectListItem(const TQVLSelectListItem& Item, bool CaseInsensitive) {
    TQVLSelectListItem copy;
    copy.FTableName = Item.FTableName;
    copy.FFieldName = Item.FFieldName;
    copy.Pseudonym = Item.Pseudonym;
    copy.AllFields = Item.AllFields;
    copy.FIsExpression = Item.FIsExpression;
    if (Item.ValueExpr) {
        copy.ValueExpr = std::make_unique<TQVLExpression>(Item.ValueExpr->LSession,
                                                          Item.ValueExpr->LParams);
        copy.ValueExpr->Assign(*Item.ValueExpr, true);
        // Set after Assign so that the caller's setting has the last word over the source's.
        copy.ValueExpr->FCaseInsensitive = CaseInsensitive;
    }
    return copy;
}

TQVLFields::~TQVLFields() { Clear(); }

// AllFields, FIsExpression and ValueExpr keep their defaults, even if Item is really a
// TQVLSelectListItem.
void TQVLFields::Append(const TQVLExprSelectItem& Item) {
    TQVLSelectListItem copy;
    copy.FTableName = Item.FTableName;
    copy.FFieldName = Item.FFieldName;
    copy.Pseudonym = Item.Pseudonym;
    Items.push_back(std::move(copy));
}

void TQVLFields::Append(TQVLSelectListItem&& Item) { Items.push_back(std::move(Item)); }

void TQVLFields::Clear() noexcept {
    for (TQVLSelectListItem& item : Items) {
        try {
            item.ValueExpr.reset();
        } catch (...) {
        }
        // Wiped while the strings still exist, before Items.clear() destroys them.
        WipeWideString(item.FTableName, false);
        WipeWideString(item.FFieldName, false);
        WipeWideString(item.Pseudonym, false);
    }
    Items.clear();
}

void TQVLFields::Assign(const TQVLFields* Source) {
    if (Source == nullptr) throw EQVLException(12196, msg::NilPointerOccured);
    if (typeid(*Source) != typeid(*this) || Source->ClassName() != ClassName())
        throw EQVLException(12197, msg::SQLInvalidAssignSource,
                            {std::string(ClassName()), std::string(Source->ClassName())});
    // Must precede Clear, which would empty the source too; the checks above likewise leave the
    // list untouched when they refuse.
    if (Source == this) return;
    Clear();
    Items.reserve(Source->Items.size());
    for (const TQVLSelectListItem& item : Source->Items)
        Items.push_back(CopySelectListItem(item, CaseInsensitive));
}

void TQVLFields::UpdateExpressionParams(TQVLStoredFunction* aStoredFunction,
                                        TQVLBaseSession* aSession, TQVLSQLParams* aParams) {
    for (TQVLSelectListItem& item : Items) {
        if (!item.ValueExpr) continue;
        // The three links are set first, so the expression's own update runs with the new ones in
        // place.
        item.ValueExpr->LStoredFunction = aStoredFunction;
        item.ValueExpr->LSession = aSession;
        item.ValueExpr->LParams = aParams;
        item.ValueExpr->UpdateExpressionParams();
    }
}

} // namespace qvl
