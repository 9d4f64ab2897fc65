// Small factories of value cells for the tests of value operations.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "core/variant.h"

namespace qvl::testkit {

using CellPtr = std::unique_ptr<TQVLVariant>;

// A cell of type t holding the number x, stored through the accessor of t.
inline CellPtr NumberCell(TQVLBaseFieldType t, long double x) {
    auto v = std::make_unique<TQVLVariant>(t);
    switch (t) {
    case bftSignedInt8:
        v->SetAsShortint(static_cast<int8_t>(x));
        break;
    case bftSignedInt16:
        v->SetAsSmallint(static_cast<int16_t>(x));
        break;
    case bftSignedInt32:
        v->SetAsInteger(static_cast<int32_t>(x));
        break;
    case bftSignedInt64:
        v->SetAsInt64(static_cast<int64_t>(x));
        break;
    case bftUnsignedInt8:
        v->SetAsByte(static_cast<uint8_t>(x));
        break;
    case bftUnsignedInt16:
        v->SetAsWord(static_cast<uint16_t>(x));
        break;
    case bftUnsignedInt32:
        v->SetAsCardinal(static_cast<uint32_t>(x));
        break;
    case bftSingle:
        v->SetAsSingle(static_cast<float>(x));
        break;
    case bftDouble:
        v->SetAsDouble(static_cast<double>(x));
        break;
    case bftExtended:
        v->SetAsExtended(x);
        break;
    case bftCurrency:
        v->SetAsCurrency(static_cast<double>(x));
        break;
    case bftDate:
        v->SetAsQVLDate(static_cast<int32_t>(x));
        break;
    case bftTime:
        v->SetAsQVLTime(static_cast<int32_t>(x));
        break;
    case bftLogical:
        v->SetAsBoolean(x != 0);
        break;
    default:
        break;
    }
    return v;
}

// A cell of a string kind holding the ANSI text s (widened for the wide kinds).
inline CellPtr TextCell(TQVLBaseFieldType t, const std::string& s) {
    auto v = std::make_unique<TQVLVariant>(t);
    v->SetAsString(s);
    return v;
}

inline CellPtr WideCell(TQVLBaseFieldType t, const std::u16string& s) {
    auto v = std::make_unique<TQVLVariant>(t);
    v->SetAsWideString(s);
    return v;
}

// A cell of type t holding exactly the given data bytes (BLOB kinds, raw layouts).
inline CellPtr RawCell(TQVLBaseFieldType t, const void* Data, int32_t Size) {
    auto v = std::make_unique<TQVLVariant>(t);
    v->SetData(Data, Size, t);
    return v;
}

inline CellPtr DateTimeCell(int32_t Date, int32_t Time) {
    auto v = std::make_unique<TQVLVariant>(bftDateTime);
    v->SetAsQVLDateTime({Date, Time});
    return v;
}

inline CellPtr NullCell(TQVLBaseFieldType t) {
    return std::make_unique<TQVLVariant>(t);
}

} // namespace qvl::testkit
