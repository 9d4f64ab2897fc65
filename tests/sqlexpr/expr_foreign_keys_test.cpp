// Foreign-key checks and actions through the real pieces: memory tables, local cursors, the
// table data's constraint machinery and this library's foreign-key conditions, against SQLite
// with PRAGMA foreign_keys=ON.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sqlexpr/parsed_memory_world.h"
#include "storage/schema/constraint_defs.h"

namespace qvl {
namespace {

using TInt = std::optional<int32_t>;

// Pairs one of our action constants with the SQL keyword that is spliced into SQLite's table
// definition, so a single case drives both engines with the same rule.
struct Action {
    TQVLConstraintForeignKeyAction Ours;
    const char* Sql;
};

// Holds the cursors a test opens and wraps the record calls a dataset would make, so that a row
// can be set, posted and listed in a few lines.
struct FKWorld : testkit::ParsedMemoryWorld {
    std::vector<std::unique_ptr<TQVLLocalCursor>> Cursors;

    void TearDown() override {
        // Each cursor goes through Release while its object still exists, then the objects are
        // destroyed, and the base fixture is torn down last because the cursors were created from
        // its Session.
        for (auto& c : Cursors)
            Release(*c);
        Cursors.clear();
        ParsedMemoryWorld::TearDown();
    }
    TQVLLocalCursor& Open(const char16_t* Table, TQVLFieldDefs* Fields, TQVLIndexDefs* Indexes,
                          TQVLConstraintDefs* Constraints) {
        std::unique_ptr<TQVLCursor> made = Session.CreateCursor(Table, false);
        // The vector holds pointers, so the reference handed back stays valid when a later Open
        // makes the vector grow. The test depends on this, since it keeps using the parent after
        // the child has been opened.
        Cursors.emplace_back(dynamic_cast<TQVLLocalCursor*>(made.release()));
        TQVLLocalCursor& c = *Cursors.back();
        c.OpenTableByFieldDefs(Fields, Indexes, Constraints);
        // Two record buffers are needed: one for the row being read or filled, the other for the
        // earlier image of a row under edit, which the update step copies in by hand.
        c.FCurrentRecordBuffer = c.AllocateRecordBuffer();
        c.FEditRecordBuffer = c.AllocateRecordBuffer();
        return c;
    }
    // An empty optional becomes a NULL that still carries the integer type, so the same call can
    // write child 13, which has no parent.
    static void Set(TQVLLocalCursor& C, int32_t No, TInt Value) {
        TQVLVariant v;
        if (Value) v.SetAsInteger(*Value);
        else v.Clear(bftSignedInt32);
        C.SetFieldValue(v, No, true);
    }
    // Insert chooses between adding a row and completing an edit. The outcome is read from
    // FErrorCode after the post, so a row refused by a constraint comes back as false.
    static bool Post(TQVLLocalCursor& C, bool Insert) {
        C.InternalPost(Insert);
        return C.FErrorCode == 0;
    }
    // Walks the table from the start and writes its first two columns as "id:pid" with a space
    // after each row, for example "12:5 13:NULL ". SqliteRows builds the same format, which lets
    // the two strings be compared directly.
    static std::string Rows(TQVLLocalCursor& C) {
        std::vector<std::string> rows;
        C.InternalFirst();
        while (C.GetRecordBuffer(grmNext) == grrOK) {
            std::string row;
            for (int32_t f = 0; f < 2; ++f) {
                TQVLVariant v;
                C.GetFieldValue(v, f, true, true);
                row += (f ? ":" : "") + (v.GetIsNull() ? std::string("NULL")
                                                       : std::to_string(v.GetAsInteger()));
            }
            rows.push_back(row);
        }
        // The engines may return rows in different orders, so both sides sort the row texts before
        // joining them.
        std::sort(rows.begin(), rows.end());
        std::string all;
        for (const auto& r : rows)
            all += r + " ";
        return all;
    }
};

// Plays the same scenario in a private in-memory SQLite database. It returns the child rows that
// remain and reports separately whether the delete and the update were refused.
std::string SqliteRows(const Action& OnDelete, const Action& OnUpdate, bool& DeleteFailed,
                       bool& UpdateFailed) {
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    auto exec = [&](const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    };
    // SQLite normally leaves foreign keys unenforced until a connection asks for them. Without
    // this line the delete and the update would both succeed and the reference answer would be
    // useless.
    exec("PRAGMA foreign_keys=ON");
    exec("CREATE TABLE p(id INTEGER PRIMARY KEY)");
    exec(std::string("CREATE TABLE c(id INTEGER, pid INTEGER DEFAULT 0 REFERENCES p(id) ON "
                     "DELETE ") +
         OnDelete.Sql + " ON UPDATE " + OnUpdate.Sql + ")");
    // Parent 0 is there for SET DEFAULT, because pid defaults to 0 and the new value must itself
    // find a parent. Parent 1 will be deleted and parent 2 renumbered.
    exec("INSERT INTO p VALUES (0), (1), (2)");
    exec("INSERT INTO c VALUES (10, 1), (11, 1), (12, 2), (13, NULL)");
    // With CASCADE the delete takes children 10 and 11 and the update moves 12 to parent 5,
    // leaving "12:5 13:NULL ". With RESTRICT both statements fail and the four rows stay as
    // inserted.
    DeleteFailed = !exec("DELETE FROM p WHERE id = 1");
    UpdateFailed = !exec("UPDATE p SET id = 5 WHERE id = 2");
    std::vector<std::string> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, pid FROM c", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row = std::to_string(sqlite3_column_int(st, 0)) + ":";
        row += sqlite3_column_type(st, 1) == SQLITE_NULL ? "NULL"
                                                         : std::to_string(sqlite3_column_int(st, 1));
        rows.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::sort(rows.begin(), rows.end());
    std::string all;
    for (const auto& r : rows)
        all += r + " ";
    return all;
}

TEST_F(FKWorld, ActionsAgreeWithSQLite) {
    // Our cfkaDefault is paired with RESTRICT, so the default action is expected to refuse the
    // change just as SQLite's RESTRICT does.
    const Action cascade{cfkaCascade, "CASCADE"}, setNull{cfkaSetNull, "SET NULL"},
        setDefault{cfkaSetDefault, "SET DEFAULT"}, restrict{cfkaDefault, "RESTRICT"},
        noAction{cfkaNoAction, "NO ACTION"};
    // ours: nullptr when SQLite's answer is ours; else the child rows we keep on purpose.
    const struct {
        Action onDelete, onUpdate;
        const char* ours = nullptr;
    } cases[] = {{cascade, cascade},     {setNull, setNull},   {setDefault, setDefault},
                 {cascade, setNull},     {setNull, cascade},   {restrict, restrict},
                 // NO ACTION checks nothing: the parent goes, its children keep their value.
                 {noAction, noAction, "10:1 11:1 12:2 13:NULL "}};
    int32_t n = 0;
    for (const auto& c : cases) {
        // The cases share one fixture, so each gets its own table names, P1 and C1, then P2 and
        // C2. The suffix holds digits alone, which is why copying it character by character to
        // UTF-16 loses nothing.
        const std::wstring suffix = std::to_wstring(++n);
        const std::u16string parentName = u"P" + std::u16string(suffix.begin(), suffix.end());
        const std::u16string childName = u"C" + std::u16string(suffix.begin(), suffix.end());
        TQVLFieldDefs pf;
        TQVLFieldDef* pid = pf.AddCreated();
        pid->SetName(u"id");
        pid->SetFieldDefDataType(aftInteger, 0);
        TQVLIndexDefs pi;
        TQVLIndexDef* pk = pi.AddCreated();
        pk->SetName(u"PK");
        pk->SetColumnCount(1);
        pk->GetIndexColumn(0).SetFieldName(u"id");
        pk->FPrimary = pk->FUnique = true;
        TQVLConstraintDefs pc;
        TQVLConstraintDefPrimary* pkc = pc.AddPK();
        pkc->SetName(u"PK");
        // The constraint refers to its index by name, so this text must match the name given to
        // the index definition above.
        pkc->FIndexName = u"PK";
        pkc->Columns.push_back({u"id", 0});
        TQVLLocalCursor& parent = Open(parentName.c_str(), &pf, &pi, &pc);

        TQVLFieldDefs cf;
        TQVLFieldDef* cid = cf.AddCreated();
        cid->SetName(u"id");
        cid->SetFieldDefDataType(aftInteger, 0);
        TQVLFieldDef* ref = cf.AddCreated();
        ref->SetName(u"pid");
        ref->SetFieldDefDataType(aftInteger, 0);
        // Mirrors DEFAULT 0 in the SQLite table; the SET DEFAULT case needs the same value on both
        // sides.
        ref->FDefaultValue = std::make_unique<TQVLVariant>();
        ref->FDefaultValue->SetAsInteger(0);
        TQVLConstraintDefs cc;
        TQVLConstraintDefForeignKey* fk = cc.AddFK();
        fk->SetName(u"FK");
        fk->FReferencedTableName = parentName;
        fk->Columns.push_back({u"pid", 0});
        fk->FDeleteAction = c.onDelete.Ours;
        fk->FUpdateAction = c.onUpdate.Ours;
        TQVLLocalCursor& child = Open(childName.c_str(), &cf, nullptr, &cc);

        // Parents are posted before children, since a child's reference is checked when it is
        // posted.
        for (int32_t id : {0, 1, 2}) {
            parent.InternalInitRecord(parent.FCurrentRecordBuffer, true);
            Set(parent, 0, id);
            ASSERT_TRUE(Post(parent, true)) << WideToUtf8(parent.FErrorMessage);
        }
        const std::pair<int32_t, TInt> children[] = {{10, 1}, {11, 1}, {12, 2}, {13, std::nullopt}};
        for (const auto& [id, p] : children) {
            child.InternalInitRecord(child.FCurrentRecordBuffer, true);
            Set(child, 0, id);
            Set(child, 1, p);
            ASSERT_TRUE(Post(child, true)) << WideToUtf8(child.FErrorMessage);
        }
        // A child whose parent does not exist is refused.
        child.InternalInitRecord(child.FCurrentRecordBuffer, true);
        Set(child, 0, 14);
        // No parent 9 exists. The refused row must also leave no trace, because the final
        // comparison has no row 14.
        Set(child, 1, 9);
        EXPECT_FALSE(Post(child, true));

        TQVLVariant one, two;
        one.SetAsInteger(1);
        two.SetAsInteger(2);
        // Both flags start as false, so a failed Locate or reread counts as a failed action
        // instead of passing unnoticed.
        bool deleted = false, updated = false;
        // As a dataset does after Locate: the current record is read again through the
        // cursor, which writes its bookmark for the delete and the edit.
        if (parent.Locate(u"id", {&one}, false, false) &&
            parent.GetRecordBuffer(grmCurrent) == grrOK) {
            parent.InternalDelete();
            deleted = parent.FErrorCode == 0;
        }
        if (parent.Locate(u"id", {&two}, false, false) &&
            parent.GetRecordBuffer(grmCurrent) == grrOK) {
            // The record as it was, as the dataset keeps it for an edit.
            std::memcpy(parent.FEditRecordBuffer, parent.FCurrentRecordBuffer,
                        static_cast<size_t>(parent.FRecordBufferSize));
            // The old image is already in the edit buffer at this point. It has to be copied
            // before the key becomes 5, or the old key 2 would be lost.
            parent.InternalEdit();
            Set(parent, 0, 5);
            updated = Post(parent, false);
        }
        bool sqliteDeleteFailed = false, sqliteUpdateFailed = false;
        const std::string expected =
            SqliteRows(c.onDelete, c.onUpdate, sqliteDeleteFailed, sqliteUpdateFailed);
        if (c.ours != nullptr) {
            EXPECT_TRUE(deleted && updated) << c.onDelete.Sql;
            // This case also asserts that SQLite refuses both statements, so the listed exception
            // has to remain a real difference between the engines.
            EXPECT_TRUE(sqliteDeleteFailed && sqliteUpdateFailed) << c.onDelete.Sql;
            EXPECT_EQ(Rows(child), c.ours) << c.onDelete.Sql;
            continue;
        }
        EXPECT_EQ(deleted, !sqliteDeleteFailed) << c.onDelete.Sql;
        EXPECT_EQ(updated, !sqliteUpdateFailed) << c.onUpdate.Sql;
        EXPECT_EQ(Rows(child), expected) << c.onDelete.Sql << " / " << c.onUpdate.Sql;
    }
}

} // namespace
} // namespace qvl
