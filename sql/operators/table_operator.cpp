/*
 * Opens one source of a statement (a table, a FROM sub-query or a listing of the database's
 * tables) and delivers its rows live from the source's cursor or copied into a result. The
 * constructor opens the source and makes a hidden link for each source field. Materialize lets
 * CopyDecision choose the delivery, hands conditions to the source where it can, and ends in
 * FinishSource, which relinks a live source or lets go of a copied one. FSourceDataset is a bare
 * pointer: FResultDataset owns the source until a copy moves it to FSourceOwned. Parametrized
 * operators keep their source for re-runs.
 */
#include "sql/operators/table_operator.h"

#include <mutex>
#include <optional>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/fields.h"
#include "dataset/framework/index_defs.h"
#include "dataset/framework/params.h"
#include "platform/unicode.h"
#include "sqlexpr/expression.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_defs.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"

namespace qvl {

namespace {

// Guards gWrap, a single setting for the whole process that may be replaced while another thread
// opens a source.
std::mutex gWrapLock;
std::function<std::unique_ptr<TQVLCursor>(std::unique_ptr<TQVLCursor>)> gWrap;

// The table component of a table operator's source; tests may wrap its cursor.
class TQVLSourceTable : public TQVLTable {
public:
    TQVLSourceTable() : TQVLTable(nullptr) {}

protected:
    TQVLCursor* ObtainCursor() override {
        TQVLCursor* cursor = TQVLTable::ObtainCursor();
        std::function<std::unique_ptr<TQVLCursor>(std::unique_ptr<TQVLCursor>)> wrap;
        {
            // The wrapper is copied under the lock and called after it is released, so a slow
            // wrapper holds up no other source, and one that sets a new wrapper does not deadlock.
            std::lock_guard<std::mutex> lock(gWrapLock);
            wrap = gWrap;
        }
        // An external handle is returned as it is: wrapping would put it under a unique_ptr and so
        // take over its ownership.
        if (!wrap || GetExternalHandle() != nullptr) return cursor;
        // Cleared while the wrapper owns the cursor. If the wrapper throws, the cursor is
        // destroyed with its unique_ptr and FHandle must not still point at it.
        FHandle = nullptr;
        std::unique_ptr<TQVLCursor> wrapped = wrap(std::unique_ptr<TQVLCursor>(cursor));
        FHandle = wrapped.get();
        return wrapped.release();
    }
};

// Fills a fixed width from the right, four bits a step: 0x2A with 4 digits gives "002A". Bits
// beyond the width are dropped, so 0x12345 with 4 digits gives "2345".
std::string HexDigits(uint64_t Value, int Digits) {
    static const char* const hex = "0123456789ABCDEF";
    std::string out(static_cast<size_t>(Digits), '0');
    for (int i = Digits - 1; i >= 0; --i, Value >>= 4) out[static_cast<size_t>(i)] = hex[Value & 15];
    return out;
}

// Null means either no filter or no open cursor. The pointer is borrowed, and callers compare it
// to see whether the filter has changed.
TQVLSearchExpression* SourceFilter(TQVLDataSet* Source) {
    return Source != nullptr && Source->Handle() != nullptr ? Source->Handle()->FSQLFilterExpression
                                                            : nullptr;
}

} // namespace

void TQVLAOTable::SetSourceCursorWrapper(
    std::function<std::unique_ptr<TQVLCursor>(std::unique_ptr<TQVLCursor>)> Wrap) {
    // Affects cursors obtained from now on; those already open stay as they are. An empty function
    // turns wrapping off.
    std::lock_guard<std::mutex> lock(gWrapLock);
    gWrap = std::move(Wrap);
}

// The source is opened here, so a missing table or a failing sub-query is reported at construction
// and not at Materialize. A non-empty SubQuerySQL makes the source a TQVLQuery, otherwise it is a
// TQVLSourceTable on TableName.
TQVLAOTable::TQVLAOTable(TQVLBaseSession* aSession, TQVLSQLParams* aParams,
                         const AnsiString& DatabaseName, const AnsiString& SessionName,
                         const WideString& TableName, const WideString& TableAlias,
                         const WideString& SubQuerySQL, const TParams* SubQueryParams,
                         bool bInMemory, bool bRequestLive, bool bSystemTable,
                         bool bCaseInsensitive)
    : TQVLAO(aSession, aParams, nullptr, nullptr, TableName, TableAlias) {
    FCaseInsensitive = bCaseInsensitive;
    // FInMemory is also true when the session itself is in memory. FOpenedInMemory keeps the
    // caller's flag alone, which ResumeSources needs for its error text.
    FInMemory = bInMemory || (aSession != nullptr && aSession->FInMemory);
    FOpenedInMemory = bInMemory;
    FSessionName = SessionName;
    FDatabaseName = DatabaseName;
    FRequestLive = bRequestLive;
    FIsAOTable = true;
    if (!SubQuerySQL.empty()) {
        auto query = std::make_unique<TQVLQuery>(nullptr);
        query->SetInMemory(bInMemory);
        if (!DatabaseName.empty()) query->SetDatabaseName(DatabaseName);
        query->SetSessionName(SessionName);
        query->SetRequestLive(true);
        query->SetSQL(SubQuerySQL);
        if (SubQueryParams != nullptr)
            for (int32_t i = 0; i < query->Params().Count(); ++i) {
                // Values are matched by name, after SetSQL has given the query its parameters. One
                // without a namesake in SubQueryParams is left as it is.
                TParam* p = query->Params().Items(i);
                if (const TParam* v = SubQueryParams->FindParam(p->Name)) p->SetValue(v->Value());
            }
        FResultDataset = std::move(query);
    } else {
        auto table = std::make_unique<TQVLSourceTable>();
        table->SetInMemory(bInMemory);
        if (!DatabaseName.empty()) table->SetDatabaseName(DatabaseName);
        table->SetSessionName(SessionName);
        table->SetTableName(TableName);
        FResultDataset = std::move(table);
    }
    FSourceDataset = FResultDataset.get();
    // Null for a sub-query, which therefore skips the listing and existence checks below.
    auto* table = dynamic_cast<TQVLTable*>(FSourceDataset);
    try {
        if (table != nullptr) {
            FSystemTable = bSystemTable || table->IsSystemTable();
            if (FSystemTable) {
                BuildSystemTable();
            } else if (FInMemory && !table->Exists()) {
                throw EQVLException(11505, msg::SQLTableDoesNotExist, {WideToUtf8(TableName)});
            }
        }
        FSourceDataset->SetCaseInsensitive(FCaseInsensitive);
        // BuildSystemTable leaves its table open already, so the listing must not be opened a
        // second time.
        if (!FSourceDataset->Active()) FSourceDataset->Open();
        // The filter the cursor came with, kept so that GetTreeExpressions can tell it from a
        // condition pushed down later.
        FArrivedSourceFilter = SourceFilter(FSourceDataset);
    } catch (const EQVLLockRefused&) {
        // A refused lock keeps its code, as it does where the table opens outside this path.
        throw;
    } catch (const EQVLException& e) {
        // The nesting limit keeps its own code: wrapping it level by level would repeat the
        // text of every level.
        if (e.NativeError() == 11505 || e.NativeError() == 50620) throw;
        throw EQVLException(10303, msg::SQLCannotOpenSource,
                            {WideToUtf8(TableName), DatabaseName, SessionName,
                             std::string(bInMemory ? "True" : "False"), WideToUtf8(SubQuerySQL),
                             std::string(e.what())});
    } catch (const std::exception& e) {
        throw EQVLException(10303, msg::SQLCannotOpenSource,
                            {WideToUtf8(TableName), DatabaseName, SessionName,
                             std::string(bInMemory ? "True" : "False"), WideToUtf8(SubQuerySQL),
                             std::string(e.what())});
    }
    TQVLAdvFieldDefs& defs = FSourceDataset->AdvFieldDefs();
    // The count before the statement adds columns of its own. With 5 source fields, a FieldCount()
    // of 6 tells CopyDecision that a column exists which the source cannot deliver.
    FSourceFieldCount = FSourceDataset->FieldDefs().Count();
    for (int32_t i = 0; i < FSourceFieldCount; ++i) {
        const TFieldDef* d = FSourceDataset->FieldDefs().Items(i);
        TQVLFieldLink l;
        l.FieldName = d->Name;
        l.TableName = FTableName;
        l.TableAlias = FTableAlias;
        l.FieldType = FieldTypeToAdvancedFieldType(d->DataType);
        l.FieldSize = d->Size;
        // The advanced definition wins where there is one, because it also carries the BLOB
        // settings. Without it the type converted from the plain definition stands.
        if (const TQVLAdvFieldDef* a = defs.Find(d->Name)) {
            l.FieldType = a->DataType;
            l.FieldSize = a->Size;
            l.BlobCompressionAlgorithm = a->BlobCompressionAlgorithm;
            l.BlobCompressionMode = a->BlobCompressionMode;
            l.BlobBlockSize = a->BlobBlockSize;
        }
        // Links start hidden. The live path of Materialize delivers those no longer hidden, and
        // raises an error if the result order names a hidden one.
        l.Hidden = true;
        l.Dataset = FSourceDataset;
        l.FieldNo = i;
        FFieldLinks.push_back(l);
    }
}

TQVLAOTable::~TQVLAOTable() {
    // The lock goes first: UnlockTable needs the source's handle, which FreeSource gives up.
    UnlockTable();
    FreeSource();
}

void TQVLAOTable::FreeSource() noexcept {
    if (FSourceDataset == nullptr) return;
    try {
        // FFilterExpr owns this very object, so the cursor has to let go of it before the source
        // is closed or destroyed.
        if (TQVLCursor* c = FSourceDataset->Handle())
            if (FFilterExpr && c->FSQLFilterExpression == FFilterExpr.get())
                c->SetSQLFilter(nullptr);
        // FSourceOwned is filled once a copy has been started, and then the source is destroyed.
        // Otherwise FResultDataset still owns the component, so it is just closed.
        if (FSourceOwned)
            FSourceOwned.reset();
        else
            FSourceDataset->Close();
    } catch (...) {
    }
    // Cleared even after a failure, which makes a second call harmless: the destructor calls this
    // again after FinishSource has already freed the source.
    FSourceDataset = nullptr;
}

// Turns the source component into a temporary table with one row for each table of the database.
// The list is read first, while the component still has the settings it was given; after that its
// name and definitions are replaced.
void TQVLAOTable::BuildSystemTable() {
    auto& table = static_cast<TQVLTable&>(*FSourceDataset);
    TQVLDatabase* db = table.OpenDatabase();
    TQVLTableInfoArray infos;
    try {
        infos = db->GetTablesInfo(true);
    } catch (...) {
        // The database is closed on this path too, as the caller has no pointer to it.
        table.CloseDatabase(db);
        throw;
    }
    table.CloseDatabase(db);
    // Both sizes start at 1, so the columns have a valid width even with no tables or no comments.
    // Names of 5 and 12 characters give 12; comments that are all empty leave 1.
    int32_t nameSize = 1, commentSize = 1;
    for (const TQVLTableInfo& i : infos) {
        nameSize = std::max(nameSize, static_cast<int32_t>(i.TableName.size()));
        commentSize = std::max(commentSize, static_cast<int32_t>(i.Comment.size()));
    }
    table.SetTemporary(true);
    table.SetInMemory(false);
    table.SetTableName(u"");
    table.ClearDefinitions();
    TQVLAdvFieldDefs& defs = table.AdvFieldDefs();
    defs.Add(u"Table Name", aftWideChar, nameSize, false);
    defs.Add(u"Creation Date", aftDateTime, 0, false);
    defs.Add(u"Last Modification Date", aftDateTime, 0, false);
    defs.Add(u"Last Operation", aftWideChar, MaxOperationNameLength, false);
    defs.Add(u"Status", aftChar, 4, false);
    defs.Add(u"State", aftChar, 8, false);
    defs.Add(u"MetaData State", aftChar, 2, false);
    defs.Add(u"Comment", aftWideChar, commentSize, false);
    table.CreateTable();
    table.Open();
    for (const TQVLTableInfo& i : infos) {
        table.Append();
        // The numbers 0 to 7 follow the order of the defs.Add calls above; a column added in
        // between shifts the ones after it.
        table.Fields(0)->SetAsWideString(i.TableName);
        table.Fields(1)->SetAsDateTime(i.CreationDate);
        table.Fields(2)->SetAsDateTime(i.TableState.LastModificationDate);
        table.Fields(3)->SetAsWideString(
            GetOperationName(static_cast<uint8_t>(i.TableState.LastTableOperation)));
        // The digit counts here and in the next two lines, 4, 8 and 2, equal the sizes declared
        // for these columns and have to change together with them.
        table.Fields(4)->SetAsString(HexDigits(i.TableState.TableFailureFlags, 4));
        table.Fields(5)->SetAsString(HexDigits(i.TableState.TableState, 8));
        table.Fields(6)->SetAsString(HexDigits(i.TableState.TableMetaDataState, 2));
        table.Fields(7)->SetAsWideString(i.Comment);
        table.Post();
    }
    FSystemTable = true;
}

// ---- Row source ----------------------------------------------------------------------------

void TQVLAOTable::First() {
    TQVLAO::First();
    // After materialization a move must still pass the new row to the linked nodes, or they would
    // keep the buffer assigned for an earlier one. Next does the same.
    if (FIsMaterialized) SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO();
}

void TQVLAOTable::Next() {
    TQVLAO::Next();
    if (FIsMaterialized) SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO();
}

// Points the linked nodes at the source's current row. It has to run again after each move; with
// no nodes, or with a closed or freed source, it does nothing.
void TQVLAOTable::SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO() {
    if (FExternalFieldNodesLinkedToSubQueryAO.empty() || FSourceDataset == nullptr ||
        !FSourceDataset->Active())
        return;
    // The dataset's active record is the current row (the cursor may have read ahead).
    for (TQVLExprNode* n : FExternalFieldNodesLinkedToSubQueryAO)
        n->AssignCursorBuffer(FSourceDataset->ActiveBuffer());
}

// FSourceDataset is null once a copied source has been freed, and the calls then go to the result.
// With live delivery both pointers name the same dataset. InternalNext and InternalEof choose in
// the same way.
void TQVLAOTable::InternalFirst() {
    (FSourceDataset != nullptr ? FSourceDataset : FResultDataset.get())->First();
    SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO();
}

void TQVLAOTable::InternalNext() {
    (FSourceDataset != nullptr ? FSourceDataset : FResultDataset.get())->StepNext();
    SetCursorBufferInExternalFieldNodesLinkedToSubQueryAO();
}

bool TQVLAOTable::InternalEof() {
    return (FSourceDataset != nullptr ? FSourceDataset : FResultDataset.get())->Eof();
}

// Before materialization this is the source's own count, and a source that is not open counts as 0
// rows.
int64_t TQVLAOTable::InternalGetRecordCount() {
    if (FIsMaterialized || FSourceDataset == nullptr) return TQVLAO::InternalGetRecordCount();
    return FSourceDataset->Active() ? FSourceDataset->RecordCount() : 0;
}

bool TQVLAOTable::SourceDatasetHasField(const WideString& FieldName) {
    if (FSourceDataset == nullptr) return false;
    for (int32_t i = 0; i < FSourceDataset->FieldDefs().Count(); ++i)
        if (CompareWide(FSourceDataset->FieldDefs().Items(i)->Name, FieldName, true) == 0)
            return true;
    return false;
}

// Null once the source has been freed after its copy, so a caller has to check the result.
TQVLCursor* TQVLAOTable::GetSourceCursor() {
    return FSourceDataset != nullptr ? FSourceDataset->Handle() : nullptr;
}

// ---- Locks ---------------------------------------------------------------------------------

void TQVLAOTable::LockTable(bool bWriteMode) {
    // The source is locked, not the result table: a re-run copies from the source again.
    if (FTableLocked || FSourceDataset == nullptr || FSourceDataset->Handle() == nullptr ||
        FSourceDataset->Handle()->IsTemporaryTable())
        return;
    // A read inside the statement's run: the run's read lock, held for the source's cursor
    // until the statement ends or the cursor leaves its table, stands for the source's lock and
    // covers its reads, one lock for both.
    if (!bWriteMode && FSourceDataset->HoldStatementRead()) {
        // Remembered so that UnlockTable leaves this lock to the run that holds it.
        FTableLockHeldByRun = true;
    } else {
        FSourceDataset->LockTable(bWriteMode);
    }
    // Set after the lock has been obtained: if LockTable throws, UnlockTable must not release a
    // lock that was never taken.
    FTableLocked = true;
    FTableLockedInWriteMode = bWriteMode;
}

// Releases in the mode the lock was taken in. The flags are reset even when the release fails, so
// a second call, as from the destructor after FinishSource, does nothing.
void TQVLAOTable::UnlockTable() noexcept {
    if (!FTableLocked) return;
    try {
        if (!FTableLockHeldByRun && FSourceDataset != nullptr && FSourceDataset->Handle() != nullptr)
            FSourceDataset->UnlockTable(FTableLockedInWriteMode);
    } catch (...) {
    }
    FTableLocked = false;
    FTableLockHeldByRun = false;
    FTableLockedInWriteMode = false;
}

// ---- ORDER BY ------------------------------------------------------------------------------

void TQVLAOTable::SetOrderBy(const std::vector<TQVLSortSpecification>& OrderBySpecs,
                             const WideString& OrderByIndex) {
    // Just the listing is sorted here, through an index on its own temporary table. Other sources,
    // and an order given by index name, go to the base class.
    if (!FSystemTable || !OrderByIndex.empty()) {
        TQVLAO::SetOrderBy(OrderBySpecs, OrderByIndex);
        return;
    }
    FActivateIndexAfterMaterialize = true;
    std::vector<WideString> fields, desc;
    for (const TQVLSortSpecification& item : OrderBySpecs) {
        WideString name = item.ColumnName;
        // Column numbers count from 1, and 0 or less means the column is given by name. Number 3
        // takes FFieldLinks[2]; with 8 columns, number 9 is refused.
        if (item.ColumnNumber > 0) {
            if (item.ColumnNumber > FieldCount())
                throw EQVLException(11666, msg::SQLOrderByInvalidFieldNo,
                                    {item.ColumnNumber - 1, FieldCount()});
            name = FFieldLinks[static_cast<size_t>(item.ColumnNumber - 1)].FieldName;
        } else if (!SourceDatasetHasField(name)) {
            throw EQVLException(30195, msg::SQLOrderByColumnNotFound, {WideToUtf8(name)});
        }
        fields.push_back(name);
        if (item.Descending) desc.push_back(name);
    }
    // Builds the semicolon-separated list AddIndex takes: "State" and "Comment" become
    // "State;Comment", and an empty list gives an empty string.
    auto join = [](const std::vector<WideString>& L) {
        WideString out;
        for (const WideString& n : L) out += (out.empty() ? u"" : u";") + n;
        return out;
    };
    auto& table = static_cast<TQVLTable&>(*FSourceDataset);
    // Brings the definitions up to date first, so the check below sees an index that already
    // exists and does not add it twice.
    table.IndexDefs().Update();
    if (table.IndexDefs().IndexOf(u"OrderByIndex") < 0)
        table.AddIndex(u"OrderByIndex", join(fields), TIndexOptions{ixCaseInsensitive}, join(desc),
                       join(fields));
    table.SetIndexName(u"OrderByIndex");
}

// ---- Materialisation -------------------------------------------------------------------------

void TQVLAOTable::CreateResultDataset() {
    TQVLAO::CreateResultDataset();
    PushFilterToSource();
}

void TQVLAOTable::PushFilterToSource() {
    // A sub-query's cursor and a view's keep their own filter; the copy loop applies the outer
    // one.
    if (!FFilterExpr || FRestartMaterialization || FSourceDataset == nullptr ||
        !SourceIsTable() || ViewFilterKept())
        return;
    // Takes out of FFilterExpr the conditions that concern this source, so rejected rows never
    // reach the copy loop. What remains in FFilterExpr is still applied there. Null means nothing
    // could be moved.
    std::unique_ptr<TQVLExpression> pushed =
        FFilterExpr->ExtractFilterConditionsAssignedToSourceDataset(this);
    if (!pushed) return;
    FSourceDataset->SetSQLFilter(pushed.release());
    // With no condition left, the expression is dropped and the copy loop has nothing to evaluate
    // for each row.
    if (FFilterExpr->IsEmpty()) FFilterExpr.reset();
}

// A view's cursor arrives with its query's condition as its filter: the outer condition must
// not take its place, so it is applied while copying.
bool TQVLAOTable::ViewFilterKept() const {
    const TQVLCursor* c = FSourceDataset != nullptr ? FSourceDataset->Handle() : nullptr;
    // A filter that is FFilterExpr itself does not count as the view's own: it is the outer
    // condition, already placed on the cursor.
    return c != nullptr && c->FIsView && c->FSQLFilterExpression != nullptr &&
           (!FFilterExpr || c->FSQLFilterExpression != FFilterExpr.get());
}

// True asks for a copy, false for live delivery. This is more than a test: when the source has an
// index that fits the wanted order, it selects that index and may clear the order's key lists.
// Materialize therefore keeps the answer in FDelivery.
bool TQVLAOTable::CopyDecision() {
    // The starting answer: a root result not requested live is copied, while an operator below the
    // root is read live unless a condition further down says otherwise.
    bool copy = FIsRootAO && !FRequestLive;
    // A negative count means no TOP; a TOP of 0 rows copies as well.
    if (FTopRowCount >= 0) copy = true;
    // Added columns, DISTINCT and a named result table cannot be served by the source's cursor.
    if (FieldCount() > FSourceFieldCount || FDistinctApplied || !FResultTableName.empty())
        copy = true;
    // PushFilterToSource leaves these sources alone, so the condition can be applied only while
    // copying.
    if (FFilterExpr && (!SourceIsTable() || ViewFilterKept()))
        copy = true;
    if (HasResultIndex()) {
        auto* table = dynamic_cast<TQVLTable*>(FSourceDataset);
        if (table == nullptr) return true;
        // A table's own index over a long value (BLOB, MEMO, WIDEMEMO) orders its keys by where
        // the values are stored: the rows are sorted by content in the result's index instead.
        for (int32_t link : FResultIndexFieldNumbers)
            if (IsBLOBBaseType(AdvancedFieldTypeToBaseFieldType(
                    FFieldLinks[static_cast<size_t>(link)].FieldType)))
                return true;
        // The three lists run in parallel, one entry for each key. A descending key that ignores
        // case adds its name, "DESC" and "NO_CASE".
        TQVLWideStringList names, dirs, cases;
        for (size_t k = 0; k < FResultIndexFieldNumbers.size(); ++k) {
            names.Add(FFieldLinks[static_cast<size_t>(FResultIndexFieldNumbers[k])].FieldName);
            dirs.Add(FResultIndexDescending[k] ? u"DESC" : u"ASC");
            cases.Add(FResultIndexCaseInsensitive[k] ? u"NO_CASE" : u"CASE");
        }
        const WideString index = table->FindIndex(&names, &dirs, &cases);
        if (index.empty()) return true;
        // The source now reads in the wanted order, so the order by itself no longer calls for a
        // copy.
        table->SetIndexName(index);
        // A copy may still be due for a reason found above; without keys it need not sort again. A
        // parametrized operator keeps the keys for its re-runs.
        if (!FParametrized) {
            FResultIndexFields.clear();
            FResultIndexDescending.clear();
            FResultIndexCaseInsensitive.clear();
            FResultIndexFieldNumbers.clear();
        }
    }
    return copy;
}

// Replaces a named index that covers a long value with an ordinary sort on the same columns,
// directions and case rules. False leaves the request unchanged, and the caller then selects the
// index itself: no such index, a column whose field is not found, or no long value among the
// columns.
bool TQVLAOTable::SortByLongValueIndex(TQVLTable& Table) {
    TQVLCursor* cursor = Table.Handle();
    TQVLIndexDefs* indexes = cursor != nullptr ? cursor->GetIndexDefs() : nullptr;
    const TQVLIndexDef* index =
        indexes != nullptr ? indexes->GetIndexDefByName(FResultIndexName) : nullptr;
    if (index == nullptr) return false;
    std::vector<TQVLSortSpecification> sortKeys;
    bool longValue = false;
    for (int32_t i = 0; i < index->GetColumnCount(); ++i) {
        const TQVLIndexColumn& column = index->GetIndexColumn(i);
        const TQVLFieldDef* field = cursor->FFieldDefs.GetFieldDefByName(column.GetFieldName());
        if (field == nullptr) return false;
        // One long value is enough, but the loop runs on because the sort needs the index's
        // complete key list.
        longValue = longValue || IsBLOBBaseType(field->FBaseFieldType);
        TQVLSortSpecification key;
        key.ColumnName = column.GetFieldName();
        key.Descending = column.FDescending;
        key.CaseInsensitive = column.FCaseInsensitive;
        sortKeys.push_back(std::move(key));
    }
    if (!longValue) return false;
    // The sort keys take the place of the name, so the name is cleared before they are set.
    FResultIndexName.clear();
    TQVLAO::SetOrderBy(sortKeys, WideString());
    return true;
}

void TQVLAOTable::Materialize() {
    if (FIsMaterialized) return;
    if (FSourceDataset != nullptr) FSourceDataset->SetCaseInsensitive(FCaseInsensitive);
    // Settled before the delivery is chosen, because SortByLongValueIndex can turn the index name
    // into sort keys that CopyDecision has to see.
    if (!FResultIndexName.empty()) {
        auto* table = dynamic_cast<TQVLTable*>(FSourceDataset);
        if (table == nullptr || table->IndexDefs().IndexOf(FResultIndexName) < 0)
            throw EQVLException(11667, msg::SQLOrderByIndexNotFound,
                                {WideToUtf8(FResultIndexName),
                                 WideToUtf8(table != nullptr ? table->GetTableName() : FTableName)});
        if (!SortByLongValueIndex(*table)) table->SetIndexName(FResultIndexName);
    }
    // Copy or live is decided at the first run; a kept tree's re-run delivers as it did.
    if (!FRestartMaterialization || FDelivery == TQVLDelivery::None)
        FDelivery = CopyDecision() ? TQVLDelivery::Table : TQVLDelivery::Live;
    const bool copy = FDelivery != TQVLDelivery::Live;
    SelectSourceReads(copy);
    if (copy) {
        // True at the first copy. A re-run finds the source already moved and keeps the result
        // component it has.
        if (!FSourceOwned) {
            // The source leaves the result slot for a new result table.
            FSourceOwned = std::move(FResultDataset);
            auto result = std::make_unique<TQVLTable>(nullptr);
            result->SetCaseInsensitive(FCaseInsensitive);
            FResultDataset = std::move(result);
        }
        try {
            TQVLAO::Materialize();
        } catch (...) {
            // A failed copy goes through FinishSource as well, so the source's lock is not held
            // beyond the error.
            FinishSource();
            throw;
        }
        FinishSource();
        return;
    }
    try {
        // A sub-query is not projected: its rows keep the source's layout, and FinishSource leaves
        // the links' field numbers unchanged for that reason.
        if (FSubQuery) {
            if (FFilterExpr) {
                // The expression is bound to the cursor that will evaluate it before ownership
                // passes to the source. FFilterExpr is null afterwards.
                FFilterExpr->AssignCursor(FSourceDataset->Handle());
                FSourceDataset->SetSQLFilter(FFilterExpr.release());
            }
            FSourceDataset->First();
        } else {
            // Without an explicit order the visible links are delivered in link order: of links 0
            // to 3 with link 1 hidden, the order becomes 0, 2, 3.
            if (FResultFieldCount == 0) {
                FResultFieldsOrder.clear();
                for (int32_t i = 0; i < FieldCount(); ++i)
                    if (!FFieldLinks[static_cast<size_t>(i)].Hidden) FResultFieldsOrder.push_back(i);
            }
            // The projection is set once; a re-run only checks the columns again.
            const bool project = !FResultFieldsOrder.empty() && !FProjected;
            std::optional<TQVLWideStringList> names, aliases;
            if (project) {
                names.emplace();
                aliases.emplace();
            }
            // Both checks run before the filter and the projection are set, so a bad column list
            // is refused while the source is still unchanged.
            for (int32_t j : FResultFieldsOrder) {
                const TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
                if (l.Hidden)
                    throw EQVLException(11498, msg::SQLHiddenField,
                                        {WideToUtf8(FTableName), WideToUtf8(l.FieldName),
                                         WideToUtf8(l.DisplayName), j});
                if (l.DisplayName.empty())
                    throw EQVLException(11500, msg::SQLEmptyDisplayName,
                                        {WideToUtf8(FTableName), WideToUtf8(l.FieldName), j});
                if (project) {
                    names->Add(l.FieldName);
                    aliases->Add(l.DisplayName);
                }
            }
            if (FFilterExpr) {
                FFilterExpr->AssignCursor(FSourceDataset->Handle());
                FSourceDataset->SetSQLFilter(FFilterExpr.release());
            }
            if (project) {
                FSourceDataset->First();
                FSourceDataset->ApplyProjection(&*names, &*aliases);
                FProjected = true;
            }
            // Goes back to the first row, now that the filter and the projection are in place.
            FSourceDataset->First();
        }
    } catch (...) {
        FinishSource();
        throw;
    }
    FinishSource();
}

bool TQVLAOTable::SourceIsTable() const noexcept {
    return FSourceDataset != nullptr && FSourceDataset->GetIsTable();
}

void TQVLAOTable::SelectSourceReads(bool Copy) {
    // Read by this tree alone (copied, or served to the operator above), a disk table's rows
    // are read with the fields the tree uses; a live result handed to the caller is read whole.
    TQVLCursor* cursor = FSourceDataset != nullptr ? FSourceDataset->Handle() : nullptr;
    if (cursor == nullptr || FSystemTable || FSubQuery ||
        !SourceIsTable())
        return;
    // A memory table's rows lie in memory whole: a partial copy saves it nothing, and the
    // bookkeeping costs more than it saves.
    const bool selective = (Copy || !FIsRootAO) && !cursor->IsMemoryTable();
    // Compared first, so a re-run with the same choice leaves the cursor alone.
    if (cursor->GetSelectiveReads() != selective) cursor->SetSelectiveReads(selective);
}

bool TQVLAOTable::RowsResultApplies() const {
    // A base table's rows (not the TABLES listing, not a FROM sub-query's query).
    return !FSystemTable && SourceIsTable() &&
           TQVLAO::RowsResultApplies();
}

// Gives a copy that passes through this hook the same push that CreateResultDataset makes.
void TQVLAOTable::BeforeRowsCopy() { PushFilterToSource(); }

// Ends both kinds of delivery, after success and after an error. Live delivery points the links at
// the result dataset; a copy releases the lock and, unless a re-run may need it, the source.
void TQVLAOTable::FinishSource() {
    if (FDelivery == TQVLDelivery::Live) {
        // Taken once, and before the links are rewritten and the filter dropped below, so that a
        // re-run can start from the earlier state.
        if (FParametrized && !FMaterializationDataSaved) SaveMaterializationData();
        int32_t position = 0;
        for (int32_t j : FResultFieldsOrder) {
            TQVLFieldLink& l = FFieldLinks[static_cast<size_t>(j)];
            l.AO = nullptr;
            l.Dataset = FResultDataset.get();
            // Links are numbered by their place in the projection: with an order of 4, 1, link 4
            // gets field 0 and link 1 gets field 1.
            if (!FSubQuery) l.FieldNo = position;
            ++position;
        }
        FFilterExpr.reset();
    } else {
        UnlockTable();
        // A parametrized operator copies from the same source again on its next run, so it keeps
        // the source open and gives up just the lock.
        if (!FParametrized) {
            if (FFilterExpr) FFilterExpr.reset();
            FreeSource();
        }
    }
    FIsMaterialized = true;
}

// ---- Re-runs -------------------------------------------------------------------------------

void TQVLAOTable::GetTreeExpressions(std::vector<TQVLExpression*>& List, bool InChild,
                                     std::vector<TQVLAO*>* Owners) {
    TQVLAO::GetTreeExpressions(List, InChild, Owners);
    // A view's own condition reads the view's table, whatever columns the view shows: none of
    // its columns is a column of this tree or of a query around it.
    TQVLSearchExpression* filter = SourceFilter(FSourceDataset);
    if (filter == FArrivedSourceFilter) return;
    // A condition pushed down has left FFilterExpr and lives on the cursor, so a walk over the
    // tree's expressions would miss it without this step.
    if (auto* e = dynamic_cast<TQVLExpression*>(filter)) {
        List.push_back(e);
        // Owners runs parallel to List, so each expression added to one needs its entry in the
        // other.
        if (Owners != nullptr) Owners->push_back(this);
    }
}

// Adds the table when its database, session name and memory mode match those of the given session.
// A table from another database is left out, and one already listed is not added twice.
void TQVLAOTable::GetTableNames(TQVLBaseSession* Session, TQVLWideStringList* TableNames) {
    if (Session == nullptr || TableNames == nullptr || FSystemTable) return;
    if (FInMemory == Session->FInMemory && FSessionName == Session->FSessionName &&
        FDatabaseName == Session->FDatabaseName && TableNames->IndexOf(FTableName) < 0)
        TableNames->Add(FTableName);
}

// Passes the root's cursor to the caller, who owns it from then on. Null for an operator that is
// not the root, or when there is no cursor to give.
std::unique_ptr<TQVLCursor> TQVLAOTable::ResetRootAOCursorInResultDataset() {
    if (!FIsRootAO) return nullptr;
    if (RowsDelivered()) return TQVLAO::ResetRootAOCursorInResultDataset();
    TQVLDataSet* ds = FResultDataset.get();
    if (ds == nullptr || ds->Handle() == nullptr) return nullptr;
    // With live delivery the source is the result dataset, whose cursor is about to leave;
    // clearing the pointer keeps UnlockTable and FreeSource from reaching for it.
    if (ds == FSourceDataset) FSourceDataset = nullptr;
    std::unique_ptr<TQVLCursor> cursor = ds->TakeHandle();
    return cursor;
}

void TQVLAOTable::SetRestartMaterialization(bool Value) {
    TQVLAO::SetRestartMaterialization(Value);
    if (Value && FSourceDataset != nullptr && FSourceDataset->Handle() != nullptr)
        FSourceDataset->Handle()->DisableRecordBitmap();
}

bool TQVLAOTable::ParkSources() {
    // A source freed after its copy holds nothing; a FROM sub-query, the TABLES listing and a
    // source still locked are not kept.
    if (FSourceDataset == nullptr) return true;
    if (FSystemTable || FTableLocked || !SourceIsTable())
        return false;
    // A source that is closed or not in plain browsing is refused too; false tells the caller that
    // this source cannot be parked. ResumeSources is the counterpart.
    TQVLCursor* cursor = FSourceDataset->Handle();
    if (cursor == nullptr || !FSourceDataset->Active() || FSourceDataset->State() != dsBrowse)
        return false;
    return cursor->Park();
}

// False means that the source has no cursor or could not be resumed, so its rows cannot be read
// again. A source already freed after its copy counts as success.
bool TQVLAOTable::ResumeSources(bool Restart) {
    // Set directly and not through SetRestartMaterialization, which would also call
    // DisableRecordBitmap; here that call waits until the cursor has been resumed.
    if (Restart) FRestartMaterialization = true;
    if (FSourceDataset == nullptr) return true;
    TQVLCursor* cursor = FSourceDataset->Handle();
    if (cursor == nullptr) return false;
    // A failure to join the table again is reported as the source's open reports it.
    try {
        if (cursor->IsParked() && !cursor->Resume()) return false;
    } catch (const EQVLLockRefused&) {
        throw;
    } catch (const EQVLException& e) {
        if (e.NativeError() == 11505 || e.NativeError() == 50620) throw;
        // The place for the sub-query's text stays empty, because ParkSources accepts table
        // sources alone.
        throw EQVLException(10303, msg::SQLCannotOpenSource,
                            {WideToUtf8(FTableName), FDatabaseName, FSessionName,
                             std::string(FOpenedInMemory ? "True" : "False"), std::string(),
                             std::string(e.what())});
    } catch (const std::exception& e) {
        throw EQVLException(10303, msg::SQLCannotOpenSource,
                            {WideToUtf8(FTableName), FDatabaseName, FSessionName,
                             std::string(FOpenedInMemory ? "True" : "False"), std::string(),
                             std::string(e.what())});
    }
    // A re-run selects its rows afresh: the last run's record set and key seek go.
    if (Restart) cursor->DisableRecordBitmap();
    return true;
}

void TQVLAOTable::SaveMaterializationData() {
    TQVLAO::SaveMaterializationData();
    // A bare pointer, not a copy: it marks which filter the source had when the data was saved,
    // and that filter must still exist when RestoreMaterializationData puts it back.
    FSavedSourceDatasetFilter = SourceFilter(FSourceDataset);
}

void TQVLAOTable::RestoreMaterializationData() {
    TQVLAO::RestoreMaterializationData();
    // Closes the last run's result table unless it is to be kept. A live result is the source
    // itself and has to stay open for the next run.
    if (FDelivery != TQVLDelivery::Live && FResultDataset && FResultDataset.get() != FSourceDataset &&
        !KeepsResultTable())
        FResultDataset->Close();
    if (FSourceDataset != nullptr && FSourceDataset->Handle() != nullptr) {
        // Compared first, so the cursor is not handed the filter it already holds.
        if (SourceFilter(FSourceDataset) != FSavedSourceDatasetFilter)
            FSourceDataset->SetSQLFilter(FSavedSourceDatasetFilter);
        FSourceDataset->Handle()->DisableRecordBitmap();
    }
}

} // namespace qvl
