// A memory and a disk database for the data-definition statement tests, with SQL run through
// the query component and statements parsed on their own for a look at what they read.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "core/qvl_exception.h"
#include "core/temp_dir.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/datasets.h"
#include "engines/file/fault_file_io.h"
#include "sql/processor/sql_processors.h"
#include "sql/sql_startup.h"
#include "sql/statements/ddl_statements.h"
#include "sqlexpr/expression.h"
#include "support/code_of.h"

namespace qvl::ddltest {

// The statement Sql makes, parsed without a database.
inline std::unique_ptr<TQVLSQLCommand> ParseOne(const std::u16string& Sql) {
    TQVLLexer lexer(Sql, nullptr);
    lexer.GetNextCommand();
    TToken token;
    lexer.GetCurrentToken(token);
    TQVLBaseSQLProcessor processor(nullptr, nullptr);
    std::unique_ptr<TQVLSQLCommand> statement = processor.ParseSQLCommand(lexer, token);
    statement->LLex = nullptr;
    return statement;
}

template <typename T> std::unique_ptr<T> Parsed(const std::u16string& Sql) {
    std::unique_ptr<TQVLSQLCommand> s = ParseOne(Sql);
    T* typed = dynamic_cast<T*>(s.get());
    EXPECT_NE(typed, nullptr) << WideToUtf8(Sql);
    if (typed == nullptr) return nullptr;
    (void)s.release();
    return std::unique_ptr<T>(typed);
}

// The code the parse of Sql raises, 0 when it parses.
inline int32_t ParseCode(const std::u16string& Sql) {
    try {
        ParseOne(Sql);
    } catch (const EQVLException& e) {
        return e.NativeError();
    }
    return 0;
}

class DDLFixture : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        static std::atomic<int32_t> next{0};
        const std::string n = std::to_string(++next);
        MemName = "DDLMEM" + n;
        DiskName = "DDLDISK" + n;
        Mem = std::make_unique<TQVLDatabase>(nullptr);
        Mem->SetInMemory(true);
        Mem->SetDatabaseName(MemName);
        Mem->Open();
        // Syncs are counted and left out of the file system: rows written one by one on disk
        // would otherwise cost a sync each. No test here simulates a power loss.
        IO = std::make_shared<testkit::TFaultFileIO>();
        IO->KeepChanges = false;
        Installed = std::make_unique<testkit::TInstalledFileIO>(IO);
        Disk = std::make_unique<TQVLDatabase>(nullptr);
        Disk->SetDatabaseName(DiskName);
        Disk->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
        Disk->CreateDatabase();
        Disk->Open();
    }
    void TearDown() override {
        Disk->Close();
        Mem->Close();
        StopDatasets();
        Installed.reset();
    }

    // Runs Sql on the memory (OnDisk false) or the disk database.
    void Exec(const std::u16string& Sql, bool OnDisk) {
        TQVLQuery q(nullptr);
        q.SetInMemory(!OnDisk);
        q.SetDatabaseName(OnDisk ? DiskName : MemName);
        q.SetSQL(Sql);
        q.ExecSQL();
    }
    // The code Sql raises, 0 when it runs; the message goes to LastMessage.
    int32_t Code(const std::u16string& Sql, bool OnDisk) {
        LastMessage.clear();
        try {
            Exec(Sql, OnDisk);
        } catch (const EQVLException& e) {
            LastMessage = e.what();
            return e.NativeError();
        }
        return 0;
    }
    // A closed table component on the table.
    std::unique_ptr<TQVLTable> Table(const std::u16string& Name, bool OnDisk) {
        auto t = std::make_unique<TQVLTable>(nullptr);
        t->SetInMemory(!OnDisk);
        t->SetDatabaseName(OnDisk ? DiskName : MemName);
        t->SetTableName(Name);
        return t;
    }
    TQVLBaseSession* Session(bool OnDisk) { return (OnDisk ? Disk : Mem)->GetHandle(); }
    // A second engine session on the disk database's file, through a database component of
    // its own named Name.
    std::unique_ptr<TQVLDatabase> Second(const std::string& Name) {
        auto db = std::make_unique<TQVLDatabase>(nullptr);
        db->SetDatabaseName(Name);
        db->SetDatabaseFileNameAnsi(Dir.File("ddl.qvl"));
        db->Open();
        return db;
    }

    testkit::TempDir Dir;
    std::shared_ptr<testkit::TFaultFileIO> IO;
    std::unique_ptr<testkit::TInstalledFileIO> Installed;
    AnsiString MemName, DiskName;
    std::unique_ptr<TQVLDatabase> Mem, Disk;
    std::string LastMessage;
};

} // namespace qvl::ddltest
