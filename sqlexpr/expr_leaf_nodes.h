// The leaves of an expression tree: a constant (a literal or an SQL parameter's value) and a
// field reference, which reads its column for the row under evaluation from the source it is
// bound to: a cursor with a record buffer, or a relational operator of the SQL processor.
#pragma once

#include <cstdint>

#include "sqlexpr/expr_node.h"

namespace qvl {

class TQVLExprNodeConst : public TQVLExprNode {
public:
    explicit TQVLExprNodeConst(TQVLExpression* aParentExpr, bool CaseInsensitive = true,
                               bool PartialKey = false)
        : TQVLExprNode(aParentExpr, CaseInsensitive, PartialKey) {}

    TQVLVariant* GetDataValue() override { return &Value; }
    // The base type's declared type.
    TQVLAdvancedFieldType GetDataType() override;
    // Characters of a text constant (bytes for the wide kinds), 0 for NULL and other types.
    int32_t GetDataSize() override;
    bool CanBeAssigned(TQVLExprRowSource*) override { return true; }
    void ExtractAllParameterNodes(TQVLExprNodeList& NodeList) override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    // The base copy and the parameter name.
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeConst"; }
    bool IsScanKeyValueNode() const noexcept override { return true; }

    // Takes NewValue's type, size and NULL state; the data copied with CopyFlag, else linked.
    void SetDataValue(const TQVLVariant* NewValue, bool CopyFlag);
    // Makes the constant stand for the SQL parameter Name (its name and name hash).
    void SetParamName(const WideString& Name);
    const WideString& GetParamName() const noexcept { return FParamName; }
    // Whether the constant stands for the parameter Name: the name hash is a quick filter, the
    // names must be the same ignoring case.
    bool IsParameterNamed(const WideString& Name) const;

private:
    WideString FParamName;
};

class TQVLExprNodeField : public TQVLExprNode {
public:
    // Case-insensitive, not partial-key; bound to Cursor at once when one is given.
    TQVLExprNodeField(TQVLExpression* aParentExpr, TQVLCursor* Cursor, const WideString& FieldName,
                      const WideString& TableName);
    ~TQVLExprNodeField() override;
    TQVLExprNodeField* AsFieldNode() noexcept override { return this; }

    bool AllFieldsInSourceDataset(TQVLExprRowSource* AO) override;
    bool AnyFieldAssignableToAO(TQVLExprRowSource* AO) override { return CanBeAssigned(AO); }
    TQVLVariant* GetDataValue() override;
    void AssignAO(TQVLExprRowSource* AO) override;
    void AssignCursor(TQVLCursor* Cursor) override;
    void AssignCursorBuffer(uint8_t* Buffer) override;
    bool AddReadFields(const TQVLCursor* Cursor, std::vector<int32_t>& Fields) override;
    TQVLAdvancedFieldType GetDataType() override { return FFieldType; }
    int32_t GetDataSize() override { return FFieldSize; }
    bool CanBeAssigned(TQVLExprRowSource* AO) override;
    void ReplacePseudonyms(const TQVLExprSelectList& SelectList) override;
    bool ExtractAllExternalFieldNodes(TQVLExprNodeList& FieldNodeList,
                                      TQVLExprNodeList& ConstNodeList, TQVLExprRowSource* AO) override;
    void CheckInvalidFieldNames() override;
    std::unique_ptr<TQVLExprNode> CreateEmptyNode(TQVLExpression* aParentExpr) override;
    void Assign(const TQVLExprNode* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExprNodeField"; }

    // The value of an integer column straight from the record buffer the node is bound to
    // (noted as read, as GetDataValue notes it): False, leaving Value alone, for a NULL, for a
    // column of another type and for a node bound to a row source.
    bool ReadIntegerInBuffer(int64_t& Value);
    // The same for a node bound to a buffer or to a row source (TQVLExprRowSource::
    // ReadIntegerField).
    bool ReadInteger(int64_t& Value);
    // Writes the names into a select-list item and clears its value expression.
    void FillItem(TQVLExprSelectItem& Item) const;
    void SetNames(const WideString& FieldName, const WideString& TableName);

    TQVLCursor* LCursor = nullptr;      // not owned
    TQVLExprRowSource* LAO = nullptr;              // not owned
    uint8_t* LRecordBuffer = nullptr;   // not owned
    WideString FTableName;
    uint32_t FTableNameCRC = 0;
    WideString FFieldName;
    uint32_t FFieldNameCRC = 0;
    int32_t FFieldNo = -1;
    int32_t FFieldOffsetInBuffer = 0;
    TQVLAdvancedFieldType FFieldType = aftUnknown;
    TQVLBaseFieldType FBaseFieldType = bftUnknown;
    int32_t FFieldSize = 0;
    int32_t FFieldPrecision = 0;
    bool FIsBlob = false;

private:
    WideString QualifiedName() const;
};

// Whether two object names are the same, ignoring case (after their hashes matched).
bool SameObjectName(const WideString& A, const WideString& B);

} // namespace qvl
