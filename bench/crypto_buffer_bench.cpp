// Encrypting a 4 KiB page through EncryptBuffer: a fresh cipher, key setup and (with a password)
// the password digest on every call, as every page read and write pays.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/crypto_buffer.h"
#include "codec/envelopes.h"
#include "core/memory_stream.h"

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

// The stream envelope of 4 KiB with a Blowfish password in blocks of 1 and 64 bytes: the
// cipher is keyed once per stream, so small blocks cost little more than large ones.
void BM_EncryptStreamSmallBlocks(benchmark::State& state) {
    qvl::TQVLCryptoInfo info;
    info.CryptoAlgorithm = qvl::craBlowfish;
    info.CryptoMode = qvl::acmCBC;
    info.Password = "a stream password";
    const std::string data(4096, 's');
    for (auto _ : state) {
        qvl::TQVLMemoryStream source, body;
        source.Write(data.data(), static_cast<int32_t>(data.size()));
        source.Seek(0, qvl::soBeginning);
        qvl::CompressAndEncryptStream(info, qvl::acaNone, 0, nullptr, body, source,
                                      static_cast<int32_t>(state.range(0)));
        benchmark::DoNotOptimize(body.GetMemory());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_EncryptStreamSmallBlocks)->ArgName("block")->Arg(1)->Arg(64);

} // namespace
