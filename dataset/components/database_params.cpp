/*
 * Holds the lock, option and backup settings that the database component edits and hands on.
 * Single property setters correct or ignore values out of range, while the record setters and
 * Assign take values over unchanged. Assign accepts a source of the same class and passes anything
 * else, null included, to the base class. The backup group owns a crypto editor, whose contents
 * are copied and whose object is never shared.
 */
#include "dataset/components/database_params.h"

#include <algorithm>

#include "core/constants.h"

namespace qvl {

// ---- Lock parameters ------------------------------------------------------------------------

void TQVLLockParamsEditor::Assign(const TPersistent* Source) {
    // The cast yields null for a null source as well as for another class, so both end in the base
    // class call below.
    if (const auto* source = dynamic_cast<const TQVLLockParamsEditor*>(Source); source != nullptr) {
        FRetryCount = source->FRetryCount;
        FDelay = source->FDelay;
        return;
    }
    TPersistent::Assign(Source);
}

void TQVLLockParamsEditor::SetRetryCount(int32_t Value) noexcept {
    if (Value > 0) FRetryCount = Value;
}

void TQVLLockParamsEditor::SetDelay(int32_t Value) noexcept {
    if (Value >= 0) FDelay = Value;
}

void TQVLLockParamsEditor::SetLockParams(const TQVLLockParams& Params) noexcept {
    // Skips the tests of the single setters, so a retry count of 0 or below can enter here.
    FRetryCount = Params.RetryCount;
    FDelay = Params.Delay;
}

// ---- Options --------------------------------------------------------------------------------

TQVLOptionsEditor::TQVLOptionsEditor()
    : FMaxSessionCount(
          std::min(static_cast<uint32_t>(DefaultMaxSessionCount), MaxOptionsSessionCount)) {}

void TQVLOptionsEditor::Assign(const TPersistent* Source) {
    if (const auto* source = dynamic_cast<const TQVLOptionsEditor*>(Source); source != nullptr) {
        // Goes through the record, so stored values outside the property ranges survive the copy.
        SetOptions(source->GetOptions());
        return;
    }
    TPersistent::Assign(Source);
}

void TQVLOptionsEditor::SetMaxSessionCount(uint32_t Value) noexcept {
    // 0 becomes 1, and 2000000 becomes 1000000.
    FMaxSessionCount = std::clamp<uint32_t>(Value, 1, MaxOptionsSessionCount);
}

void TQVLOptionsEditor::SetPageSize(uint32_t Value) noexcept {
    // 100 is raised to 128 and 70000 is cut to 65535; no rounding to a power of two takes place.
    FPageSize = std::clamp(Value, MinOptionsPageSize, MaxOptionsPageSize);
}

void TQVLOptionsEditor::SetExtentPageCount(uint16_t Value) noexcept {
    FExtentPageCount = std::clamp(Value, MinOptionsExtentPageCount, MaxOptionsExtentPageCount);
}

void TQVLOptionsEditor::SetRandomSearchRetryCount(uint32_t Value) noexcept {
    FRandomSearchRetryCount = std::clamp<uint32_t>(Value, 1, MaxOptionsRandomSearchRetryCount);
}

TQVLOptions TQVLOptionsEditor::GetOptions() const noexcept {
    TQVLOptions options{};
    options.MaxSessionCount = FMaxSessionCount;
    options.PageSize = FPageSize;
    options.ExtentPageCount = FExtentPageCount;
    options.RandomSearchRetryCount = FRandomSearchRetryCount;
    return options;
}

void TQVLOptionsEditor::SetOptions(const TQVLOptions& NewOptions) noexcept {
    FMaxSessionCount = NewOptions.MaxSessionCount;
    FPageSize = NewOptions.PageSize;
    FExtentPageCount = NewOptions.ExtentPageCount;
    FRandomSearchRetryCount = NewOptions.RandomSearchRetryCount;
}

// ---- Backup parameters ----------------------------------------------------------------------

TQVLBackupParamsEditor::TQVLBackupParamsEditor()
    : FCryptoParamsEditor(std::make_unique<TQVLCryptoParamsEditor>()) {}

TQVLBackupParamsEditor::~TQVLBackupParamsEditor() = default;

void TQVLBackupParamsEditor::Assign(const TPersistent* Source) {
    if (const auto* source = dynamic_cast<const TQVLBackupParamsEditor*>(Source);
        source != nullptr) {
        FBlockSize = source->FBlockSize;
        FDescription = source->FDescription;
        FCompressionAlgorithm = source->FCompressionAlgorithm;
        FCompressionMode = source->FCompressionMode;
        // Copies into the existing editor, so references handed out by GetCryptoParams stay valid.
        FCryptoParamsEditor->Assign(source->FCryptoParamsEditor.get());
        return;
    }
    TPersistent::Assign(Source);
}

} // namespace qvl
