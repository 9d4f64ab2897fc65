// The fixture of the INSERT, UPDATE and DELETE tests: the memory and disk databases of the
// data-definition tests, each holding T (an int key with a unique index, int, varchar(20),
// double, memo, date), A (the same columns without an index) and N (two columns), and SQLite
// with the same tables, so that a change made on all three can be compared.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/variant.h"
#include "sql/statements/ddl_kit.h"
#include "tests/sql/differential/differential.h"

namespace qvl::dmltest {

class DMLTest : public ddltest::DDLFixture {
protected:
    void SetUp() override {
        DDLFixture::SetUp();
        ASSERT_EQ(sqlite3_open(":memory:", &Lite), SQLITE_OK);
        const char* ours[] = {
            "CREATE TABLE T (K INTEGER, I INTEGER, S VARCHAR(20), F FLOAT, M MEMO, D DATE)",
            "CREATE UNIQUE INDEX TK ON T (K)",
            "CREATE TABLE A (K INTEGER, I INTEGER, S VARCHAR(20), F FLOAT, M MEMO, D DATE)",
            "CREATE TABLE N (K INTEGER, I INTEGER)"};
        for (bool d : {false, true})
            for (const char* s : ours) ASSERT_EQ(Code(Utf8ToWide(s), d), 0) << s << LastMessage;
        const char* lite[] = {
            "CREATE TABLE T (K INTEGER, I INTEGER, S VARCHAR(20), F REAL, M TEXT, D TEXT)",
            "CREATE UNIQUE INDEX TK ON T (K)",
            "CREATE TABLE A (K INTEGER, I INTEGER, S VARCHAR(20), F REAL, M TEXT, D TEXT)",
            "CREATE TABLE N (K INTEGER, I INTEGER)"};
        for (const char* s : lite) ASSERT_EQ(sqlite3_exec(Lite, s, nullptr, nullptr, nullptr), 0);
        for (int k = 1; k <= 10; ++k) {
            const std::string n = std::to_string(k);
            Same("INSERT INTO T (K, I, S, F, M) VALUES (" + n + ", " + std::to_string(k * 10) +
                 ", 's" + n + "', " + n + ".5, 'memo " + n + "')");
        }
    }
    void TearDown() override {
        sqlite3_close(Lite);
        DDLFixture::TearDown();
    }

    // Rows affected by Sql on our memory or disk database.
    int32_t Run(const std::string& Sql, bool OnDisk) {
        TQVLQuery q(nullptr);
        q.SetInMemory(!OnDisk);
        q.SetDatabaseName(OnDisk ? DiskName : MemName);
        q.SetSQL(Utf8ToWide(Sql));
        q.ExecSQL();
        return q.RowsAffected();
    }
    std::vector<difftest::Row> OursIn(const std::string& Sql, const AnsiString& Database,
                                      bool InMemory) {
        TQVLQuery q(nullptr);
        q.SetInMemory(InMemory);
        q.SetDatabaseName(Database);
        q.SetSQL(Utf8ToWide(Sql));
        q.Open();
        std::vector<difftest::Row> rows;
        TQVLVariant v;
        for (q.First(); !q.Eof(); q.Next()) {
            difftest::Row r;
            for (int32_t i = 0; i < q.FieldCount(); ++i) {
                q.GetFieldValue(v, i, false, true);
                r.push_back(v.GetIsNull() ? difftest::Value()
                                          : difftest::Value(WideToUtf8(v.GetAsWideString())));
                v.SetNull();
            }
            rows.push_back(r);
        }
        return rows;
    }
    std::vector<difftest::Row> Ours(const std::string& Sql, bool OnDisk) {
        return OursIn(Sql, OnDisk ? DiskName : MemName, !OnDisk);
    }
    std::vector<difftest::Row> LiteRows(const std::string& Sql) {
        std::vector<difftest::Row> rows;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(Lite, Sql.c_str(), -1, &st, nullptr), SQLITE_OK) << Sql;
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            difftest::Row r;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const auto* t = sqlite3_column_text(st, i);
                r.push_back(t == nullptr ? difftest::Value()
                                         : difftest::Value(reinterpret_cast<const char*>(t)));
            }
            rows.push_back(r);
        }
        sqlite3_finalize(st);
        return rows;
    }
    int64_t Count(const std::string& Table, bool OnDisk) {
        return std::stoll(*Ours("SELECT COUNT(*) FROM " + Table, OnDisk).at(0).at(0));
    }
    // Runs Sql on both of ours and LiteSql (Sql when empty) on SQLite; rows affected and the
    // contents of T and A must agree (the date column is ours alone).
    void Same(const std::string& Sql, const std::string& LiteSql = "") {
        const std::string lite = LiteSql.empty() ? Sql : LiteSql;
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(Lite, lite.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << lite << ": " << (error ? error : "");
        const int32_t changes = sqlite3_changes(Lite);
        for (bool d : {false, true}) {
            int32_t affected = -1;
            try {
                affected = Run(Sql, d);
            } catch (const std::exception& e) {
                ADD_FAILURE() << Sql << (d ? " (disk): " : " (memory): ") << e.what();
                continue;
            }
            EXPECT_EQ(affected, changes) << Sql << (d ? " (disk)" : " (memory)");
            for (const char* table : {"T", "A"}) {
                const std::string all = std::string("SELECT K, I, S, F, M FROM ") + table;
                EXPECT_EQ(difftest::Compare(Ours(all, d), LiteRows(all), {}), "")
                    << Sql << (d ? " (disk) " : " (memory) ") << table;
            }
        }
    }

    sqlite3* Lite = nullptr;
};

} // namespace qvl::dmltest
