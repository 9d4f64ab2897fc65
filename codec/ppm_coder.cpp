// PPM coder over whole buffers (PPMd variant G design).
//
// The model lives in one zero-filled block per call: a text area at the front (the raw bytes
// that not yet expanded successors point into), then the units area carved into 12-byte units
// for contexts and their symbol tables. Offsets into the block stand for pointers (0 = none),
// so every load and store goes through memcpy helpers and stays inside the block.
//
// A context is one unit: NumStats (u16) at 0, then either SummFreq (u16) at 2 and the offset of
// its symbol table (u32) at 4, or, with one symbol, that symbol's state inline at 2; the suffix
// context (u32) at 8. A state is 6 bytes: symbol, frequency, successor (u32).
#include "codec/ppm_coder.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "codec/heap_block.h"
#include "platform/endian.h"

namespace qvl {

namespace {

constexpr uint32_t UnitSize = 12;
constexpr uint32_t StateSize = 6;
constexpr int NumIndexes = 38;
constexpr uint32_t MaxFreq = 124;
constexpr uint32_t PeriodBits = 7;
constexpr uint32_t Interval = 1u << PeriodBits;
constexpr uint32_t TotBits = 14;
constexpr uint32_t BinScale = 1u << TotBits;
// The space held back at first: 0x4000 units of 12 bytes are 196608 bytes, released as 128 pieces
// of 128 units. A piece must have the size of the largest class, because it goes straight onto the
// last free list.
constexpr uint32_t ReserveUnits = 0x4000;
constexpr uint32_t ReservePieceUnits = 128;
constexpr int MaxOrderLimit = 16;
constexpr int MaxMemoryMB = 256;
constexpr uint32_t TopValue = 1u << 24;
// Normalizing leaves the range at 32768 or more, so a total up to that value still gives each
// count a width of at least 1, and the shift by TotBits leaves at least 2.
constexpr uint32_t BotValue = 1u << 15;
constexpr uint32_t TextStart = UnitSize; // offsets below it are never text, contexts or states

constexpr uint16_t InitBinEsc[16] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x5FFB, 0x5545,
                                     0x63D1, 0x5D9D, 0x64A1, 0x5ABC, 0x6632, 0x6051,
                                     0x68F6, 0x549B, 0x6BCA, 0x3AB0};
constexpr uint8_t ExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

constexpr TQVLPPMParams ModeParams[9] = {{2, 2},  {3, 3},   {4, 7},    {5, 16},  {7, 30},
                                         {8, 30}, {10, 45}, {13, 100}, {16, 100}};

struct TTables {
    // Block sizes in units: 1, 2, 3, 4, then steps of 2 up to 12, of 3 up to 24 and of 4 up to
    // 128. SplitBlock relies on the steps being no larger than 4.
    uint8_t Indx2Units[NumIndexes] = {};
    uint8_t Units2Indx[128] = {};
    uint8_t SeeRow[256] = {};    // by (symbols not excluded) - 1
    uint8_t BinColumn[257] = {}; // by the suffix context's symbol count

    constexpr TTables() {
        for (int i = 0; i < NumIndexes; i++) {
            int units = i < 4    ? i + 1
                        : i < 8  ? 4 + 2 * (i - 3)
                        : i < 12 ? 12 + 3 * (i - 7)
                                 : 24 + 4 * (i - 11);
            Indx2Units[i] = static_cast<uint8_t>(units);
        }
        // Maps k + 1 units to the smallest class that holds them. For 5 units (k = 4) the class
        // moves on from 3 (4 units) to 4 (6 units).
        for (int k = 0, i = 0; k < 128; k++) {
            if (Indx2Units[i] < k + 1) i++;
            Units2Indx[k] = static_cast<uint8_t>(i);
        }
        // The rows get coarser as x grows and must stay below the 43 rows of FSee: 5 gives row 4,
        // 43 gives 15 and 255 gives 42.
        for (int x = 0; x < 256; x++) {
            int row = x < 4    ? x
                      : x < 12 ? (x >> 1) + 2
                      : x < 44 ? (x >> 2) + 5
                               : ((x - 44) >> 3) + 16;
            SeeRow[x] = static_cast<uint8_t>(row);
        }
        // The values are even so that BinProb can add FPrevSuccess as the low bit: 3 symbols give
        // 4, hence column 4 or 5. The largest, 14, keeps the column within 0..15.
        for (int n = 0; n <= 256; n++)
            BinColumn[n] = static_cast<uint8_t>(n <= 1    ? 0
                                                : n <= 6  ? 2 * (n - 1)
                                                : n <= 50 ? 12
                                                          : 14);
    }
};
constexpr TTables Tables;

// Raised inside a call when the stream is bad or a bound is hit; the entry points answer 0.
struct TPPMFailure {};

// Unwinding destroys the model and the sink, which frees their blocks, so callers need no cleanup
// of their own.
[[noreturn]] void Fail() {
    throw TPPMFailure{};
}

// Secondary escape estimation cell.
struct TSee {
    // Summ is the escape estimate scaled by 2^Shift. Count is the number of updates left before
    // the scale doubles and the cell adapts more slowly.
    uint16_t Summ;
    uint8_t Shift;
    uint8_t Count;

    // Takes the estimate out of Summ as well as returning it; an escape later adds the real total
    // back. Summ 80 with Shift 3 returns 10 and leaves 70. A zero estimate is returned as 1, so an
    // escape keeps some width.
    uint32_t Mean() {
        uint32_t r = Summ >> Shift;
        Summ = static_cast<uint16_t>(Summ - r);
        return r + (r == 0);
    }
    // Doubling Summ together with the scale keeps the estimate the same. From Shift 3 the counts
    // run 24, 48, 96, 192, and at Shift 7 the cell stops changing its scale.
    void Update() {
        if (Shift < PeriodBits && --Count == 0) {
            Summ = static_cast<uint16_t>(Summ * 2);
            Count = static_cast<uint8_t>(3 << Shift++);
        }
    }
};

// Carry-less range encoder writing into a bounded buffer.
class TRangeEncoder {
public:
    TRangeEncoder(uint8_t* Out, uint32_t Capacity) : FOut(Out), FCapacity(Capacity) {}

    void Encode(uint32_t Start, uint32_t Size, uint32_t Total) {
        // An empty share could not be decoded, and a share past Total would overlap other symbols.
        // The last test catches a sum that wraps around. The end-of-table escape relies on this
        // check when its share is empty.
        if (Size == 0 || Start + Size > Total || Start + Size < Start) Fail();
        uint32_t r = FRange / Total;
        if (r == 0) Fail();
        FLow += Start * r;
        FRange = r * Size;
        Normalize();
    }
    void EncodeBin(uint32_t Start, uint32_t Size) {
        uint32_t r = FRange >> TotBits;
        FLow += Start * r;
        FRange = r * Size;
        Normalize();
    }
    // The decoder holds four bytes of lookahead, so these four let it decode the last step without
    // reading past the end of its input.
    void Flush() {
        for (int i = 0; i < 4; i++) {
            Put(static_cast<uint8_t>(FLow >> 24));
            FLow <<= 8;
        }
    }
    uint32_t Position() const { return FPos; }

private:
    void Put(uint8_t b) {
        if (FPos >= FCapacity) Fail();
        FOut[FPos++] = b;
    }
    void Normalize() {
        for (int guard = 0;; guard++) {
            // While low and low + range agree in the top byte, that byte is settled and can go
            // out. No carry can reach a byte already written.
            if ((FLow ^ (FLow + FRange)) >= TopValue) {
                if (FRange >= BotValue) return;
                // The range is small but still straddles a change of the top byte. It is cut to
                // end exactly at that boundary, which settles the byte at the cost of a little
                // precision. The decoder must make the same cut.
                FRange = (0u - FLow) & (BotValue - 1);
            }
            if (guard > 8) Fail();
            Put(static_cast<uint8_t>(FLow >> 24));
            FLow <<= 8;
            FRange <<= 8;
        }
    }

    uint8_t* FOut;
    uint32_t FCapacity;
    uint32_t FPos = 0;
    uint32_t FLow = 0;
    uint32_t FRange = 0xFFFFFFFFu;
};

// The matching decoder; reading past the end of the input is a failure.
class TRangeDecoder {
public:
    TRangeDecoder(const uint8_t* In, uint32_t Size) : FIn(In), FSize(Size) {
        for (int i = 0; i < 4; i++)
            FCode = (FCode << 8) | Get();
    }

    // Leaves FRange divided by Total, as the width of one count, which Decode then multiplies.
    // Each call must therefore be followed by one Decode before the next count is read.
    uint32_t GetCount(uint32_t Total) {
        if (Total == 0) Fail();
        FRange /= Total;
        if (FRange == 0) Fail();
        return (FCode - FLow) / FRange;
    }
    uint32_t GetCountBin() {
        FRange >>= TotBits;
        return (FCode - FLow) / FRange;
    }
    // After GetCount or GetCountBin: removes the chosen sub-range.
    void Decode(uint32_t Start, uint32_t Size) {
        if (Size == 0) Fail();
        FLow += Start * FRange;
        FRange *= Size;
        // Mirrors the encoder's Normalize step for step, so that both sides shift bytes at the
        // same points and keep equal FLow and FRange.
        for (int guard = 0;; guard++) {
            if ((FLow ^ (FLow + FRange)) >= TopValue) {
                if (FRange >= BotValue) return;
                FRange = (0u - FLow) & (BotValue - 1);
            }
            if (guard > 8) Fail();
            FCode = (FCode << 8) | Get();
            FLow <<= 8;
            FRange <<= 8;
        }
    }

private:
    uint8_t Get() {
        if (FPos >= FSize) Fail();
        return FIn[FPos++];
    }

    const uint8_t* FIn;
    uint32_t FSize;
    uint32_t FPos = 0;
    uint32_t FLow = 0;
    uint32_t FRange = 0xFFFFFFFFu;
    uint32_t FCode = 0;
};

// The model with its sub-allocator. One instance per call.
class TPPMModel {
public:
    TPPMModel(int MaxOrder, uint32_t HeapSize) : FMaxOrder(MaxOrder), FHeapSize(HeapSize) {}

    bool Allocate() {
        // The block must come from the malloc family, because FHeap releases it with std::free.
        FHeap.reset(static_cast<uint8_t*>(std::calloc(FHeapSize, 1)));
        B = FHeap.get();
        return B != nullptr;
    }

    void Encode(const uint8_t* In, uint32_t InSize, TRangeEncoder& Rc);
    template <typename TSink> void Decode(TRangeDecoder& Rc, TSink& Sink);

    int32_t Restarts = 0;

private:
    // ---- block access
    uint16_t NumStats(uint32_t c) const { return LoadLE<uint16_t>(B + c); }
    void SetNumStats(uint32_t c, uint32_t v) { StoreLE<uint16_t>(B + c, static_cast<uint16_t>(v)); }
    uint16_t SummFreq(uint32_t c) const { return LoadLE<uint16_t>(B + c + 2); }
    void SetSummFreq(uint32_t c, uint32_t v) {
        StoreLE<uint16_t>(B + c + 2, static_cast<uint16_t>(v));
    }
    uint32_t Stats(uint32_t c) const { return LoadLE<uint32_t>(B + c + 4); }
    void SetStats(uint32_t c, uint32_t v) { StoreLE<uint32_t>(B + c + 4, v); }
    uint32_t Suffix(uint32_t c) const { return LoadLE<uint32_t>(B + c + 8); }
    void SetSuffix(uint32_t c, uint32_t v) { StoreLE<uint32_t>(B + c + 8, v); }
    static uint32_t OneState(uint32_t c) { return c + 2; }

    uint8_t& Sym(uint32_t s) { return B[s]; }
    uint8_t& Freq(uint32_t s) { return B[s + 1]; }
    uint32_t Succ(uint32_t s) const { return LoadLE<uint32_t>(B + s + 2); }
    void SetSucc(uint32_t s, uint32_t v) { StoreLE<uint32_t>(B + s + 2, v); }
    void SetState(uint32_t s, uint8_t Symbol, uint8_t Frequency, uint32_t Successor) {
        B[s] = Symbol;
        B[s + 1] = Frequency;
        SetSucc(s, Successor);
    }
    void SwapStates(uint32_t a, uint32_t b) {
        uint8_t t[StateSize];
        std::memcpy(t, B + a, StateSize);
        std::memcpy(B + a, B + b, StateSize);
        std::memcpy(B + b, t, StateSize);
    }
    // Text offsets and 0 lie below FUnitsStart, so neither passes as a context. The upper bound
    // keeps the whole 12-byte unit inside the block.
    bool IsContext(uint32_t c) const { return c >= FUnitsStart && c <= FHeapSize - UnitSize; }
    // Needs a context with a symbol table, not an inline state. A symbol that is not there is a
    // failure, since callers look for symbols that the suffix context should hold.
    uint32_t FindState(uint32_t c, uint8_t Symbol) {
        uint32_t p = Stats(c);
        for (uint32_t i = NumStats(c); i > 0; i--, p += StateSize)
            if (B[p] == Symbol) return p;
        Fail();
    }

    // ---- sub-allocator
    void InitAllocator();
    // The link to the next free block overwrites the first four bytes of p, so anything still
    // needed there must be copied out first. Offset 0 ends a list, as no unit lies there.
    void InsertNode(uint32_t p, int Indx) {
        StoreLE<uint32_t>(B + p, FFreeList[Indx]);
        FFreeList[Indx] = p;
    }
    // The list must not be empty; callers test its head first.
    uint32_t RemoveNode(int Indx) {
        uint32_t p = FFreeList[Indx];
        FFreeList[Indx] = LoadLE<uint32_t>(B + p);
        return p;
    }
    void FreeUnits(uint32_t p, uint32_t NU) { InsertNode(p, Tables.Units2Indx[NU - 1]); }
    void SplitBlock(uint32_t p, int OldIndx, int NewIndx);
    uint32_t AllocUnitsRare(int Indx);
    uint32_t AllocUnits(uint32_t NU);
    uint32_t AllocContext();
    uint32_t ExpandUnits(uint32_t OldPtr, uint32_t OldNU);
    uint32_t ShrinkUnits(uint32_t OldPtr, uint32_t OldNU, uint32_t NewNU);

    // ---- model
    void RestartModel();
    // The heap ran out: start the model again; the coded stream continues.
    void Restart() {
        RestartModel();
        Restarts++;
    }
    // A symbol is excluded when its mark equals FEscCount. Counting starts at 1 because 0 is the
    // mark of a symbol that has not been excluded.
    void ClearMask() {
        FEscCount = 1;
        std::memset(FCharMask, 0, sizeof(FCharMask));
    }
    void Rescale();
    uint32_t CreateSuccessors(bool Skip, uint32_t P1);
    void UpdateModel();
    void AfterSymbol();
    uint16_t& BinProb(uint32_t c);
    TSee* MakeEscFreq(uint32_t Diff, uint32_t& EscFreq);
    void Update1(uint32_t p);
    void Update2(uint32_t p);
    void FoundFirst(uint32_t p);

    void MaskContext();
    void BinSuccess(uint32_t s, uint16_t& bs);
    void BinEscape(uint32_t s, uint16_t& bs);
    struct TSuffixTable;
    void PrepareSuffixTable(TSuffixTable& T);
    void FoundInSuffix(TSee* See, uint32_t p);
    void EscapeFromSuffix(TSee* See, uint32_t Total);

    void EncodeSymbol1(int Symbol, TRangeEncoder& Rc);
    void EncodeBin(int Symbol, TRangeEncoder& Rc);
    void EncodeSymbol2(int Symbol, TRangeEncoder& Rc);
    void DecodeSymbol1(TRangeDecoder& Rc);
    void DecodeBin(TRangeDecoder& Rc);
    void DecodeSymbol2(TRangeDecoder& Rc);
    bool EscapeToSuffix();

    int FMaxOrder;
    uint32_t FHeapSize;
    TQVLHeapBlock FHeap;
    uint8_t* B = nullptr;

    uint32_t FFreeList[NumIndexes] = {};
    // Text grows up from the front to FUnitsStart. Between FLoUnit and FHiUnit lies the untouched
    // gap: symbol tables are taken from its low end, contexts from its high end.
    uint32_t FText = 0, FUnitsStart = 0, FLoUnit = 0, FHiUnit = 0;
    bool FReserveReleased = false;

    // FMinContext codes the current symbol and moves to shorter contexts on escapes, while
    // FMaxContext stays where the symbol began. Both are equal at the start of each symbol.
    // FFoundState is 0 as long as the symbol has not been found.
    uint32_t FMinContext = 0, FMaxContext = 0, FFoundState = 0;
    // How many orders the current context lies below the maximum. Each step to a suffix adds 1,
    // and UpdateModel takes 1 off when it moves to a longer context.
    int FOrderFall = 0;
    uint32_t FNumMasked = 0;
    uint32_t FInitEsc = 0;
    uint32_t FPrevSuccess = 0;
    uint8_t FEscCount = 1;
    uint8_t FCharMask[256] = {};
    uint16_t FBinSumm[128][16] = {};
    TSee FSee[43][8] = {};
};

// ---------------------------------------------------------------- sub-allocator

void TPPMModel::InitAllocator() {
    std::memset(FFreeList, 0, sizeof(FFreeList));
    FText = TextStart;
    // About one eighth of the block is left for text. With 1 MB the units take 7 * 10922 * 12 =
    // 917448 bytes, so they start at offset 131128.
    FUnitsStart = FHeapSize - UnitSize * (FHeapSize / 8 / UnitSize * 7);
    // The first units are held back until the heap first runs out.
    FLoUnit = FUnitsStart + ReserveUnits * UnitSize;
    FHiUnit = FUnitsStart + UnitSize * ((FHeapSize - FUnitsStart) / UnitSize);
    FReserveReleased = false;
}

// Keeps the first part of the block at p and frees the rest. Cutting 15 units to 8 leaves 7, which
// is no class, so 6 and 1 are freed. The second piece has at most 3 units and so fits a class
// exactly.
void TPPMModel::SplitBlock(uint32_t p, int OldIndx, int NewIndx) {
    uint32_t uDiff = Tables.Indx2Units[OldIndx] - Tables.Indx2Units[NewIndx];
    p += Tables.Indx2Units[NewIndx] * UnitSize;
    int i = Tables.Units2Indx[uDiff - 1];
    if (Tables.Indx2Units[i] != uDiff) {
        --i;
        InsertNode(p, i);
        p += Tables.Indx2Units[i] * UnitSize;
        uDiff -= Tables.Indx2Units[i];
    }
    InsertNode(p, Tables.Units2Indx[uDiff - 1]);
}

// Cuts a block from the next larger class that has one. If none is left, the reserve is released
// once and the search repeats; after that, 0 tells the caller to restart the model.
uint32_t TPPMModel::AllocUnitsRare(int Indx) {
    for (;;) {
        for (int i = Indx + 1; i < NumIndexes; i++) {
            if (FFreeList[i]) {
                uint32_t p = RemoveNode(i);
                SplitBlock(p, i, Indx);
                return p;
            }
        }
        if (FReserveReleased) return 0;
        // Out of memory for the first time: hand the reserve to the largest free list.
        FReserveReleased = true;
        for (uint32_t k = 0; k < ReserveUnits / ReservePieceUnits; k++)
            InsertNode(FUnitsStart + k * ReservePieceUnits * UnitSize, NumIndexes - 1);
        // The search looks only above Indx, so a request for the largest class has to be met from
        // its own list here.
        if (FFreeList[Indx]) return RemoveNode(Indx);
    }
}

uint32_t TPPMModel::AllocUnits(uint32_t NU) {
    int indx = Tables.Units2Indx[NU - 1];
    if (FFreeList[indx]) return RemoveNode(indx);
    uint32_t size = Tables.Indx2Units[indx] * UnitSize;
    if (FHiUnit - FLoUnit >= size) {
        uint32_t p = FLoUnit;
        FLoUnit += size;
        return p;
    }
    return AllocUnitsRare(indx);
}

uint32_t TPPMModel::AllocContext() {
    // One unit is enough, and the two ends meet exactly because both move in whole units. The gap
    // is used before the free list, the reverse of AllocUnits.
    if (FHiUnit != FLoUnit) return FHiUnit -= UnitSize;
    if (FFreeList[0]) return RemoveNode(0);
    return AllocUnitsRare(0);
}

// Makes room for one more unit. Going from 5 to 6 units stays in place, since both use the 6-unit
// class; from 4 to 5 the data moves. On 0 the old block is untouched.
uint32_t TPPMModel::ExpandUnits(uint32_t OldPtr, uint32_t OldNU) {
    int i0 = Tables.Units2Indx[OldNU - 1], i1 = Tables.Units2Indx[OldNU];
    if (i0 == i1) return OldPtr;
    uint32_t p = AllocUnits(OldNU + 1);
    if (p) {
        std::memmove(B + p, B + OldPtr, OldNU * UnitSize);
        // Only after the copy, because the free-list link overwrites the start of the old block.
        InsertNode(OldPtr, i0);
    }
    return p;
}

uint32_t TPPMModel::ShrinkUnits(uint32_t OldPtr, uint32_t OldNU, uint32_t NewNU) {
    int i0 = Tables.Units2Indx[OldNU - 1], i1 = Tables.Units2Indx[NewNU - 1];
    if (i0 == i1) return OldPtr;
    // Moving to a free block of the smaller class gives the old block back whole. Otherwise it is
    // split in place and the tail is freed.
    if (FFreeList[i1]) {
        uint32_t p = RemoveNode(i1);
        std::memmove(B + p, B + OldPtr, NewNU * UnitSize);
        InsertNode(OldPtr, i0);
        return p;
    }
    SplitBlock(OldPtr, i0, i1);
    return OldPtr;
}

// ---------------------------------------------------------------- model

void TPPMModel::RestartModel() {
    InitAllocator();
    ClearMask();
    // Order 0: all 256 symbols with frequency 1.
    uint32_t c0 = AllocContext();
    // 256 states of 6 bytes fill 128 units exactly. The sum below is 257: one for each symbol and
    // one for the escape.
    uint32_t stats = AllocUnits(128);
    if (!c0 || !stats) Fail();
    SetNumStats(c0, 256);
    SetSummFreq(c0, 257);
    SetStats(c0, stats);
    SetSuffix(c0, 0);
    for (uint32_t i = 0; i < 256; i++)
        SetState(stats + i * StateSize, static_cast<uint8_t>(i), 1, 0);
    // A chain of one-symbol contexts (symbol 0) up to the maximum order hangs from symbol 0;
    // the deepest one is its own successor.
    uint32_t ctx = c0, state = stats;
    for (int k = 1; k <= FMaxOrder; k++) {
        uint32_t c = AllocContext();
        if (!c) Fail();
        SetNumStats(c, 1);
        SetState(OneState(c), 0, 1, 0);
        SetSuffix(c, ctx);
        SetSucc(state, c);
        ctx = c;
        state = OneState(c);
    }
    // With its successor pointing to itself, the deepest context can code a run of zero bytes
    // without any new contexts.
    SetSucc(state, ctx);
    FMinContext = FMaxContext = ctx;
    FFoundState = state;
    FOrderFall = 0;
    FNumMasked = 0;
    FInitEsc = 0;
    FPrevSuccess = 0;
    // Each cell holds the share of 16384 given to the context's one symbol. Row 0, column 0 starts
    // with an escape share of 15581 / 2 = 7790, so the cell is 8594. Higher rows, for more
    // frequent symbols, escape less.
    for (int row = 0; row < 128; row++)
        for (int col = 0; col < 16; col++)
            FBinSumm[row][col] = static_cast<uint16_t>(BinScale - InitBinEsc[col] / (row + 2));
    for (int row = 0; row < 43; row++)
        for (int col = 0; col < 8; col++)
            FSee[row][col] = TSee{static_cast<uint16_t>(32 * row + 80), 3, 3};
}

void TPPMModel::Rescale() {
    uint32_t ctx = FMinContext;
    uint32_t stats = Stats(ctx);
    uint32_t oldNS = NumStats(ctx);
    // Move the found state to the front.
    for (uint32_t p = FFoundState; p != stats; p -= StateSize)
        SwapStates(p, p - StateSize);
    // The found state gets 4 more on top of the increase its caller made, and the sum follows.
    // What remains of the sum after all the symbols are subtracted is the escape share.
    Freq(stats) = static_cast<uint8_t>(Freq(stats) + 4);
    int summ = SummFreq(ctx) + 4;
    int escFreq = summ - Freq(stats);
    // The order-0 context keeps every symbol.
    int adder = (FOrderFall != 0 || Suffix(ctx) == 0) ? 1 : 0;
    // An adder of 1 rounds up, so a frequency of 1 stays 1. Without it, as happens in contexts of
    // the maximum order, 1 becomes 0 and the symbol is dropped below.
    Freq(stats) = static_cast<uint8_t>((Freq(stats) + adder) >> 1);
    summ = Freq(stats);
    uint32_t p = stats;
    for (uint32_t i = oldNS - 1; i > 0; i--) {
        p += StateSize;
        escFreq -= Freq(p);
        Freq(p) = static_cast<uint8_t>((Freq(p) + adder) >> 1);
        summ += Freq(p);
        // Halving can leave neighbours out of order. Inserting each state at its place keeps the
        // table descending, so states that fell to 0 gather at the end.
        if (Freq(p) > Freq(p - StateSize)) {
            uint8_t tmp[StateSize];
            std::memcpy(tmp, B + p, StateSize);
            uint32_t p1 = p;
            do {
                std::memcpy(B + p1, B + p1 - StateSize, StateSize);
                p1 -= StateSize;
            } while (p1 != stats && tmp[1] > Freq(p1 - StateSize));
            std::memcpy(B + p1, tmp, StateSize);
        }
    }
    uint32_t numStats = oldNS;
    // The scan stops at the latest at the front state, which had more than 124 before halving.
    // Each dropped symbol gives 1 to the escape share.
    if (Freq(p) == 0) {
        uint32_t zeros = 0;
        do {
            zeros++;
            p -= StateSize;
        } while (Freq(p) == 0);
        escFreq += static_cast<int>(zeros);
        numStats -= zeros;
        SetNumStats(ctx, numStats);
        if (numStats == 1) {
            // One symbol is left, so the context goes back to the inline form. The state is saved
            // first, because freeing the table overwrites its start and the inline state overlaps
            // the sum and table fields.
            uint8_t tmp[StateSize];
            std::memcpy(tmp, B + stats, StateSize);
            do {
                tmp[1] = static_cast<uint8_t>(tmp[1] - (tmp[1] >> 1));
                escFreq >>= 1;
            } while (escFreq > 1);
            FreeUnits(stats, (oldNS + 1) >> 1);
            std::memcpy(B + OneState(ctx), tmp, StateSize);
            FFoundState = OneState(ctx);
            return;
        }
    }
    // Halves the escape share rounding up, so 5 becomes 3.
    escFreq -= escFreq >> 1;
    SetSummFreq(ctx, static_cast<uint32_t>(summ + escFreq));
    uint32_t n0 = (oldNS + 1) >> 1, n1 = (numStats + 1) >> 1;
    if (n0 != n1) SetStats(ctx, ShrinkUnits(stats, n0, n1));
    // The found state was moved to the front, and the table itself may have moved, so the old
    // offset is no longer valid.
    FFoundState = Stats(ctx);
}

// Turns a successor that still points into text into real contexts. It walks down the suffixes,
// collecting states that share the text offset, then builds one context for each. Skip leaves the
// found state for the caller to link; P1, if not 0, is that symbol's state in the first suffix and
// saves a search. Returns the longest context, or 0 when memory runs out.
uint32_t TPPMModel::CreateSuccessors(bool Skip, uint32_t P1) {
    uint32_t pc = FMinContext;
    const uint32_t upBranch = Succ(FFoundState);
    const uint8_t fsSymbol = Sym(FFoundState);
    uint32_t ps[MaxOrderLimit + 2];
    int n = 0;
    if (!Skip) ps[n++] = FFoundState;
    if (Skip || Suffix(pc) != 0) {
        bool useP1 = P1 != 0;
        for (;;) {
            pc = Suffix(pc);
            if (!IsContext(pc)) Fail();
            uint32_t p;
            if (useP1) {
                p = P1;
                useP1 = false;
            } else {
                p = NumStats(pc) != 1 ? FindState(pc, fsSymbol) : OneState(pc);
            }
            // A different successor means the shorter contexts are already expanded here, so this
            // existing context becomes the suffix of the new ones.
            if (Succ(p) != upBranch) {
                pc = Succ(p);
                if (!IsContext(pc)) Fail();
                break;
            }
            if (n >= MaxOrderLimit + 1) Fail();
            ps[n++] = p;
            if (Suffix(pc) == 0) break;
        }
    }
    if (n == 0) return pc;
    if (upBranch < TextStart || upBranch >= FUnitsStart) Fail();
    // The text offset names the byte that followed this string before. It becomes the only symbol
    // of each new context, with the next text byte as its unexpanded successor.
    const uint8_t upSymbol = B[upBranch];
    const uint32_t upSuccessor = upBranch + 1;
    uint32_t upFreq;
    if (NumStats(pc) != 1) {
        uint32_t p = FindState(pc, upSymbol);
        // Scales the symbol's weight in the shorter context to a starting frequency. With
        // frequency 10, 4 symbols and a sum of 19, cf is 9 and s0 is 6, so the result is 1 + 35 /
        // 12 = 3.
        uint32_t cf = Freq(p) - 1u;
        uint32_t s0 = SummFreq(pc) - NumStats(pc) - cf;
        if (s0 == 0) s0 = 1; // the escape share is never empty; never divide by it
        if (2 * cf <= s0)
            upFreq = 1 + (5 * cf > s0);
        else
            upFreq = 1 + (2 * cf + 3 * s0 - 1) / (2 * s0);
    } else {
        upFreq = Freq(OneState(pc));
    }
    // Works from the shortest context to the longest, because each new one needs the previous one
    // as its suffix. A failure part way leaves some links set, which is why the callers then
    // restart the whole model.
    do {
        uint32_t c = AllocContext();
        if (!c) return 0;
        SetNumStats(c, 1);
        SetState(OneState(c), upSymbol, static_cast<uint8_t>(upFreq), upSuccessor);
        SetSuffix(c, pc);
        SetSucc(ps[--n], c);
        pc = c;
    } while (n != 0);
    return pc;
}

// Runs after the frequency update of the coded symbol. It strengthens the symbol in the next
// suffix, expands its successor if needed, and adds the symbol to each context that escaped. When
// memory runs out it restarts the model, which the decoder does at the same symbol because it
// makes the same updates.
void TPPMModel::UpdateModel() {
    const uint8_t fsSymbol = Sym(FFoundState);
    const uint32_t fsFreq = Freq(FFoundState);
    uint32_t fsSucc = Succ(FFoundState);
    uint32_t p = 0;
    uint32_t pc = Suffix(FMinContext);
    if (fsFreq < MaxFreq / 4 && pc != 0) {
        if (NumStats(pc) != 1) {
            p = Stats(pc);
            if (Sym(p) != fsSymbol) {
                p = FindState(pc, fsSymbol);
                // Only one step up is taken, which keeps frequent symbols near the front cheaply.
                // A predecessor exists because the first state was ruled out above.
                if (Freq(p) >= Freq(p - StateSize)) {
                    SwapStates(p, p - StateSize);
                    p -= StateSize;
                }
            }
            if (Freq(p) < MaxFreq - 9) {
                Freq(p) = static_cast<uint8_t>(Freq(p) + 2);
                SetSummFreq(pc, SummFreq(pc) + 2u);
            }
        } else {
            p = OneState(pc);
            Freq(p) = static_cast<uint8_t>(Freq(p) + (Freq(p) < 32));
        }
    }
    // At the maximum order nothing escaped, so there are no contexts to extend. Only the successor
    // has to become a real context.
    if (FOrderFall == 0) {
        uint32_t c = CreateSuccessors(true, p);
        if (!c) return Restart();
        SetSucc(FFoundState, c);
        FMinContext = FMaxContext = c;
        return;
    }
    B[FText++] = fsSymbol;
    // Points just behind the stored byte, where the next symbol's byte will go. New states use it
    // as their unexpanded successor.
    uint32_t successor = FText;
    if (FText >= FUnitsStart) return Restart();
    if (fsSucc) {
        // Below FUnitsStart the successor is still a text offset and must become a context before
        // it can code the next symbol.
        if (fsSucc < FUnitsStart) {
            fsSucc = CreateSuccessors(false, p);
            if (!fsSucc) return Restart();
        }
        // Back at the maximum order, the new states can point straight to the real context. If
        // there are any to add, the text byte stored above is not needed and is given back.
        if (--FOrderFall == 0) {
            successor = fsSucc;
            FText -= (FMaxContext != FMinContext);
        }
    } else {
        // The order-0 states start without a successor. The state now gets the text offset, and
        // coding goes on from the present context.
        SetSucc(FFoundState, successor);
        fsSucc = FMinContext;
    }
    const uint32_t ns = NumStats(FMinContext);
    // The weight of the other symbols and the escape. The sum field is meaningful only with two or
    // more symbols, but a one-symbol FMinContext means that nothing escaped, so the loop does not
    // run and the value goes unused.
    const uint32_t s0 = SummFreq(FMinContext) - ns - (fsFreq - 1);
    for (pc = FMaxContext; pc != FMinContext; pc = Suffix(pc)) {
        if (!IsContext(pc)) Fail();
        uint32_t ns1 = NumStats(pc);
        if (ns1 != 1) {
            // Two states fit in a unit, so an even count means the table is full. With an odd
            // count the next slot is already there.
            if ((ns1 & 1) == 0) {
                uint32_t stats = ExpandUnits(Stats(pc), ns1 >> 1);
                if (!stats) return Restart();
                SetStats(pc, stats);
            }
            uint32_t summ = SummFreq(pc);
            // Raises the escape share when the shorter context knows many more symbols. With ns1 =
            // 3, ns = 12 and a sum of 20, both terms apply and add 1 + 2.
            summ += (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (summ <= 8 * ns1));
            SetSummFreq(pc, summ);
        } else {
            // The second symbol turns an inline state into a table. The state must be copied out
            // before SetStats, whose field overlaps it. Frequencies below 30 are doubled and
            // larger ones become 120.
            uint32_t stats = AllocUnits(1);
            if (!stats) return Restart();
            std::memcpy(B + stats, B + OneState(pc), StateSize);
            SetStats(pc, stats);
            uint32_t f = Freq(stats);
            f = f < MaxFreq / 4 - 1 ? f + f : MaxFreq - 4;
            Freq(stats) = static_cast<uint8_t>(f);
            SetSummFreq(pc, f + FInitEsc + (ns > 3));
        }
        uint32_t summ = SummFreq(pc);
        uint32_t cf = 2 * fsFreq * (summ + 6);
        uint32_t sf = s0 + summ;
        // Sets the new symbol's frequency from its weight in the shorter context. With fsFreq = 3,
        // sum 14 and s0 = 26, cf is 120 and sf is 40, giving frequency 2 and sum 17. With fsFreq =
        // 10, cf is 400, giving frequency 5 and sum 19.
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf) + (cf >= 4 * sf);
            summ += 3;
        } else {
            cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
            summ += cf;
        }
        SetSummFreq(pc, summ);
        SetState(Stats(pc) + ns1 * StateSize, fsSymbol, static_cast<uint8_t>(cf), successor);
        SetNumStats(pc, ns1 + 1);
    }
    if (!IsContext(fsSucc)) Fail();
    FMaxContext = FMinContext = fsSucc;
}

// After a symbol is coded: follow the successor when at the maximum order, else update.
void TPPMModel::AfterSymbol() {
    uint32_t succ = Succ(FFoundState);
    // The quick path needs an expanded successor; a text offset goes to UpdateModel.
    if (FOrderFall == 0 && succ >= FUnitsStart) {
        if (!IsContext(succ)) Fail();
        FMinContext = FMaxContext = succ;
    } else {
        UpdateModel();
        // FEscCount has wrapped past 255, so old marks could match again and must be cleared. It
        // grows only in Update2, which follows an escape, and then the order fall is not 0 and
        // this branch is taken.
        if (FEscCount == 0) ClearMask();
    }
}

// Steps to the next suffix with symbols not yet excluded; false past order 0.
bool TPPMModel::EscapeToSuffix() {
    // A suffix holds all the symbols of the longer context, so an equal count means it offers
    // nothing new. Both sides skip it without coding anything.
    do {
        FOrderFall++;
        FMinContext = Suffix(FMinContext);
        if (FMinContext == 0) return false;
        if (!IsContext(FMinContext)) Fail();
    } while (NumStats(FMinContext) == FNumMasked);
    return true;
}

// Picks the cell by the symbol's frequency, the size of the suffix context and the previous
// success. Frequency 5, a suffix with 3 symbols and a success give row 4, column 5. The suffix
// exists, because the order-0 context keeps 256 symbols and does not come here.
uint16_t& TPPMModel::BinProb(uint32_t c) {
    uint32_t s = OneState(c);
    uint32_t row = Freq(s) > 128 ? 127 : (Freq(s) == 0 ? 0 : Freq(s) - 1u);
    uint32_t col =
        FPrevSuccess + Tables.BinColumn[NumStats(Suffix(c)) > 256 ? 256 : NumStats(Suffix(c))];
    return FBinSumm[row][col > 15 ? 15 : col];
}

TSee* TPPMModel::MakeEscFreq(uint32_t Diff, uint32_t& EscFreq) {
    uint32_t ns = NumStats(FMinContext);
    // Covers the order-0 context, which has no suffix to read below. Callers must allow for the
    // null cell.
    if (ns == 256) {
        EscFreq = 1;
        return nullptr;
    }
    uint32_t row = Tables.SeeRow[(Diff - 1) & 0xFF];
    int suffixNS = NumStats(Suffix(FMinContext));
    // Three yes-or-no tests form the column. With ns = 10, 3 masked, Diff 7, a suffix of 30
    // symbols and a sum of 90, the row is 5 and the column is 1 + 2 + 0 = 3.
    uint32_t col = (static_cast<int>(Diff) < suffixNS - static_cast<int>(ns)) +
                   2 * (SummFreq(FMinContext) < 11 * ns) + 4 * (FNumMasked > Diff);
    TSee* see = &FSee[row][col];
    EscFreq = see->Mean();
    return see;
}

void TPPMModel::FoundFirst(uint32_t p) {
    FFoundState = p;
    Freq(p) = static_cast<uint8_t>(Freq(p) + 4);
    SetSummFreq(FMinContext, SummFreq(FMinContext) + 4u);
    if (Freq(p) > MaxFreq) Rescale();
}

void TPPMModel::Update1(uint32_t p) {
    FFoundState = p;
    Freq(p) = static_cast<uint8_t>(Freq(p) + 4);
    SetSummFreq(FMinContext, SummFreq(FMinContext) + 4u);
    // Must not be used for the first state, which has no predecessor. Without a swap the frequency
    // is no higher than the predecessor's, so the limit needs checking only after one.
    if (Freq(p) > Freq(p - StateSize)) {
        SwapStates(p, p - StateSize);
        FFoundState = p -= StateSize;
        if (Freq(p) > MaxFreq) Rescale();
    }
}

void TPPMModel::Update2(uint32_t p) {
    FFoundState = p;
    Freq(p) = static_cast<uint8_t>(Freq(p) + 4);
    SetSummFreq(FMinContext, SummFreq(FMinContext) + 4u);
    if (Freq(p) > MaxFreq) Rescale();
    // Makes all present exclusion marks stale at once, without clearing the mask for each symbol.
    FEscCount++;
}

// ---------------------------------------------------------------- coding steps shared by both
// directions (the coder calls come first, these update the model the same way on both sides)

// Escape from a context coded whole: all its symbols are excluded below.
void TPPMModel::MaskContext() {
    const uint32_t ns = NumStats(FMinContext);
    // Earlier exclusions are included, since they came from longer contexts whose symbols are all
    // here. The count can therefore be set to ns instead of being added up.
    for (uint32_t i = 0, q = Stats(FMinContext); i < ns; i++, q += StateSize)
        FCharMask[Sym(q)] = FEscCount;
    FNumMasked = ns;
    FFoundState = 0;
}

void TPPMModel::BinSuccess(uint32_t s, uint16_t& bs) {
    FFoundState = s;
    Freq(s) = static_cast<uint8_t>(Freq(s) + (Freq(s) < 128));
    // Moves the cell towards success by about 1/128 of the distance: 8192 becomes 8256. The
    // rounding holds cells between 95 and 16352, so both outcomes keep a nonzero width.
    bs = static_cast<uint16_t>(bs + Interval - ((bs + 32) >> 7));
    FPrevSuccess = 1;
}

void TPPMModel::BinEscape(uint32_t s, uint16_t& bs) {
    bs = static_cast<uint16_t>(bs - ((bs + 32) >> 7));
    // Uses the lowered cell: 8192 becomes 8128, index 7, value 4. UpdateModel adds it as the
    // escape share if this context gets a second symbol.
    FInitEsc = ExpEscape[bs >> 10];
    FNumMasked = 1;
    FCharMask[Sym(s)] = FEscCount;
    FPrevSuccess = 0;
    FFoundState = 0;
}

// What a suffix context offers after an escape: its symbols not yet excluded (in table order)
// with the sum of their frequencies, and the escape frequency with its SEE cell.
struct TPPMModel::TSuffixTable {
    TSee* See;
    uint32_t EscFreq;
    uint32_t Diff;
    uint32_t HiCnt;
    uint32_t Total;
    uint32_t Candidates[256];
};

void TPPMModel::PrepareSuffixTable(TSuffixTable& T) {
    const uint32_t ns = NumStats(FMinContext);
    if (FNumMasked >= ns || ns - FNumMasked > 256) Fail();
    T.Diff = ns - FNumMasked;
    T.See = MakeEscFreq(T.Diff, T.EscFreq);
    const uint32_t end = Stats(FMinContext) + ns * StateSize;
    uint32_t p = Stats(FMinContext);
    T.HiCnt = 0;
    for (uint32_t i = 0; i < T.Diff; i++, p += StateSize) {
        // Skips excluded symbols. Encoder and decoder must list the rest in the same order, since
        // the running sums depend on it.
        while (p < end && FCharMask[Sym(p)] == FEscCount)
            p += StateSize;
        if (p >= end) Fail(); // fewer symbols than the count says
        T.Candidates[i] = p;
        T.HiCnt += Freq(p);
    }
    T.Total = T.HiCnt + T.EscFreq;
}

void TPPMModel::FoundInSuffix(TSee* See, uint32_t p) {
    if (See) See->Update();
    Update2(p);
}

void TPPMModel::EscapeFromSuffix(TSee* See, uint32_t Total) {
    // Mean took out a share before coding, so adding the total raises the estimate after an
    // escape. When a symbol is found nothing is added and the estimate falls. Summ 70 plus a total
    // of 40 gives 110, or 13 at Shift 3.
    if (See) See->Summ = static_cast<uint16_t>(See->Summ + Total);
    MaskContext();
}

// ---------------------------------------------------------------- encoding

void TPPMModel::EncodeSymbol1(int Symbol, TRangeEncoder& Rc) {
    const uint32_t summ = SummFreq(FMinContext);
    const uint32_t ns = NumStats(FMinContext);
    uint32_t p = Stats(FMinContext);
    if (Sym(p) == Symbol) {
        // Records whether the first symbol held more than half of the sum; BinProb uses it for the
        // next one-symbol context. It must be read before FoundFirst changes both values.
        FPrevSuccess = 2u * Freq(p) > summ;
        Rc.Encode(0, Freq(p), summ);
        FoundFirst(p);
        return;
    }
    FPrevSuccess = 0;
    uint32_t lo = Freq(p);
    for (uint32_t i = ns - 1; i > 0; i--) {
        p += StateSize;
        if (Sym(p) == Symbol) {
            Rc.Encode(lo, Freq(p), summ);
            Update1(p);
            return;
        }
        lo += Freq(p);
    }
    // The escape takes what the symbols leave of the sum. With frequencies 5 and 3 and a sum of
    // 10, the symbols are coded at 0 and 5, and the escape at 8 with size 2.
    Rc.Encode(lo, summ - lo, summ);
    MaskContext();
}

void TPPMModel::EncodeBin(int Symbol, TRangeEncoder& Rc) {
    const uint32_t s = OneState(FMinContext);
    // The cell must be picked and coded with before the update, because the update changes the
    // frequency and FPrevSuccess that select it.
    uint16_t& bs = BinProb(FMinContext);
    if (Sym(s) == Symbol) {
        Rc.EncodeBin(0, bs);
        BinSuccess(s, bs);
    } else {
        Rc.EncodeBin(bs, BinScale - bs);
        BinEscape(s, bs);
    }
}

void TPPMModel::EncodeSymbol2(int Symbol, TRangeEncoder& Rc) {
    TSuffixTable t;
    PrepareSuffixTable(t);
    // Adds up the frequencies before the match. The end marker -1 matches no candidate and so
    // falls through to the escape.
    for (uint32_t i = 0, lo = 0; i < t.Diff; lo += Freq(t.Candidates[i]), i++) {
        if (Sym(t.Candidates[i]) == Symbol) {
            Rc.Encode(lo, Freq(t.Candidates[i]), t.Total);
            FoundInSuffix(t.See, t.Candidates[i]);
            return;
        }
    }
    Rc.Encode(t.HiCnt, t.EscFreq, t.Total);
    EscapeFromSuffix(t.See, t.Total);
}

void TPPMModel::Encode(const uint8_t* In, uint32_t InSize, TRangeEncoder& Rc) {
    RestartModel();
    for (uint32_t pos = 0;; pos++) {
        const int symbol = pos < InSize ? In[pos] : -1; // -1: the end marker, held by no context
        if (NumStats(FMinContext) != 1)
            EncodeSymbol1(symbol, Rc);
        else
            EncodeBin(symbol, Rc);
        // Each escape step excludes the symbols just seen and tries a shorter context. Running out
        // of contexts is how the end of the data is coded, so no length is stored.
        while (!FFoundState) {
            if (!EscapeToSuffix()) {
                if (symbol >= 0) Fail(); // every byte is in the order-0 context
                Rc.Flush();
                return;
            }
            EncodeSymbol2(symbol, Rc);
        }
        AfterSymbol();
    }
}

// ---------------------------------------------------------------- decoding

void TPPMModel::DecodeSymbol1(TRangeDecoder& Rc) {
    const uint32_t summ = SummFreq(FMinContext);
    const uint32_t ns = NumStats(FMinContext);
    uint32_t p = Stats(FMinContext);
    uint32_t count = Rc.GetCount(summ);
    uint32_t hi = Freq(p);
    if (count < hi) {
        FPrevSuccess = 2 * hi > summ;
        Rc.Decode(0, hi);
        FoundFirst(p);
        return;
    }
    FPrevSuccess = 0;
    // Finds the first running sum above count. With frequencies 5 and 3, count 6 passes 5 and
    // stops at 8, so the symbol starts at 5 with size 3, as it was encoded.
    for (uint32_t i = ns - 1; i > 0; i--) {
        p += StateSize;
        hi += Freq(p);
        if (hi > count) {
            Rc.Decode(hi - Freq(p), Freq(p));
            Update1(p);
            return;
        }
    }
    // Counts past the last symbol mean an escape, which needs a nonempty share.
    if (hi >= summ) Fail();
    Rc.Decode(hi, summ - hi);
    MaskContext();
}

void TPPMModel::DecodeBin(TRangeDecoder& Rc) {
    const uint32_t s = OneState(FMinContext);
    uint16_t& bs = BinProb(FMinContext);
    if (Rc.GetCountBin() < bs) {
        Rc.Decode(0, bs);
        BinSuccess(s, bs);
    } else {
        Rc.Decode(bs, BinScale - bs);
        BinEscape(s, bs);
    }
}

void TPPMModel::DecodeSymbol2(TRangeDecoder& Rc) {
    TSuffixTable t;
    PrepareSuffixTable(t);
    const uint32_t count = Rc.GetCount(t.Total);
    if (count >= t.HiCnt) {
        Rc.Decode(t.HiCnt, t.EscFreq);
        EscapeFromSuffix(t.See, t.Total);
        return;
    }
    uint32_t i = 0, acc = Freq(t.Candidates[0]);
    // Stops inside the list, because count is below HiCnt, the sum of all the candidates.
    while (acc <= count)
        acc += Freq(t.Candidates[++i]);
    const uint32_t q = t.Candidates[i];
    Rc.Decode(acc - Freq(q), Freq(q));
    FoundInSuffix(t.See, q);
}

template <typename TSink> void TPPMModel::Decode(TRangeDecoder& Rc, TSink& Sink) {
    RestartModel();
    for (;;) {
        if (NumStats(FMinContext) != 1)
            DecodeSymbol1(Rc);
        else
            DecodeBin(Rc);
        while (!FFoundState) {
            // Escaping past order 0 is the end marker and ends the decoding normally. A stream
            // that ends without it fails in the range decoder instead.
            if (!EscapeToSuffix()) return;
            DecodeSymbol2(Rc);
        }
        // Must come before AfterSymbol, which may restart the model and overwrite the found state.
        Sink.Put(Sym(FFoundState));
        AfterSymbol();
    }
}

// Output into a caller's buffer of fixed size.
struct TFixedSink {
    uint8_t* Out;
    uint32_t Capacity;
    uint32_t Count = 0;

    void Put(uint8_t b) {
        // Output that does not fit fails the whole call instead of being cut short.
        if (Count >= Capacity) Fail();
        Out[Count++] = b;
    }
};

// Output into a heap block that grows (at least doubling) up to a limit, so that a stream
// that claims a large size gets memory only as its output is really produced.
struct THeapSink {
    explicit THeapSink(uint32_t Limit) : Block(Limit) {}

    void Put(uint8_t b) {
        if (Count >= Block.Capacity()) Grow();
        Block.Data()[Count++] = b;
    }
    void Grow() {
        const uint64_t capacity = Block.Capacity();
        // Capacities run 4096, 8192 and so on, clipped to the limit. At the limit GrowTo returns
        // false, which ends the call with 0.
        if (!Block.GrowTo(capacity < 4096 ? 4096 : capacity * 2)) Fail();
    }
    uint8_t* Release() { return Block.Release(Count).release(); }

    TQVLGrowingHeapBlock Block;
    uint32_t Count = 0;
};

// Reads and checks the header, then decodes into Sink; 0 on any failure.
template <typename TSink>
int32_t DecodeStream(const void* In, int32_t InSize, TSink& Sink, TQVLPPMStats* Stats) noexcept {
    if (!In || InSize < static_cast<int32_t>(PPMHeaderSize)) return 0;
    const uint32_t header = LoadLE<uint32_t>(In);
    if (((header >> 12) & 0xF) != PPMVariantG) return 0;
    // Order and memory are stored less 1, in bits 0-3 and 4-11. Values 7 and 29 mean order 8 and
    // 30 MB. The field widths confine them to 1..16 and 1..256, so no further range check is
    // needed.
    const int32_t order = static_cast<int32_t>(header & 0xF) + 1;
    const int32_t memoryMB = static_cast<int32_t>((header >> 4) & 0xFF) + 1;
    try {
        TPPMModel model(order, static_cast<uint32_t>(memoryMB) << 20);
        if (!model.Allocate()) return 0;
        TRangeDecoder rc(static_cast<const uint8_t*>(In) + PPMHeaderSize,
                         static_cast<uint32_t>(InSize) - PPMHeaderSize);
        model.Decode(rc, Sink);
        if (Stats) Stats->Restarts = model.Restarts;
        return static_cast<int32_t>(Sink.Count);
    } catch (...) {
        return 0;
    }
}

bool ValidParams(int32_t Order, int32_t MemoryMB) {
    return Order >= 1 && Order <= MaxOrderLimit && MemoryMB >= 1 && MemoryMB <= MaxMemoryMB;
}

} // namespace

bool GetPPMModeParams(int32_t Mode, TQVLPPMParams& Params) noexcept {
    if (Mode < 1 || Mode > 9) return false;
    Params = ModeParams[Mode - 1];
    return true;
}

int32_t PPMCompressBound(int32_t InSize) noexcept {
    if (InSize < 0) return -1;
    // Adds 5% and 50 bytes, computed in 64 bits so that large sizes do not overflow: 1000 gives
    // 1100. Results above INT32_MAX are answered with -1, like negative sizes.
    int64_t bound = static_cast<int64_t>(InSize) + InSize / 20 + 50;
    return bound > INT32_MAX ? -1 : static_cast<int32_t>(bound);
}

int32_t PPMCompressBuffer(const void* In, int32_t InSize, void* Out, int32_t OutCapacity,
                          int32_t Order, int32_t MemoryMB, TQVLPPMStats* Stats) noexcept {
    // In may be null when InSize is 0; the end marker is still coded then.
    if (!ValidParams(Order, MemoryMB) || InSize < 0 || (InSize > 0 && !In) || !Out ||
        OutCapacity < static_cast<int32_t>(PPMHeaderSize))
        return 0;
    try {
        StoreLE<uint32_t>(Out, PPMHeaderWord(Order, MemoryMB));
        TPPMModel model(Order, static_cast<uint32_t>(MemoryMB) << 20);
        if (!model.Allocate()) return 0;
        TRangeEncoder rc(static_cast<uint8_t*>(Out) + PPMHeaderSize,
                         static_cast<uint32_t>(OutCapacity) - PPMHeaderSize);
        model.Encode(static_cast<const uint8_t*>(In), static_cast<uint32_t>(InSize), rc);
        if (Stats) Stats->Restarts = model.Restarts;
        return static_cast<int32_t>(PPMHeaderSize + rc.Position());
    } catch (...) {
        // Out may already hold the header and part of the stream, so its contents mean nothing
        // after a 0.
        return 0;
    }
}

int32_t PPMDecompressBuffer(const void* In, int32_t InSize, void* Out, int32_t OutCapacity,
                            TQVLPPMStats* Stats) noexcept {
    // A null Out is accepted with capacity 0; the first decoded byte then fails in the sink.
    if (OutCapacity < 0 || (OutCapacity > 0 && !Out)) return 0;
    TFixedSink sink{static_cast<uint8_t*>(Out), static_cast<uint32_t>(OutCapacity)};
    return DecodeStream(In, InSize, sink, Stats);
}

int32_t PPMDecompressToHeap(const void* In, int32_t InSize, int32_t MaxSize,
                            uint8_t*& Out) noexcept {
    Out = nullptr;
    if (MaxSize < 0) return 0;
    THeapSink sink{static_cast<uint32_t>(MaxSize)};
    int32_t n = DecodeStream(In, InSize, sink, nullptr);
    // The caller owns the block only when bytes were produced. Otherwise Out stays null and the
    // sink frees what it holds.
    if (n > 0) Out = sink.Release();
    return n;
}

} // namespace qvl
