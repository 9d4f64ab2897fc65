#include "dataset/components/expr_tables.h"

#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/field_types.h"
#include "core/shared_routines.h"
#include "core/variant_compare.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/index_defs.h"
#include "platform/exception.h"
#include "sqlexpr/expr_table_services.h"

namespace qvl {

namespace {

// The values of one group in a temporary table ("Expr", index "Index"), made once and emptied
// for every next group of the same layout.
class TValueTable : public TQVLExprValueTable {
public:
    ~TValueTable() override { Drop(); }

    void Prepare(TQVLAdvancedFieldType Type, int32_t Size, bool Descending) override {
        // A long value (BLOB, MEMO, WIDEMEMO) has no index order: an index key would hold its
        // stored handle, not its content. Its values stay in memory, found by a content hash,
        // and are visited in the order they came.
        FLong = IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(Type));
        FLongValues.clear();
        FLongHashes.clear();
        if (FLong) {
            Drop();
            FEmpty = true;
            return;
        }
        if (FTable != nullptr && Type == FType && Size == FSize && Descending == FDescending) {
            // The same component and layout: the table is emptied in place and stays open.
            FTable->EmptyTable();
            FEmpty = true;
            return;
        }
        Drop();
        auto table = std::make_unique<TQVLTable>(nullptr);
        table->SetTemporary(true);
        // The engine gives a temporary table a fresh name of its own when it is created.
        table->SetTableName(AnsiToWide(MakeUniqueName("TEMPORARY_TABLE_")));
        table->AdvFieldDefs().Clear();
        table->FieldDefs().Clear();
        table->IndexDefs().Clear();
        table->AdvIndexDefs().Clear();
        table->AdvFieldDefs().Add(u"Expr", Type, Size, false);
        table->IndexDefs().Add(u"Index", u"Expr", Descending ? ixDescending : 0);
        table->CreateTable();
        table->SetIndexName(u"Index");
        table->Open();
        FTable = std::move(table);
        FType = Type;
        FSize = Size;
        FDescending = Descending;
        FEmpty = true;
    }

    bool IsEmpty() override { return FEmpty; }

    bool Contains(TQVLVariant& Value) override {
        if (FLong) {
            auto range = FLongHashes.equal_range(LongValueContentHash(Value));
            for (auto it = range.first; it != range.second; ++it) {
                const TQVLVariant& kept = FLongValues[it->second];
                if (kept.GetIsNull() || Value.GetIsNull()) {
                    if (kept.GetIsNull() && Value.GetIsNull()) return true;
                } else if (kept.Compare(Value, false, false, false) == cmprEqual) {
                    return true;
                }
            }
            return false;
        }
        FTable->SetKey();
        FTable->SetFieldValue(Value, 0, false);
        FTable->Post();
        return FTable->GotoKey();
    }

    void Add(TQVLVariant& Value) override {
        if (FLong) {
            FLongHashes.emplace(LongValueContentHash(Value), FLongValues.size());
            FLongValues.emplace_back().Assign(&Value, true);
            FEmpty = false;
            return;
        }
        FTable->Append();
        FTable->SetFieldValue(Value, 0, false);
        FTable->Post();
        FEmpty = false;
    }

    void ForEach(const std::function<void(TQVLVariant& Value)>& Visit) override {
        if (FLong) {
            for (TQVLVariant& v : FLongValues) Visit(v);
            return;
        }
        TQVLVariant value;
        FTable->First();
        while (!FTable->Eof()) {
            FTable->GetFieldValue(value, 0, false, true);
            Visit(value);
            FTable->Next();
        }
    }

    WideString Name() const override { return FTable != nullptr ? FTable->GetTableName() : u""; }

private:
    void Drop() noexcept {
        if (FTable == nullptr) return;
        // Closing its last cursor drops a temporary table.
        Quietly([&] { FTable->Close(); });
        FTable.reset();
    }

    std::unique_ptr<TQVLTable> FTable;
    TQVLAdvancedFieldType FType = aftUnknown;
    int32_t FSize = 0;
    bool FDescending = false;
    bool FEmpty = true;
    bool FLong = false;
    std::deque<TQVLVariant> FLongValues;
    std::unordered_multimap<uint64_t, size_t> FLongHashes;
};

class TTableReader : public TQVLExprTableReader {
public:
    void Open(const WideString& SessionName, const WideString& DatabaseName,
              const WideString& TableName, bool InMemory) override {
        auto table = std::make_unique<TQVLTable>(nullptr);
        table->SetSessionName(WideToAnsi(SessionName));
        if (InMemory) table->SetInMemory(true);
        if (!DatabaseName.empty()) table->SetDatabaseName(WideToAnsi(DatabaseName));
        table->SetTableName(TableName);
        table->SetReadOnly(true);
        table->Open();
        FTable = std::move(table);
    }

    bool FindColumn(const WideString& ColumnName, TQVLAdvancedFieldType& Type) override {
        const TQVLAdvFieldDef* def = FTable->AdvFieldDefs().Find(ColumnName);
        if (def == nullptr) return false;
        Type = def->DataType;
        return true;
    }

    int64_t LastAutoincValue(const WideString& ColumnName) override {
        return FTable->LastAutoincValue(ColumnName);
    }

private:
    std::unique_ptr<TQVLTable> FTable;
};

} // namespace

void InstallExprTableServices() {
    SetExprTableServices([] { return std::make_unique<TValueTable>(); },
                         [] { return std::make_unique<TTableReader>(); });
}

} // namespace qvl
