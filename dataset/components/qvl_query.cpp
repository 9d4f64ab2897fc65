#include "dataset/components/qvl_query.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "platform/exception.h"
#include "sqlexpr/sql_lexer.h"

namespace qvl {

namespace {

std::mutex FactoryLock;
TQVLSQLProcessorFactory& Factory() {
    static TQVLSQLProcessorFactory factory;
    return factory;
}

} // namespace

void SetSQLProcessorFactory(TQVLSQLProcessorFactory Value) {
    std::lock_guard lock(FactoryLock);
    Factory() = std::move(Value);
}

TQVLSQLProcessorFactory GetSQLProcessorFactory() {
    std::lock_guard lock(FactoryLock);
    return Factory();
}

// ---- The master link --------------------------------------------------------------------------

void TQVLQueryDataLink::ActiveChanged() {
    if (FQuery->Active()) FQuery->ReopenForMaster();
}

void TQVLQueryDataLink::CheckBrowseMode() {
    if (FQuery->Active()) FQuery->CheckBrowseMode();
}

void TQVLQueryDataLink::RecordChanged(TField* Field) {
    if (Field == nullptr && FQuery->Active()) FQuery->ReopenForMaster();
}

TDataSet* TQVLQueryDataLink::GetDetailDataSet() const {
    return FQuery;
}

// ---- Construction -----------------------------------------------------------------------------

TQVLQuery::TQVLQuery(TComponent* AOwner)
    : TQVLDataSet(AOwner), FSQL(std::make_unique<TQVLWideStringList>(0, 10, 100)),
      FParams(std::make_unique<TParams>()),
      FDataLink(std::make_unique<TQVLQueryDataLink>(this)) {
    FIsTable = false;
    FSQL->OnChange = [this](TQVLWideStringList*) { SQLChanged(); };
}

TQVLQuery::~TQVLQuery() {
    Quietly([&] { CloseAndDetach(); });
    CloseForDestroy();
    // A result the statement owns (live, or kept for its next run) goes with the statement,
    // never with the dataset's handle.
    if (FStmtHandle != nullptr && (FStmtHandle->FLive || FStmtHandle->FKeepsResult) &&
        Handle() != nullptr && Handle() == FStmtHandle->FCursor)
        FHandle = nullptr;
    FSQL->OnChange = nullptr;
    FDataLink.reset();
    WipeWideString(FText, false);
}

// ---- SQL text ---------------------------------------------------------------------------------

void TQVLQuery::SetSQL(const WideString& Text) {
    if (Text == FSQL->GetText()) return;
    CloseAndDetach();
    FSQL->SetText(Text);
}

void TQVLQuery::SQLChanged() {
    if (IsLoading()) {
        FixPositionalParams();
        FText = FSQL->GetText();
        TParams scratch;
        scratch.ParseSQL(FText, false);
        return;
    }
    CloseAndDetach();
    if (!FDoNotCallFixParam) FixPositionalParams();
    const WideString text = FSQL->GetText();
    if (FParamCheck) {
        auto fresh = std::make_unique<TParams>();
        fresh->ParseSQL(text, true);
        fresh->AssignValues(*FParams);
        FParams = std::move(fresh);
    }
    WipeWideString(FText, false);
    FText = text;
    DataEvent(dePropertyChange, 0);
}

void TQVLQuery::FixPositionalParams() {
    WideString text = FSQL->GetText();
    if (text.find(u'?') == WideString::npos) {
        WipeWideString(text, true);
        return;
    }
    FDoNotCallFixParam = true;
    try {
        const WideString named = ReplacePositionalParams(text);
        if (named != text) FSQL->SetText(named);
    } catch (...) {
        FDoNotCallFixParam = false;
        WipeWideString(text, true);
        throw;
    }
    FDoNotCallFixParam = false;
    WipeWideString(text, true);
}

// ---- Preparing --------------------------------------------------------------------------------

void TQVLQuery::Prepare() {
    const bool held = (DBFlags() & (1u << dbfPrepared)) != 0;
    SetUseFlag(dbfPrepared, true);
    try {
        SwitchPrepared(true);
    } catch (...) {
        // A failed prepare holds no database.
        if (!held) Quietly([&] { SetUseFlag(dbfPrepared, false); });
        throw;
    }
    FExplicitPrepare = true;
}

void TQVLQuery::UnPrepare() {
    // The open cursor and the buffers sized for it go first: the cursor belongs to the statement,
    // and a dataset left open without it would keep its buffers and read through a freed cursor.
    if (Active()) Close();
    SwitchPrepared(false);
    FExplicitPrepare = false;
    SetUseFlag(dbfPrepared, false);
}

void TQVLQuery::SwitchPrepared(bool Value) {
    if (Value && Handle() != nullptr)
        throw EQVLException(30141, msg::DSOperationOnOpenDataset);
    if (Value == FPrepared) return;
    if (Value) {
        FRowsAffected = -1;
        FCheckRowsAffected = true;
        const WideString text = FSQL->GetText();
        if (text.empty()) throw EQVLException(30142, msg::DSNoSQLStatement);
        PrepareSQL(text);
    } else {
        if (FCheckRowsAffected && FStmtHandle != nullptr) {
            // Unpreparing never fails: a count beyond 32 bits is kept as unknown.
            const int64_t n = FStmtHandle->FRowsAffected;
            FRowsAffected = n >= std::numeric_limits<int32_t>::min() &&
                                    n <= std::numeric_limits<int32_t>::max()
                                ? static_cast<int32_t>(n)
                                : -1;
        }
        // A live result of a remote statement belongs to the statement, which frees it (as
        // does a static one it keeps for its next run).
        if (Handle() != nullptr && FStmtHandle != nullptr && FStmtHandle->FClientStatement &&
            !FStmtHandle->FLive && !FStmtHandle->FKeepsResult && Handle() != GetExternalHandle() &&
            (FParams->Count() == 0 || Handle()->FTemporary))
            TQVLDataSet::ReleaseCursor();
        FStmtHandle.reset();
        SetExternalHandle(nullptr);
        FHandle = nullptr;
    }
    FPrepared = Value;
}

void TQVLQuery::PrepareSQL(const WideString& Value) {
    CreateStatement(Value);
}

void TQVLQuery::CreateStatement(const WideString& Value) {
    FStmtHandle.reset();
    TQVLBaseSession* remote = nullptr;
    if (FDatabase != nullptr && !FDatabase->GetLocalDatabase() && !GetInMemory())
        remote = FDatabase->GetHandle();
    std::unique_ptr<TQVLSQLProcessor> stmt;
    if (TQVLSQLProcessorFactory factory = GetSQLProcessorFactory())
        stmt = factory(this, GetCaseInsensitive(), remote);
    if (stmt == nullptr) DatabaseError(msg::DSSQLProcessorOff);
    stmt->FRequestLive = FRequestLive;
    stmt->FInMemory = GetInMemory();
    stmt->PrepareStatement(Value);
    FStmtHandle = std::move(stmt);
}

int32_t TQVLQuery::RowsAffected() const {
    if (!FPrepared || FStmtHandle == nullptr) return FRowsAffected;
    const int64_t n = FStmtHandle->FRowsAffected;
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max())
        throw EQVLException(50601, msg::DSRowsAffectedTooLarge, {std::to_string(n)});
    return static_cast<int32_t>(n);
}

// ---- Running ----------------------------------------------------------------------------------

TQVLCursor* TQVLQuery::RunStatement(bool WithCursor) {
    if (FSQL->Count() == 0) throw EQVLException(20034, msg::DSNoSQLStatement);
    if (FDatabase != nullptr && FDatabase->BeforeExecuteSQL) {
        bool abort = false;
        FDatabase->DoBeforeExecuteSQL(this, abort);
        if (abort) DatabaseError(msg::DSExecuteSQLBlocked, this);
    }
    FExecSQL = !WithCursor;
    try {
        SwitchPrepared(true);
    } catch (...) {
        FExecSQL = false;
        throw;
    }
    FExecSQL = false;
    if (FDataLink->DataSource() != nullptr) TakeMasterParams();
    TQVLCursor* cursor = ExecuteStatement(WithCursor);
    if (cursor != nullptr) cursor->FIsDesignMode = false;
    if (FDatabase != nullptr && FDatabase->AfterExecuteSQL) FDatabase->DoAfterExecuteSQL(this);
    FCheckRowsAffected = cursor == nullptr;
    return cursor;
}

namespace {

// The base type a slot is cleared to for a parameter of this field type.
TQVLBaseFieldType SlotBaseType(TFieldType Type) {
    return AdvancedFieldTypeToBaseFieldType(FieldTypeToAdvancedFieldType(Type));
}

// A fixed-size value into a slot that holds one of its type in itself: the bytes are compared
// and written in place. False when the slot is of another shape (the general way then).
template <typename T>
bool ReplaceFixed(TQVLSQLParam& Q, T Value, TQVLBaseFieldType Type, bool& Changed) noexcept {
    if (Q.FDataType != Type || !Q.IsDataInline() || Q.FDataSize != int32_t{sizeof(T)} ||
        Q.FIsDataLinked != 0)
        return false;
    if (Q.FIsNull == 0 && std::memcmp(Q.FPData, &Value, sizeof(T)) == 0) return true;
    Q.ReplaceInlineData(Value, Type);
    Changed = true;
    return true;
}

// The kinds a parameter mostly has, set by its typed setters, whose slot value the general way
// would store as the value itself (a slot cleared to the field type's base type, then the value
// of that same type).
struct TPlainKinds {
    bool Int, Large, Float;
};

// Asked once for a whole binding, not once per parameter.
const TPlainKinds& PlainKinds() {
    static const TPlainKinds kinds{SlotBaseType(ftInteger) == bftSignedInt32,
                                   SlotBaseType(ftLargeint) == bftSignedInt64,
                                   SlotBaseType(ftFloat) == bftDouble};
    return kinds;
}

bool BindFastly(const TParam& P, TQVLSQLParam& Q, const TPlainKinds& Plain, bool& Changed) {
    // Only the typed setters' kinds take this way: any other parameter type goes the general
    // way without looking at its value's kind.
    if (P.DataType != ftInteger && P.DataType != ftLargeint && P.DataType != ftFloat) return false;
    const Variant& v = P.Value();
    switch (v.VarType()) {
    case varInteger:
        return P.DataType == ftInteger && Plain.Int &&
               ReplaceFixed(Q, v.AsInteger(), bftSignedInt32, Changed);
    case varInt64:
        return P.DataType == ftLargeint && Plain.Large &&
               ReplaceFixed(Q, v.AsInt64(), bftSignedInt64, Changed);
    case varDouble:
        return P.DataType == ftFloat && Plain.Float &&
               ReplaceFixed(Q, v.AsDouble(), bftDouble, Changed);
    default:
        return false;
    }
}

} // namespace

bool TQVLQuery::BindParamSlots(TQVLSQLProcessor& Stmt) {
    // A run again with as many parameters rebinds their values into the slots of the last
    // run (a slot takes a new name only when the parameter's differs); otherwise the list
    // is made anew. A slot whose value is the one it holds is not written.
    TQVLSQLParams& slots = *Stmt.FSQLParams;
    const int32_t count = FParams->Count();
    const bool keepSlots = slots.GetCount() == count;
    bool changed = !keepSlots;
    if (!keepSlots) slots.Clear();
    const TPlainKinds& plain = PlainKinds();
    for (int32_t i = 0; i < count; ++i) {
        TParam* p = FParams->ItemAt(i);
        TQVLSQLParam* q = keepSlots ? slots.ValueAt(i) : slots.AddCreated();
        if (keepSlots) {
            if (q->GetName() != p->Name) {
                q->SetName(p->Name);
                changed = true;
            }
            q->SetMaxStrLen(0);
        } else {
            q->SetName(p->Name);
        }
        if (p->IsNull()) {
            if (q->FDataType == bftUnknown && q->FPData == nullptr && q->FIsNull != 0) continue;
            q->Clear(bftUnknown);
            changed = true;
            continue;
        }
        if (BindFastly(*p, *q, plain, changed)) continue;
        changed = true;
        const TQVLBaseFieldType base = SlotBaseType(p->DataType);
        // A text into a slot that held a text of its type is written over it (its block
        // kept where it holds the new one): clearing it first would free the block.
        if (p->DataType != ftString || q->GetDataType() != base || q->GetIsBlob())
            q->Clear(base);
        switch (p->DataType) {
        case ftString: {
            // ANSI text is written from where the parameter holds it; one with a zero byte
            // goes as AsString gives it (to that byte).
            const AnsiString* text = p->Value().AnsiTextIf();
            if (text != nullptr && text->find('\0') == AnsiString::npos)
                q->SetAsString(*text);
            else
                q->SetAsString(p->AsString());
            break;
        }
        case ftBlob:
        case ftMemo:
        case ftGraphic:
        case ftFmtMemo: {
            const std::vector<uint8_t> bytes = p->AsBlob();
            q->Clear(bftBlob);
            if (!bytes.empty())
                q->SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bftBlob);
            break;
        }
        case ftWideString:
            q->SetAsWideString(p->AsWideString());
            break;
        default:
            q->SetAsVariant(p->Value());
            break;
        }
    }
    return changed;
}

TQVLCursor* TQVLQuery::ExecuteStatement(bool WithCursor) {
    TQVLSQLProcessor& stmt = *FStmtHandle;
    FParamsBinding = pbNone;
    if (FParams->Count() > 0) {
        bool changed;
        try {
            changed = BindParamSlots(stmt);
        } catch (...) {
            // Some slots may hold values the statement never ran with.
            FParamsForgotten = true;
            throw;
        }
        if (FParamsForgotten) changed = true;
        FParamsForgotten = false;
        FParamsBinding = changed ? pbChanged : pbUnchanged;
    }
    // The binding speaks for this run only, whatever the statement does with it.
    struct TBindingEnd {
        TParamsBinding& B;
        ~TBindingEnd() { B = pbNone; }
    } bindingEnd{FParamsBinding};
    if (!WithCursor) {
        stmt.ExecuteQuery();
        // A result nobody opens: a remote statement's static result in a temporary table is
        // the caller's, and goes at once (with its temporary session).
        if (stmt.FClientStatement && !stmt.FLive && !stmt.FKeepsResult && stmt.FCursor != nullptr) {
            TQVLCursor* unused = stmt.FCursor;
            stmt.FCursor = nullptr;
            delete unused;
        }
        // No result is read: a kept statement's tables are let go at once.
        if (FExplicitPrepare) stmt.EndRun();
        return nullptr;
    }
    TQVLCursor* cursor = stmt.OpenQuery(nullptr);
    SetReadOnly(stmt.FReadOnly);
    FIsProjectionSet = cursor != nullptr && cursor->FIsProjectionSet;
    return cursor;
}

void TQVLQuery::ExecSQL() {
    CheckInactive();
    SetUseFlag(dbfExecute, true);
    try {
        RunStatement(false);
    } catch (...) {
        Quietly([&] { SetUseFlag(dbfExecute, false); });
        throw;
    }
    SetUseFlag(dbfExecute, false);
}

// ---- Dataset hooks ----------------------------------------------------------------------------

TQVLCursor* TQVLQuery::ObtainCursor() {
    if (GetExternalHandle() != nullptr) return GetExternalHandle();
    return RunStatement(true);
}

void TQVLQuery::ReleaseCursor() {
    if (Handle() != nullptr && Handle()->FSettingProjection) return;
    TQVLCursor* cursor = Handle();
    const bool client = FStmtHandle != nullptr && FStmtHandle->FClientStatement;
    // A live result, or a static one the statement keeps for its next run, is the statement's.
    const bool live =
        FStmtHandle != nullptr && (FStmtHandle->FLive || FStmtHandle->FKeepsResult);
    // A statement prepared only for this open goes with the cursor; so does one without
    // parameters that was not prepared explicitly. An explicitly prepared statement stays.
    if (!FExplicitPrepare) {
        if (client && !live && cursor != nullptr && cursor != GetExternalHandle()) {
            FHandle = nullptr;
            delete cursor;
        }
        FHandle = nullptr;
        FStmtHandle.reset();
        FPrepared = false;
        return;
    }
    if (client && !live && cursor != nullptr && cursor != GetExternalHandle()) delete cursor;
    FHandle = nullptr;
    // The statement stays prepared: what it keeps for the next run leaves the tables.
    if (FStmtHandle != nullptr && cursor != GetExternalHandle()) FStmtHandle->EndRun();
}

void TQVLQuery::CloseAndDetach() {
    Close();
    UnPrepare();
}

void TQVLQuery::SetUseFlag(int32_t Flag, bool Value) {
    if (!Value && Flag >= 0 && Flag < 16 && (DBFlags() & ~(1u << Flag)) == 0 &&
        (DBFlags() & (1u << Flag)) != 0) {
        SwitchPrepared(false);
        FExplicitPrepare = false;
    }
    TQVLDataSet::SetUseFlag(Flag, Value);
}

// ---- Master-detail ----------------------------------------------------------------------------

void TQVLQuery::SetDataSource(TDataSource* Value) {
    if (Value != nullptr && Value->IsLinkedTo(this)) DatabaseError(msg::DSCircularDataLink, this);
    FDataLink->SetDataSource(Value);
}

void TQVLQuery::TakeMasterParams() {
    TDataSet* master = FDataLink->DataSet();
    if (master == nullptr) return;
    master->FieldDefs().Update();
    for (int32_t i = 0; i < FParams->Count(); ++i) {
        TParam* p = FParams->Items(i);
        if (p->Bound) continue;
        p->AssignField(master->FieldByName(p->Name));
        p->Bound = false;
    }
}

void TQVLQuery::ReopenForMaster() {
    DisableControls();
    try {
        TDataSet* master = FDataLink->DataSet();
        if (master != nullptr && master->Active() && master->State() != dsSetKey) {
            Close();
            Open();
        }
    } catch (...) {
        EnableControls();
        throw;
    }
    EnableControls();
}

void TQVLQuery::GetDetailLinkFields(std::vector<TField*>& MasterFields,
                                    std::vector<TField*>& DetailFields) {
    MasterFields.clear();
    DetailFields.clear();
    TDataSet* master = FDataLink->DataSet();
    if (master == nullptr) return;
    for (int32_t i = 0; i < FParams->Count(); ++i) {
        const WideString& name = FParams->Items(i)->Name;
        if (TField* m = master->FindField(name)) {
            MasterFields.push_back(m);
            if (TField* d = FindField(name)) DetailFields.push_back(d);
        }
    }
}

} // namespace qvl
