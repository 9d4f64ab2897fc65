#include "core/sql_params.h"

#include <algorithm>
#include <typeinfo>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/stream_helpers.h"

namespace qvl {

namespace {

// The smallest parameter record: an empty name's length and a NULL value record.
constexpr int64_t MinParamRecordBytes = 4 + 2;

} // namespace

// ---------------------------------------------------------------------------------------------
// TQVLSQLParam

TQVLSQLParam::~TQVLSQLParam() {
    WipeWideString(FName, false);
}

void TQVLSQLParam::SetName(const std::u16string& Name) {
    if (&Name == &FName) return;
    WipeWideString(FName, false);
    FName = Name;
    FNameCRC = GetWideStringCRC(FName, true);
}

void TQVLSQLParam::LoadFromStream(TStream& Stream) {
    WipeWideString(FName, false);
    FNameCRC = 0;
    std::u16string name;
    LoadWideStringFromStream(name, Stream, 11191);
    FName = std::move(name);
    FNameCRC = GetWideStringCRC(FName, true);
    TQVLVariant::LoadFromStream(Stream);
}

void TQVLSQLParam::SaveToStream(TStream& Stream) {
    SaveWideStringToStream(FName, Stream, 11193);
    TQVLVariant::SaveToStream(Stream);
}

void TQVLSQLParam::Assign(const TQVLVariant* Source, bool CopyDataFlag, bool AssignName) {
    TQVLVariant::Assign(Source, CopyDataFlag, AssignName);
    if (AssignName)
        if (const auto* param = dynamic_cast<const TQVLSQLParam*>(Source)) SetName(param->FName);
}

// ---------------------------------------------------------------------------------------------
// TQVLSQLParams

TQVLSQLParams::TQVLSQLParams() : FParamList(0, 10, 100) {}

TQVLSQLParams::~TQVLSQLParams() {
    Clear();
}

TQVLSQLParam* TQVLSQLParams::GetValue(int32_t Index) const {
    return static_cast<TQVLSQLParam*>(FParamList.GetItem(Index));
}

void TQVLSQLParams::SetValue(int32_t Index, std::unique_ptr<TQVLSQLParam> Value) {
    auto* old = static_cast<TQVLSQLParam*>(FParamList.GetItem(Index));
    if (old == Value.get()) {
        (void)Value.release(); // already in its place
        return;
    }
    FParamList.SetItem(Index, Value.release());
    delete old;
}

TQVLSQLParam* TQVLSQLParams::AddCreated() {
    auto param = std::make_unique<TQVLSQLParam>();
    FParamList.Add(param.get());
    return param.release();
}

void TQVLSQLParams::Clear() noexcept {
    const int32_t count = FParamList.GetCount();
    for (int32_t i = 0; i < count; ++i) {
        try {
            delete static_cast<TQVLSQLParam*>(FParamList.GetItem(i));
            FParamList.SetItem(i, nullptr);
        } catch (...) {
        }
    }
    try {
        FParamList.Clear();
    } catch (...) {
    }
}

void TQVLSQLParams::Assign(const TQVLSQLParams* Source) {
    if (Source == nullptr) throw EQVLException(12092, msg::ParamsNilPointer);
    if (Source == this) return;
    // A prepared statement's parameters get values of the same parameters at every run: each
    // takes its value in place, as the fresh copy below would have it (the same name and, the
    // cap being kept by an assignment, no other character cap), without freeing and making
    // every parameter again.
    const int32_t count = GetCount();
    bool same = count == Source->GetCount();
    for (int32_t i = 0; same && i < count; ++i) {
        const TQVLSQLParam* mine = ValueAt(i);
        const TQVLSQLParam* theirs = Source->ValueAt(i);
        same = typeid(*mine) == typeid(TQVLSQLParam) && mine->FNameCRC == theirs->FNameCRC &&
               mine->FName == theirs->FName &&
               (mine->GetMaxStrLen() == 0 || mine->GetMaxStrLen() == theirs->GetMaxStrLen());
    }
    if (same) {
        for (int32_t i = 0; i < count; ++i)
            ValueAt(i)->Assign(Source->ValueAt(i), true, false);
        return;
    }
    Clear();
    for (int32_t i = 0; i < Source->GetCount(); ++i)
        AddCreated()->Assign(Source->GetValue(i), true, true);
}

int32_t TQVLSQLParams::FindByNameCRC(uint32_t NameCRC) const {
    const int32_t count = FParamList.GetCount();
    for (int32_t i = 0; i < count; ++i)
        if (static_cast<const TQVLSQLParam*>(FParamList.GetItem(i))->FNameCRC == NameCRC) return i;
    return -1;
}

int32_t TQVLSQLParams::GetParamIndexByName(const std::u16string& Name) const {
    return FindByNameCRC(GetWideStringCRC(Name, true));
}

TQVLSQLParam* TQVLSQLParams::GetParamByName(const std::u16string& Name) const {
    const int32_t i = GetParamIndexByName(Name);
    return i < 0 ? nullptr : GetValue(i);
}

void TQVLSQLParams::SaveToStream(TStream& Stream) {
    SaveValueToStream<int32_t>(FParamList.GetCount(), Stream, 11189);
    for (int32_t i = 0; i < FParamList.GetCount(); ++i)
        GetValue(i)->SaveToStream(Stream);
}

void TQVLSQLParams::LoadFromStream(TStream& Stream) {
    // The count is checked against the bytes left before anything is made for it.
    const int32_t count = LoadCountFromStream(Stream, 11188, MinParamRecordBytes);
    // A list read again (a session's request parameters, at every run of a statement) reads
    // into the parameters it holds when each would end as a new one does: a plain parameter
    // without a character cap (the read sets all the rest). Parameters past the count go, and
    // new ones follow the held ones: a session running statements of different parameter
    // counts made every parameter anew at each of them.
    const int32_t held = std::min(count, GetCount());
    bool reuse = held > 0;
    for (int32_t i = 0; reuse && i < held; ++i) {
        const TQVLSQLParam* p = ValueAt(i);
        reuse = typeid(*p) == typeid(TQVLSQLParam) && p->GetMaxStrLen() == 0;
    }
    if (!reuse) {
        Clear();
        for (int32_t i = 0; i < count; ++i)
            AddCreated()->LoadFromStream(Stream);
        return;
    }
    // Drops the parameters after the one at Last (out of the list first: a failure leaves one
    // there).
    const auto dropAfter = [this](int32_t Last) noexcept {
        for (int32_t j = GetCount() - 1; j > Last; --j) {
            try {
                TQVLSQLParam* extra = ValueAt(j);
                FParamList.Delete(j);
                delete extra;
            } catch (...) {
            }
        }
    };
    dropAfter(count - 1);
    for (int32_t i = 0; i < count; ++i) {
        try {
            TQVLSQLParam* param = i < held ? ValueAt(i) : AddCreated();
            param->LoadFromStream(Stream);
        } catch (...) {
            // What was read stays, as from an empty list; the parameters after it go.
            dropAfter(i);
            throw;
        }
    }
}

uint32_t TQVLSQLParams::GetHashValue() const {
    uint32_t hash = ParamsHashSeed;
    const int32_t count = FParamList.GetCount();
    for (int32_t i = 0; i < count; ++i)
        hash = MixHashValues(hash, GetValue(i)->GetBinaryHash(), static_cast<uint8_t>(i & 0xFF));
    return hash;
}

Variant TQVLSQLParams::GetAsVariant() const {
    const int32_t count = GetCount();
    if (count == 0) return Variant::Null();
    if (count == 1) return GetValue(0)->GetAsVariant();
    Variant::VariantArray values;
    values.Items.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i)
        values.Items.push_back(GetValue(i)->GetAsVariant());
    return Variant(std::move(values));
}

void TQVLSQLParams::SetAsVariant(const Variant& Value) {
    if (Value.IsNull()) {
        Clear();
        return;
    }
    if (!Value.IsArray()) {
        (GetCount() == 0 ? AddCreated() : GetValue(0))->SetAsVariant(Value);
        return;
    }
    const int32_t low = Value.ArrayLowBound();
    const int64_t length = static_cast<int64_t>(Value.ArrayHighBound()) - low + 1;
    for (int64_t k = 0; k < length; ++k) {
        const int32_t index = static_cast<int32_t>(k);
        TQVLSQLParam* param = index < GetCount() ? GetValue(index) : AddCreated();
        param->SetAsVariant(Value.ArrayElement(static_cast<int32_t>(low + k)));
    }
}

} // namespace qvl
