#include "storage/session/sql_processor.h"

#include <algorithm>
#include <cstring>

#include "core/dec_util.h"

namespace qvl {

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
        // The values are compared with those of the last run byte for byte (a hash of them
        // would cost as much and still need the comparison where it matched); the images are
        // written again only when they changed.
        const bool changed = ParamsDifferFromLastRun();
        if (!FNeverOpened && changed) UpdateParams();
        if (changed || FNeverOpened) RememberParams();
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

bool TQVLSQLProcessor::ParamsDifferFromLastRun() const {
    const int32_t count = FSQLParams->GetCount();
    if (static_cast<std::size_t>(count) != FLastParams.size()) return true;
    for (int32_t i = 0; i < count; ++i) {
        const TQVLSQLParam* param = FSQLParams->GetValue(i);
        const TParamImage& last = FLastParams[static_cast<std::size_t>(i)];
        if (param->GetDataType() != last.DataType || param->GetIsNull() != last.IsNull) return true;
        if (param->GetIsNull()) continue;
        const auto size = static_cast<std::size_t>(std::max(param->GetDataSize(), 0));
        if (size != last.Data.size()) return true;
        if (size > 0 && std::memcmp(param->GetPData(), last.Data.data(), size) != 0) return true;
    }
    return false;
}

void TQVLSQLProcessor::RememberParams() {
    // The images of the last run are wiped and written over in place: a run again with as many
    // parameters reuses their buffers.
    const auto count = static_cast<std::size_t>(FSQLParams->GetCount());
    for (std::size_t i = count; i < FLastParams.size(); ++i)
        if (!FLastParams[i].Data.empty())
            WipeBuffer(FLastParams[i].Data.data(), FLastParams[i].Data.size());
    FLastParams.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const TQVLSQLParam* param = FSQLParams->GetValue(static_cast<int32_t>(i));
        TParamImage& image = FLastParams[i];
        image.DataType = param->GetDataType();
        image.IsNull = param->GetIsNull();
        const auto* data = static_cast<const uint8_t*>(param->GetPData());
        const auto size = image.IsNull ? std::size_t{0}
                                       : static_cast<std::size_t>(std::max(param->GetDataSize(), 0));
        // A value of the same size is written over the old one, which leaves nothing of it.
        if (size > 0 && size == image.Data.size()) {
            std::memcpy(image.Data.data(), data, size);
            continue;
        }
        if (!image.Data.empty()) WipeBuffer(image.Data.data(), image.Data.size());
        image.Data.clear();
        if (size > 0) image.Data.assign(data, data + size);
    }
}

void TQVLSQLProcessor::ForgetParams() noexcept {
    // Parameter values may be secrets (passwords given to a statement).
    for (TParamImage& image : FLastParams)
        if (!image.Data.empty()) WipeBuffer(image.Data.data(), image.Data.size());
    FLastParams.clear();
}

} // namespace qvl
