// Constraint definitions: NOT NULL and CHECK on one column, UNIQUE and PRIMARY KEY over the
// columns of the index that enforces them, and the two halves of a foreign key: the foreign key
// itself in the referencing (child) table and its action record in the referenced (parent)
// table. The constraint type byte is written by the constraint list, not by the definition.
//
// Stream forms after the common head (codes write / read):
//   NOT NULL: ColumnObjectID (Int32, 10242 / 10251), ColumnName (wide, 10247 / 10256).
//   CHECK: ColumnObjectID (Int32, 10229 / 10232), ColumnName (wide, 10225 / 10237), MinValue,
//     MaxValue (value records).
//   UNIQUE, PRIMARY KEY: IndexObjectID (Int32, 30318 / 30317), IndexName (wide, 30400 / 30396),
//     column count n (Int32, 30394 / 30309), n x {ColumnObjectID Int32 (30395 / 30310),
//     ColumnName wide (30397 / 30311)}.
//   FOREIGN KEY and its action: ReferencedTableName (wide, 11408 / 11398),
//     ReferencedTableObjectID (Int32, 11410 / 11400), ReferencedFKName (wide, 11436 / 11439),
//     ReferencedFKObjectID (Int32, 11438 / 11441), DeleteAction (11412 / 11402), UpdateAction
//     (11413 / 11403), MatchType (11411 / 11401) (1 byte each), column count n (Int32,
//     11414 / 11404), n x {ColumnObjectID Int32 (11415 / 11405), ColumnName wide (11416 /
//     11406)}.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/variant.h"
#include "storage/schema/meta_object_def.h"

namespace qvl {

enum TQVLConstraintType : uint8_t { ctPK, ctFK, ctUnique, ctNotNull, ctCheck, ctFKAction };

enum TQVLConstraintForeignKeyMatchType : uint8_t { cfkmtDefault, cfkmtFull, cfkmtPartial };

enum TQVLConstraintForeignKeyAction : uint8_t {
    cfkaDefault,
    cfkaCascade,
    cfkaSetNull,
    cfkaSetDefault,
    cfkaNoAction
};

// One column of a unique, primary-key or foreign-key constraint.
struct TQVLConstraintColumn {
    WideString ColumnName;
    int32_t ColumnObjectID = 0;

    bool operator==(const TQVLConstraintColumn&) const = default;
};

// The base of the constraint kinds. Assign of a kind raises EInvalidCast (and copies nothing)
// when the source is not of that kind.
class TQVLConstraintDef : public TQVLMetaObjectDef {
public:
    // Copies the name, the object id and the constraint type.
    void Assign(const TQVLMetaObjectDef& Source) override;

    TQVLConstraintType FConstraintType;

protected:
    explicit TQVLConstraintDef(TQVLConstraintType ConstraintType)
        : FConstraintType(ConstraintType) {}
};

class TQVLConstraintDefNotNull : public TQVLConstraintDef {
public:
    TQVLConstraintDefNotNull() : TQVLConstraintDef(ctNotNull) {}

    void Assign(const TQVLMetaObjectDef& Source) override;
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;
    void SetNames(const WideString& ColumnName) { FColumnName = ColumnName; }

    WideString FColumnName;
    int32_t FColumnObjectID = 0;
};

class TQVLConstraintDefCheck : public TQVLConstraintDef {
public:
    TQVLConstraintDefCheck();
    ~TQVLConstraintDefCheck() override;

    // The bounds are copied.
    void Assign(const TQVLMetaObjectDef& Source) override;
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;
    void SetNames(const WideString& ColumnName) { FColumnName = ColumnName; }

    WideString FColumnName;
    int32_t FColumnObjectID = 0;
    // Created NULL.
    std::unique_ptr<TQVLVariant> FMinValue;
    std::unique_ptr<TQVLVariant> FMaxValue;
};

class TQVLConstraintDefUnique : public TQVLConstraintDef {
public:
    TQVLConstraintDefUnique() : TQVLConstraintDefUnique(ctUnique) {}

    void Assign(const TQVLMetaObjectDef& Source) override;
    // The column count is checked against the bytes left before the columns are made (30309).
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    WideString FIndexName;
    int32_t FIndexObjectID = 0; // the index that enforces the constraint
    std::vector<TQVLConstraintColumn> Columns;

protected:
    explicit TQVLConstraintDefUnique(TQVLConstraintType ConstraintType)
        : TQVLConstraintDef(ConstraintType) {
        FObjectID = -1;
    }
};

class TQVLConstraintDefPrimary : public TQVLConstraintDefUnique {
public:
    TQVLConstraintDefPrimary() : TQVLConstraintDefUnique(ctPK) {}
};

// Kept in the referenced (parent) table: which foreign key of which table refers to it, and
// what happens to the referencing rows on delete and update.
class TQVLConstraintDefForeignKeyAction : public TQVLConstraintDef {
public:
    TQVLConstraintDefForeignKeyAction() : TQVLConstraintDefForeignKeyAction(ctFKAction) {}

    void Assign(const TQVLMetaObjectDef& Source) override;
    // The column count is checked against the bytes left before the columns are made (11404).
    void LoadFromStream(TQVLStream& Stream) override;
    void SaveToStream(TQVLStream& Stream) const override;

    WideString FReferencedTableName;
    int32_t FReferencedTableObjectID = 0;
    WideString FReferencedFKName;
    int32_t FReferencedFKObjectID = 0;
    TQVLConstraintForeignKeyAction FDeleteAction = cfkaDefault;
    TQVLConstraintForeignKeyAction FUpdateAction = cfkaDefault;
    TQVLConstraintForeignKeyMatchType FMatchType = cfkmtDefault;
    std::vector<TQVLConstraintColumn> Columns;

protected:
    explicit TQVLConstraintDefForeignKeyAction(TQVLConstraintType ConstraintType)
        : TQVLConstraintDef(ConstraintType) {
        FObjectID = -1;
    }
};

// The foreign key of the referencing (child) table.
class TQVLConstraintDefForeignKey : public TQVLConstraintDefForeignKeyAction {
public:
    TQVLConstraintDefForeignKey() : TQVLConstraintDefForeignKeyAction(ctFK) {}
};

} // namespace qvl
