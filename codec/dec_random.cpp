/*
 * Produces pseudo-random bytes from a password, a basic seed or the clocks, and passes them
 * through an optional chain of protection objects. A constructor sets the register size and then
 * seeds; after that, Buffer steps the register, writes the output, hands it to Protect and adds
 * the length to FCount. TRandom keeps its state in one 32-bit register, while TRandom_LFSR keeps a
 * ring of bytes driven by a lookup table. Both use RandomScramble, the first to make output and
 * the second to mix its seed. A new size reseeds TRandom_LFSR, so a seed of one's own must be set
 * after the size.
 */
#include "codec/dec_random.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/dec_util.h"
#include "core/messages.h"

namespace qvl {

// ---------------------------------------------------------------------------------------------
// TProtection

TProtection::TProtection(std::shared_ptr<TProtection> Protection) {
    SetProtection(std::move(Protection));
}

// Walks the chain that starts at Value and refuses it when this object is already part of it,
// since calls forwarded along FProtection would then never end. The test comes before the
// assignment, so the old protection is still in place after the exception.
void TProtection::SetProtection(std::shared_ptr<TProtection> Value) {
    for (const TProtection* p = Value.get(); p != nullptr; p = p->FProtection.get())
        if (p == this) throw EProtection(std::string(msg::ProtectionCircular));
    FProtection = std::move(Value);
}

int32_t TProtection::CodeBuffer(void* Buffer, int32_t Size, TPAction Action) {
    // BeginCoding stands outside the try block: EndCoding runs after a failed CodeData, but not
    // after a failed BeginCoding.
    BeginCoding(Action);
    try {
        CodeData(Buffer, Size, Action);
    } catch (...) {
        EndCoding(Action);
        throw;
    }
    EndCoding(Action);
    return Size;
}

void TProtection::BeginCoding(TPAction Action) {
    if (FProtection) FProtection->BeginCoding(Action);
}

void TProtection::EndCoding(TPAction Action) {
    if (FProtection) FProtection->EndCoding(Action);
}

// The base class changes no data itself; it forwards to the next link, and without one the buffer
// stays as it is.
void TProtection::CodeData(void* Buffer, int32_t Size, TPAction Action) {
    if (FProtection) FProtection->CodeData(Buffer, Size, Action);
}

// ---------------------------------------------------------------------------------------------
// TRandom

uint32_t RandomScramble(uint32_t V, uint8_t* Buffer, int32_t Size) noexcept {
    // V carries over from byte to byte, so each output byte depends on those before it. With V = 0
    // and two zero bytes, V becomes 1 and then 0x08088406, and the top bytes written are 0x00 and
    // 0x08.
    for (int32_t i = 0; i < Size; ++i) {
        V = (V ^ Buffer[i]) * 134775813u + 1u;
        Buffer[i] = static_cast<uint8_t>(V >> 24);
    }
    return V;
}

TRandom::TRandom(std::string_view Password, std::shared_ptr<TProtection> Protection,
                 bool Randomize, int32_t Size)
    : TRandom(NoInit{}, Password, std::move(Protection)) {
    Init(Randomize, Size);
}

// Leaves size and seed unset so that a derived constructor can call Init in its own body. A
// virtual call made while TRandom is being constructed would reach TRandom's SetSize and Seed, not
// the derived ones.
TRandom::TRandom(NoInit, std::string_view Password, std::shared_ptr<TProtection> Protection)
    : TProtection(std::move(Protection)), FPassword(Password) {}

TRandom::~TRandom() {
    // Back to the basic-seed state; the seed text is wiped.
    try {
        TRandom::Seed(nullptr, 0);
    } catch (...) {
    }
    WipeByteString(FPassword);
}

// The size comes first because seeding depends on it. An empty password has size 0 and so selects
// the basic seed.
void TRandom::Init(bool Randomize, int32_t Size) {
    SetSize(Size);
    if (FSize > 0) {
        if (Randomize)
            Seed(nullptr, -1);
        else
            Seed(FPassword.data(), static_cast<int32_t>(FPassword.size()));
    }
}

uint32_t TRandom::ClockSeed() noexcept {
    timespec now{}, counter{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_MONOTONIC, &counter);
    // Milliseconds since midnight UTC; both halves of the nanosecond counter are then folded in,
    // so its high bits count too.
    const uint32_t ms = static_cast<uint32_t>((now.tv_sec % 86400) * 1000 + now.tv_nsec / 1000000);
    const uint64_t ticks = static_cast<uint64_t>(counter.tv_sec) * 1000000000u +
                           static_cast<uint64_t>(counter.tv_nsec);
    return ms ^ static_cast<uint32_t>(ticks) ^ static_cast<uint32_t>(ticks >> 32);
}

void TRandom::Protect(void* Buffer, int32_t Size) {
    if (FProtection && Size > 0) FProtection->CodeBuffer(Buffer, Size, paScramble);
}

void TRandom::SetSize(int32_t) {
    FSize = 32;
}

void TRandom::Seed(const void* Buffer, int32_t Size) {
    if (Buffer != nullptr && Size > 0) {
        uint8_t reg[4] = {};
        const auto* seed = static_cast<const uint8_t*>(Buffer);
        // Folds a seed of any length into four bytes by adding modulo 256. The bytes 01 02 03 04
        // 05 give 06 02 03 04, so FRegister becomes 0x04030206.
        for (int32_t k = 0; k < Size; ++k)
            reg[k % 4] = static_cast<uint8_t>(reg[k % 4] + seed[k]);
        FRegister = static_cast<int32_t>(reg[0] | reg[1] << 8 | reg[2] << 16 |
                                         static_cast<uint32_t>(reg[3]) << 24);
    } else if (Size < 0) {
        // FCount makes two seedings at the same clock reading differ when bytes were drawn in
        // between.
        FRegister = static_cast<int32_t>(ClockSeed() + static_cast<uint32_t>(FCount) + 1u);
    } else {
        FRegister = FBasicSeed;
    }
}

void TRandom::Buffer(void* Buffer, int32_t Size) {
    if (Buffer == nullptr || Size <= 0) return;
    auto* out = static_cast<uint8_t*>(Buffer);
    // RandomScramble mixes in what the buffer holds, so it is cleared to make the output depend on
    // the register alone.
    std::memset(out, 0, static_cast<size_t>(Size));
    FRegister = static_cast<int32_t>(RandomScramble(static_cast<uint32_t>(FRegister), out, Size));
    Protect(out, Size);
    FCount = static_cast<int32_t>(static_cast<uint32_t>(FCount) + static_cast<uint32_t>(Size));
}

int32_t TRandom::Int(int32_t Range) {
    int32_t value = 0;
    Buffer(&value, sizeof(value));
    if (value == 0 || Range == 0) return value;
    // The limit is inclusive. Range 5 gives modulus 6, so -13 becomes 13 and then 1; Range -5
    // keeps the sign, so -13 gives -1 and results run from -5 to 5. The 64-bit type can hold the
    // negated smallest int32_t.
    const int64_t modulus = (Range < 0 ? -static_cast<int64_t>(Range) : Range) + 1;
    int64_t v = value;
    if (Range > 0 && v < 0) v = -v;
    return static_cast<int32_t>(v % modulus);
}

// ---------------------------------------------------------------------------------------------
// TRandom_LFSR

// Polynomial bytes with their top bit set: bit-reversed they are odd, so the low byte of the
// feedback product is a bijection and the register step can be undone (no short collapse).
const std::array<TLFSRSize, LFSRSizeCount> LFSRSizes = {{
    {32, 0xA3},   {40, 0xA3},   {48, 0xA3},   {56, 0xA3},   {64, 0xA3},   {72, 0xA3},
    {80, 0xA3},   {96, 0xA3},   {120, 0xA3},  {128, 0xE1},  {144, 0xA3},  {152, 0xA3},
    {160, 0xA3},  {176, 0xA3},  {200, 0xA3},  {216, 0xA3},  {304, 0xA3},  {320, 0xA3},
    {336, 0xA3},  {352, 0xA3},  {400, 0xA3},  {408, 0xA3},  {440, 0xA3},  {480, 0xA3},
    {488, 0xA3},  {504, 0xA3},  {536, 0xA3},  {672, 0xA3},  {712, 0xA3},  {728, 0xA3},
    {824, 0xA3},  {1128, 0xA3}, {1232, 0xA3}, {2032, 0xA3},
}};

TRandom_LFSR::TRandom_LFSR(std::string_view Password, std::shared_ptr<TProtection> Protection,
                           bool Randomize, int32_t Size)
    : TRandom(NoInit{}, Password, std::move(Protection)) {
    Init(Randomize, Size);
}

TRandom_LFSR::~TRandom_LFSR() {
    try {
        // Overwrites the seeded register. Seed runs the protection, which may throw, and an
        // exception leaving a destructor would end the program.
        TRandom_LFSR::Seed(nullptr, 0);
    } catch (...) {
    }
    WipeBuffer(FTable.data(), sizeof(FTable));
}

void TRandom_LFSR::SetSize(int32_t Value) {
    // Values below 32 end up at 128 bits; others round down to a table row, so 100 gives 96. The
    // smallest row is 32, so a row is found in either case.
    if (Value < 1) Value = 128;
    if (Value == FSize) return;
    const TLFSRSize* row = nullptr;
    if (Value < 32) {
        row = &*std::find_if(LFSRSizes.begin(), LFSRSizes.end(),
                             [](const TLFSRSize& r) { return r.Bits == 128; });
    } else {
        for (auto it = LFSRSizes.rbegin(); it != LFSRSizes.rend(); ++it)
            if (it->Bits <= Value) {
                row = &*it;
                break;
            }
    }
    FSize = row->Bits;
    FLast = FSize / 8 - 1;
    FFunc = FSize == 128 ? &TRandom_LFSR::Generate128 : &TRandom_LFSR::Generate;
    // The bit-reversed polynomial, multiplied carry-less with every byte value.
    uint8_t p = 0;
    // Mirrors the bits of the polynomial: 0xA3 becomes 0xC5 and 0xE1 becomes 0x87.
    for (int bit = 0; bit < 8; ++bit)
        if (row->Polynomial & (1u << bit)) p |= static_cast<uint8_t>(0x80u >> bit);
    // Shifts and XORs from the top bit down. With p = 0xC5, entry 1 is 0x00C5, entry 2 is 0x018A
    // and entry 3 is 0x014F.
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t t = 0;
        for (int bit = 7; bit >= 0; --bit) {
            t = static_cast<uint16_t>(t << 1);
            if (i & (1u << bit)) t ^= p;
        }
        FTable[i] = t;
    }
    // Also puts FPtr back to 0, as the old position could lie beyond the new FLast.
    Seed(nullptr, 0);
}

void TRandom_LFSR::Seed(const void* Buffer, int32_t Size) {
    FPtr = 0;
    if (Buffer != nullptr && Size > 0) {
        FLFSRRegister.fill(0);
        const auto* seed = static_cast<const uint8_t*>(Buffer);
        // Seed bytes go to the first FSize / 8 bytes only: at 128 bits, seed byte 16 is added to
        // register byte 0 again.
        const int32_t used = FSize / 8;
        for (int32_t k = 0; k < Size; ++k)
            FLFSRRegister[k % used] = static_cast<uint8_t>(FLFSRRegister[k % used] + seed[k]);
    } else if (Size < 0) {
        RandomScramble(ClockSeed() + static_cast<uint32_t>(FCount) + 1u, FLFSRRegister.data(),
                       static_cast<int32_t>(FLFSRRegister.size()));
    } else {
        // A zero register would put out nothing but zeros, as FTable[0] is 0, so this case relies
        // on the scramble below.
        FLFSRRegister.fill(0);
    }
    RandomScramble(static_cast<uint32_t>(FBasicSeed), FLFSRRegister.data(),
                   static_cast<int32_t>(FLFSRRegister.size()));
    Protect(FLFSRRegister.data(), static_cast<int32_t>(FLFSRRegister.size()));
}

// Fills Out from its end, so the first byte drawn lands last and two calls for 4 bytes differ from
// one call for 8. Each step puts out the byte at FPtr, replaces it by the low half of its table
// entry and XORs the high half into the byte before it in the ring.
void TRandom_LFSR::Generate(uint8_t* Out, int32_t Size) noexcept {
    for (int32_t i = Size - 1; i >= 0; --i) {
        const uint8_t a = FLFSRRegister[FPtr];
        Out[i] = a;
        const uint16_t t = FTable[a];
        FLFSRRegister[FPtr] = static_cast<uint8_t>(t);
        if (FPtr == 0) {
            FLFSRRegister[FLast] ^= static_cast<uint8_t>(t >> 8);
            FPtr = 1;
        } else {
            FLFSRRegister[FPtr - 1] ^= static_cast<uint8_t>(t >> 8);
            if (++FPtr > FLast) FPtr = 0;
        }
    }
}

void TRandom_LFSR::Generate128(uint8_t* Out, int32_t Size) noexcept {
    // Takes the same steps as Generate for a ring of 16 bytes. The unsigned index lets the mask do
    // the wrap: at ptr = 0, (ptr - 1) & 15 is 15.
    uint32_t ptr = static_cast<uint32_t>(FPtr);
    for (int32_t i = Size - 1; i >= 0; --i) {
        const uint8_t a = FLFSRRegister[ptr];
        Out[i] = a;
        const uint16_t t = FTable[a];
        FLFSRRegister[ptr] = static_cast<uint8_t>(t);
        FLFSRRegister[(ptr - 1) & 15] ^= static_cast<uint8_t>(t >> 8);
        ptr = (ptr + 1) & 15;
    }
    FPtr = static_cast<int32_t>(ptr);
}

void TRandom_LFSR::Buffer(void* Buffer, int32_t Size) {
    if (Buffer == nullptr || Size <= 0) return;
    auto* out = static_cast<uint8_t*>(Buffer);
    (this->*FFunc)(out, Size);
    Protect(out, Size);
    FCount = static_cast<int32_t>(static_cast<uint32_t>(FCount) + static_cast<uint32_t>(Size));
}

} // namespace qvl
