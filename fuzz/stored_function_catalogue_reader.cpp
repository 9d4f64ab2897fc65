// The fuzz target of the stored-function catalogue stream. The first input byte chooses the
// form: even, the stream with its 8-byte head (the memory database's form); odd, the next 8
// bytes are the head the caller holds and the rest is the stream without it (the disk
// engine's form). What loads is listed, exported, parsed routine by routine (stored texts are
// untrusted too) and saved in both forms, and the saved bytes must load to the same catalogue.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "dataset/datasets.h"
#include "fuzz/readers.h"
#include "platform/endian.h"
#include "sql/routines/sql_stored_function_manager.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

namespace qvl::fuzz {

namespace {

std::unique_ptr<TQVLMemoryStream> Input(const uint8_t* Data, size_t Size) {
    auto s = std::make_unique<TQVLMemoryStream>();
    if (Size > 0) s->Write(Data, static_cast<int32_t>(Size));
    s->SetPosition(0);
    return s;
}

std::vector<WideString> Listing(TQVLSQLStoredFunctionManager& M, std::vector<WideString>& Texts) {
    std::vector<WideString> names;
    M.GetStoredFunctions(names, Texts, false);
    return names;
}

} // namespace

bool RunStoredFunctionCatalogue(const uint8_t* Data, size_t Size) {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    if (Size == 0) return false;
    const bool skip = (Data[0] & 1) != 0;
    ++Data;
    --Size;
    TQVLSQLStoredFunctionManager m(nullptr);
    return Guarded([&] {
        if (skip) {
            if (Size < 8) throw EQVLException(12013, "short head");
            m.FHeader.Count = LoadLE<int32_t>(Data);
            m.FHeader.State = LoadLE<uint32_t>(Data + 4);
            Data += 8;
            Size -= 8;
        }
        auto in = Input(Data, Size);
        m.Load(*in, skip);
        std::vector<WideString> texts;
        const std::vector<WideString> names = Listing(m, texts);
        std::vector<WideString> sorted, sortedTexts;
        m.GetStoredFunctions(sorted, sortedTexts, true);
        WideString script;
        m.ExportStoredFunctionsToSQL(script);
        for (const WideString& name : names) {
            try {
                (void)m.GetStoredFunctionByName(name, nullptr);
            } catch (const EQVLException&) {
                // A text that does not parse is refused on its first use.
            }
        }
        TQVLMemoryStream whole;
        m.Save(whole, false);
        TQVLSQLStoredFunctionManager again(nullptr);
        whole.SetPosition(0);
        again.Load(whole, false);
        std::vector<WideString> againTexts;
        if (Listing(again, againTexts) != names || againTexts != texts) __builtin_trap();
        TQVLMemoryStream part;
        m.Save(part, true);
        if (part.GetSize() + 8 != whole.GetSize() ||
            std::memcmp(part.GetMemory(), whole.GetMemory() + 8, static_cast<size_t>(part.GetSize())) != 0)
            __builtin_trap();
    });
}

std::vector<Bytes> SeedStoredFunctionCatalogue() {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    TQVLSQLStoredFunctionManager m(nullptr);
    m.CreateStoredFunction(static_cast<TQVLBaseSession*>(nullptr), u"CREATE FUNCTION Alpha(A, B: INTEGER = 5): INTEGER;\nBEGIN\nEND;");
    m.CreateStoredFunction(static_cast<TQVLBaseSession*>(nullptr),
                           u"CREATE PROCEDURE \u0421\u0443\u043c\u043c\u0430(A: VARCHAR(3));\n"
                           u"VAR X: DATE;\nBEGIN COMMIT;\nEND;");
    std::vector<Bytes> seeds;
    for (bool skip : {false, true}) {
        TQVLMemoryStream s;
        m.Save(s, skip);
        Bytes b{static_cast<uint8_t>(skip ? 1 : 0)};
        if (skip) {
            uint8_t head[8];
            StoreLE<int32_t>(head, m.FHeader.Count);
            StoreLE<uint32_t>(head + 4, m.FHeader.State);
            b.insert(b.end(), head, head + 8);
        }
        b.insert(b.end(), s.GetMemory(), s.GetMemory() + s.GetSize());
        seeds.push_back(std::move(b));
    }
    TQVLSQLStoredFunctionManager empty(nullptr);
    TQVLMemoryStream e;
    empty.Save(e, false);
    Bytes b{0};
    b.insert(b.end(), e.GetMemory(), e.GetMemory() + e.GetSize());
    seeds.push_back(std::move(b));
    return seeds;
}

} // namespace qvl::fuzz
