/*
 * Translates table structure, meaning fields, indexes and constraints, between the framework's
 * definitions, the component's definitions and the engine's metadata. Each function reads its
 * source by const reference and writes into a list the caller owns, and no state is kept between
 * calls. Field lists travel as text: SplitFieldNames breaks them into names on the way to the
 * engine, and JoinNames rebuilds them on the way back. The engine keeps NOT NULL and bounds as
 * separate constraints, so the field conversions spread them into a constraint list or fold them
 * back by column object id. AdvFieldDefsToQVLFieldDefs clears that constraint list, so foreign
 * keys must be appended after it has run.
 */
#include "dataset/components/definition_conversions.h"

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/unicode.h"

namespace qvl {

namespace {

// The declared type and size a framework field definition stands for.
void DeclaredTypeOf(const TFieldDef& Def, TQVLAdvancedFieldType& Type, int32_t& Size) {
    // The size declared on a GUID field is ignored; the field is always stored as text of 38.
    if (Def.DataType == ftGuid) {
        Type = aftChar;
        Size = 38;
        return;
    }
    Type = FieldTypeToAdvancedFieldType(Def.DataType);
    Size = Def.Size;
}

// Covers the narrow and wide character types, fixed and variable. AdvFieldDefsToQVLFieldDefs uses
// it to decide which fields need a substitute length.
bool IsCharacterBaseType(TQVLBaseFieldType Type) {
    return Type == bftChar || Type == bftWideChar || Type == bftVarchar || Type == bftWideVarchar;
}

// Puts ';' between names only, so {A, B} gives "A;B" and an empty vector gives an empty string.
// SplitFieldNames can read the result back.
WideString JoinNames(const std::vector<WideString>& Names) {
    WideString out;
    for (size_t i = 0; i < Names.size(); ++i) {
        if (i > 0) out += u';';
        out += Names[i];
    }
    return out;
}

// Position of a column's field among all field definitions; Code with the object id when none.
int32_t FieldPositionOf(const TQVLFieldDefs& FieldDefs, int32_t ColumnObjectID, int32_t Code) {
    // Constraints refer to columns by object id, while fields are matched by position. An id
    // without a field raises the caller's own code, which tells the failing constraint kinds
    // apart.
    const int32_t position = FieldDefs.GetDefNumberByObjectId(ColumnObjectID);
    if (position < 0) throw EQVLException(Code, msg::AdvFieldNoNotFound, {ColumnObjectID});
    return position;
}

// The visible field showing physical field Position, -1 when none.
int32_t VisibleFieldOf(const TQVLFieldDefs& VisibleFieldDefs, int32_t Position) {
    // FFieldNoReference of a visible field is compared with a position in the full field list, not
    // in the visible one. If several visible fields show the same physical field, the first is
    // returned.
    for (int32_t i = 0; i < VisibleFieldDefs.Count(); ++i)
        if (VisibleFieldDefs.GetDef(i)->FFieldNoReference == Position) return i;
    return -1;
}

} // namespace

void FieldDefsToQVLFieldDefs(const TFieldDefs& FieldDefs, TQVLFieldDefs& QVLFieldDefs) {
    QVLFieldDefs.Clear();
    for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
        const TFieldDef& def = *FieldDefs.Items(i);
        TQVLAdvancedFieldType type;
        int32_t size;
        DeclaredTypeOf(def, type, size);
        TQVLFieldDef* engine = QVLFieldDefs.AddCreated();
        engine->SetName(def.Name);
        engine->SetFieldDefDataType(type, size);
    }
}

void FieldDefsToAdvFieldDefs(const TFieldDefs& FieldDefs, TQVLAdvFieldDefs& AdvFieldDefs) {
    AdvFieldDefs.Clear();
    for (int32_t i = 0; i < FieldDefs.Count(); ++i) {
        const TFieldDef& def = *FieldDefs.Items(i);
        TQVLAdvancedFieldType type;
        int32_t size;
        DeclaredTypeOf(def, type, size);
        // Required has a place in a component definition, so it is carried here, unlike in
        // FieldDefsToQVLFieldDefs.
        AdvFieldDefs.Add(def.Name, type, size, def.Required());
    }
}

void AdvFieldDefsToFieldDefs(const TQVLAdvFieldDefs& AdvFieldDefs, TFieldDefs& FieldDefs) {
    FieldDefs.Clear();
    for (int32_t i = 0; i < AdvFieldDefs.Count(); ++i) {
        const TQVLAdvFieldDef& def = *AdvFieldDefs.GetDef(i);
        // The type is mapped without looking at the size, so a GUID field that became aftChar of
        // 38 is not recognised as a GUID on the way back.
        FieldDefs.Add(def.Name, AdvancedFieldTypeToFieldType(def.DataType), def.Size, def.Required);
    }
}

void AdvFieldDefsToQVLFieldDefs(const TQVLAdvFieldDefs& AdvFieldDefs, TQVLFieldDefs& QVLFieldDefs,
                                const TQVLIndexDefs& QVLIndexDefs, bool DefinitionsOnly,
                                TQVLConstraintDefs& QVLConstraintDefs) {
    QVLFieldDefs.Clear();
    QVLConstraintDefs.Clear();
    for (int32_t i = 0; i < AdvFieldDefs.Count(); ++i) {
        const TQVLAdvFieldDef& def = *AdvFieldDefs.GetDef(i);
        TQVLFieldDef* engine = QVLFieldDefs.AddCreated();
        engine->SetName(def.Name);
        engine->SetFieldDefDataType(def.DataType, def.Size);
        // The size and base type are read back from the engine definition, so this test has to
        // follow the first SetFieldDefDataType. A character field declared with size 0 is set
        // again with 20, while one of size 5 keeps 5.
        if (engine->FFieldSize < 1 && IsCharacterBaseType(engine->FBaseFieldType))
            engine->SetFieldDefDataType(def.DataType, 20);
        engine->FAutoincIncrement = def.AutoincIncrement;
        engine->FAutoincInitialValue = def.AutoincInitialValue;
        engine->FAutoincMinValue = def.AutoincMinValue;
        engine->FAutoincMaxValue = def.AutoincMaxValue;
        engine->FAutoincCycled = def.AutoincCycled;
        engine->FDefaultValue->Assign(&def.DefaultValue(), true);
        engine->FBLOBCompressionAlgorithm = CompressionAlgorithmToQVL(def.BlobCompressionAlgorithm);
        engine->FBLOBCompressionMode = def.BlobCompressionMode;
        engine->FBLOBBlockSize = def.BlobBlockSize;
        // Autoincrement, default and BLOB settings are already copied at this point; only the
        // constraints are left out. The constraint list still ends up empty, because it was
        // cleared at the start.
        if (DefinitionsOnly) continue;
        if (def.Required) QVLConstraintDefs.AddNotNull()->SetNames(def.Name);
        // One bound is enough to create the check, and the other is then copied as null. A minimum
        // of 1 with no maximum gives a check holding 1 and null.
        if (!def.MinValue().GetIsNull() || !def.MaxValue().GetIsNull()) {
            TQVLConstraintDefCheck* check = QVLConstraintDefs.AddCheck();
            check->SetNames(def.Name);
            check->FMinValue->Assign(&def.MinValue(), true);
            check->FMaxValue->Assign(&def.MaxValue(), true);
        }
    }
    if (DefinitionsOnly) return;
    // Index constraints are added after the column constraints, once every field has been
    // converted.
    for (int32_t i = 0; i < QVLIndexDefs.Count(); ++i)
        IndexDefToConstraintDef(*QVLIndexDefs.GetIndexDef(i), QVLConstraintDefs);
}

void QVLFieldDefsToAdvFieldDefs(const TQVLFieldDefs& VisibleFieldDefs,
                                const TQVLFieldDefs& FieldDefs,
                                const TQVLConstraintDefs& ConstraintDefs,
                                TQVLAdvFieldDefs& AdvFieldDefs) {
    AdvFieldDefs.Clear();
    // The first pass creates one component definition per visible field in the same order. The
    // constraint pass depends on this, because it uses a visible index directly as an index into
    // AdvFieldDefs.
    for (int32_t i = 0; i < VisibleFieldDefs.Count(); ++i) {
        const TQVLFieldDef& engine = *VisibleFieldDefs.GetDef(i);
        TQVLAdvFieldDef* def = AdvFieldDefs.AddFieldDef();
        def->Name = engine.GetName();
        def->DataType = engine.FAdvancedFieldType;
        def->Size = engine.FFieldSize;
        def->AutoincIncrement = engine.FAutoincIncrement;
        def->AutoincInitialValue = engine.FAutoincInitialValue;
        def->AutoincMinValue = engine.FAutoincMinValue;
        def->AutoincMaxValue = engine.FAutoincMaxValue;
        def->AutoincCycled = engine.FAutoincCycled;
        def->BlobCompressionAlgorithm =
            QVLCompressionAlgorithmToCompressionAlgorithm(engine.FBLOBCompressionAlgorithm);
        def->BlobCompressionMode = engine.FBLOBCompressionMode;
        def->BlobBlockSize = engine.FBLOBBlockSize;
        // The engine's default may be absent, in which case the new definition keeps the default
        // value it was created with.
        if (engine.FDefaultValue) def->DefaultValue().Assign(engine.FDefaultValue.get(), true);
    }
    for (int32_t i = 0; i < ConstraintDefs.Count(); ++i) {
        const TQVLConstraintDef* constraint = ConstraintDefs.GetDef(i);
        switch (constraint->FConstraintType) {
        case ctNotNull: {
            auto* notNull = static_cast<const TQVLConstraintDefNotNull*>(constraint);
            // Two steps lead from the constraint to its definition: object id to position in
            // FieldDefs, then position to visible index. With physical fields A, B, C and visible
            // fields C, A, a constraint on C gives position 2 and visible index 0. One on B gives
            // -1 and is skipped, since a hidden column is no error.
            int32_t position = FieldPositionOf(FieldDefs, notNull->FColumnObjectID, 30032);
            int32_t visible = VisibleFieldOf(VisibleFieldDefs, position);
            if (visible >= 0) AdvFieldDefs.GetDef(visible)->Required = true;
            break;
        }
        case ctCheck: {
            auto* check = static_cast<const TQVLConstraintDefCheck*>(constraint);
            int32_t position = FieldPositionOf(FieldDefs, check->FColumnObjectID, 30031);
            int32_t visible = VisibleFieldOf(VisibleFieldDefs, position);
            // The bounds are overwritten, not merged, so when a column has several checks the last
            // one in the list decides.
            if (visible >= 0) {
                TQVLAdvFieldDef* def = AdvFieldDefs.GetDef(visible);
                def->MinValue().Assign(check->FMinValue.get(), true);
                def->MaxValue().Assign(check->FMaxValue.get(), true);
            }
            break;
        }
        // Keys and foreign keys do not change a field definition, so they are passed over
        // deliberately. They must stay listed here, or the default branch would reject any table
        // that has them.
        case ctPK:
        case ctFK:
        case ctUnique:
        case ctFKAction:
            break;
        default:
            throw EQVLException(30039, msg::AdvNotImplementedYet);
        }
    }
}

void QVLFieldDefsToFieldDefs(const TQVLFieldDefs& QVLFieldDefs,
                             const TQVLConstraintDefs& QVLConstraintDefs, TFieldDefs& FieldDefs) {
    FieldDefs.Clear();
    for (int32_t i = 0; i < QVLFieldDefs.Count(); ++i) {
        const TQVLFieldDef& engine = *QVLFieldDefs.GetDef(i);
        FieldDefs.Add(engine.GetName(), AdvancedFieldTypeToFieldType(engine.FAdvancedFieldType),
                      engine.FFieldSize);
    }
    // Required is set in a second pass, because the framework definitions must exist before
    // FindDef can look them up by name.
    for (int32_t i = 0; i < QVLConstraintDefs.Count(); ++i) {
        const TQVLConstraintDef* constraint = QVLConstraintDefs.GetDef(i);
        if (constraint->FConstraintType != ctNotNull) continue;
        auto* notNull = static_cast<const TQVLConstraintDefNotNull*>(constraint);
        const TQVLMetaObjectDef* field = QVLFieldDefs.GetDefByObjectId(notNull->FColumnObjectID);
        // A column id without a field is skipped here, whereas QVLFieldDefsToAdvFieldDefs raises
        // an exception for it.
        if (field == nullptr) continue;
        if (TFieldDef* def = FieldDefs.FindDef(field->GetName())) def->SetRequired(true);
    }
}

void FillQVLIndexDef(TQVLIndexDef& QVLIndexDef, const WideString& Name, const WideString& Fields,
                     const TQVLAdvFieldDefs* AdvFieldDefs, const TFieldDefs* FieldDefs,
                     const WideString& CaseInsFields, const WideString& DescFields,
                     TIndexOptions Options) {
    if (Name.empty()) throw EQVLException(20048, msg::InvalidIndexName, {std::string()});
    if (Fields.empty()) throw EQVLException(20049, msg::CannotFindIndexField, {std::string()});
    QVLIndexDef.SetName(Name);
    QVLIndexDef.FIndexType = itBTree;
    QVLIndexDef.FUnique = (Options & ixUnique) != 0;
    QVLIndexDef.FPrimary = (Options & ixPrimary) != 0;
    TQVLWideStringList fields, desc, caseIns;
    SplitFieldNames(&fields, Fields);
    SplitFieldNames(&desc, DescFields);
    SplitFieldNames(&caseIns, CaseInsFields);
    // The option applies to the whole index only when no columns are listed. With Fields "A;B" and
    // ixDescending, an empty DescFields makes both descending, while DescFields "B" makes only B
    // descending.
    const bool allDesc = (Options & ixDescending) != 0 && DescFields.empty();
    const bool allCaseIns = (Options & ixCaseInsensitive) != 0 && CaseInsFields.empty();
    // Every name is checked before the definition's columns change.
    for (int32_t i = 0; i < fields.Count(); ++i) {
        const WideString name = fields.GetStrings(i);
        // Being found in one list is enough, and a null list is just not consulted. With both
        // null, every name is refused.
        const bool known = (FieldDefs != nullptr && FieldDefs->IndexOf(name) >= 0) ||
                           (AdvFieldDefs != nullptr && AdvFieldDefs->Find(name) != nullptr);
        if (!known) throw EQVLException(20050, msg::CannotFindIndexField, {name});
    }
    // The columns must exist before GetIndexColumn can fill them by position; their order is the
    // order of names in Fields.
    QVLIndexDef.SetColumnCount(fields.Count());
    for (int32_t i = 0; i < fields.Count(); ++i) {
        const WideString name = fields.GetStrings(i);
        TQVLIndexColumn& column = QVLIndexDef.GetIndexColumn(i);
        column.SetFieldName(name);
        // Names are looked up from the Fields side, so a name in DescFields or CaseInsFields that
        // is not in Fields has no effect.
        column.FDescending = allDesc || desc.IndexOf(name) >= 0;
        column.FCaseInsensitive = allCaseIns || caseIns.IndexOf(name) >= 0;
    }
}

TQVLIndexDef* IndexDefToQVLIndexDef(const TIndexDef& IndexDef, TQVLIndexDefs& QVLIndexDefs,
                                    const TFieldDefs* FieldDefs,
                                    const TQVLAdvFieldDefs* AdvFieldDefs) {
    // The definition is filled while still held locally, so an exception from FillQVLIndexDef
    // destroys it and leaves QVLIndexDefs unchanged. Afterwards the list owns it, and the returned
    // pointer must not be deleted by the caller.
    auto def = std::make_unique<TQVLIndexDef>();
    FillQVLIndexDef(*def, IndexDef.Name, IndexDef.Fields, AdvFieldDefs, FieldDefs,
                    IndexDef.CaseInsFields, IndexDef.DescFields, IndexDef.Options);
    return static_cast<TQVLIndexDef*>(QVLIndexDefs.Add(std::move(def)));
}

void IndexDefsToQVLIndexDefs(const TIndexDefs& IndexDefs, TQVLIndexDefs& QVLIndexDefs,
                             const TFieldDefs* FieldDefs, const TQVLAdvFieldDefs* AdvFieldDefs) {
    // Only the starting contents are cleared. If a later index is refused, those converted before
    // it remain in the list.
    QVLIndexDefs.Clear();
    for (int32_t i = 0; i < IndexDefs.Count(); ++i)
        IndexDefToQVLIndexDef(*IndexDefs.Items(i), QVLIndexDefs, FieldDefs, AdvFieldDefs);
}

void QVLIndexDefsToIndexDefs(const TQVLIndexDefs& QVLIndexDefs, TIndexDefs& IndexDefs) {
    IndexDefs.Clear();
    for (int32_t i = 0; i < QVLIndexDefs.Count(); ++i) {
        const TQVLIndexDef& engine = *QVLIndexDefs.GetIndexDef(i);
        std::vector<WideString> all, desc, caseIns;
        for (int32_t c = 0; c < engine.GetColumnCount(); ++c) {
            const TQVLIndexColumn& column = engine.GetIndexColumn(c);
            all.push_back(column.GetFieldName());
            if (column.FDescending) desc.push_back(column.GetFieldName());
            if (column.FCaseInsensitive) caseIns.push_back(column.GetFieldName());
        }
        // The descending and case-insensitive options are not set, because the column lists
        // already say it exactly. Columns A ascending and B descending give Fields "A;B" and
        // DescFields "B", which FillQVLIndexDef turns back into the same directions.
        TIndexOptions options = 0;
        if (engine.FUnique) options |= ixUnique;
        if (engine.FPrimary) options |= ixPrimary;
        TIndexDef* def = IndexDefs.Add(engine.GetName(), JoinNames(all), options);
        def->DescFields = JoinNames(desc);
        def->CaseInsFields = JoinNames(caseIns);
    }
}

void ForeignKeyDefsToQVLConstraintDefs(const TQVLForeignKeyDefs& ForeignKeyDefs,
                                       TQVLConstraintDefs& QVLConstraintDefs) {
    // The target list is not cleared, so foreign keys join the constraints already there. If one
    // definition is refused, those added before it stay.
    for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) {
        // Filled first, added when complete: a refused definition leaves nothing behind.
        auto constraint = std::make_unique<TQVLConstraintDefForeignKey>();
        ForeignKeyDefToQVLConstraintDef(*ForeignKeyDefs.GetDef(i), *constraint);
        QVLConstraintDefs.Add(std::move(constraint));
    }
}

void ForeignKeyDefToQVLConstraintDef(const TQVLForeignKeyDef& ForeignKeyDef,
                                     TQVLConstraintDefForeignKey& QVLForeignKeyConstraint) {
    TQVLWideStringList columns;
    SplitFieldNames(&columns, ForeignKeyDef.Columns);
    // Tested before the first write, so a refused definition leaves the caller's constraint as it
    // was.
    if (columns.Count() == 0)
        throw EQVLException(11418, msg::FKNoColumns,
                            {ForeignKeyDef.Name, ForeignKeyDef.ReferencedTableName});
    QVLForeignKeyConstraint.SetName(ForeignKeyDef.Name);
    QVLForeignKeyConstraint.FReferencedTableName = ForeignKeyDef.ReferencedTableName;
    // Only names are known at this stage, so the constraint's own id and the id of each column
    // below are set to -1.
    QVLForeignKeyConstraint.FObjectID = -1;
    // The match type and both actions cross over by numeric value, here and in
    // QVLConstraintDefsToForeignKeyDefs. The component and engine enumerations must therefore keep
    // matching values; a change to one needs the same change in the other.
    QVLForeignKeyConstraint.FMatchType =
        static_cast<TQVLConstraintForeignKeyMatchType>(ForeignKeyDef.MatchType);
    QVLForeignKeyConstraint.FDeleteAction =
        static_cast<TQVLConstraintForeignKeyAction>(ForeignKeyDef.DeleteAction);
    QVLForeignKeyConstraint.FUpdateAction =
        static_cast<TQVLConstraintForeignKeyAction>(ForeignKeyDef.UpdateAction);
    QVLForeignKeyConstraint.Columns.clear();
    for (int32_t c = 0; c < columns.Count(); ++c)
        QVLForeignKeyConstraint.Columns.push_back({columns.GetStrings(c), -1});
}

void QVLConstraintDefsToForeignKeyDefs(const TQVLConstraintDefs& QVLConstraintDefs,
                                       TQVLForeignKeyDefs& ForeignKeyDefs, bool ClearFirst) {
    // Without ClearFirst the foreign keys are appended to those already in the list.
    if (ClearFirst) ForeignKeyDefs.Clear();
    for (int32_t i = 0; i < QVLConstraintDefs.Count(); ++i) {
        const TQVLConstraintDef* constraint = QVLConstraintDefs.GetDef(i);
        if (constraint->FConstraintType != ctFK) continue;
        auto* fk = static_cast<const TQVLConstraintDefForeignKey*>(constraint);
        std::vector<WideString> names;
        for (const TQVLConstraintColumn& column : fk->Columns)
            names.push_back(column.ColumnName);
        ForeignKeyDefs.Add(fk->GetName(), JoinNames(names), fk->FReferencedTableName,
                           static_cast<TQVLForeignKeyMatchType>(fk->FMatchType),
                           static_cast<TQVLForeignKeyAction>(fk->FDeleteAction),
                           static_cast<TQVLForeignKeyAction>(fk->FUpdateAction));
    }
}

void RenameReferencedTable(const WideString& OldName, const WideString& NewName,
                           TQVLForeignKeyDefs& ForeignKeyDefs) {
    // Both sides are upper-cased for the comparison, the old name just once before the loop.
    // NewName is stored with its case as given.
    const WideString upper = WideUpperCase(OldName);
    for (int32_t i = 0; i < ForeignKeyDefs.Count(); ++i) {
        TQVLForeignKeyDef* def = ForeignKeyDefs.GetDef(i);
        if (WideUpperCase(def->ReferencedTableName) == upper) def->ReferencedTableName = NewName;
    }
}

bool FieldDefsContainName(const TFieldDefs& FieldDefs, const WideString& Name) {
    return FieldDefs.IndexOf(Name) >= 0;
}

void SplitFieldNames(TQVLWideStringList* List, const WideString& Text) {
    if (List == nullptr) return;
    List->Clear();
    // Works on a copy, so that commas can become semicolons and the loop needs to search for one
    // separator only.
    WideString text = Text;
    for (char16_t& c : text)
        if (c == u',') c = u';';
    size_t position = 0;
    // For "A, B;" the pieces are "A" and " B", trimmed to "B"; position then equals the length 5
    // and the loop ends without an empty last name. "A;;B" gives "A", an empty name and "B". Empty
    // text gives no names.
    while (position < text.size()) {
        size_t end = text.find(u';', position);
        if (end == WideString::npos) end = text.size();
        size_t from = position, to = end;
        // In a piece made only of blanks, from moves up to to, the second loop does not run, and
        // an empty name is added.
        while (from < to && text[from] <= u' ')
            ++from;
        while (to > from && text[to - 1] <= u' ')
            --to;
        List->Add(text.substr(from, to - from), false);
        position = end + 1;
    }
}

} // namespace qvl
