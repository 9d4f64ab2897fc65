// One parsed stored function or procedure (a routine): its name, result type and size, the list
// of its parameters, local variables and RESULT entry, its body statements and the use count
// that keeps it alive while sessions run it. The catalogue (TQVLSQLStoredFunctionManager) owns
// routines and builds them from their texts.
//
// The parameter list and the statements are templates: a run works on GetParams' copy and on
// copies of the statements. Names in a body are bound to positions in the list (GetParamIndex),
// so the positions address every copy alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/field_types.h"
#include "core/sql_params.h"
#include "platform/text.h"

namespace qvl {

class TQVLBaseSession;
class TQVLSQLCommand;
class TQVLVariant;

using TQVLSQLCommandList = std::vector<std::unique_ptr<TQVLSQLCommand>>;

class TQVLStoredFunction {
public:
    // Takes the statements and the parameter list (either may be nil). A routine with a result
    // type gets a last entry "RESULT": NULL of that type, capped at ResultTypeSize characters
    // when that is above 0 (a list is made when none was given).
    TQVLStoredFunction(const WideString& FunctionName, std::unique_ptr<TQVLSQLCommandList> Commands,
                       int32_t ResultTypeSize, TQVLBaseFieldType ResultType, int32_t ParamCount,
                       std::unique_ptr<TQVLSQLParams> Params);
    // Clear, then the name is wiped.
    ~TQVLStoredFunction();
    TQVLStoredFunction(const TQVLStoredFunction&) = delete;
    TQVLStoredFunction& operator=(const TQVLStoredFunction&) = delete;

    // Under the routine's lock: use count 0, the statements freed (each one's failure ignored),
    // then the parameter list. Only for routines nobody uses.
    void Clear() noexcept;
    // The entry of that name (case-insensitive hash), nil when none or without a list.
    TQVLSQLParam* FindVariable(const WideString& Name) const;
    // The position of that name in the list, -1 when none or without a list.
    int32_t GetParamIndex(const WideString& Name) const;
    // A new copy of every entry (value, type, size, NULL state, cap, name); nil without a list.
    std::unique_ptr<TQVLSQLParams> GetParams() const;

    // The use count, under the routine's lock.
    void IncUseCount();
    // Lowers the use count (never below 0). True when the routine was let go by its catalogue
    // and this was its last user: the caller then frees it (ReleaseUse does both).
    [[nodiscard]] bool DecUseCount();
    int32_t GetUseCount() const;
    // Lowers Routine's use count and frees it when it was its last user; Routine becomes nil.
    static void ReleaseUse(TQVLStoredFunction*& Routine) noexcept;
    // The catalogue lets go of Routine: freed at once when nobody uses it, otherwise marked so
    // that its last user frees it. Routine becomes nil.
    static void Release(TQVLStoredFunction*& Routine) noexcept;

    bool IsFunction() const noexcept { return FResultType != bftUnknown; }

    // ---- Running -----------------------------------------------------------------------------
    // Runs the body on copies of its statements bound to Session and CallParams (which must
    // have as many entries as the routine's list, 12114). A function needs ResultValue
    // (12118), which receives RESULT converted to the result type. Each run holds one level of
    // the routine call depth (50890 past QVLMaxRoutineCallDepth) and of the SQL nesting guard.
    void Execute(TQVLBaseSession* Session, TQVLSQLParams* CallParams, TQVLVariant* ResultValue);
    // What the three callers do: checks the arguments against the routine as it is now (more
    // than its parameters: 12119; with CheckMissing, a parameter without default left out:
    // 12097, at Line and Column), binds them into a call list, runs the body and hands RESULT
    // to ResultValue.
    // Nothing is written before the checks pass. Call lists and bound statement copies are kept
    // for reuse by later calls of the same session (each run has one to itself, so recursive
    // and concurrent runs never share variables).
    void Call(TQVLBaseSession* Session, const TQVLVariant* const* Args, int32_t ArgCount,
              TQVLVariant* ResultValue, bool CheckMissing = true, int32_t Line = 0,
              int32_t Column = 0);
    // The checks of Call alone.
    void CheckArgumentCount(int32_t ArgCount, int32_t Line, int32_t Column,
                            bool CheckMissing = true) const;

    // How many routine runs the calling thread has in progress.
    static int32_t CallDepth() noexcept;
    // The lowest stack address a run on this thread has reached since the last reset (for the
    // tests that measure what one call level costs).
    static uintptr_t LowestStackAddress() noexcept;
    static void ResetStackProbe() noexcept;
    // How many bound bodies the routine keeps for reuse (for tests).
    size_t KeptBodies() const;
    // A number no other routine object of the process has.
    uint64_t Serial() const noexcept { return FSerial; }

    WideString FFunctionName;
    TQVLBaseFieldType FResultType;
    int32_t FResultTypeSize;
    std::unique_ptr<TQVLSQLParams> FParams;     // nil when none
    std::unique_ptr<TQVLSQLCommandList> FCommands; // nil for an empty body
    int32_t FParamCount;

private:
    struct TBoundBody;
    std::unique_ptr<TBoundBody> TakeBody(TQVLBaseSession* Session);
    void KeepBody(std::unique_ptr<TBoundBody> Body) noexcept;
    void RunCommands(TQVLBaseSession* Session, TQVLSQLParams* CallParams,
                     TQVLSQLCommandList* BoundCommands, TQVLVariant* ResultValue);

    mutable std::mutex FThreadSync;
    int32_t FUseCount = 0;
    bool FFreeIfNotUsed = false;
    const uint64_t FSerial;
    mutable std::mutex FPoolLock;
    std::vector<std::unique_ptr<TBoundBody>> FPool;
    // Whether bound copies of the body may be kept between calls: -1 until first asked.
    std::atomic<int32_t> FReusable{-1};
};

// The deepest nesting of routine runs on one thread (recursion and routines calling one
// another). A level costs the call node, the statement copy and the body's expression
// evaluation, a few kilobytes in an optimised build and a few times that under the
// sanitizers; the routine tests measure it against a quarter of a program's main-thread stack.
inline constexpr int32_t QVLMaxRoutineCallDepth = 64;

// A pin on a catalogue routine: the use count raised when it was taken (under the catalogue's
// read lock), lowered when the pin goes, and the routine freed then when its catalogue let go
// of it meanwhile.
class TQVLStoredFunctionPin {
public:
    TQVLStoredFunctionPin() noexcept = default;
    // Routine's use count has been raised for this pin.
    explicit TQVLStoredFunctionPin(TQVLStoredFunction* Routine) noexcept : FRoutine(Routine) {}
    ~TQVLStoredFunctionPin() { TQVLStoredFunction::ReleaseUse(FRoutine); }
    TQVLStoredFunctionPin(TQVLStoredFunctionPin&& Other) noexcept : FRoutine(Other.FRoutine) {
        Other.FRoutine = nullptr;
    }
    TQVLStoredFunctionPin& operator=(TQVLStoredFunctionPin&& Other) noexcept {
        if (this != &Other) {
            TQVLStoredFunction::ReleaseUse(FRoutine);
            FRoutine = Other.FRoutine;
            Other.FRoutine = nullptr;
        }
        return *this;
    }
    TQVLStoredFunctionPin(const TQVLStoredFunctionPin&) = delete;
    TQVLStoredFunctionPin& operator=(const TQVLStoredFunctionPin&) = delete;

    TQVLStoredFunction* Get() const noexcept { return FRoutine; }
    TQVLStoredFunction* operator->() const noexcept { return FRoutine; }
    explicit operator bool() const noexcept { return FRoutine != nullptr; }

private:
    TQVLStoredFunction* FRoutine = nullptr;
};

} // namespace qvl
