/*
 * Looks sequences up by object id or by name, advances them, and records each drawn or given value
 * in the session under the sequence's name. A later GetLastVal reads that session record, not the
 * shared definition, so one session does not see what another drew. New definitions get their
 * object id from the database and are owned by FSequenceDefs; callers receive plain pointers into
 * it. GenerateSequenceName only proposes a free name, and the caller has to add a definition under
 * it before asking for the next one.
 */
#include "storage/table/sequence_manager.h"

#include <random>
#include <string>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "storage/session/base_session.h"
#include "storage/table/table_data.h"

namespace qvl {

namespace {

// Candidate suffixes run from 0 to 65534.
constexpr int32_t NameSuffixRange = 65535;

// Each thread seeds its own generator at its first draw, so concurrent callers share no generator
// state. The distribution includes both ends, hence the minus one.
int32_t DefaultNameRandom() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<int32_t>(
        std::uniform_int_distribution<int32_t>(0, NameSuffixRange - 1)(generator));
}

} // namespace

TQVLBaseSequenceManager::TQVLBaseSequenceManager(TQVLDatabaseData* DatabaseData)
    : FDatabaseData(DatabaseData), FNameRandom(DefaultNameRandom) {}

TQVLBaseSequenceManager::~TQVLBaseSequenceManager() = default;

// An empty function is replaced by the default, so FNameRandom can be called without a test;
// calling an empty std::function would throw.
void TQVLBaseSequenceManager::SetNameRandom(TQVLSequenceNameRandom Random) {
    FNameRandom = Random ? std::move(Random) : TQVLSequenceNameRandom(DefaultNameRandom);
}

TQVLSequenceDef*
TQVLBaseSequenceManager::GetOrCreateSequenceDefByName(const WideString& SequenceName) {
    // A known name is answered before the database is needed, so a manager without a database can
    // still find existing definitions.
    if (TQVLSequenceDef* def = FSequenceDefs.GetSequenceDefByName(SequenceName)) return def;
    if (FDatabaseData == nullptr) throw EAssertionFailed("Sequence manager without database");
    auto def = std::make_unique<TQVLSequenceDef>();
    def->SetName(SequenceName);
    def->FObjectID = FDatabaseData->GetNewObjectId();
    return static_cast<TQVLSequenceDef*>(FSequenceDefs.Add(std::move(def)));
}

TQVLSequenceDef* TQVLBaseSequenceManager::GetSequenceDef(int32_t SequenceID) const {
    auto* def = static_cast<TQVLSequenceDef*>(FSequenceDefs.GetDefByObjectId(SequenceID));
    // The code differs from those of the value methods though the message is the same, so the
    // number tells which kind of call failed.
    if (def == nullptr) throw EQVLException(30013, msg::SequenceNotFound, {SequenceID});
    return def;
}

int64_t TQVLBaseSequenceManager::GetNextVal(TQVLBaseSession* Session, int32_t SequenceID) {
    auto* def = static_cast<TQVLSequenceDef*>(FSequenceDefs.GetDefByObjectId(SequenceID));
    if (def == nullptr) throw EQVLException(30010, msg::SequenceNotFound, {SequenceID});
    const int64_t value = def->GetNextVal();
    // Without a session the sequence still advances; the value is just not remembered for
    // GetLastVal.
    if (Session != nullptr) Session->SetSequenceValue(def->GetName(), value);
    return value;
}

int64_t TQVLBaseSequenceManager::GetNextVal(TQVLBaseSession* Session, int32_t SequenceID,
                                            int64_t MinBound, int64_t MaxBound) {
    auto* def = static_cast<TQVLSequenceDef*>(FSequenceDefs.GetDefByObjectId(SequenceID));
    if (def == nullptr) throw EQVLException(30010, msg::SequenceNotFound, {SequenceID});
    const int64_t value = def->GetNextVal(MinBound, MaxBound);
    if (Session != nullptr) Session->SetSequenceValue(def->GetName(), value);
    return value;
}

void TQVLBaseSequenceManager::GetNextVal(TQVLBaseSession* Session, int32_t SequenceID,
                                         int64_t Value) {
    auto* def = static_cast<TQVLSequenceDef*>(FSequenceDefs.GetDefByObjectId(SequenceID));
    if (def == nullptr) throw EQVLException(12296, msg::SequenceNotFound, {SequenceID});
    // With increment 1 and last value 10, a given 15 moves the last value to 15 and a given 7
    // leaves it at 10. With a negative increment the test is reversed: from -10, a given -15 moves
    // it and -7 does not.
    if (def->FIncrement > 0) {
        if (Value > def->FLastValue) def->FLastValue = Value;
    } else if (Value < def->FLastValue) {
        def->FLastValue = Value;
    }
    // The session records the given value even when the sequence stayed put: after the 7 above,
    // GetLastVal returns 7.
    if (Session != nullptr) Session->SetSequenceValue(def->GetName(), Value);
}

int64_t TQVLBaseSequenceManager::GetLastVal(TQVLBaseSession* Session, int32_t SequenceID) const {
    auto* def = static_cast<TQVLSequenceDef*>(FSequenceDefs.GetDefByObjectId(SequenceID));
    if (def == nullptr) throw EQVLException(30011, msg::SequenceNotFound, {SequenceID});
    if (Session != nullptr) {
        // The cast gives null both when nothing is stored under the name and when the stored
        // object is of another kind; both end in 30012, as does a null session.
        if (auto* value = dynamic_cast<const TQVLSessionNamedObjectSequenceValue*>(
                Session->GetNamedObject(def->GetName())))
            return value->GetValue();
    }
    throw EQVLException(30012, msg::NoSequenceLastValueInSession, {def->GetName()});
}

WideString TQVLBaseSequenceManager::GenerateSequenceName(bool isAutoinc,
                                                         const WideString& ColumnName,
                                                         const WideString& TableName) {
    // An auto-increment column Id of table Orders gives $S_Autoinc$Orders$Id; if that is taken, a
    // drawn 42 gives $S_Autoinc$Orders$Id42.
    const WideString base = u"$" + WideString(isAutoinc ? u"S_Autoinc" : u"S_Linked") + u"$" +
                            TableName + u"$" + ColumnName;
    if (FSequenceDefs.GetSequenceDefByName(base) == nullptr) return base;
    auto candidate = [&base](int32_t Number) { return base + AnsiToWide(std::to_string(Number)); };
    // Random draws as long as they find taken names; after as many draws as there are
    // suffixes, the suffixes are tried in order, so a nearly full range cannot loop for long
    // and a full one fails instead of looping for ever.
    for (int32_t attempt = 0; attempt < NameSuffixRange; ++attempt) {
        int32_t number = FNameRandom();
        // A replaced random source may return a number outside the range; it becomes suffix 0, and
        // if that is taken the loop draws again.
        if (number < 0 || number >= NameSuffixRange) number = 0;
        WideString name = candidate(number);
        if (FSequenceDefs.GetSequenceDefByName(name) == nullptr) return name;
    }
    // Random draws can repeat and so miss a free suffix. This pass tries each one once, so the
    // exception below means that all 65535 are taken.
    for (int32_t number = 0; number < NameSuffixRange; ++number) {
        WideString name = candidate(number);
        if (FSequenceDefs.GetSequenceDefByName(name) == nullptr) return name;
    }
    throw EAssertionFailed("No free sequence name for " + WideToUtf8(base));
}

} // namespace qvl
