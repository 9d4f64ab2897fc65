/*
 * Maintains the list of conditions for a search and moves comparisons out of expressions and back.
 * Expressions are added first; extraction then lets each of them append index conditions to this
 * same list and record what was taken out in a separate list of entries. Returning empties that
 * second list from the front, handing each node to its expression. The conditions are owned here
 * but the expressions are not, so an expression must still exist when its nodes come back.
 */
#include "core/scan_conditions.h"

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

void TQVLScanSearchCondition::Assign(const TQVLScanSearchCondition& Source) {
    Condition = Source.Condition;
    KeyRecordBuffer = Source.KeyRecordBuffer;
    KeyFieldCount = Source.KeyFieldCount;
    IndexID = Source.IndexID;
    Expression = Source.Expression;
}

// Clearing both pointers makes a second call harmless, which matters because the destructor calls
// this again after ReturnConditionsToExpressions has.
void TQVLExtractedConditionInfo::ReleaseKeyBuffer() noexcept {
    if (KeyBuffer != nullptr && FreeKeyBuffer != nullptr) FreeKeyBuffer(KeyBuffer);
    if (NullBoundKeyBuffer != nullptr && FreeKeyBuffer != nullptr) FreeKeyBuffer(NullBoundKeyBuffer);
    KeyBuffer = nullptr;
    NullBoundKeyBuffer = nullptr;
}

TQVLExtractedConditionInfo::~TQVLExtractedConditionInfo() {
    ReleaseKeyBuffer();
    delete Node;
}

void TQVLScanSearchConditionArray::AddExpression(TQVLSearchExpression* Expression) {
    auto item = std::make_unique<TQVLScanSearchCondition>();
    item->Expression = Expression;
    // A search's list holds a few items: room for them at once, not a growth at each.
    if (Items.capacity() == 0) Items.reserve(4);
    Items.push_back(std::move(item));
}

void TQVLScanSearchConditionArray::AddCondition(
    const TQVLScanSearchCondition& ScanSearchCondition) {
    // Checked before anything is allocated or appended, so a rejected condition leaves the list
    // unchanged.
    if (ScanSearchCondition.Expression == nullptr && ScanSearchCondition.IndexID == -1)
        throw EQVLException(10388, msg::ScanInvalidCondition,
                            {ScanSearchCondition.IndexID, Count()});
    auto item = std::make_unique<TQVLScanSearchCondition>();
    item->Assign(ScanSearchCondition);
    if (Items.capacity() == 0) Items.reserve(4);
    Items.push_back(std::move(item));
}

void TQVLScanSearchConditionArray::SetOnlyCondition(
    const TQVLScanSearchCondition& ScanSearchCondition) {
    if (Items.empty() || Items.front() == nullptr) {
        Items.clear();
        AddCondition(ScanSearchCondition);
        return;
    }
    // This path bypasses AddCondition, so it repeats the check, and does so before the resize can
    // drop any items.
    if (ScanSearchCondition.Expression == nullptr && ScanSearchCondition.IndexID == -1)
        throw EQVLException(10388, msg::ScanInvalidCondition, {ScanSearchCondition.IndexID, 0});
    // With three items, the last two are destroyed and the first object is overwritten in place;
    // the vector keeps its capacity.
    Items.resize(1);
    Items.front()->Assign(ScanSearchCondition);
}

void TQVLScanSearchConditionArray::Delete(int32_t ItemNo) {
    if (ItemNo < 0 || ItemNo >= Count())
        throw EQVLException(10413, msg::ScanInvalidItemNumber, {ItemNo, Count()});
    if (Items[ItemNo] == nullptr) throw EQVLException(10414, msg::NilPointerOccured);
    Items.erase(Items.begin() + ItemNo);
}

void TQVLScanSearchConditionArray::ExtractConditionsFromExpressions(
    const TQVLIndexDefs* IndexDefs, TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    // The expressions append index conditions while this runs: only the conditions present at
    // the start are asked, and each is fetched by position since the array may move.
    const size_t count = Items.size();
    for (size_t i = 0; i < count; ++i) {
        // This pointer survives appends: growth moves the unique_ptrs, not the conditions they
        // own.
        TQVLScanSearchCondition* item = Items[i].get();
        if (item == nullptr || item->Expression == nullptr) continue;
        item->Expression->ExtractIndexScanConditions(IndexDefs, *this, ExtractedConditionsInfo);
    }
}

void TQVLScanSearchConditionArray::ReturnConditionsToExpressions(
    TQVLExtractedConditionsInfo& ExtractedConditionsInfo) {
    while (!ExtractedConditionsInfo.empty()) {
        TQVLExtractedConditionInfo* entry = ExtractedConditionsInfo.front().get();
        if (entry == nullptr || entry->Expression == nullptr)
            throw EQVLException(20060, msg::ScanPointerIsNil);
        if (entry->Node == nullptr) throw EQVLException(20061, msg::ScanPointerIsNil);
        // All three checks come before AddNode, so a bad entry stays whole at the front.
        // NullBoundKeyBuffer is not checked because it may be null.
        if (entry->KeyBuffer == nullptr) throw EQVLException(20062, msg::ScanPointerIsNil);
        entry->Expression->AddNode(entry->Node);
        entry->Node = nullptr; // the expression owns it from here
        entry->ReleaseKeyBuffer();
        // Destroys the entry. Its destructor would delete Node, so the pointer had to be cleared
        // first or the expression would be left with a freed node.
        ExtractedConditionsInfo.erase(ExtractedConditionsInfo.begin());
    }
}

} // namespace qvl
