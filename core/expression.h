// What the core needs of an SQL expression: a filter whose comparisons that an index can serve
// are taken out as index scan conditions and later put back. The SQL expression layer derives
// its expression and node classes from these and installs them; the core only calls through
// this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qvl {

class TQVLCursor;
class TQVLIndexDefs; // index definitions of a table (schema metadata)
class TQVLScanSearchCondition;
class TQVLScanSearchConditionArray;
struct TQVLExtractedConditionInfo;

// One node of an expression tree.
class TQVLSearchExpressionNode {
public:
    virtual ~TQVLSearchExpressionNode() = default;
};

// A parsed filter expression.
class TQVLSearchExpression {
public:
    virtual ~TQVLSearchExpression() = default;

    // Makes Node the root when there is none, appends it to a root AND node, or else puts a new
    // AND node over Node and the old root. The expression takes ownership of Node.
    virtual void AddNode(TQVLSearchExpressionNode* Node) = 0;

    // Appends every comparison that an index of IndexDefs can serve to ScanConditions (through
    // AddCondition), records one entry per comparison in ExtractedConditionsInfo (its key
    // buffer, the node and this expression) and removes those nodes from the tree.
    virtual void ExtractIndexScanConditions(
        const TQVLIndexDefs* IndexDefs, TQVLScanSearchConditionArray& ScanConditions,
        std::vector<std::unique_ptr<TQVLExtractedConditionInfo>>& ExtractedConditionsInfo) = 0;

    // A filter that is one equality of a field of Cursor with a value, which an index of
    // IndexDefs serves as ExtractIndexScanConditions would take it: writes the value as that
    // index's key into Cursor's EqualityKeyBuffer and sets Condition to the index condition
    // over it, and leaves the tree as it is (nothing to give back). False for any other
    // filter, or a value the index cannot serve now (Condition then means nothing): the
    // caller takes the conditions out as usual.
    virtual bool EqualityKeyCondition(const TQVLIndexDefs* IndexDefs, TQVLCursor* Cursor,
                                      TQVLScanSearchCondition& Condition) {
        (void)IndexDefs;
        (void)Cursor;
        (void)Condition;
        return false;
    }

    // A filter whose every part an index of IndexDefs serves (one comparison of a field of
    // Cursor with a value, or an AND of such comparisons), so that taking them out as
    // ExtractIndexScanConditions does would leave it empty: appends the index conditions that
    // would be taken out to List, in the same order, their keys written into Cursor's key
    // buffers (KeyConditionBuffer), and leaves the tree as it is (nothing to give back). False,
    // with List as it was, for any other filter: the caller takes the conditions out as usual.
    virtual bool KeptKeyConditions(const TQVLIndexDefs* IndexDefs, TQVLCursor* Cursor,
                                   TQVLScanSearchConditionArray& List) {
        (void)IndexDefs;
        (void)Cursor;
        (void)List;
        return false;
    }

    // What the record search asks of a filter. An empty expression (no tree left) restricts
    // nothing; an incompatible one can never be true. GetResult evaluates the expression on the
    // record buffer given last to AssignCursorBuffer and answers whether it is true (NULL and
    // false both fail). Every expression answers these itself: a default that let every record
    // through would hide a missing one.
    virtual bool IsEmpty() = 0;
    virtual bool IsIncompatible() = 0;
    virtual void AssignCursorBuffer(unsigned char* RecordBuffer) = 0;
    virtual bool GetResult() = 0;

    // Adds to Fields the number of every field of Cursor's records that GetResult reads from
    // the record buffer, so that a search can read just those while it tests a record. False
    // when the expression cannot tell (a part of it reads the record some other way): the
    // search then reads whole records. An expression that does not answer cannot tell.
    virtual bool GetReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) {
        (void)Cursor;
        (void)Fields;
        return false;
    }
};

} // namespace qvl
