// Encrypting a 4 KiB page with each cipher in the default database mode (cmCTSx), keyed once
// and keyed per page as buffer encryption does, beside Crypto++'s AES-128 in CFB mode.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "codec/cipher_blowfish.h"
#include "codec/cipher_des.h"
#include "codec/cipher_rijndael.h"
#include "codec/cipher_square.h"
#include "codec/cipher_twofish.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

namespace {

constexpr std::size_t PageSize = 4096;
// Shared by every cipher here and by the Crypto++ case, which passes the length as a literal 16,
// so a shorter key would be read past its end there.
const std::string Key(16, '\x5C'); // AES-128 for Rijndael, as the comparison

template <typename Cipher> void BM_EncodePage(benchmark::State& state) {
    Cipher cipher;
    cipher.SetMode(qvl::cmCTSx);
    cipher.Init(Key);
    std::string page(PageSize, 'p');
    for (auto _ : state) {
        // Init ran once above, so a pass times only Done and Encode. Done comes before every
        // Encode, the first included, so all passes make the same calls.
        cipher.Done();
        // Source and destination are the same buffer, so each pass encrypts the output of the one
        // before; the size stays at 4096 bytes.
        cipher.Encode(page.data(), page.data(), page.size());
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageSize));
}

// As buffer encryption runs: a new cipher object keyed for every page.
template <typename Cipher> void BM_KeyAndEncodePage(benchmark::State& state) {
    std::string page(PageSize, 'p');
    for (auto _ : state) {
        // Allocation, SetMode, Init and the destructor at the end of the pass all fall inside the
        // timed loop, on top of the encoding itself.
        auto cipher = std::make_unique<Cipher>();
        cipher->SetMode(qvl::cmCTSx);
        cipher->Init(Key);
        cipher->Encode(page.data(), page.data(), page.size());
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageSize));
}

// Registers both benchmarks for one cipher. The macro adds the qvl:: prefix and the semicolons, so
// its uses give the bare class name and need none.
#define QVL_CIPHER_BENCH(C)                                                                        \
    BENCHMARK_TEMPLATE(BM_EncodePage, qvl::C);                                                     \
    BENCHMARK_TEMPLATE(BM_KeyAndEncodePage, qvl::C);

QVL_CIPHER_BENCH(TCipher_Rijndael)
QVL_CIPHER_BENCH(TCipher_Blowfish)
QVL_CIPHER_BENCH(TCipher_Twofish)
QVL_CIPHER_BENCH(TCipher_Square)
QVL_CIPHER_BENCH(TCipher_1DES)
QVL_CIPHER_BENCH(TCipher_2DES)
QVL_CIPHER_BENCH(TCipher_3DES)
QVL_CIPHER_BENCH(TCipher_2DDES)
QVL_CIPHER_BENCH(TCipher_3DDES)
QVL_CIPHER_BENCH(TCipher_3TDES)

void BM_CryptoPP_AES128_CFB(benchmark::State& state) {
    std::string page(PageSize, 'p');
    std::string iv(16, '\xFF');
    auto k = reinterpret_cast<const CryptoPP::byte*>(Key.data());
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption enc(
        k, 16, reinterpret_cast<const CryptoPP::byte*>(iv.data()));
    for (auto _ : state) {
        // CFB carries its feedback register from one call to the next. Resetting it to the same IV
        // starts each pass afresh without keying again, which makes BM_EncodePage the case to
        // compare with.
        enc.Resynchronize(reinterpret_cast<const CryptoPP::byte*>(iv.data()));
        enc.ProcessData(reinterpret_cast<CryptoPP::byte*>(page.data()),
                        reinterpret_cast<const CryptoPP::byte*>(page.data()), page.size());
        benchmark::DoNotOptimize(page.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageSize));
}
BENCHMARK(BM_CryptoPP_AES128_CFB);

} // namespace
