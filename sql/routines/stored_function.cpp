#include "sql/routines/stored_function.h"

#include <algorithm>

#include "core/constants.h"
#include "platform/exception.h"
#include "sql/statements/sql_command.h"

namespace qvl {

TQVLStoredFunction::TQVLStoredFunction(const WideString& FunctionName,
                                       std::unique_ptr<TQVLSQLCommandList> Commands,
                                       int32_t ResultTypeSize, TQVLBaseFieldType ResultType,
                                       int32_t ParamCount, std::unique_ptr<TQVLSQLParams> Params)
    : FFunctionName(FunctionName), FResultType(ResultType), FResultTypeSize(ResultTypeSize),
      FParams(std::move(Params)), FCommands(std::move(Commands)), FParamCount(ParamCount) {
    if (ResultType == bftUnknown) return;
    if (FParams == nullptr) FParams = std::make_unique<TQVLSQLParams>();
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
    std::lock_guard<std::mutex> lock(FThreadSync);
    FUseCount = 0;
    if (FCommands != nullptr) {
        for (auto& command : *FCommands)
            Quietly([&] { command.reset(); });
        FCommands.reset();
    }
    FParams.reset();
}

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
    return FFreeIfNotUsed && FUseCount < 1;
}

int32_t TQVLStoredFunction::GetUseCount() const {
    std::lock_guard<std::mutex> lock(FThreadSync);
    return FUseCount;
}

void TQVLStoredFunction::ReleaseUse(TQVLStoredFunction*& Routine) noexcept {
    if (Routine == nullptr) return;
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
    if (freeNow) delete Routine;
    Routine = nullptr;
}

} // namespace qvl
