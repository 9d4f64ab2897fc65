// Helpers of the schema definition tests: expected stream bytes built field by field, saving a
// definition to bytes, loading one from bytes, and checking that every cut of a stream fails
// cleanly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/array_test_streams.h"
#include "core/catch_native.h"
#include "core/memory_stream.h"
#include "storage/schema/meta_object_def.h"

namespace qvl::testkit {

// Little-endian bytes appended field by field.
class ByteWriter {
public:
    ByteWriter& U8(uint8_t v) {
        FBytes.push_back(v);
        return *this;
    }
    ByteWriter& I32(int32_t v) { return Raw(&v, 4); }
    ByteWriter& I64(int64_t v) { return Raw(&v, 8); }
    ByteWriter& Wide(const std::u16string& s) {
        I32(static_cast<int32_t>(s.size() * 2));
        for (char16_t c : s) {
            U8(static_cast<uint8_t>(c & 0xFF));
            U8(static_cast<uint8_t>(c >> 8));
        }
        return *this;
    }
    // The common head of every definition.
    ByteWriter& Head(const std::u16string& Name, int32_t ObjectID) {
        return Wide(Name).I32(ObjectID);
    }
    // A NULL value record of a type.
    ByteWriter& NullValue(uint8_t Type) { return U8(Type).U8(0xFF); }
    ByteWriter& Append(const Bytes& b) {
        FBytes.insert(FBytes.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& Get() const { return FBytes; }
    operator Bytes() const { return FBytes; }

private:
    ByteWriter& Raw(const void* p, size_t n) {
        // The build is little-endian (x86-64), as the formats are.
        const auto* b = static_cast<const uint8_t*>(p);
        FBytes.insert(FBytes.end(), b, b + n);
        return *this;
    }
    Bytes FBytes;
};

inline Bytes SavedBytes(const TQVLMetaObjectDef& Def) {
    TQVLMemoryStream stream;
    Def.SaveToStream(stream);
    return BytesOf(stream);
}

// Loads Def from Data and expects the whole of it to be read.
inline void LoadBytes(TQVLMetaObjectDef& Def, const Bytes& Data) {
    auto stream = StreamOf(Data);
    Def.LoadFromStream(*stream);
    EXPECT_EQ(stream->GetPosition(), static_cast<int64_t>(Data.size()));
}

// Every proper prefix of a valid stream raises EQVLException (never another error, a crash or
// an allocation of what a length claims) on a fresh definition made by Make.
template <typename MakeDef> void ExpectEveryCutFails(const Bytes& Data, MakeDef Make) {
    for (size_t cut = 0; cut < Data.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        auto def = Make();
        auto stream = StreamOf(Bytes(Data.begin(), Data.begin() + static_cast<long>(cut)));
        EXPECT_NE(NativeCodeOf([&] { def->LoadFromStream(*stream); }), 0);
    }
}

} // namespace qvl::testkit
