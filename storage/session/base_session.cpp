/*
 * Implements what sessions of every kind share: wiping of secrets, statement marks, named objects
 * and default bodies for optional operations. Marks form a stack: BeginStatement pushes a new
 * number, and ReleaseStatement or RollbackStatement takes the innermost one off through
 * PopStatementMark and hands it to FStatementMarkTarget when one is set. Sequence values live in
 * the named object list, where GetNamedObject finds them again.
 */
#include "storage/session/base_session.h"

#include <atomic>

#include "core/dec_util.h"
#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

void WipeSessionSecret(std::string& Value) noexcept {
    // The whole buffer, not only the current text: a password shortened earlier leaves its old
    // characters beyond the terminator.
    Value.resize(Value.capacity());
    // Growing to the capacity needs no reallocation, so the original buffer itself is overwritten:
    // 8 characters in a buffer with a capacity of 15 means all 15 are zeroed.
    if (!Value.empty()) WipeBuffer(Value.data(), Value.size());
    Value.clear();
    // Comes after the wipe, so any memory given back holds only zeros.
    Value.shrink_to_fit();
}

void WipeCryptoInfo(TQVLCryptoInfo& Info) noexcept {
    WipeSessionSecret(Info.Password);
    WipeBuffer(&Info.KeyInfo, sizeof(Info.KeyInfo));
    WipeBuffer(Info.InitVector, sizeof(Info.InitVector));
    Info.InitVectorSize = 0;
    Info.CryptoAlgorithm = 0;
    Info.CryptoMode = 0;
    Info.UseInitVector = false;
}

void WipeConnectParams(TQVLConnectParams& Params) noexcept {
    // The texts must be wiped before the assignment below, which by itself may drop them without
    // overwriting their characters.
    WipeCryptoInfo(Params.CryptoInfo);
    WipeSessionSecret(Params.RemoteHost);
    WipeSessionSecret(Params.LocalHost);
    // The texts are wiped and empty now; every other field is plain data.
    Params = TQVLConnectParams{};
}

TQVLBaseSession::TQVLBaseSession() = default;

uint64_t TQVLBaseSession::NextSessionSerial() noexcept {
    static std::atomic<uint64_t> next{0};
    // fetch_add returns the old value, so the first session gets 1. Relaxed order is enough
    // because only the uniqueness of the number matters, not the order of other memory accesses.
    return next.fetch_add(1, std::memory_order_relaxed) + 1;
}

TQVLBaseSession::~TQVLBaseSession() {
    // Must happen here, since the strings' own destructors free their memory without clearing it.
    WipeCryptoInfo(FCryptoParams);
    WipeConnectParams(FConnectParams);
    FSessionNamedObjectList.clear();
    FSessionVariables.reset();
}

void TQVLBaseSession::DetachOnDestroy() noexcept {
    try {
        // Both calls sit inside the try because an exception leaving a noexcept function ends the
        // program.
        if (GetConnected()) SetConnected(false);
    } catch (...) {
        // A destructor cannot report it; the database object frees what the session held.
    }
}

TQVLTransaction* TQVLBaseSession::GetTransaction() {
    return nullptr;
}

void TQVLBaseSession::SetCaseInsensitive(bool Value) {
    FCaseInsensitive = Value;
}

void TQVLBaseSession::CreateDatabase() {
    throw EQVLException(10888, msg::OperationNotSupported);
}

void TQVLBaseSession::ReceiveData(uint8_t* /*Buffer*/, int32_t /*BufferSize*/) {}

void TQVLBaseSession::OnDisconnect() {}

void TQVLBaseSession::BeginStatement() {
    // Numbers are not reused after a mark closes: with 1 and 2 open, rolling back 2 and beginning
    // again gives 3.
    FStatementMarks.push_back(++FLastStatementMark);
}

uint64_t TQVLBaseSession::PopStatementMark() {
    // Raised before the list is touched, so a failed call changes nothing.
    if (FStatementMarks.empty()) throw EQVLException(50304, msg::StatementNoMark, {FSessionID});
    const uint64_t mark = FStatementMarks.back();
    FStatementMarks.pop_back();
    return mark;
}

void TQVLBaseSession::ReleaseStatement() {
    // The mark comes off even without a target, which keeps begin and release paired outside a
    // transaction.
    const uint64_t mark = PopStatementMark();
    if (FStatementMarkTarget != nullptr) FStatementMarkTarget->ReleaseStatementMark(mark);
}

void TQVLBaseSession::RollbackStatement() {
    const uint64_t mark = PopStatementMark();
    // The target sees the list already without this mark; outer marks stay open.
    if (FStatementMarkTarget != nullptr) FStatementMarkTarget->RollbackStatementMark(mark);
}

void TQVLBaseSession::RemoveAllLocks() {}

void TQVLBaseSession::ClearCache() {}

WideString TQVLBaseSession::GetTableComment(const WideString& /*TableName*/) {
    return {};
}

void TQVLBaseSession::SetTableComment(const WideString& /*TableName*/,
                                      const WideString& /*Comment*/) {}

void TQVLBaseSession::DoOnError(int32_t /*ErrorCode*/, int32_t /*NativeError*/,
                                const AnsiString& /*ErrorMessage*/) {}

// The list keeps ownership. A returned pointer becomes invalid when SetSequenceValue replaces that
// entry with a sequence value.
TQVLSessionNamedObject*
TQVLBaseSession::GetNamedObject(const WideString& ObjectName) const noexcept {
    for (const auto& object : FSessionNamedObjectList)
        if (object->FName == ObjectName) return object.get();
    return nullptr;
}

void TQVLBaseSession::SetSequenceValue(const WideString& Name, int64_t Value) {
    // Taken by reference, so the replacement below lands in the same slot and the list order
    // stays.
    for (auto& object : FSessionNamedObjectList) {
        if (object->FName != Name) continue;
        if (auto* sequence = dynamic_cast<TQVLSessionNamedObjectSequenceValue*>(object.get())) {
            sequence->FValue = Value;
            return;
        }
        // An object of another kind under the sequence's name: the sequence value takes its
        // place, so that a later GetNamedObject finds the value just stored.
        object = std::make_unique<TQVLSessionNamedObjectSequenceValue>(Name, Value);
        return;
    }
    // Reached only when no entry has this name, so storing 7 and then 8 leaves a single entry
    // holding 8.
    FSessionNamedObjectList.push_back(
        std::make_unique<TQVLSessionNamedObjectSequenceValue>(Name, Value));
}

void TQVLBaseSession::SetDatabaseParams(TQVLSQLDatabaseParams& DBParams) {
    // A plain pointer to this session, so DBParams must not be used after the session is gone.
    DBParams.Session = this;
    DBParams.ParamsSet = true;
    DBParams.DatabaseName = FDatabaseName;
    DBParams.SessionName = FSessionName;
    DBParams.InMemory = FInMemory;
    DBParams.RequestLive = true;
    // Clears any pointer left from earlier use; the list is not owned, so nothing is freed.
    DBParams.Params = nullptr;
    DBParams.CaseInsensitive = FCaseInsensitive;
}

} // namespace qvl
