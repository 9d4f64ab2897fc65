// The expression object: owns a tree of expression nodes, builds it from SQL tokens (the
// parser), from field lists (Locate) or from a foreign key, binds its fields to a cursor, a
// record buffer or a relational operator, evaluates it, and takes it apart for the optimiser
// (join pairs, index scan conditions, filter parts for the operators and source datasets).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/expression.h"
#include "core/scan_conditions.h"
#include "platform/thread.h"
#include "sqlexpr/expr_node.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/table/expression_services.h"

namespace qvl {

class TQVLBaseSession;
class TQVLCursor;
class TQVLIndexDef;
class TQVLIndexDefs;
class TQVLSQLParams;
class TQVLStoredFunction;
class TQVLSQLCommand;
class TQVLConstraintDefForeignKeyAction;
class TQVLExprParser;

// The deepest nesting the parser accepts: parentheses, prefixes and function arguments inside
// one another, and the height of the tree it builds (a left-grouped chain a - b - c counts one
// level per operator). Deeper input raises 30405, so parsing, evaluating, copying and freeing a
// tree never recurse without bound.
inline constexpr int32_t MaxExpressionNesting = 1000;

// The most stack one nesting level takes while a tree is parsed, evaluated, copied and freed,
// in every build the project makes (sanitizer frames are the largest); the parser tests
// measure it. The deepest expression takes at most a quarter of a thread's stack, leaving the
// rest to the statement parser, routine calls and the server's call chain above it.
inline constexpr size_t ExpressionStackPerLevel = size_t{16} * 1024;
static_assert(static_cast<size_t>(MaxExpressionNesting) * ExpressionStackPerLevel <=
                  ThreadStackSize / 4,
              "the deepest expression must fit a quarter of a thread's stack");

class TQVLExpression : public TQVLSearchExpression {
public:
    TQVLExpression(TQVLBaseSession* aSession, TQVLSQLParams* aParams);
    // Takes RootNode as the tree; the statement and its stored function are kept as given.
    TQVLExpression(TQVLBaseSession* aSession, TQVLSQLParams* aParams,
                   std::unique_ptr<TQVLExprNode> RootNode, TQVLSQLCommand* aSQLCommand,
                   TQVLStoredFunction* aStoredFunction);
    ~TQVLExpression() override;
    TQVLExpression(const TQVLExpression&) = delete;
    TQVLExpression& operator=(const TQVLExpression&) = delete;

    // Copies the statement, stored function, session, parameter lists, lexer and flags, and the
    // tree as a deep copy when CopyRootExprNode is set. Cursor and database context stay.
    void Assign(const TQVLExpression& SourceExpr, bool CopyRootExprNode);

    // ---- Parsing ------------------------------------------------------------------------------
    // A search condition at the lexer's current token (30118 when there is none); the lexer
    // is left on the first token after it.
    void ParseForBooleanExpression(TQVLLexer* Lexer);
    // A value expression (30136 when there is no token); a ')' at once leaves the tree empty.
    void ParseForValueExpression(TQVLLexer* Lexer);
    // The whole of Filter as a condition on Cursor's fields: 30119 for a blank text, 30407 for
    // a token left after the condition or a second command.
    void ParseForFilter(TQVLCursor* Cursor, const WideString& Filter, bool CaseInsensitive,
                        bool PartialKey);
    // One equality per field of FieldNames (";" or "," separated) with its key value.
    void ParseForLocate(TQVLCursor* Cursor, const WideString& FieldNames,
                        const TQVLLocateKeyValues& KeyValues, bool CaseInsensitive,
                        bool PartialKey);
    // The prepared form: field i equals parameter i of LParams (a variable node).
    void ParseForLocate(TQVLCursor* Cursor, const std::vector<WideString>& FieldNamesList,
                        bool CaseInsensitive, bool PartialKey);
    void SetLocateParams(const TQVLLocateKeyValues& KeyValues);
    void PrepareForeignKeyCheck(TQVLCursor* ReferencedCursor, TQVLCursor* Cursor,
                                const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                                const TQVLIndexDef& PrimaryIndex);
    void PrepareForeignKeyActionFilter(TQVLCursor* ReferencedCursor, TQVLCursor* Cursor,
                                       const TQVLConstraintDefForeignKeyAction& ConstraintDef,
                                       const TQVLIndexDef& PrimaryIndex);

    // ---- Evaluation ---------------------------------------------------------------------------
    // The root's cell; none when empty. A NULL becomes False unless TrueFalseNullLogic.
    TQVLVariant* GetValue(bool TrueFalseNullLogic);
    // The root's Boolean reading; 30110 when empty.
    bool GetResult() override;
    bool IsAggregated();
    bool IsCountAll();
    bool IsCountAllOnly();
    void Init();
    void Accumulate(int32_t Increment);
    TQVLAdvancedFieldType GetDataType();
    int32_t GetDataSize();
    int32_t GetPrecision();
    bool IsEmpty() override { return FRootExprNode == nullptr; }
    bool IsNullConst();
    bool IsField();
    bool IsConst();
    // 30198 unless the root is a field node.
    void GetFieldInfo(WideString& TableName, WideString& FieldName);

    // ---- Binding ------------------------------------------------------------------------------
    void AssignAO(TQVLExprRowSource* AO);
    void AssignCursor(TQVLCursor* Cursor);
    void AssignCursorBuffer(unsigned char* Buffer) override;
    bool GetReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) override;

    // ---- Tree services ------------------------------------------------------------------------
    void ReplacePseudonyms(const TQVLExprSelectList& SelectList);
    void ExtractAllParameterNodes(TQVLExprNodeList& NodeList);
    bool ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                      TQVLExprNodeList& ConstNodeList, TQVLExprRowSource* AO);
    bool CorrelatedSubQueriesExists();
    void CheckInvalidFieldNames();
    void UpdateExpressionParams();
    bool IsNodeFieldChildrenLinkedToAOExists(TQVLExprRowSource* AO);

    // ---- Condition extraction -----------------------------------------------------------------
    // Dissolves AND children of a root AND into it (the last child is not examined).
    void MoveAndNodesToRoot();
    void AddNode(TQVLSearchExpressionNode* Node) override;
    void AddNode(std::unique_ptr<TQVLExprNode> Node);
    // Moves Expression's tree into this one (12168 without one).
    void AddJoinCondition(TQVLExpression* Expression);
    bool ApplyFilterParts(TQVLExprRowSource* AO, bool bHaving, bool bJoinOn, bool bSubQuery, bool bRootAO);
    int32_t ExtractJoinConditions(TQVLExprRowSource* AO1, TQVLExprRowSource* AO2, TQVLExprFieldList& FieldList1,
                                  TQVLExprFieldList& FieldList2);
    void ExtractIndexScanConditions(const TQVLIndexDefs* IndexDefs,
                                    TQVLScanSearchConditionArray& ScanConditions,
                                    TQVLExtractedConditionsInfo& ExtractedConditionsInfo) override;
    void TryExtractIndexScanConditionsFromNode(TQVLExprNode* Node, const TQVLIndexDefs* IndexDefs,
                                               TQVLScanSearchConditionArray& ScanConditions,
                                               TQVLExtractedConditionsInfo& ExtractedConditionsInfo);
    void RemoveExtractedNodes(TQVLExtractedConditionsInfo& ExtractedConditionsInfo);
    bool EqualityKeyCondition(const TQVLIndexDefs* IndexDefs, TQVLCursor* Cursor,
                              TQVLScanSearchCondition& Condition) override;
    bool KeptKeyConditions(const TQVLIndexDefs* IndexDefs, TQVLCursor* Cursor,
                           TQVLScanSearchConditionArray& List) override;
    std::unique_ptr<TQVLExpression> ExtractFilterConditionsAssignedToSourceDataset(TQVLExprRowSource* AO);
    void ExtractFilterConditionsAssignedToAO(TQVLExprRowSource* AO, TQVLExprNodeList& ExtractedConditions);
    bool IsIncompatible() override;

    TQVLExprNode* GetRoot() const noexcept { return FRootExprNode.get(); }
    // Takes the tree out (the expression becomes empty).
    std::unique_ptr<TQVLExprNode> ReleaseRoot() noexcept { return std::move(FRootExprNode); }
    void SetRoot(std::unique_ptr<TQVLExprNode> Root) { FRootExprNode = std::move(Root); }

    // ---- Fields, in declaration order ---------------------------------------------------------
    TQVLLexer* LLex = nullptr; // not owned
    TToken Token;
    TQVLCursor* LCursor = nullptr;              // not owned
    TQVLSQLCommand* LSQLCommand = nullptr;      // not owned
    TQVLStoredFunction* LStoredFunction = nullptr; // not owned
    TQVLBaseSession* LSession = nullptr;        // not owned
    TQVLSQLParams* LParams = nullptr;           // not owned
    bool FCaseInsensitive = false;
    bool FPartialKey = false;
    bool F3ValueLogic = true;
    bool FInMemory = false;
    WideString FDatabaseName;
    WideString FSessionName;
    std::unique_ptr<TQVLSQLParams> FParams; // owned, none when not set

private:
    friend class TQVLExprParser;
    void ParseExpression(TQVLLexer* Lexer, int32_t MissingTokenCode, bool Required);
    void AdjustAfterBinding();
    // Removes the children of the root AND that Taken marks, keeping their order; a root AND
    // left without children is freed.
    void RemoveRootChildren(const std::vector<bool>& Taken);
    // Joins Part to Receiver: Part becomes it when there is none, is appended to an AND, or
    // both go under a new AND (case-insensitive, no partial key).
    std::unique_ptr<TQVLExprNode> JoinUnderAnd(std::unique_ptr<TQVLExprNode> Receiver,
                                               std::unique_ptr<TQVLExprNode> Part);
    // Appends an equality to the tree being built by a foreign-key builder.
    void AddForeignKeyComparison(std::unique_ptr<TQVLExprNode> Comparison, bool LastColumn);

    std::unique_ptr<TQVLExprNode> FRootExprNode;
};

// A list of expressions, all owned.
class TQVLExpressions {
public:
    TQVLExpressions() = default;
    ~TQVLExpressions() { Clear(); }
    TQVLExpressions(const TQVLExpressions&) = delete;
    TQVLExpressions& operator=(const TQVLExpressions&) = delete;

    int32_t Count() const noexcept { return static_cast<int32_t>(FExprList.size()); }
    TQVLExpression* GetValue(int32_t Index) const;
    TQVLExpression* operator[](int32_t Index) const { return GetValue(Index); }
    // Frees the expression it replaces.
    void SetValue(int32_t Index, std::unique_ptr<TQVLExpression> Value);
    void Clear() noexcept;
    TQVLExpression* AddCreated(TQVLBaseSession* aSession, TQVLSQLParams* aParams);
    // 12094 without a source; deep copies of the source's expressions.
    void Assign(const TQVLExpressions* Source);

private:
    std::vector<std::unique_ptr<TQVLExpression>> FExprList;
};

// The storage core's expression services over this library's parser and builders. Installed
// by InstallExpressionServices at start-up.
std::shared_ptr<TQVLExpressionServices> MakeSQLExpressionServices();
// Installs the services once for the process (later calls change nothing).
void InstallExpressionServices();

} // namespace qvl
