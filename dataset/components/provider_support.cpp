// The provider-support group of the dataset, table and query components.
#include <exception>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/components/provider_sql.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/components/session.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/params.h"
#include "platform/exception.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"

namespace qvl {

// ---- TQVLDataSet ------------------------------------------------------------------------------

int32_t TQVLDataSet::PSExecuteStatement(const WideString& SQL, TParams* Params) {
    // Runs as the three-argument form does, the query freed at the end.
    return PSExecuteStatement(SQL, Params, nullptr);
}

// Runs the converted SQL in a query of its own on this dataset's session and database, and returns
// the affected rows. With ResultSet given, the caller becomes the owner of that query.
int32_t TQVLDataSet::PSExecuteStatement(const WideString& SQL, TParams* Params,
                                        std::unique_ptr<TDataSet>* ResultSet) {
    // The flag may already be set by PSStartTransaction. Only a flag set here is cleared again, as
    // clearing the other could release the database in the middle of the transaction.
    const bool wasSet = FlagSet(dbfProvider);
    SetUseFlag(dbfProvider, true);
    try {
        auto query = std::make_unique<TQVLQuery>(nullptr);
        query->SetInMemory(GetInMemory());
        query->SetSessionName(GetSessionName());
        query->SetDatabaseName(GetDatabaseName());
        query->SetSQL(ConvertProviderStatement(SQL));
        if (Params != nullptr) {
            TParams& own = query->Params();
            // A query without parameters of its own takes over the whole given list, names
            // included.
            if (own.Count() == 0) {
                own.Assign(Params);
            } else {
                // Given parameter i takes the place of the query's parameter i (its name stays);
                // further ones are added.
                for (int32_t i = 0; i < Params->Count(); ++i) {
                    const TParam* given = Params->Items(i);
                    if (i < own.Count()) {
                        TParam* target = own.Items(i);
                        target->DataType = given->DataType;
                        target->SetValue(given->Value());
                    } else {
                        own.AddParameter()->Assign(given);
                    }
                }
            }
        }
        query->ExecSQL();
        // Read before the move below, which leaves query empty.
        const int32_t rows = query->RowsAffected();
        if (ResultSet != nullptr) *ResultSet = std::move(query);
        if (!wasSet) SetUseFlag(dbfProvider, false);
        return rows;
    } catch (...) {
        // Quietly keeps a failure of the release from replacing the exception that is on its way
        // out.
        if (!wasSet) Quietly([&] { SetUseFlag(dbfProvider, false); });
        throw;
    }
}

// The flag is set first because Database() may be null until a flag has taken the database. It
// stays set after success, so the database remains held until PSEndTransaction even when the
// dataset is closed.
void TQVLDataSet::PSStartTransaction() {
    SetUseFlag(dbfProvider, true);
    try {
        Database()->StartTransaction();
    } catch (...) {
        Quietly([&] { SetUseFlag(dbfProvider, false); });
        throw;
    }
}

// The flag goes whether the commit or rollback succeeds or throws. Without a database there is
// nothing to end and just the flag is cleared.
void TQVLDataSet::PSEndTransaction(bool Commit) {
    try {
        if (Database() != nullptr) {
            if (Commit)
                Database()->Commit(false);
            else
                Database()->Rollback();
        }
    } catch (...) {
        Quietly([&] { SetUseFlag(dbfProvider, false); });
        throw;
    }
    SetUseFlag(dbfProvider, false);
}

// Asks the session of the open cursor first, then the held database. A dataset that holds neither
// looks its database up by name in the default session and does not open it.
bool TQVLDataSet::PSInTransaction() {
    if (Handle() != nullptr && Handle()->FSession != nullptr)
        return Handle()->FSession->GetInTransaction();
    TQVLDatabase* db = Database();
    if (db == nullptr) {
        TQVLSession* session = GetDefaultSession();
        if (session != nullptr)
            db = session->LookupDatabase(GetDatabaseName(), GetInMemory(), nullptr, GetTemporary());
    }
    // A database that is unknown or not connected counts as not in a transaction.
    return db != nullptr && db->GetConnected() && db->GetInTransaction();
}

bool TQVLDataSet::PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta) {
    if (!OnUpdateRecord) return false;
    // Starts as failed, so a handler that leaves the action alone is reported as not having
    // applied the update.
    TUpdateAction action = uaFail;
    OnUpdateRecord(Delta, UpdateKind, action);
    return action == uaApplied;
}

// ---- TQVLTable ----------------------------------------------------------------------------------

namespace {

// Every ';'-separated field of Fields is a field object of DataSet.
bool FieldsExist(const TDataSet& DataSet, const WideString& Fields) {
    const std::vector<WideString> names = SplitFieldList(Fields);
    // An empty list is no match, so an index without fields is not chosen.
    if (names.empty()) return false;
    for (const WideString& name : names)
        if (DataSet.FindField(name) == nullptr) return false;
    return true;
}

// The definition stays in the table's list; the caller owns the copy.
std::unique_ptr<TIndexDef> CopyOf(const TIndexDef* Def) {
    auto copy = std::make_unique<TIndexDef>();
    copy->Assign(Def);
    return copy;
}

} // namespace

// Inherited key fields win. Otherwise the fields of the first unique index serve, provided the
// table exists and its field objects cover them.
WideString TQVLTable::PSGetKeyFields() {
    WideString fields = TQVLDataSet::PSGetKeyFields();
    if (!fields.empty() || !Exists()) return fields;
    UpdateIndexDefs();
    // Without field objects the check below would turn down every index, so the first unique one
    // is then taken unchecked.
    const bool noFields = FieldCount() == 0;
    for (int32_t i = 0; i < IndexDefs().Count(); ++i) {
        const TIndexDef* def = IndexDefs().Items(i);
        if ((def->Options & ixUnique) == 0) continue;
        if (noFields || FieldsExist(*this, def->Fields)) return def->Fields;
    }
    return {};
}

void TQVLTable::PSSetCommandText(const WideString& CommandText) {
    if (!CommandText.empty()) SetTableName(CommandText);
}

// The index in use comes first, then the primary one, then a unique one; nil when none has all its
// fields among the field objects.
std::unique_ptr<TIndexDef> TQVLTable::PSGetDefaultOrder() {
    UpdateIndexDefs();
    TIndexDefs& defs = IndexDefs();
    const TIndexDef* current = nullptr;
    if (!GetIndexName().empty()) {
        const int32_t at = defs.IndexOf(GetIndexName());
        if (at >= 0) current = defs.Items(at);
    } else if (!GetIndexFieldNames().empty()) {
        current = defs.GetIndexForFields(GetIndexFieldNames(), false);
    }
    if (current != nullptr && FieldsExist(*this, current->Fields)) return CopyOf(current);
    // The list is searched once per kind, so a primary index at the end still wins over a unique
    // one at the front.
    for (const TIndexOptions wanted : {TIndexOptions(ixPrimary), TIndexOptions(ixUnique)})
        for (int32_t i = 0; i < defs.Count(); ++i) {
            const TIndexDef* def = defs.Items(i);
            if ((def->Options & wanted) != 0 && FieldsExist(*this, def->Fields)) return CopyOf(def);
        }
    return nullptr;
}

std::unique_ptr<TIndexDefs> TQVLTable::PSGetIndexDefs(TIndexOptions IndexTypes) {
    UpdateIndexDefs();
    return CopyIndexDefs(IndexDefs(), IndexTypes);
}

// Parameters become a range whose start and end hold the same values, which leaves the rows equal
// to them. An empty list lifts the range of an open table.
void TQVLTable::PSSetParams(TParams* Params) {
    if (Params != nullptr && Params->Count() > 0) {
        Open();
        auto fill = [&] {
            for (int32_t i = 0; i < Params->Count(); ++i) {
                const TParam* p = Params->Items(i);
                // A named parameter goes to the field of that name, an unnamed one to the index
                // field at the same position.
                TField* field = !p->Name.empty() ? FieldByName(p->Name) : GetIndexField(i);
                field->SetValue(p->Value());
            }
        };
        SetRangeStart();
        fill();
        SetRangeEnd();
        // The end of the range has values of its own and is filled separately from the start.
        fill();
        ApplyRange();
    } else if (Active()) {
        CancelRange();
    }
    PSReset();
}

// ---- TQVLQuery ----------------------------------------------------------------------------------

WideString TQVLQuery::PSGetTableName() { return TableNameOfStatement(Text()); }

void TQVLQuery::PSSetCommandText(const WideString& CommandText) {
    if (!CommandText.empty()) SetSQL(CommandText);
}

// An order the base class knows goes before the one read from the ORDER BY text.
std::unique_ptr<TIndexDef> TQVLQuery::PSGetDefaultOrder() {
    std::unique_ptr<TIndexDef> order = TQVLDataSet::PSGetDefaultOrder();
    if (order != nullptr) return order;
    return OrderByIndexOfStatement(Text());
}

void TQVLQuery::PSSetParams(TParams* Params) {
    // The argument hides the method of the same name, hence the class name in front. An empty list
    // leaves the query's parameters as they are.
    if (Params != nullptr && Params->Count() > 0) TQVLQuery::Params().Assign(Params);
    // The result at hand belongs to the old parameters, so the next use has to open the query
    // again.
    Close();
}

} // namespace qvl
