// The sequences of a table (those behind its auto-increment fields), with the per-session last
// values kept by each session under the sequence's name. A sequence id is the object id of its
// definition; new definitions take their ids from the database.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/text.h"
#include "storage/schema/sequence_defs.h"

namespace qvl {

class TQVLBaseSession;
class TQVLDatabaseData;

// Draws a number from 0 to 65534 for GenerateSequenceName.
using TQVLSequenceNameRandom = std::function<int32_t()>;

class TQVLBaseSequenceManager {
public:
    // DatabaseData (not owned) hands out the object ids of new definitions.
    explicit TQVLBaseSequenceManager(TQVLDatabaseData* DatabaseData);
    virtual ~TQVLBaseSequenceManager();
    TQVLBaseSequenceManager(const TQVLBaseSequenceManager&) = delete;
    TQVLBaseSequenceManager& operator=(const TQVLBaseSequenceManager&) = delete;

    // The definition of that name (by name hash); when none, a new one with that name and a
    // new object id, appended.
    TQVLSequenceDef* GetOrCreateSequenceDefByName(const WideString& SequenceName);
    // 30013 "Sequence #%d not found".
    TQVLSequenceDef* GetSequenceDef(int32_t SequenceID) const;
    // Advances the sequence (30010 when absent; 30009 past the maximum of a sequence that is
    // not cycled) and records the value as the session's last value of the sequence.
    int64_t GetNextVal(TQVLBaseSession* Session, int32_t SequenceID);
    // As above within MinBound .. MaxBound as well (the range of the field the sequence feeds):
    // the value always fits; past the bounds the sequence cycles to its lower bound or raises
    // 30009.
    int64_t GetNextVal(TQVLBaseSession* Session, int32_t SequenceID, int64_t MinBound,
                       int64_t MaxBound);
    // A value given explicitly: the sequence moves past it when it lies beyond the last value
    // in the increment's direction; it becomes the session's last value (12296 when absent).
    void GetNextVal(TQVLBaseSession* Session, int32_t SequenceID, int64_t Value);
    // The session's last value of the sequence (30011 when absent; 30012 when the session drew
    // none).
    int64_t GetLastVal(TQVLBaseSession* Session, int32_t SequenceID) const;
    // "$S_Autoinc$<table>$<column>" ("$S_Linked$..." when not auto-increment); when taken, the
    // base name followed by random digits (0 .. 65534) until no sequence has the name.
    WideString GenerateSequenceName(bool isAutoinc, const WideString& ColumnName,
                                    const WideString& TableName);

    TQVLSequenceDefs& GetSequenceDefs() noexcept { return FSequenceDefs; }
    const TQVLSequenceDefs& GetSequenceDefs() const noexcept { return FSequenceDefs; }
    TQVLDatabaseData* GetDatabaseData() const noexcept { return FDatabaseData; }
    // Replaces the random source of GenerateSequenceName (tests); nil restores the default.
    void SetNameRandom(TQVLSequenceNameRandom Random);

    // ---- State, in declaration order --------------------------------------------------------
    TQVLSequenceDefs FSequenceDefs;
    TQVLDatabaseData* FDatabaseData; // not owned

private:
    TQVLSequenceNameRandom FNameRandom;
};

} // namespace qvl
