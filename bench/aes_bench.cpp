// AES over a 4 KiB page with the Rijndael cipher beside OpenSSL's, in the same run: ECB both
// ways, CBC decryption and the database's page decryption (cmCTSx, whose whole-block part is the
// same work as CBC decryption). Each Rijndael case reports "x_OpenSSL", its time per page over
// OpenSSL's (measured just before it); the goal is at most 1.5. "/portable" cases run the table
// code that machines without AES instructions use.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include <openssl/evp.h>

#include "codec/cipher_rijndael.h"

namespace {

using namespace qvl;

constexpr std::size_t PageSize = 4096;

enum class Work { EcbEncrypt, EcbDecrypt, CbcDecrypt, CtsDecrypt };

const char* WorkName(Work w) {
    switch (w) {
    case Work::EcbEncrypt:
        return "ECB_Encrypt";
    case Work::EcbDecrypt:
        return "ECB_Decrypt";
    case Work::CbcDecrypt:
        return "CBC_Decrypt";
    default:
        return "CTSx_PageDecrypt";
    }
}

// OpenSSL's time per page of each case, in nanoseconds.
std::map<std::string, double>& ReferenceTimes() {
    static std::map<std::string, double> times;
    return times;
}

double NanosPerIteration(benchmark::State& state, std::chrono::steady_clock::duration d) {
    const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    return state.iterations() ? ns / double(state.iterations()) : 0;
}

void OpenSSLCase(benchmark::State& state, std::string name, int keyBits, Work work) {
    const std::string key(keyBits / 8, '\x5C'), iv(16, '\xA7');
    std::string page(PageSize, 'p');
    const EVP_CIPHER* cipher = (work == Work::EcbEncrypt || work == Work::EcbDecrypt)
                                   ? (keyBits == 128 ? EVP_aes_128_ecb() : EVP_aes_256_ecb())
                                   : (keyBits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc());
    const bool encrypt = work == Work::EcbEncrypt;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    EVP_CipherInit_ex(ctx, cipher, nullptr, k, v, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto* p = reinterpret_cast<unsigned char*>(page.data());
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, v, -1); // the start vector again
        int out = 0;
        EVP_CipherUpdate(ctx, p, &out, p, int(PageSize));
        benchmark::DoNotOptimize(p);
    }
    ReferenceTimes()[name] = NanosPerIteration(state, std::chrono::steady_clock::now() - start);
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageSize));
}

void RijndaelCase(benchmark::State& state, std::string name, int keyBits, Work work,
                  bool hardware) {
    SetRijndaelHardware(hardware);
    const std::string key(keyBits / 8, '\x5C'), iv(16, '\xA7');
    std::string page(PageSize, 'p');
    TCipher_Rijndael cipher;
    cipher.SetMode(work == Work::CbcDecrypt   ? cmCBCx
                   : work == Work::CtsDecrypt ? cmCTSx
                                              : cmECBx);
    cipher.Init(key, iv);
    SetRijndaelHardware(true);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        cipher.Done(); // each page from the start vector
        if (work == Work::EcbEncrypt)
            cipher.Encode(page.data(), page.data(), PageSize);
        else
            cipher.Decode(page.data(), page.data(), PageSize);
        benchmark::DoNotOptimize(page.data());
    }
    const double ns = NanosPerIteration(state, std::chrono::steady_clock::now() - start);
    const double reference = ReferenceTimes()[name];
    if (reference > 0) state.counters["x_OpenSSL"] = ns / reference;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PageSize));
}

// Each case: OpenSSL first, then the Rijndael cipher with the AES instructions (when the
// processor has them), then the table code.
const bool Registered = [] {
    for (int bits : {128, 256})
        for (Work w : {Work::EcbEncrypt, Work::EcbDecrypt, Work::CbcDecrypt, Work::CtsDecrypt}) {
            const std::string name = "AES" + std::to_string(bits) + "_" + WorkName(w);
            benchmark::RegisterBenchmark((name + "/OpenSSL").c_str(), OpenSSLCase, name, bits,
                                         w == Work::CtsDecrypt ? Work::CbcDecrypt : w);
            if (RijndaelHardwareAvailable())
                benchmark::RegisterBenchmark((name + "/Rijndael").c_str(), RijndaelCase, name,
                                             bits, w, true);
            benchmark::RegisterBenchmark((name + "/Rijndael_portable").c_str(), RijndaelCase,
                                         name, bits, w, false);
        }
    return true;
}();

} // namespace
