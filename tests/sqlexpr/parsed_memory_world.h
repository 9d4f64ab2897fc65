#pragma once
// A fixture base: a session on a fresh memory database, with the SQL expression services
// installed (text filters, Locate and foreign keys parse through them), and a cursor's release.
#include <gtest/gtest.h>

#include <memory>

#include "engines/engines.h"
#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "engines/memory/memory_database_data.h"
#include "engines/memory_table_kit.h"
#include "sqlexpr/expression.h"
#include "storage/table/expression_services.h"

namespace qvl::testkit {

struct ParsedMemoryWorld : ::testing::Test {
    TQVLLocalSession Session;
    TQVLMemoryDatabaseData* Db = nullptr;
    std::shared_ptr<TQVLExpressionServices> Old;

    void SetUp() override {
        StartEngines();
        Old = SetExpressionServices(MakeSQLExpressionServices());
        Db = ConnectNewMemoryDatabase(Session);
    }
    void TearDown() override {
        Session.SetConnected(false);
        delete Db;
        SetExpressionServices(Old);
    }
    // Closes a cursor's table and frees the record buffers it was given.
    static void Release(TQVLLocalCursor& Cursor) {
        Cursor.CloseTable();
        Cursor.FreeRecordBuffer(Cursor.FCurrentRecordBuffer);
        Cursor.FreeRecordBuffer(Cursor.FEditRecordBuffer);
        if (Cursor.FKeyBuffer != nullptr) Cursor.FreeRecordBuffer(Cursor.FKeyBuffer);
    }
};

} // namespace qvl::testkit
