// Encrypting a 4 KiB page through EncryptBuffer: a fresh cipher, key setup and (with a password)
// the password digest on every call, as every page read and write pays.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/crypto_buffer.h"

namespace {

void BM_EncryptPage(benchmark::State& state) {
    qvl::TQVLCryptoInfo info;
    info.CryptoAlgorithm = static_cast<uint8_t>(state.range(0));
    info.CryptoMode = qvl::acmCTS;
    if (state.range(1))
        info.Password = "a page password";
    else
        info.KeyInfo.KeySize = 56;
    std::string page(4096, 'p');
    for (auto _ : state) {
        qvl::EncryptBuffer(info, page.data(), static_cast<int32_t>(page.size()));
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.size()));
}
BENCHMARK(BM_EncryptPage)
    ->ArgNames({"algorithm", "password"})
    ->ArgsProduct({{qvl::craRijndael_256, qvl::craBlowfish, qvl::craTwofish_256,
                    qvl::craDES_Triple_8},
                   {0, 1}});

void BM_CryptoHeaderCheck(benchmark::State& state) {
    qvl::TQVLCryptoInfo info;
    info.CryptoAlgorithm = qvl::craRijndael_256;
    info.Password = "a page password";
    qvl::TQVLCryptoHeader header{};
    qvl::MakeCryptoHeader(info, header);
    for (auto _ : state)
        benchmark::DoNotOptimize(qvl::IsCryptoHeaderValid(header, info));
}
BENCHMARK(BM_CryptoHeaderCheck);

} // namespace
