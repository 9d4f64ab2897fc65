/*
 * Runs a stored routine's body on private copies of its statements and parameter list, so the
 * routine itself stays a template that several sessions can run at once. Call checks the
 * arguments, takes a bound body from the pool or builds one, fills in the arguments, runs it and
 * offers it back; Execute works on the caller's own list and copies each statement just before
 * running it. Both end in RunCommands, which counts the nesting per thread and hands over RESULT.
 * FThreadSync guards the use count and the free-when-unused mark, FPoolLock the kept bodies, and
 * the two are not held together.
 */
#include "sql/routines/stored_function.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "sql/routines/routine_statements.h"
#include "sql/statements/nesting_guard.h"
#include "storage/table/advanced_table_data.h"
#include "sql/routines/procedural_statements.h"
#include "sql/statements/sql_command.h"
#include "sql/statements/sql_insert.h"
#include "sql/statements/sql_update.h"
#include "sqlexpr/expression.h"

namespace qvl {

namespace {

std::atomic<uint64_t> gNextRoutineSerial{0};
thread_local int32_t tCallDepth = 0;
// Starts at the highest address, so the first run after a reset always lowers it.
thread_local uintptr_t tLowestStack = UINTPTR_MAX;

// One level of routine runs on this thread, and one of the SQL nesting guard.
class TCallLevel {
public:
    TCallLevel() {
        // The test comes before the increment: when it throws, the destructor does not run, so the
        // depth must still be unchanged. FLevel is already constructed by then and is undone by
        // the language.
        if (tCallDepth >= QVLMaxRoutineCallDepth)
            throw EQVLException(50890, msg::SFMCallsTooDeep, {QVLMaxRoutineCallDepth});
        ++tCallDepth;
    }
    ~TCallLevel() { --tCallDepth; }
    TCallLevel(const TCallLevel&) = delete;
    TCallLevel& operator=(const TCallLevel&) = delete;

private:
    TQVLSQLNestingGuard FLevel;
};

// The most bound bodies a routine keeps for later calls.
constexpr size_t MaxKeptBodies = 32;

bool HasSubQuery(const TQVLExprNode* Node) {
    if (Node == nullptr) return false;
    // One sub-query anywhere in the tree is enough; the search goes depth first and stops at the
    // first hit.
    if (Node->ClassName() == "TQVLExprNodeSubQuery") return true;
    for (const auto& child : Node->Children)
        if (HasSubQuery(child.get())) return true;
    return false;
}
bool HasSubQuery(const TQVLExpression* E) { return E != nullptr && HasSubQuery(E->GetRoot()); }
bool HasSubQuery(const TQVLExpressions* List) {
    if (List == nullptr) return false;
    for (int32_t i = 0; i < List->Count(); ++i)
        if (HasSubQuery(List->GetValue(i))) return true;
    return false;
}

// A statement copy may be kept bound for later calls when it keeps nothing open between runs:
// changes and procedural statements whose own expressions hold no sub-query (a sub-query keeps
// its prepared tree while its node lives). Queries keep their result until freed.
bool Reusable(const TQVLSQLCommand* C) {
    // A missing statement counts as not reusable, so an IF without a THEN command is refused,
    // while a missing ELSE is accepted below.
    if (C == nullptr) return false;
    if (auto* a = dynamic_cast<const TQVLSQLAssign*>(C)) return !HasSubQuery(a->FExpression.get());
    if (auto* b = dynamic_cast<const TQVLRSQLBeginEndCommandsBlock*>(C)) {
        // A block is only as reusable as its weakest statement, however deeply it is nested; an
        // empty block qualifies.
        for (const auto& inner : b->FCommands)
            if (!Reusable(inner.get())) return false;
        return true;
    }
    if (auto* i = dynamic_cast<const TQVLSQLIfThenElse*>(C))
        return !HasSubQuery(i->FIfCondition.get()) && Reusable(i->FThenCommand.get()) &&
               (i->FElseCommand == nullptr || Reusable(i->FElseCommand.get()));
    if (auto* e = dynamic_cast<const TQVLExecuteStoredFunction*>(C))
        return !HasSubQuery(e->FParams.get());
    if (auto* n = dynamic_cast<const TQVLSQLInsert*>(C))
        return n->InternalSelecter == nullptr && !HasSubQuery(n->FieldValues.get());
    if (auto* u = dynamic_cast<const TQVLSQLUpdate*>(C)) return !HasSubQuery(u->FieldValues.get());
    // A statement that matches none of these casts gives false, so a new statement class is bound
    // afresh for each call until it is listed here.
    return dynamic_cast<const TQVLSQLDelete*>(C) != nullptr;
}

// Copies one template statement and binds it to the session and call list. Only error 12184 is
// translated, into 12186 with the statement's class name and address; other errors pass through
// unchanged.
std::unique_ptr<TQVLSQLCommand> CopyFor(TQVLSQLCommand& Statement, TQVLBaseSession* Session,
                                        TQVLSQLParams* CallParams) {
    try {
        return Statement.MakeCopy(Session, CallParams);
    } catch (const EQVLException& e) {
        if (e.NativeError() != 12184) throw;
        char address[32];
        // At least eight hex digits, zero-padded: 0x1A2B becomes 00001A2B. A 64-bit address needs
        // sixteen and the terminator, which fits the buffer.
        std::snprintf(address, sizeof address, "%08llX",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Statement)));
        throw EQVLException(12186, msg::SFMCannotCopyCommand,
                            {std::string(Statement.ClassName()), std::string(address)});
    }
}

} // namespace

// A call list with the body's statements bound to it, kept for the session's later calls.
struct TQVLStoredFunction::TBoundBody {
    // Declared before Commands so that it is destroyed after them: the statements are bound to
    // this list and must go first.
    std::unique_ptr<TQVLSQLParams> Params;
    TQVLSQLCommandList Commands;
    uint64_t SessionSerial = 0;
};

TQVLStoredFunction::TQVLStoredFunction(const WideString& FunctionName,
                                       std::unique_ptr<TQVLSQLCommandList> Commands,
                                       int32_t ResultTypeSize, TQVLBaseFieldType ResultType,
                                       int32_t ParamCount, std::unique_ptr<TQVLSQLParams> Params)
    : FFunctionName(FunctionName), FResultType(ResultType), FResultTypeSize(ResultTypeSize),
      FParams(std::move(Params)), FCommands(std::move(Commands)), FParamCount(ParamCount),
      FSerial(gNextRoutineSerial.fetch_add(1, std::memory_order_relaxed) + 1) {
    // A procedure stops here and gets no RESULT entry, so its list may stay nil.
    if (ResultType == bftUnknown) return;
    if (FParams == nullptr) FParams = std::make_unique<TQVLSQLParams>();
    // RESULT goes behind the parameters and local variables and leaves FParamCount as it was. With
    // two parameters and one variable it sits at position 3.
    TQVLSQLParam* result = FParams->AddCreated();
    result->SetName(u"RESULT");
    result->Clear(ResultType);
    if (ResultTypeSize > 0) result->SetMaxStrLen(ResultTypeSize);
}

TQVLStoredFunction::~TQVLStoredFunction() {
    Clear();
    std::fill(FFunctionName.begin(), FFunctionName.end(), u'\xFFFF');
    FFunctionName.clear();
}

void TQVLStoredFunction::Clear() noexcept {
    {
        // The bound copies go before the templates, and this lock is released before the next one
        // is taken.
        std::lock_guard<std::mutex> pool(FPoolLock);
        for (auto& body : FPool) Quietly([&] { body.reset(); });
        FPool.clear();
    }
    std::lock_guard<std::mutex> lock(FThreadSync);
    FUseCount = 0;
    if (FCommands != nullptr) {
        for (auto& command : *FCommands)
            Quietly([&] { command.reset(); });
        FCommands.reset();
    }
    FParams.reset();
}

// The entry belongs to the routine's template list, not to a run's copy, and is gone after Clear.
TQVLSQLParam* TQVLStoredFunction::FindVariable(const WideString& Name) const {
    if (FParams == nullptr) return nullptr;
    return FParams->GetParamByName(Name);
}

int32_t TQVLStoredFunction::GetParamIndex(const WideString& Name) const {
    if (FParams == nullptr) return -1;
    return FParams->GetParamIndexByName(Name);
}

std::unique_ptr<TQVLSQLParams> TQVLStoredFunction::GetParams() const {
    if (FParams == nullptr) return nullptr;
    auto copy = std::make_unique<TQVLSQLParams>();
    copy->Assign(FParams.get());
    return copy;
}

void TQVLStoredFunction::IncUseCount() {
    std::lock_guard<std::mutex> lock(FThreadSync);
    ++FUseCount;
}

bool TQVLStoredFunction::DecUseCount() {
    std::lock_guard<std::mutex> lock(FThreadSync);
    if (FUseCount >= 1) --FUseCount;
    // Both conditions are read under the same lock as the decrement, so of several users leaving
    // at once only the one that brings the count to 0 can get true.
    return FFreeIfNotUsed && FUseCount < 1;
}

int32_t TQVLStoredFunction::GetUseCount() const {
    std::lock_guard<std::mutex> lock(FThreadSync);
    return FUseCount;
}

void TQVLStoredFunction::ReleaseUse(TQVLStoredFunction*& Routine) noexcept {
    if (Routine == nullptr) return;
    // DecUseCount has released FThreadSync by the time it returns, so the mutex is not held when
    // the delete destroys it.
    if (Routine->DecUseCount()) delete Routine;
    Routine = nullptr;
}

void TQVLStoredFunction::Release(TQVLStoredFunction*& Routine) noexcept {
    if (Routine == nullptr) return;
    bool freeNow;
    {
        // Marking and the count's test happen under the lock that DecUseCount takes, so
        // exactly one of the catalogue and the last user frees the routine.
        std::lock_guard<std::mutex> lock(Routine->FThreadSync);
        freeNow = Routine->FUseCount <= 0;
        if (!freeNow) Routine->FFreeIfNotUsed = true;
    }
    // Deleted outside the block above, because the lock guard must let go of the routine's mutex
    // before the routine is destroyed.
    if (freeNow) delete Routine;
    Routine = nullptr;
}

// ---- Running ---------------------------------------------------------------------------------

int32_t TQVLStoredFunction::CallDepth() noexcept { return tCallDepth; }
uintptr_t TQVLStoredFunction::LowestStackAddress() noexcept { return tLowestStack; }
void TQVLStoredFunction::ResetStackProbe() noexcept { tLowestStack = UINTPTR_MAX; }

size_t TQVLStoredFunction::KeptBodies() const {
    std::lock_guard<std::mutex> pool(FPoolLock);
    return FPool.size();
}

void TQVLStoredFunction::RunCommands(TQVLBaseSession* Session, TQVLSQLParams* CallParams,
                                     TQVLSQLCommandList* BoundCommands,
                                     TQVLVariant* ResultValue) {
    if (IsFunction() && ResultValue == nullptr) throw EQVLException(12118, msg::NilPointerOccured);
    // Done before the count check and the run, so an error after this point leaves the caller with
    // a cleared value instead of an old one.
    if (ResultValue != nullptr) ResultValue->Clear(FResultType);
    // The counts cover the whole list, local variables and RESULT included: a function with two
    // parameters and one variable needs four entries. A nil list counts as 0.
    const int32_t callCount = CallParams == nullptr ? 0 : CallParams->GetCount();
    const int32_t ownCount = FParams == nullptr ? 0 : FParams->GetCount();
    if (callCount != ownCount)
        throw EQVLException(12114, msg::SFMInvalidParamCount,
                            {FFunctionName, callCount, ownCount});
    TCallLevel level;
    bool readOnly = false;
    // The address of a local variable stands for the current stack depth; on a stack that grows
    // downwards, deeper runs give lower addresses.
    const auto here = reinterpret_cast<uintptr_t>(&readOnly);
    if (here < tLowestStack) tLowestStack = here;
    if (BoundCommands != nullptr) {
        for (auto& command : *BoundCommands) command->ExecSQL(true, true, readOnly);
    } else if (FCommands != nullptr) {
        for (auto& command : *FCommands) {
            // Each copy lives for one statement only and is freed before the next is made, also
            // when ExecSQL throws.
            std::unique_ptr<TQVLSQLCommand> copy = CopyFor(*command, Session, CallParams);
            copy->ExecSQL(true, true, readOnly);
        }
    }
    if (!IsFunction()) return;
    TQVLSQLParam* result = CallParams == nullptr ? nullptr : CallParams->GetParamByName(u"RESULT");
    if (result == nullptr) throw EQVLException(12117, msg::SFMNoResultVariable, {FFunctionName});
    ResultValue->Assign(result, true, false);
    // Only a real value of another type is cast. A NULL is cleared to the result type instead, so
    // the caller sees the declared type in both cases.
    if (!ResultValue->GetIsNull() && ResultValue->GetDataType() != FResultType)
        ResultValue->Cast(FResultType);
    else if (ResultValue->GetIsNull())
        ResultValue->Clear(FResultType);
}

void TQVLStoredFunction::Execute(TQVLBaseSession* Session, TQVLSQLParams* CallParams,
                                 TQVLVariant* ResultValue) {
    // Without bound commands, RunCommands copies the statements itself, and nothing from this run
    // enters the pool.
    RunCommands(Session, CallParams, nullptr, ResultValue);
}

void TQVLStoredFunction::CheckArgumentCount(int32_t ArgCount, int32_t Line, int32_t Column,
                                            bool CheckMissing) const {
    if (ArgCount > FParamCount)
        throw EQVLException(12119, msg::SFMInvalidParamCount,
                            {FFunctionName, ArgCount, FParamCount});
    if (!CheckMissing) return;
    // A parameter whose template entry has no type is one without a default. With three parameters
    // and one argument, positions 1 and 2 are checked, and a gap at position 1 is reported as
    // parameter 2. The max keeps a negative count from indexing below 0.
    for (int32_t i = std::max(ArgCount, 0); i < FParamCount; ++i)
        if (FParams == nullptr || FParams->GetValue(i)->GetDataType() == bftUnknown)
            throw EQVLException(12097, msg::SFMMissingParam,
                                {i + 1, FFunctionName, FParamCount, Line, Column});
}

std::unique_ptr<TQVLStoredFunction::TBoundBody> TQVLStoredFunction::TakeBody(
    TQVLBaseSession* Session) {
    // Bodies are matched by session serial, because their statements are bound to that session;
    // calls without a session share the number 0.
    const uint64_t serial = Session == nullptr ? 0 : Session->FSessionSerial;
    {
        std::lock_guard<std::mutex> pool(FPoolLock);
        // Searches from the newest body to the oldest: with three kept, indexes 2, 1, 0. The match
        // is taken out of the pool, so a recursive or concurrent call cannot find it and gets
        // another.
        for (size_t i = FPool.size(); i-- > 0;) {
            if (FPool[i]->SessionSerial != serial) continue;
            std::unique_ptr<TBoundBody> body = std::move(FPool[i]);
            FPool.erase(FPool.begin() + static_cast<std::ptrdiff_t>(i));
            // Back to the routine's defaults, caps included.
            if (body->Params != nullptr)
                for (int32_t p = 0; p < body->Params->GetCount(); ++p) {
                    TQVLSQLParam* entry = body->Params->GetValue(p);
                    // FParams is not nil here, since the body's list was copied from it, and the
                    // positions agree. Variables and RESULT are reset too, so no value from the
                    // previous call shows through.
                    const TQVLSQLParam* source = FParams->GetValue(p);
                    entry->SetMaxStrLen(source->GetMaxStrLen());
                    entry->Assign(source, true, false);
                }
            return body;
        }
    }
    auto body = std::make_unique<TBoundBody>();
    body->SessionSerial = serial;
    // The list must exist before the statements are copied, as they are bound to its address. It
    // lives on the heap, so that address holds when the body moves in and out of the pool.
    body->Params = GetParams();
    if (FCommands != nullptr)
        for (auto& command : *FCommands)
            body->Commands.push_back(CopyFor(*command, Session, body->Params.get()));
    return body;
}

void TQVLStoredFunction::KeepBody(std::unique_ptr<TBoundBody> Body) noexcept {
    // The answer is worked out once per routine and then cached as 0 or 1. Threads that get here
    // together reach the same answer from copies of the same statements, so relaxed ordering is
    // enough.
    int32_t reusable = FReusable.load(std::memory_order_relaxed);
    if (reusable < 0) {
        reusable = 1;
        for (const auto& command : Body->Commands)
            if (!Reusable(command.get())) reusable = 0;
        FReusable.store(reusable, std::memory_order_relaxed);
    }
    // The body is freed on return, and the next call binds a new one.
    if (reusable == 0) return;
    // Declared before the lock guard, so it is destroyed after the lock is released and freeing
    // the evicted body does not hold up other callers.
    std::unique_ptr<TBoundBody> dropped;
    std::lock_guard<std::mutex> pool(FPoolLock);
    if (FPool.size() >= MaxKeptBodies) {
        // The front is the body that has lain unused longest, whichever session it belongs to.
        // With 32 kept, it leaves and the new one joins at the end, so the size stays 32.
        dropped = std::move(FPool.front());
        FPool.erase(FPool.begin());
    }
    // If the vector cannot grow, the body is simply freed and only the reuse is lost.
    Quietly([&] { FPool.push_back(std::move(Body)); });
}

void TQVLStoredFunction::Call(TQVLBaseSession* Session, const TQVLVariant* const* Args,
                              int32_t ArgCount, TQVLVariant* ResultValue, bool CheckMissing,
                              int32_t Line, int32_t Column) {
    CheckArgumentCount(ArgCount, Line, Column, CheckMissing);
    if (IsFunction() && ResultValue == nullptr) throw EQVLException(12118, msg::NilPointerOccured);
    // RunCommands tests the depth again through TCallLevel; testing here as well refuses the call
    // before a body is taken or copied for it.
    if (tCallDepth >= QVLMaxRoutineCallDepth)
        throw EQVLException(50890, msg::SFMCallsTooDeep, {QVLMaxRoutineCallDepth});
    // A routine's run has no bound: a copy's hold of its tables' syncs is given back before it,
    // so that other sessions do not wait for it.
    TQVLStatementReadHold::Drop();
    std::unique_ptr<TBoundBody> body = TakeBody(Session);
    // The count check above keeps the index within the parameters. With three parameters and one
    // argument, entry 0 is set and entries 1 and 2 keep their defaults. A null pointer passes NULL
    // of the entry's type, not the default.
    for (int32_t i = 0; i < ArgCount; ++i) {
        TQVLSQLParam* entry = body->Params->GetValue(i);
        // The value only: the entry keeps its own name, so RESULT or a variable of the caller
        // passed as an argument never renames a parameter.
        if (Args[i] == nullptr)
            entry->SetNull(entry->GetDataType());
        else
            entry->Assign(Args[i], true, false);
    }
    RunCommands(Session, body->Params.get(), &body->Commands, ResultValue);
    // Reached only after a run without error: when RunCommands throws, the body is destroyed and
    // does not return to the pool.
    KeepBody(std::move(body));
}

} // namespace qvl
