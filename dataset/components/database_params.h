// The database component's parameter groups: lock parameters, database options and backup
// parameters. Each group converts to and from the record the engine's session carries, clamps
// what is set through its properties, and copies itself from another group of its class. The
// record paths (SetLockParams, SetOptions) and Assign store values as they are, so that a
// database's stored options show unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "codec/crypto_params_editor.h"
#include "core/shared_types.h"
#include "platform/component.h"
#include "platform/text.h"
#include "storage/session/compression_algorithm.h"

namespace qvl {

// The ranges the option properties clamp to.
inline constexpr uint32_t MaxOptionsSessionCount = 1000000;
inline constexpr uint32_t MinOptionsPageSize = 128;
inline constexpr uint32_t MaxOptionsPageSize = 65535;
inline constexpr uint16_t MinOptionsExtentPageCount = 4;
inline constexpr uint16_t MaxOptionsExtentPageCount = 256;
inline constexpr uint32_t MaxOptionsRandomSearchRetryCount = 100;

class TQVLLockParamsEditor : public TPersistent {
public:
    // RetryCount 1000, Delay 1.
    TQVLLockParamsEditor() = default;
    std::string ClassName() const override { return "TQVLLockParamsEditor"; }
    void Assign(const TPersistent* Source) override;

    int32_t GetRetryCount() const noexcept { return FRetryCount; }
    // Taken only when above 0; other values are ignored.
    void SetRetryCount(int32_t Value) noexcept;
    int32_t GetDelay() const noexcept { return FDelay; }
    // Taken when 0 or more; negative values are ignored.
    void SetDelay(int32_t Value) noexcept;

    TQVLLockParams GetLockParams() const noexcept { return {FRetryCount, FDelay}; }
    void SetLockParams(const TQVLLockParams& Params) noexcept;

private:
    int32_t FRetryCount = 1000;
    int32_t FDelay = 1;
};

class TQVLOptionsEditor : public TPersistent {
public:
    // MaxSessionCount from DefaultMaxSessionCount (at most 1000000), PageSize 4096,
    // ExtentPageCount 8, RandomSearchRetryCount 10.
    TQVLOptionsEditor();
    std::string ClassName() const override { return "TQVLOptionsEditor"; }
    void Assign(const TPersistent* Source) override;

    uint32_t GetMaxSessionCount() const noexcept { return FMaxSessionCount; }
    void SetMaxSessionCount(uint32_t Value) noexcept; // 1 .. 1000000
    uint32_t GetPageSize() const noexcept { return FPageSize; }
    void SetPageSize(uint32_t Value) noexcept; // 128 .. 65535
    uint16_t GetExtentPageCount() const noexcept { return FExtentPageCount; }
    void SetExtentPageCount(uint16_t Value) noexcept; // 4 .. 256
    uint32_t GetRandomSearchRetryCount() const noexcept { return FRandomSearchRetryCount; }
    void SetRandomSearchRetryCount(uint32_t Value) noexcept; // 1 .. 100

    TQVLOptions GetOptions() const noexcept;
    // Stores the record's values unclamped.
    void SetOptions(const TQVLOptions& NewOptions) noexcept;

private:
    uint32_t FMaxSessionCount;
    uint32_t FPageSize = 4096;
    uint16_t FExtentPageCount = 8;
    uint32_t FRandomSearchRetryCount = 10;
};

class TQVLBackupParamsEditor : public TPersistent {
public:
    // caNone, mode 1, an own crypto editor with its defaults, empty description, BlockSize
    // 102400.
    TQVLBackupParamsEditor();
    ~TQVLBackupParamsEditor() override;
    std::string ClassName() const override { return "TQVLBackupParamsEditor"; }
    // BlockSize, Description, CompressionAlgorithm, CompressionMode, then the crypto editor.
    void Assign(const TPersistent* Source) override;

    TQVLCryptoParamsEditor& GetCryptoParams() noexcept { return *FCryptoParamsEditor; }
    const TQVLCryptoParamsEditor& GetCryptoParams() const noexcept { return *FCryptoParamsEditor; }

    TCompressionAlgorithm FCompressionAlgorithm = caNone;
    uint8_t FCompressionMode = 1;
    WideString FDescription;
    int32_t FBlockSize = 102400;

private:
    std::unique_ptr<TQVLCryptoParamsEditor> FCryptoParamsEditor;
};

} // namespace qvl
