#include "storage/session/sql_processor.h"

#include <algorithm>
#include <cstring>

#include "core/dec_util.h"

namespace qvl {

namespace {

// Parameter values are mostly a few bytes (integers, dates, short texts): these are compared
// and copied in line, longer ones by the library.
constexpr std::size_t SmallValue = 16;

bool SameBytes(const uint8_t* A, const uint8_t* B, std::size_t Size) noexcept {
    if (Size > SmallValue) return std::memcmp(A, B, Size) == 0;
    for (std::size_t i = 0; i < Size; ++i)
        if (A[i] != B[i]) return false;
    return true;
}

void CopyBytes(uint8_t* To, const uint8_t* From, std::size_t Size) noexcept {
    if (Size > SmallValue) {
        std::memcpy(To, From, Size);
        return;
    }
    for (std::size_t i = 0; i < Size; ++i) To[i] = From[i];
}

} // namespace

TQVLSQLProcessor::TQVLSQLProcessor() : FSQLParams(std::make_unique<TQVLSQLParams>()) {}

TQVLSQLProcessor::TQVLSQLProcessor(TQVLQuery* Query) : TQVLSQLProcessor() {
    FQVLQuery = Query;
}

TQVLSQLProcessor::~TQVLSQLProcessor() {
    ForgetParams();
}

TQVLCursor* TQVLSQLProcessor::OpenQuery(TQVLWideStringList* /*TableNames*/) {
    FParamsChanged = false;
    if (FSQLParams->GetCount() > 0) {
        // One pass compares the values with those of the last run byte for byte (a hash of
        // them would cost as much and still need the comparison where it matched) and writes
        // over the images of those that changed.
        const bool changed = RememberParams();
        if (!FNeverOpened && changed) {
            try {
                UpdateParams();
            } catch (...) {
                // The statement did not take these values: the next run passes them again.
                ForgetParams();
                throw;
            }
        }
    }
    FRowsAffected = 0;
    return nullptr;
}

void TQVLSQLProcessor::UpdateParams() {
    FParamsChanged = true;
}

void TQVLSQLProcessor::ExecuteQuery() {
    OpenQuery(nullptr);
}

void TQVLSQLProcessor::PrepareStatement(const WideString& SQLText) {
    FSqlText = SQLText;
}

bool TQVLSQLProcessor::RememberParams() {
    // The images are written over in place, each only where its value changed: a run again
    // with as many parameters reuses their buffers, and what a value leaves of a longer one
    // before it is wiped.
    const auto count = static_cast<std::size_t>(FSQLParams->GetCount());
    bool changed = count != FLastParams.size();
    for (std::size_t i = count; i < FLastParams.size(); ++i)
        if (!FLastParams[i].Data.empty())
            WipeBuffer(FLastParams[i].Data.data(), FLastParams[i].Data.size());
    FLastParams.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const TQVLSQLParam* param = FSQLParams->GetValue(static_cast<int32_t>(i));
        TParamImage& image = FLastParams[i];
        const bool isNull = param->GetIsNull();
        const auto* data = static_cast<const uint8_t*>(param->GetPData());
        const auto size =
            isNull ? std::size_t{0} : static_cast<std::size_t>(std::max(param->GetDataSize(), 0));
        if (param->GetDataType() == image.DataType && isNull == image.IsNull &&
            size == image.Data.size() &&
            SameBytes(image.Data.data(), data, size))
            continue;
        changed = true;
        image.DataType = param->GetDataType();
        image.IsNull = isNull;
        const std::size_t old = image.Data.size();
        if (size > image.Data.capacity()) {
            // A new buffer: the old one is wiped before it is freed.
            if (old > 0) WipeBuffer(image.Data.data(), old);
            image.Data.clear();
            image.Data.shrink_to_fit();
            image.Data.assign(data, data + size);
            continue;
        }
        if (size < old) WipeBuffer(image.Data.data() + size, old - size);
        image.Data.resize(size);
        CopyBytes(image.Data.data(), data, size);
    }
    return changed;
}

void TQVLSQLProcessor::ForgetParams() noexcept {
    // Parameter values may be secrets (passwords given to a statement).
    for (TParamImage& image : FLastParams)
        if (!image.Data.empty()) WipeBuffer(image.Data.data(), image.Data.size());
    FLastParams.clear();
}

} // namespace qvl
