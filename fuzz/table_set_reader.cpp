// The fuzz target of a table set stream loaded through the database component: the count, then
// each saved table, each one replacing the table of its stored name in a memory database. What
// loads is read back row by row and saved again.
#include <memory>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "dataset/framework/db_common.h"
#include "fuzz/readers.h"
#include "sqlexpr/expression.h"

namespace qvl::fuzz {

namespace {

// Loads and saves all tables of one in-memory database at once. The database and the table
// components meet only through this fixed name, so inputs share it and could see each other's
// tables; the runner and the seed maker therefore drop them both before and after their work. The
// database has to be open before its tables are listed, dropped or loaded. The seeds come from the
// same save call that ends a successful read.
constexpr const char* DatabaseName = "FUZZTABLESET";

std::unique_ptr<TQVLDatabase> SetDatabase() {
    InstallExpressionServices();
    StartDatasets();
    auto db = std::make_unique<TQVLDatabase>(nullptr);
    db->SetDatabaseName(DatabaseName);
    db->SetInMemory(true);
    return db;
}

std::unique_ptr<TQVLTable> SetTable(const WideString& Name) {
    auto table = std::make_unique<TQVLTable>(nullptr);
    table->SetInMemory(true);
    table->SetDatabaseName(DatabaseName);
    table->SetTableName(Name);
    return table;
}

// Drops what an earlier input left.
void DropTables(TQVLDatabase& Db) {
    // The names are gathered before the first deletion, so the index stays right while tables
    // disappear. A table that refuses deletion with an EQVLException is passed over and the rest
    // still go.
    TQVLWideStringList tables;
    Db.GetTablesList(&tables);
    for (int32_t i = 0; i < tables.Count(); ++i) {
        try {
            SetTable(tables.GetStrings(i))->DeleteTable(true);
        } catch (const EQVLException&) {
        }
    }
}

} // namespace

// Input: a table set stream. At most 16 tables and 2,000 rows of each are read back.
bool RunTableSetStream(const uint8_t* Data, size_t Size) {
    std::unique_ptr<TQVLDatabase> db = SetDatabase();
    db->Open();
    DropTables(*db);
    const bool read = Guarded([&] {
        TQVLMemoryStream in;
        if (Size > 0) in.WriteBuffer(Data, static_cast<int32_t>(Size));
        in.SetPosition(0);
        // If the load throws halfway, the reading and saving below are skipped, and the DropTables
        // after the guard removes what had already arrived.
        db->LoadAllTablesFromStream(in);
        TQVLWideStringList tables;
        db->GetTablesList(&tables);
        for (int32_t t = 0; t < tables.Count() && t < 16; ++t) {
            // Errors are held at the level they concern: a failed conversion costs one field, a
            // database error ends one table, and the next table is still read.
            try {
                std::unique_ptr<TQVLTable> table = SetTable(tables.GetStrings(t));
                table->Open();
                table->First();
                // The row limit also ends the walk if damaged data never leads to Eof.
                for (int32_t n = 0; n < 2000 && !table->Eof(); ++n) {
                    for (int32_t f = 0; f < table->FieldCount(); ++f) {
                        try {
                            (void)table->Fields(f)->GetAsWideString();
                        } catch (const EConvertError&) {
                        }
                    }
                    table->Next();
                }
            } catch (const EDatabaseError&) {
            }
        }
        // Saves the tables beyond the reading limits too. The output is not compared with the
        // input; the save only has to finish.
        TQVLMemoryStream out;
        db->SaveAllTablesToStream(out);
    });
    DropTables(*db);
    db->Close();
    return read;
}

std::vector<Bytes> SeedTableSetStream() {
    std::unique_ptr<TQVLDatabase> db = SetDatabase();
    db->Open();
    DropTables(*db);
    std::vector<Bytes> seeds;
    {
        auto a = SetTable(u"A");
        a->FieldDefs().Add(u"ID", ftInteger, 0, true);
        a->FieldDefs().Add(u"S", ftString, 20, false);
        a->IndexDefs().Add(u"PK", u"ID", ixPrimary | ixUnique);
        a->CreateTable();
        a->Open();
        // Row i holds i letters, so S runs from the empty string to "xxxx".
        for (int32_t i = 0; i < 5; ++i) {
            a->Append();
            a->FieldByName(u"ID")->SetAsInteger(i);
            a->FieldByName(u"S")->SetAsWideString(WideString(static_cast<size_t>(i), u'x'));
            a->Post();
        }
        a->Close();
        auto b = SetTable(u"B");
        b->FieldDefs().Add(u"F", ftFloat, 0, false);
        b->FieldDefs().Add(u"M", ftMemo, 0, false);
        b->CreateTable();
        b->Open();
        b->Append();
        b->FieldByName(u"F")->SetAsFloat(1.5);
        b->FieldByName(u"M")->SetAsWideString(u"memo");
        b->Post();
        b->Close();
    }
    // Gives two seeds of the same tables, one uncompressed and one with ZLIB, so both forms of the
    // stream are covered.
    for (const TCompressionAlgorithm algorithm : {caNone, caZLIB}) {
        TQVLMemoryStream s;
        db->SaveAllTablesToStream(s, algorithm);
        std::vector<uint8_t> bytes(static_cast<size_t>(s.GetSize()));
        s.SetPosition(0);
        if (!bytes.empty()) s.ReadBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
        seeds.push_back(Bytes(bytes.begin(), bytes.end()));
    }
    DropTables(*db);
    db->Close();
    return seeds;
}

} // namespace qvl::fuzz
