#pragma once
// What the engine benchmarks share: the keys, the rows and the counters of the table of
// (k INTEGER, v INTEGER, s VARCHAR(20)) that they load into our engine and into SQLite, and our
// side's local cursor reading through the unique index "IK".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engines/local/local_cursor.h"
#include "engines/local/local_session.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/record_buffer.h"

namespace qvl::bench {

// N, set by --rows=N (default 1,000,000), and the number of point lookups.
inline int64_t Rows = 1000000;
inline constexpr int32_t Lookups = 100000;

inline std::vector<int32_t> ShuffledKeys() {
    std::vector<int32_t> keys(static_cast<size_t>(Rows));
    std::iota(keys.begin(), keys.end(), 0);
    std::mt19937 random(424242);
    std::shuffle(keys.begin(), keys.end(), random);
    return keys;
}

inline std::vector<int32_t> LookupKeys() {
    std::vector<int32_t> keys(Lookups);
    std::mt19937 random(7);
    for (int32_t& k : keys)
        k = static_cast<int32_t>(random() % static_cast<uint32_t>(Rows));
    return keys;
}

inline std::string TextOf(int32_t K) {
    char text[24];
    std::snprintf(text, sizeof text, "row %d", K);
    return text;
}

inline double Seconds(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

inline void Report(benchmark::State& State, double Ours, double SQLite) {
    State.counters["ours_s"] = Ours;
    State.counters["sqlite_s"] = SQLite;
    State.counters["ratio"] = SQLite > 0 ? Ours / SQLite : 0;
}

// The fields K, V and S.
inline void AddTableFields(TQVLFieldDefs& Fields) {
    const struct {
        const char16_t* Name;
        TQVLAdvancedFieldType Type;
        int32_t Size;
    } columns[] = {{u"K", aftInteger, 0}, {u"V", aftInteger, 0}, {u"S", aftString, 20}};
    for (const auto& c : columns) {
        TQVLFieldDef* def = Fields.AddCreated();
        def->SetName(c.Name);
        def->SetFieldDefDataType(c.Type, c.Size);
    }
}

// The unique index on K.
inline void DefineKeyIndex(TQVLIndexDef& Index) {
    Index.SetName(u"IK");
    Index.SetColumnCount(1);
    Index.GetIndexColumn(0).SetFieldName(u"K");
    Index.FUnique = true;
}

// Our table through a local cursor of Session on table T, once the table is open.
struct TLocalTable {
    TQVLLocalSession Session;
    std::unique_ptr<TQVLLocalCursor> Cursor;
    int32_t Offsets[3]{};

    TQVLLocalCursor& NewCursor() {
        Cursor.reset(static_cast<TQVLLocalCursor*>(Session.CreateCursor(u"T", false).release()));
        return *Cursor;
    }
    // Reads through IK, with a current record buffer and a key buffer.
    void Bind() {
        Cursor->SetIndexName(u"IK");
        Cursor->FCurrentRecordBuffer = Cursor->AllocateRecordBuffer();
        Cursor->FKeyBuffer = Cursor->AllocateKeyRecordBuffer();
        Cursor->InternalInitKeyBuffer(Cursor->FKeyBuffer);
        Cursor->FKeyFieldCount = 1;
        for (int32_t i = 0; i < 3; ++i)
            Offsets[i] = Cursor->FFieldDefs.GetDef(i)->FMemoryOffset;
    }
    void Unbind() {
        Cursor->FreeRecordBuffer(Cursor->FCurrentRecordBuffer);
        Cursor->FreeRecordBuffer(Cursor->FKeyBuffer);
        Cursor.reset();
    }
    bool Insert(int32_t K) {
        uint8_t* record = Cursor->FCurrentRecordBuffer;
        Cursor->InternalInitRecord(record, true);
        std::memcpy(record + Offsets[0], &K, 4);
        const int32_t v = K * 2;
        std::memcpy(record + Offsets[1], &v, 4);
        const std::string s = TextOf(K);
        std::memcpy(record + Offsets[2], s.c_str(), s.size() + 1);
        for (int32_t i = 0; i < 3; ++i)
            SetNullBit(record, i, false);
        Cursor->InternalPost(true);
        return Cursor->FErrorCode == 0;
    }
    bool Seek(int32_t K, TQVLSearchCondition Condition) {
        std::memcpy(Cursor->FKeyBuffer + Offsets[0], &K, 4);
        SetNullBit(Cursor->FKeyBuffer, 0, false);
        return Cursor->FindKey(Condition) && Cursor->GetRecordBuffer(grmCurrent) == grrOK;
    }
    bool Next() { return Cursor->GetRecordBuffer(grmNext) == grrOK; }
    int32_t Get(int32_t Field) const {
        int32_t v;
        std::memcpy(&v, Cursor->FCurrentRecordBuffer + Offsets[Field], 4);
        return v;
    }
    // Every key in one transaction; Flush asks the commit to flush the file.
    void Fill(const std::vector<int32_t>& Keys, bool Flush) {
        Session.StartTransaction();
        for (int32_t k : Keys)
            if (!Insert(k)) std::abort();
        Session.Commit(Flush);
    }
};

// --rows=N is ours: takes it out of the arguments and passes the rest to the benchmark library.
inline void InitializeBenchmarks(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rows=", 7) == 0)
            Rows = std::max<int64_t>(10, std::atoll(argv[i] + 7));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
}

} // namespace qvl::bench
