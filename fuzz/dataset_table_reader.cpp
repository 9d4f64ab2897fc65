// The fuzz target of a database file read through a dataset component: every table is opened by
// a TQVLDataSet over a local cursor, walked with the framework's navigation, and every field of
// every row is read through its field object, as an engine value and, for wide memos, through
// the wide-memo helper (the BLOB sizes the dataset reads before it allocates).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/datasets.h"
#include "fuzz/readers.h"
#include "sqlexpr/expression.h"
#include "storage/schema/field_defs.h"

namespace qvl::fuzz {

namespace {

class TFuzzDataSet : public TQVLDataSet {
public:
    TFuzzDataSet(const AnsiString& DatabaseName, const WideString& Table)
        : TQVLDataSet(nullptr), FTable(Table) {
        SetDatabaseName(DatabaseName);
    }
    ~TFuzzDataSet() override { CloseForDestroy(); }

protected:
    TQVLCursor* ObtainCursor() override {
        std::unique_ptr<TQVLCursor> c = Database()->GetHandle()->CreateCursor(FTable, false);
        c->OpenTableByFieldDefs(nullptr, nullptr, nullptr);
        return c.release();
    }

private:
    WideString FTable;
};

std::unique_ptr<TQVLDatabase> FuzzDatabase(const char* Name) {
    InstallExpressionServices();
    StartDatasets();
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    db->SetDatabaseName(Name);
    db->SetDatabaseFileNameAnsi(FuzzDatabaseFileName());
    db->SetExclusive(true);
    return db;
}

void ReadRow(TFuzzDataSet& Ds) {
    for (int32_t i = 0; i < Ds.FieldCount(); ++i) {
        TField* f = Ds.Fields(i);
        try {
            (void)f->GetAsWideString();
        } catch (const EQVLException&) {
            // A damaged value fails alone.
        } catch (const EConvertError&) {
            // A stored date or time outside the calendar.
        }
    }
    for (int32_t n = 0; n < Ds.AdvFieldDefs().Count(); ++n) {
        TQVLVariant value;
        try {
            Ds.GetFieldValue(value, n, true, true);
        } catch (const EQVLException&) {
        }
    }
    for (int32_t i = 0; i < Ds.FieldCount(); ++i) {
        TField* f = Ds.Fields(i);
        if (f->FieldNo() > 0 && f->DataType() == ftWideMemo) {
            try {
                (void)Ds.GetWideMemoField(f);
            } catch (const EQVLException&) {
            }
        }
    }
}

} // namespace

// Input: a database file. At most 8 tables, 2,000 rows of each, are read through datasets.
bool RunDatasetTable(const uint8_t* Data, size_t Size) {
    WriteFuzzDatabase(Data, Size);
    return Guarded([&] {
        if (!IsFuzzDatabaseSizeAcceptable(FuzzDatabaseFileName())) return;
        std::unique_ptr<TQVLDatabase> db = FuzzDatabase("FUZZDS");
        struct Closer {
            TQVLDatabase& Db;
            ~Closer() {
                try {
                    Db.Close();
                } catch (...) {
                }
            }
        } closer{*db};
        db->Open();
        TQVLWideStringList tables;
        db->GetTablesList(&tables);
        for (int32_t t = 0; t < std::min(tables.Count(), 8); ++t) {
            try {
                TFuzzDataSet ds(db->GetDatabaseName(), tables.GetStrings(t));
                ds.Open();
                (void)ds.RecordCount();
                ds.First();
                for (int32_t n = 0; n < 2000 && !ds.Eof(); ++n) {
                    ReadRow(ds);
                    ds.Next();
                }
                ds.Last();
                if (!ds.IsEmpty()) ReadRow(ds);
            } catch (const EQVLException&) {
                // A damaged table fails its own open or read; the other tables stay readable.
            } catch (const EDatabaseError&) {
                // The framework's refusal of what the table declares (a record not found).
            }
        }
    });
}

std::vector<Bytes> SeedDatasetTable() {
    std::remove(FuzzDatabaseFileName().c_str());
    {
        std::unique_ptr<TQVLDatabase> db = FuzzDatabase("FUZZDSSEED");
        db->Options().SetPageSize(1024);
        db->CreateDatabase();
        db->Open();
        TQVLFieldDefs fields;
        const struct {
            const char16_t* Name;
            TQVLAdvancedFieldType Type;
            int32_t Size;
        } columns[] = {{u"K", aftInteger, 0},  {u"S", aftString, 20},   {u"F", aftSingle, 0},
                       {u"E", aftExtended, 0}, {u"DT", aftDate, 0},     {u"TM", aftTime, 0},
                       {u"TS", aftTimeStamp, 0}, {u"B", aftBlob, 0},    {u"W", aftWideMemo, 0}};
        for (const auto& c : columns) {
            TQVLFieldDef* def = fields.AddCreated();
            def->SetName(c.Name);
            def->SetFieldDefDataType(c.Type, c.Size);
            if (c.Type == aftBlob || c.Type == aftWideMemo) {
                def->FBLOBBlockSize = 64;
                def->FBLOBCompressionAlgorithm = acaNone;
            }
        }
        {
            std::unique_ptr<TQVLCursor> c = db->GetHandle()->CreateCursor(u"T", false);
            c->CreateTable(&fields, nullptr, nullptr);
            c->CloseTable();
        }
        TFuzzDataSet ds(db->GetDatabaseName(), u"T");
        ds.Open();
        for (int32_t k = 0; k < 8; ++k) {
            ds.Append();
            ds.FieldByName(u"K")->SetAsInteger(k);
            ds.FieldByName(u"S")->SetAsWideString(WideString(static_cast<size_t>(k), u's'));
            ds.FieldByName(u"F")->SetAsFloat(k * 0.1);
            ds.FieldByName(u"E")->SetAsFloat(k * 1e10);
            ds.FieldByName(u"DT")->SetAsDateTime(45000 + k);
            ds.FieldByName(u"TM")->SetAsDateTime(k / 10.0);
            ds.FieldByName(u"TS")->SetAsDateTime(45000.5 + k);
            if (k % 2 == 1) {
                ds.FieldByName(u"B")->SetAsWideString(WideString(static_cast<size_t>(k * 30), u'b'));
                ds.SetWideMemoField(ds.FieldByName(u"W"),
                                    WideString(static_cast<size_t>(k * 20), u'\u00e9'));
            }
            ds.Post();
        }
        ds.Close();
        db->Close();
    }
    std::vector<Bytes> seeds;
    std::ifstream in(FuzzDatabaseFileName(), std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return seeds;
}

} // namespace qvl::fuzz
