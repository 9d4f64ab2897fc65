// One parsed stored function or procedure (a routine): its name, result type and size, the list
// of its parameters, local variables and RESULT entry, its body statements and the use count
// that keeps it alive while sessions run it. The catalogue (TQVLSQLStoredFunctionManager) owns
// routines and builds them from their texts.
//
// The parameter list and the statements are templates: a run works on GetParams' copy and on
// copies of the statements. Names in a body are bound to positions in the list (GetParamIndex),
// so the positions address every copy alike.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/field_types.h"
#include "core/sql_params.h"
#include "platform/text.h"

namespace qvl {

class TQVLSQLCommand;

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

    WideString FFunctionName;
    TQVLBaseFieldType FResultType;
    int32_t FResultTypeSize;
    std::unique_ptr<TQVLSQLParams> FParams;     // nil when none
    std::unique_ptr<TQVLSQLCommandList> FCommands; // nil for an empty body
    int32_t FParamCount;

private:
    mutable std::mutex FThreadSync;
    int32_t FUseCount = 0;
    bool FFreeIfNotUsed = false;
};

} // namespace qvl
