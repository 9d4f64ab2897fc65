/*
 * Holds the table of fuzz targets: a name, a Run function that feeds arbitrary bytes to one reader
 * of the engine, and a Seed function that supplies starting inputs, usually by calling the
 * matching writer. The libFuzzer entry finds its target by name with FindFuzzTarget and then calls
 * Run for each input. Run typically takes selector bytes off the front with TInput, wraps the rest
 * as a stream, a page store or a file, and drives the reader inside Guarded. Run and Seed of a
 * target must agree byte for byte on that layout, so a change to one needs the same change in the
 * other. Targets that need a real file share one temporary database file per process, and some
 * swap the file layer or a static setting and put it back, so they must not run side by side in
 * one process.
 */
#include "fuzz/readers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "codec/compressed_blob_stream.h"
#include "codec/compression.h"
#include "codec/crypto_buffer.h"
#include "codec/envelopes.h"
#include "codec/ppm_coder.h"
#include "core/bits_array.h"
#include "core/crc32.h"
#include "core/memory_manager.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/object_name_array.h"
#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/stream_helpers.h"
#include "core/variant.h"
#include "core/wide_string_list.h"
#include "engines/file/database_file.h"
#include "engines/file/database_journal.h"
#include "engines/file/database_log.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/disk_record_manager.h"
#include "engines/file/file_io.h"
#include "engines/file/internal_db_file.h"
#include "engines/file/system_directory.h"
#include "engines/file/table_list_file.h"
#include "engines/file/table_lock_file.h"
#include "engines/file/table_page_maps.h"
#include "engines/memory/memory_record_manager.h"
#include "platform/endian.h"
#include "sqlexpr/date_formater.h"
#include "sqlexpr/expression.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/btree/btree_key_path.h"
#include "storage/btree/btree_keys.h"
#include "storage/btree/btree_page.h"
#include "storage/page/memory_page_manager.h"
#include "storage/page/page.h"
#include "storage/page/page_arrays.h"
#include "storage/page/page_manager.h"
#include "storage/page/temporary_page_manager.h"
#include "storage/schema/constraint_def.h"
#include "storage/schema/constraint_defs.h"
#include "storage/schema/field_defs.h"
#include "storage/schema/index_def.h"
#include "storage/schema/index_defs.h"
#include "storage/schema/record_buffer.h"
#include "storage/schema/sequence_defs.h"
#include "storage/schema/view_def.h"
#include "storage/schema/view_defs.h"
#include "storage/table/table_data.h"
#include "tests/engines/file/fault_file_io.h"
#include "tests/engines/file/ledger_kit.h"
#include "tests/storage/engine_test_stubs.h"

namespace qvl::fuzz {

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

// A memory stream holding Size bytes of Data, positioned at 0.
std::unique_ptr<TQVLMemoryStream> StreamOf(const uint8_t* Data, size_t Size) {
    // An empty input is not written at all, so a null Data with Size 0 is fine here. Size has to
    // fit an Int32, since that is what Write takes.
    auto stream = std::make_unique<TQVLMemoryStream>();
    if (Size > 0) stream->Write(Data, static_cast<int32_t>(Size));
    // Writing leaves the position behind the last byte; without this seek a reader would start at
    // the end and find nothing to read.
    stream->Seek(0, soBeginning);
    return stream;
}

Bytes BytesOf(TQVLMemoryStream& Stream) {
    // A null memory pointer gives empty Bytes, so a stream that was never written to still makes a
    // valid, empty seed and no range is built from null.
    const auto* p = Stream.GetMemory();
    return p == nullptr ? Bytes() : Bytes(p, p + Stream.GetSize());
}

// Prefix bytes put before a writer's output (selectors and parameters of a target).
Bytes Join(std::initializer_list<uint8_t> Prefix, const Bytes& Rest) {
    // Join({1}, {0xAA, 0xBB}) gives 01 AA BB. The Run function takes the prefix off again with
    // TInput, in the same order.
    Bytes out(Prefix);
    out.insert(out.end(), Rest.begin(), Rest.end());
    return out;
}

// Runs Body; a clean EQVLException is a right answer. True when Body ran through.
// Reads the input's leading bytes; missing ones read as 0.
class TInput {
public:
    // Keeps the pointer and copies nothing, so the input buffer has to outlive this object and
    // whatever Rest() hands out.
    TInput(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
    // Past the end it returns 0 and leaves FPos where it is. A short input therefore still decodes
    // to a complete set of parameters, the missing ones being 0, and no reader of a prefix needs a
    // length check of its own.
    uint8_t U8() { return FPos < FSize ? FData[FPos++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    // Rest() and RestSize() describe the unread tail. After three U8 calls on a 10-byte input,
    // Rest() points at byte 3 and RestSize() is 7; once the input is used up, RestSize() is 0.
    const uint8_t* Rest() const { return FData + std::min(FPos, FSize); }
    size_t RestSize() const { return FSize - std::min(FPos, FSize); }

private:
    const uint8_t* FData;
    size_t FSize;
    // Index of the next unread byte. It never passes FSize, because U8 moves it only while it is
    // below.
    size_t FPos = 0;
};

// Repeats one sentence with a growing number and cuts the result to exactly Length. A round is 46
// characters while the number has one digit, so Text(300) takes seven rounds (322 characters) and
// drops the last 22. The same Length gives the same text on every call, which keeps the seeds
// reproducible.
std::string Text(size_t Length) {
    std::string s;
    for (size_t i = 0; s.size() < Length; ++i)
        s += "the quick brown fox jumps over the lazy dog " + std::to_string(i) + " ";
    s.resize(Length);
    return s;
}

// The crypto parameters of the targets that decrypt: algorithm and mode from the input, a
// password (odd selector) or a raw key.
TQVLCryptoInfo CryptoOf(uint8_t Algorithm, uint8_t Mode, bool Password) {
    // The password and the raw key are constants, so a seed encrypted by a Seed function can be
    // decrypted by the Run function that gets the same selector bytes. Algorithm and Mode are
    // stored unchecked; the callers that take them from the input reduce them to the known range
    // first.
    TQVLCryptoInfo info;
    info.CryptoAlgorithm = Algorithm;
    info.CryptoMode = Mode;
    if (Password) {
        info.Password = "fuzz password";
    } else {
        for (int i = 0; i < 32; ++i)
            info.KeyInfo.Key[i] = static_cast<uint8_t>(i * 7 + 1);
        info.KeyInfo.KeySize = 32;
    }
    return info;
}

// ---------------------------------------------------------------------------------------------
// Values and parameters

bool RunValue(const uint8_t* Data, size_t Size) {
    // A round trip: whatever the reader accepts must also be writable and readable a second time.
    // The two values are not compared, so the target looks for crashes and memory errors in the
    // three steps, not for a changed value.
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        TQVLVariant value;
        value.LoadFromStream(*in);
        // What was read writes again and reads back.
        TQVLMemoryStream out;
        value.SaveToStream(out);
        // The second read has to begin at the first byte written, not at the position SaveToStream
        // left.
        out.Seek(0, soBeginning);
        TQVLVariant again;
        again.LoadFromStream(out);
    });
}

std::vector<Bytes> SeedValue() {
    std::vector<Bytes> seeds;
    // Makes a new variant and a new stream for each seed, so no seed carries anything over from
    // the one before. Set receives the empty variant and gives it its type and value.
    auto save = [&](auto Set) {
        TQVLVariant v;
        Set(v);
        TQVLMemoryStream s;
        v.SaveToStream(s);
        seeds.push_back(BytesOf(s));
    };
    save([](TQVLVariant& v) { v.SetAsInteger(-42); });
    save([](TQVLVariant& v) { v.SetAsInt64(1234567890123); });
    save([](TQVLVariant& v) { v.SetAsDouble(3.25); });
    save([](TQVLVariant& v) { v.SetAsExtended(2.5L); });
    save([](TQVLVariant& v) { v.SetAsString("text value"); });
    save([](TQVLVariant& v) { v.SetAsWideString(u"wide text"); });
    save([](TQVLVariant& v) { v.SetAsBoolean(true); });
    save([](TQVLVariant& v) { v.SetAsCurrency(12.5); });
    save([](TQVLVariant& v) { v.SetNull(bftVarchar); });
    return seeds;
}

bool RunParams(const uint8_t* Data, size_t Size) {
    // The loaded list is also hashed before it is saved, so a list that was read from damaged
    // bytes has to survive being walked by both.
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        TQVLSQLParams params;
        params.LoadFromStream(*in);
        (void)params.GetHashValue();
        TQVLMemoryStream out;
        params.SaveToStream(out);
    });
}

// Two seeds: a list with an integer, a wide string and a parameter without a value, and a list
// with no parameters at all.
std::vector<Bytes> SeedParams() {
    TQVLSQLParams params;
    TQVLSQLParam* a = params.AddCreated();
    a->SetName(u"A");
    a->SetAsInteger(7);
    TQVLSQLParam* b = params.AddCreated();
    b->SetName(u"Name");
    b->SetAsWideString(u"value");
    // This parameter gets a name and nothing else, so the stream also holds one whose value was
    // never set.
    params.AddCreated()->SetName(u"Empty");
    TQVLMemoryStream s;
    params.SaveToStream(s);
    TQVLSQLParams none;
    TQVLMemoryStream e;
    none.SaveToStream(e);
    return {BytesOf(s), BytesOf(e)};
}

// ---------------------------------------------------------------------------------------------
// String lists and the arrays' stream forms

bool RunStringList(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // Bit 0 chooses the reader: 1 for wide strings, 0 for narrow ones. The other bits are ignored,
    // so half of all byte values lead to each reader.
    const uint8_t form = input.U8();
    return Guarded([&] {
        auto in = StreamOf(input.Rest(), input.RestSize());
        if (form & 1) {
            std::vector<WideString> list;
            LoadWideStringsFromStream(list, *in, 1);
        } else {
            std::vector<AnsiString> list;
            LoadStringsFromStream(list, *in, 1);
        }
    });
}

std::vector<Bytes> SeedStringList() {
    // The empty string in the middle and the characters beyond ASCII bring a zero length and
    // multi-byte text into the seed.
    const std::vector<WideString> list{u"first", u"", u"third item \u00e9\u4e2d"};
    TQVLMemoryStream s;
    SaveWideStringsToStream(list, s, 1);
    // Both seeds carry the bytes of the wide writer; only the selector differs. The narrow reader
    // thus starts from a stream that was laid out for the other form.
    return {Join({0}, BytesOf(s)), Join({1}, BytesOf(s))};
}

bool RunWideStringList(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // Bit 0 set reads the form of LoadWideStringListFromStream, clear reads the form of the list's
    // own LoadFromStream.
    const uint8_t form = input.U8();
    return Guarded([&] {
        auto in = StreamOf(input.Rest(), input.RestSize());
        TQVLWideStringList list;
        if (form & 1)
            LoadWideStringListFromStream(list, *in, 1);
        else
            list.LoadFromStream(*in);
        // Whichever form was read, the list is written back in its own form, so both readers end
        // in the same writer.
        TQVLMemoryStream out;
        list.SaveToStream(out);
    });
}

std::vector<Bytes> SeedWideStringList() {
    TQVLWideStringList list;
    list.Add(u"alpha");
    list.Add(u"beta");
    list.Add(u"");
    list.Add(u"gamma \u00fc");
    TQVLMemoryStream own, form;
    list.SaveToStream(own);
    SaveWideStringListToStream(&list, form, 1);
    // The selectors mirror the branch in RunWideStringList: 0 goes with the list's own form and 1
    // with the helper's. Swapping them would hand each reader the other's bytes.
    return {Join({0}, BytesOf(own)), Join({1}, BytesOf(form))};
}

bool RunBitsArray(const uint8_t* Data, size_t Size) {
    // Saving after loading makes the array use the size it has just read, so a bit count that does
    // not fit the bits behind it can show up here and not only in the load.
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        TQVLBitsArray bits;
        bits.LoadFromStream(*in);
        TQVLMemoryStream out;
        bits.SaveToStream(out);
    });
}

std::vector<Bytes> SeedBitsArray() {
    std::vector<Bytes> seeds;
    // The sizes cover an empty array, a single bit, a count that ends inside a byte (13) and one
    // that fills whole bytes (200 bits are 25 bytes). Every third bit is set: for 13 these are
    // bits 0, 3, 6, 9 and 12.
    for (int32_t n : {0, 1, 13, 200}) {
        TQVLBitsArray bits;
        bits.SetSize(n);
        for (int32_t i = 0; i < n; i += 3)
            bits.SetBit(i, true);
        TQVLMemoryStream s;
        bits.SaveToStream(s);
        seeds.push_back(BytesOf(s));
    }
    return seeds;
}

bool RunObjectNameArray(const uint8_t* Data, size_t Size) {
    // Loads the names and writes them straight back, so the writer also meets whatever odd names
    // the reader let through.
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        TQVLObjectNameArray names;
        names.LoadFromStream(*in);
        TQVLMemoryStream out;
        names.SaveToStream(out);
    });
}

std::vector<Bytes> SeedObjectNameArray() {
    TQVLObjectNameArray names;
    names.Add(u"TABLE1");
    names.Add(u"view_two");
    names.Add(u"x");
    TQVLMemoryStream s;
    names.SaveToStream(s);
    // The second seed is an array without names, the shortest stream the writer makes.
    TQVLObjectNameArray none;
    TQVLMemoryStream e;
    none.SaveToStream(e);
    return {BytesOf(s), BytesOf(e)};
}

// ---------------------------------------------------------------------------------------------
// Crypto parameters and header

bool RunCryptoParams(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // Bit 0 of the first byte becomes the loader's last argument. It has to match the last
    // argument the parameters were saved with, or the loader expects another layout.
    const bool skip = input.U8() & 1;
    return Guarded([&] {
        auto in = StreamOf(input.Rest(), input.RestSize());
        TQVLCryptoInfo info;
        LoadCryptoParamsFromStream(info, *in, 1, skip);
        // The parameters read key a cipher.
        // 48 bytes: whole blocks of 8, 16 and 24 bytes, as ECB needs.
        uint8_t buffer[48] = {};
        // Encrypting makes the loaded algorithm, mode and key settings reach the cipher set-up;
        // loading alone would accept values that nothing then uses.
        EncryptBuffer(info, buffer, sizeof(buffer));
    });
}

std::vector<Bytes> SeedCryptoParams() {
    std::vector<Bytes> seeds;
    for (const bool password : {false, true}) {
        TQVLCryptoInfo info = CryptoOf(craBlowfish, acmCBC, password);
        info.UseInitVector = true;
        info.InitVectorSize = 16;
        TQVLMemoryStream s;
        SaveCryptoParamsToStream(info, s, 1);
        // These streams are saved with the default last argument of the writer, hence the selector
        // 0.
        seeds.push_back(Join({0}, BytesOf(s)));
    }
    TQVLMemoryStream skipped;
    // Here the writer's last argument is true, so the seed begins with 1 and RunCryptoParams reads
    // it with skip set.
    SaveCryptoParamsToStream(CryptoOf(craRijndael_256, acmCTS, false), skipped, 1, true);
    seeds.push_back(Join({1}, BytesOf(skipped)));
    return seeds;
}

bool RunCryptoHeader(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // The remainder keeps the selector within 0 to MaxCryptoAlgorithm, and the next line does the
    // same for the mode. All byte values thus lead to a known cipher, and the run is spent on the
    // header rather than on refusing the selector.
    const uint8_t algorithm = input.U8() % (MaxCryptoAlgorithm + 1);
    const uint8_t mode = input.U8() % (MaxCryptoMode + 1);
    // An input shorter than a header leaves the remaining bytes 0 and a longer one is cut, so the
    // check gets a full header in either case.
    uint8_t raw[sizeof(TQVLCryptoHeader)] = {};
    std::memcpy(raw, input.Rest(), std::min(input.RestSize(), sizeof(raw)));
    TQVLCryptoHeader header;
    // The header is filled through a byte copy, since the input pointer has no guaranteed
    // alignment for the struct.
    std::memcpy(&header, raw, sizeof(header));
    bool valid = false;
    const bool ran = Guarded(
        [&] { valid = IsCryptoHeaderValid(header, CryptoOf(algorithm, mode, algorithm & 1)); });
    // True needs both: the check ran without an exception and it accepted the header. A header
    // that was refused in the normal way gives false.
    return ran && valid;
}

std::vector<Bytes> SeedCryptoHeader() {
    std::vector<Bytes> seeds;
    for (const uint8_t algorithm : {craRijndael_128, craBlowfish, craDES_Triple_24}) {
        TQVLCryptoHeader header{};
        // Uses the same rule as RunCryptoHeader, where an odd algorithm number means the password
        // and an even one the raw key. With another rule here the header would be made under a key
        // the run does not use.
        MakeCryptoHeader(CryptoOf(algorithm, acmCBC, algorithm & 1), header);
        Bytes raw(sizeof(header));
        std::memcpy(raw.data(), &header, sizeof(header));
        seeds.push_back(Join({algorithm, acmCBC}, raw));
    }
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// Decompressors: the expected size (Int32, at most 16 MB here: callers pass a block size),
// then the compressed bytes.

bool Decompress(TQVLCompressionAlgorithm Algorithm, const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // The remainder is taken while the value is still unsigned, so the result lies between 0 and
    // 16777215 and cannot turn negative in the cast. A stored 0x01000005 becomes 5.
    int32_t expected = static_cast<int32_t>(input.U32() % (16u << 20));
    TQVLHeapBlock out;
    // The result of DecompressBuffer is returned as it is, without Guarded. Damaged data is
    // expected to come back as false, and an exception from here would reach the fuzzer entry,
    // which does not catch it.
    return DecompressBuffer(Algorithm, input.Rest(), static_cast<int32_t>(input.RestSize()),
                            expected, out);
}

std::vector<Bytes> SeedDecompress(TQVLCompressionAlgorithm Algorithm) {
    std::vector<Bytes> seeds;
    // Three lengths and two modes give up to six seeds for each algorithm. One byte of text hardly
    // compresses, and 5000 bytes repeat the sentence often.
    for (size_t length : {size_t(1), size_t(300), size_t(5000)}) {
        const std::string text = Text(length);
        for (const uint8_t mode : {uint8_t(1), uint8_t(6)}) {
            TQVLHeapBlock out;
            int32_t outSize = 0;
            // A combination the compressor refuses is left out, so the number of seeds depends on
            // the algorithm and nothing here may count on six.
            if (!CompressBuffer(Algorithm, mode, text.data(), static_cast<int32_t>(text.size()),
                                out, outSize))
                continue;
            // The first four bytes hold the size of the uncompressed text, which Decompress reads
            // back as expected. For 300 characters they are 2C 01 00 00.
            Bytes seed(4);
            StoreLE<int32_t>(seed.data(), static_cast<int32_t>(text.size()));
            seed.insert(seed.end(), out.get(), out.get() + outSize);
            seeds.push_back(seed);
        }
    }
    return seeds;
}

// A target's Run gets only bytes and a length, so the algorithm is bound in these small functions.
// Their inputs therefore carry no algorithm byte and start directly with the expected size.
bool RunZlib(const uint8_t* Data, size_t Size) {
    return Decompress(acaZLIB, Data, Size);
}
bool RunBZip2(const uint8_t* Data, size_t Size) {
    return Decompress(acaBZIP, Data, Size);
}
bool RunPPM(const uint8_t* Data, size_t Size) {
    return Decompress(acaPPM, Data, Size);
}
std::vector<Bytes> SeedZlib() {
    return SeedDecompress(acaZLIB);
}
std::vector<Bytes> SeedBZip2() {
    return SeedDecompress(acaBZIP);
}
std::vector<Bytes> SeedPPM() {
    return SeedDecompress(acaPPM);
}

// The CRC's two ways (the carry-less folding, when the processor has it, and zlib's loop) over
// the bytes after a 4-byte start value: they must give the same register, whole and when run in
// two pieces cut where the input's last byte says.
bool RunCRC32(const uint8_t* Data, size_t Size) {
    // With fewer than four bytes there is no start value to read. The register then starts as all
    // ones and, as skip covers the whole input, no data bytes are left either.
    const uint32_t start = Size >= 4 ? LoadLE<uint32_t>(Data) : 0xFFFFFFFFu;
    const size_t skip = std::min<size_t>(Size, 4);
    const uint8_t* p = Data + skip;
    // The length is capped at 2^30 before the cast so that it fits the Int32 that CalcCRC32 takes.
    const auto n = static_cast<int32_t>(std::min<size_t>(Size - skip, 1 << 30));
    // The switch holds for the whole process, not for one call, so it is set before each of the
    // two calculations. After the run the hardware way stays switched on.
    SetCRC32Hardware(false);
    const uint32_t plain = CalcCRC32(start, p, n);
    SetCRC32Hardware(true);
    const uint32_t fast = CalcCRC32(start, p, n);
    // The cut lies between 0 and n, both included, so one of the pieces may be empty. With n = 20
    // and a last byte of 45 it is 45 % 21 = 3, which gives pieces of 3 and 17 bytes.
    const int32_t cut = n > 0 ? int32_t(p[n - 1]) % (n + 1) : 0;
    // The register the first piece returns is the start value of the second. That is the property
    // callers need when they sum data in parts.
    const uint32_t pieces = CalcCRC32(CalcCRC32(start, p, cut), p + cut, n - cut);
    // Thrown outside Guarded and not an EQVLException, so it passes through the fuzzer entry and
    // ends the process as a finding.
    if (fast != plain || pieces != plain) throw std::logic_error("CRC-32 ways disagree");
    return true;
}
std::vector<Bytes> SeedCRC32() {
    std::vector<Bytes> seeds;
    // Less the 4-byte start value, the last five sizes leave 15, 20, 64, 127 and 4103 data bytes,
    // which lie on and around multiples of 16 and 64. The sizes 0 and 3 take the branch with the
    // default start value.
    for (size_t n : {0u, 3u, 19u, 24u, 68u, 131u, 4096u + 4u + 7u}) {
        Bytes seed(n);
        // The term i >> 5 changes the pattern every 32 bytes, so blocks that were swapped or
        // folded twice would not cancel out unnoticed.
        for (size_t i = 0; i < n; ++i) seed[i] = uint8_t(i * 131 + (i >> 5));
        seeds.push_back(seed);
    }
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// Compressed BLOB stream: the 32-byte descriptor, a flags byte, a 16-bit chunk size, then the
// underlying stream's bytes. Flags: 0x01 repair, 0x02 SetSize(0), 0x04 read everything in
// chunks, 0x08 write one byte at the end, 0x10 open as a new value, 0x20 cut to half the size,
// 0x40 read one chunk from the middle.

bool RunBLOBStream(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // Read through U8, so a short input gives a descriptor whose missing bytes are 0 rather than
    // uninitialised memory.
    uint8_t raw[sizeof(TQVLBLOBDescriptor)];
    for (auto& b : raw)
        b = input.U8();
    TQVLBLOBDescriptor d;
    // The fields are decoded one at a time at fixed offsets (0, 4, 12, 20, 28, 29, 30, 31). The
    // input layout then does not depend on how the compiler pads the struct. SeedBLOBStream writes
    // the same offsets.
    d.BlockSize = LoadLE<int32_t>(raw);
    d.NumBlocks = LoadLE<int64_t>(raw + 4);
    d.UncompressedSize = LoadLE<int64_t>(raw + 12);
    d.StartPosition = LoadLE<int64_t>(raw + 20);
    // Cast without any reduction, so numbers that name no algorithm reach the stream, which has to
    // refuse them itself.
    d.CompressionAlgorithm = static_cast<TQVLCompressionAlgorithm>(raw[28]);
    d.CompressionMode = raw[29];
    d.Reserved[0] = raw[30];
    d.Reserved[1] = raw[31];
    const uint8_t flags = input.U8();
    // At least 1, so the buffer is never empty and the reads below always ask for a byte or more.
    const int32_t chunk = std::max<int32_t>(input.U16(), 1);
    // Created before blob and outside the guarded part: blob works on it by reference, so it has
    // to outlive blob, also when an exception ends the run early.
    auto under = StreamOf(input.Rest(), input.RestSize());
    return Guarded([&] {
        TQVLCompressedBLOBStream blob(*under, flags & 0x01, flags & 0x10, d);
        std::vector<uint8_t> buffer(static_cast<size_t>(chunk));
        // The flags are acted on in the order of the code, not of their bits: read all, read the
        // middle, halve, append, empty. The flags 0x22 therefore cut the value to half its size
        // and then to nothing.
        if (flags & 0x04) {
            blob.Seek(0, soBeginning);
            while (blob.Read(buffer.data(), chunk) > 0) {
            }
        }
        if (flags & 0x40) {
            // The position comes from the size the stream reports, so a descriptor with a false
            // UncompressedSize leads the seek to a block that may not exist.
            blob.Seek(blob.GetSize() / 2, soBeginning);
            blob.Read(buffer.data(), chunk);
        }
        if (flags & 0x20) blob.SetSize(blob.GetSize() / 2);
        if (flags & 0x08) {
            // After a cut by 0x20 the end is the new, shorter one, so together the two flags
            // append to a value that was just shortened.
            blob.Seek(0, soEnd);
            const uint8_t one = 0x5A;
            blob.Write(&one, 1);
        }
        if (flags & 0x02) blob.SetSize(0);
        (void)blob.GetCompressionRate();
    });
}

std::vector<Bytes> SeedBLOBStream() {
    std::vector<Bytes> seeds;
    const std::string text = Text(2500);
    for (const auto algorithm : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
        TQVLMemoryStream under;
        // Four foreign bytes come first, so the value begins at StartPosition 4. A reader that
        // took position 0 for the start would fail on the seeds at once.
        under.Write("head", 4);
        TQVLBLOBDescriptor d{};
        // The 2500 bytes of text do not fill whole blocks of 1000: two are full and the third
        // holds 500 bytes.
        d.BlockSize = 1000;
        d.StartPosition = 4;
        d.CompressionAlgorithm = algorithm;
        d.CompressionMode = 6;
        {
            TQVLCompressedBLOBStream blob(under, false, true, d);
            blob.Write(text.data(), static_cast<int32_t>(text.size()));
            // The descriptor is fetched after the write, as only then does it hold the number of
            // blocks and the size. The one passed in had just the block size, the start and the
            // algorithm.
            d = blob.GetBLOBDescriptor();
        }
        uint8_t raw[sizeof(TQVLBLOBDescriptor)];
        StoreLE<int32_t>(raw, d.BlockSize);
        StoreLE<int64_t>(raw + 4, d.NumBlocks);
        StoreLE<int64_t>(raw + 12, d.UncompressedSize);
        StoreLE<int64_t>(raw + 20, d.StartPosition);
        raw[28] = d.CompressionAlgorithm;
        raw[29] = d.CompressionMode;
        raw[30] = raw[31] = 0;
        // 0x04 reads everything, 0x4D (0x40, 0x08, 0x04 and 0x01) opens for repair, reads all,
        // reads the middle and appends, and 0x22 halves and then empties. With four algorithms
        // that makes twelve seeds.
        for (const uint8_t flags : {uint8_t(0x04), uint8_t(0x4D), uint8_t(0x22)}) {
            Bytes seed(raw, raw + sizeof(raw));
            seed.push_back(flags);
            seed.push_back(0x00);
            seed.push_back(0x03); // chunks of 768 bytes
            const Bytes body = BytesOf(under);
            seed.insert(seed.end(), body.begin(), body.end());
            seeds.push_back(seed);
        }
    }
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// Envelopes: compression algorithm, crypto algorithm and mode bytes, then the envelope.

bool RunBufferEnvelope(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    // Reduces the byte to 0 to 3. The two lines after it keep the crypto selectors within the
    // known range in the same way.
    const auto compression = static_cast<TQVLCompressionAlgorithm>(input.U8() % 4);
    const uint8_t algorithm = input.U8() % (MaxCryptoAlgorithm + 1);
    const uint8_t mode = input.U8() % (MaxCryptoMode + 1);
    const TQVLCryptoInfo crypto = CryptoOf(algorithm, mode, algorithm & 1);
    bool decoded = false;
    const bool ran = Guarded([&] {
        int32_t size = static_cast<int32_t>(input.RestSize());
        void* buffer = nullptr;
        // With nothing left after the three selector bytes, buffer stays null and the decoder is
        // called with a null pointer and size 0.
        if (size > 0) {
            // The bytes are copied into memory of the shared memory manager because the same
            // manager releases the buffer afterwards. The fuzzer's own input buffer must be
            // neither changed nor freed.
            buffer = SharedMemoryManager().GetMem(size);
            std::memcpy(buffer, input.Rest(), static_cast<size_t>(size));
        }
        try {
            decoded = DecryptAndDecompressBuffer(crypto, compression, 6, size, buffer);
        } catch (...) {
            // The buffer is released on this way out as well and the exception goes on to Guarded.
            // Without the release, inputs that fail would leak, and a leak checker would report
            // those instead of real findings.
            if (buffer != nullptr) SharedMemoryManager().FreeAndNilMem(buffer);
            throw;
        }
        if (buffer != nullptr) SharedMemoryManager().FreeAndNilMem(buffer);
    });
    // An envelope that was refused without an exception gives false too, so true means that it was
    // really decoded.
    return ran && decoded;
}

std::vector<Bytes> SeedBufferEnvelope() {
    std::vector<Bytes> seeds;
    std::string text = Text(3000);
    for (const auto compression : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
        for (const uint8_t algorithm : {craNone, craBlowfish, craRijndael_128}) {
            // The pair with neither compression nor encryption is skipped; the other eleven of the
            // twelve pairs become seeds.
            if (compression == acaNone && algorithm == craNone) continue;
            const TQVLCryptoInfo crypto = CryptoOf(algorithm, acmCBC, algorithm & 1);
            int32_t outSize = 0;
            void* out = nullptr;
            CompressAndEncryptBuffer(crypto, compression, 6, outSize, out,
                                     static_cast<int32_t>(text.size()), text.data());
            const auto* p = static_cast<const uint8_t*>(out);
            // The bytes are copied into the seed before the next statement gives the writer's
            // buffer back to its manager.
            seeds.push_back(
                Join({uint8_t(compression), algorithm, uint8_t(acmCBC)}, Bytes(p, p + outSize)));
            SharedMemoryManager().FreeAndNilMem(out);
        }
    }
    return seeds;
}

// Stream envelope: as the buffer envelope's head, then a 16-bit block size (0 is 65536).
bool RunStreamEnvelope(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    const auto compression = static_cast<TQVLCompressionAlgorithm>(input.U8() % 4);
    const uint8_t algorithm = input.U8() % (MaxCryptoAlgorithm + 1);
    const uint8_t mode = input.U8() % (MaxCryptoMode + 1);
    const uint16_t storedBlockSize = input.U16();
    // 16 bits cannot hold 65536, so 0 stands for it. This also means that the block size is never
    // 0.
    const int32_t blockSize = storedBlockSize == 0 ? 65536 : storedBlockSize;
    const TQVLCryptoInfo crypto = CryptoOf(algorithm, mode, algorithm & 1);
    return Guarded([&] {
        // Both streams live inside the guarded part, so what was decoded up to an exception is
        // released with them.
        auto source = StreamOf(input.Rest(), input.RestSize());
        TQVLMemoryStream dest;
        DecryptAndDecompressStream(crypto, compression, 6, nullptr, dest, *source, blockSize);
    });
}

std::vector<Bytes> SeedStreamEnvelope() {
    std::vector<Bytes> seeds;
    const std::string text = Text(5000);
    for (const auto compression : {acaNone, acaZLIB, acaBZIP, acaPPM}) {
        for (const uint8_t algorithm : {craNone, craBlowfish, craTwofish_128}) {
            if (compression == acaNone && algorithm == craNone) continue;
            // 5000 bytes in blocks of 7 make 714 full blocks and a last one of 2 bytes. With 2000
            // there are two full blocks and one of 1000. The small size keeps the blocks shorter
            // than a cipher's own block of 8 or 16 bytes.
            const uint16_t blockSize = compression == acaNone ? 7 : 2000;
            TQVLMemoryStream source, body;
            source.Write(text.data(), static_cast<int32_t>(text.size()));
            // The text was written through the same stream object, so it must be rewound before
            // the writer can read it.
            source.Seek(0, soBeginning);
            CompressAndEncryptStream(CryptoOf(algorithm, acmCFB, algorithm & 1), compression, 6,
                                     nullptr, body, source, blockSize);
            // The block size is stored low byte first: 2000 becomes D0 07. The reader needs the
            // same size the writer used, so it travels in the seed.
            seeds.push_back(Join({uint8_t(compression), algorithm, uint8_t(acmCFB),
                                  uint8_t(blockSize & 0xFF), uint8_t(blockSize >> 8)},
                                 BytesOf(body)));
        }
    }
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// Definition lists

// The engine version byte: 0 reads the older form, anything else the current one.
double EngineVersionOf(uint8_t Selector) {
    // The seeds and the run both go through this function, so a selector byte leads to the same
    // version for writing and for reading.
    return Selector == 0 ? 0.0 : 2.1;
}

// A field list and an index list, then for every index its key layout and a key made from a
// record of NULLs, as a table opening them would.
bool RunFieldAndIndexDefs(const uint8_t* Data, size_t Size) {
    TInput input(Data, Size);
    const double version = EngineVersionOf(input.U8());
    return Guarded([&] {
        auto in = StreamOf(input.Rest(), input.RestSize());
        TQVLFieldDefs fields;
        // Has to be set before LoadFromStream, since the version decides which form of the list is
        // read.
        fields.FEngineVersion = version;
        fields.LoadFromStream(*in);
        TQVLIndexDefs indexes;
        // The index list follows the field list in the same stream, with nothing between them. A
        // field list that reads too much or too little therefore also shifts the start of the
        // index list.
        indexes.LoadFromStream(*in);
        // The offsets have to be computed before the record size is asked for and before any key
        // is built, as both follow from where the fields lie in the record.
        fields.RecalcFieldOffsets();
        // A field list may load empty; the size is then raised to 1 so that a block can still be
        // allocated.
        const int32_t recordSize = std::max(fields.GetMemoryRecordBufferSize(), 1);
        TScopedMemoryBlock record(recordSize, true);
        fields.ApplyDefaultValuesToRecordBuffer(record.Data(), recordSize);
        for (int32_t i = 0; i < indexes.Count(); ++i) {
            TQVLBTreeKeyRef keyRef;
            // Brings together an index and the fields it names, both from the input. An index may
            // name a field that is not in the list or repeat a column, and this is where that
            // shows.
            keyRef.Assign(*indexes.GetIndexDef(i), &fields);
            void* key = keyRef.AllocKeyBuffer();
            try {
                keyRef.MakeKeyFromRecordBuffer(record.Data(), recordSize, key);
            } catch (...) {
                // The key buffer is a plain pointer without an owner, so it is freed here before
                // the exception goes on, and on the normal way just below.
                TQVLBTreeKeyRef::FreeAndNilKeyBuffer(key);
                throw;
            }
            TQVLBTreeKeyRef::FreeAndNilKeyBuffer(key);
        }
    });
}

// Used by the definition seeds, the disk table and the B-tree layout alike. The fields keep the
// order of the calls, and code that asks for field N relies on it.
void AddField(TQVLFieldDefs& Fields, const char16_t* Name, TQVLAdvancedFieldType Type,
              int32_t Size) {
    TQVLFieldDef* def = Fields.AddCreated();
    def->SetName(Name);
    def->SetFieldDefDataType(Type, Size);
}

std::vector<Bytes> SeedFieldAndIndexDefs() {
    std::vector<Bytes> seeds;
    // One seed for each version form. The selector is both the argument that sets the version here
    // and the first byte of the seed.
    for (const uint8_t selector : {uint8_t(0), uint8_t(1)}) {
        TQVLFieldDefs fields;
        fields.FEngineVersion = EngineVersionOf(selector);
        AddField(fields, u"ID", aftInteger, 0);
        AddField(fields, u"NAME", aftString, 40);
        AddField(fields, u"WIDE", aftWideChar, 10);
        AddField(fields, u"PHOTO", aftBlob, 0);
        AddField(fields, u"SEQ", aftAutoInc, 0);
        // Gives the field NAME a default, so ApplyDefaultValuesToRecordBuffer has a value to write
        // in RunFieldAndIndexDefs.
        fields.GetDef(1)->FDefaultValue->SetAsString("none");
        TQVLIndexDefs indexes;
        TQVLIndexDef* pk = indexes.AddCreated();
        pk->SetName(u"PK");
        pk->FPrimary = true;
        pk->FUnique = true;
        pk->SetColumnCount(1);
        pk->GetIndexColumn(0).SetFieldName(u"ID");
        // The second index has two columns, one case-insensitive and one descending, so the key
        // layout is built with options that the primary key does not use.
        TQVLIndexDef* byName = indexes.AddCreated();
        byName->SetName(u"BYNAME");
        byName->SetColumnCount(2);
        byName->GetIndexColumn(0).SetFieldName(u"NAME");
        byName->GetIndexColumn(0).FCaseInsensitive = true;
        byName->GetIndexColumn(1).SetFieldName(u"WIDE");
        byName->GetIndexColumn(1).FDescending = true;
        TQVLMemoryStream s;
        // Fields first, then indexes: the order in which RunFieldAndIndexDefs reads them.
        fields.SaveToStream(s);
        indexes.SaveToStream(s);
        seeds.push_back(Join({selector}, BytesOf(s)));
    }
    return seeds;
}

// One body for the constraint, sequence and view targets. TList needs a default constructor,
// LoadFromStream and SaveToStream, and the whole input is the list, without selector bytes.
template <class TList> bool RunList(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        TList list;
        list.LoadFromStream(*in);
        TQVLMemoryStream out;
        list.SaveToStream(out);
    });
}

// A single seed with one constraint of each of six kinds. A mutation of a kind byte can then turn
// one entry into another whose following bytes do not fit it.
std::vector<Bytes> SeedConstraintDefs() {
    TQVLConstraintDefs list;
    TQVLConstraintDefNotNull* notNull = list.AddNotNull();
    notNull->SetName(u"NN");
    notNull->SetNames(u"ID");
    TQVLConstraintDefCheck* check = list.AddCheck();
    check->SetName(u"CK");
    check->SetNames(u"AGE");
    check->FMinValue->SetAsInteger(0);
    check->FMaxValue->SetAsInteger(150);
    TQVLConstraintDefPrimary* pk = list.AddPK();
    pk->SetName(u"PK");
    pk->FIndexName = u"PK_INDEX";
    TQVLConstraintDefUnique* unique = list.AddUnique();
    unique->SetName(u"UQ");
    unique->FIndexName = u"UQ_INDEX";
    TQVLConstraintDefForeignKey* fk = list.AddFK();
    fk->SetName(u"FK");
    fk->FReferencedTableName = u"PARENT";
    TQVLConstraintDefForeignKeyAction* action = list.AddFKAction();
    action->SetName(u"FKA");
    action->FReferencedTableName = u"CHILD";
    TQVLMemoryStream s;
    list.SaveToStream(s);
    return {BytesOf(s)};
}

std::vector<Bytes> SeedSequenceDefs() {
    TQVLSequenceDefs list;
    TQVLSequenceDef* a = list.AddCreated();
    a->SetName(u"SEQ_A");
    a->FLastValue = 10;
    // The first sequence keeps its defaults apart from the last value. This second one counts down
    // (increment -5, minimum -100) and does not cycle, so signed values are in the stream as well.
    TQVLSequenceDef* b = list.AddCreated();
    b->SetName(u"SEQ_B");
    b->FDataType = bftSignedInt64;
    b->FMinValue = -100;
    b->FIncrement = -5;
    b->FCycled = false;
    TQVLMemoryStream s;
    list.SaveToStream(s);
    return {BytesOf(s)};
}

std::vector<Bytes> SeedViewDefs() {
    TQVLViewDefs list;
    TQVLWideStringList children, columns;
    children.Add(u"T1");
    children.Add(u"T2");
    columns.Add(u"A");
    // V1 has a column list and V2 below passes null for it, so the seed holds the stored form of
    // both cases.
    list.Add(std::make_unique<TQVLViewDef>(u"V1", u"SELECT A FROM T1, T2", children, &columns, true,
                                           u"a view"));
    list.Add(
        std::make_unique<TQVLViewDef>(u"V2", u"SELECT * FROM V1", children, nullptr, false, u""));
    TQVLMemoryStream s;
    list.SaveToStream(s);
    return {BytesOf(s)};
}

// ---------------------------------------------------------------------------------------------
// Memory record store

// Input: one byte choosing the record size (1 .. 64), then a record-manager block, then record
// images of that size, each loaded into the slot the block's flags give it. The loaded store is
// then walked both ways and numbered.
bool RunMemoryRecordBlock(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        // An input without the size byte ends the body early. This counts as having run through,
        // since nothing failed.
        if (Size < 1) return;
        // The byte 7 gives records of 8 bytes, 63 gives 64, and 64 wraps round to 1. The size is
        // never 0, which the loop over the record images relies on to make progress.
        const int32_t recordSize = 1 + Data[0] % 64;
        TQVLMemoryStream s;
        if (Size > 1) s.WriteBuffer(Data + 1, static_cast<int32_t>(Size - 1));
        s.SetPosition(0);
        TQVLMemoryRecordManager m(nullptr, recordSize, 1);
        m.LoadFromStream(s);
        std::vector<uint8_t> image(static_cast<size_t>(recordSize));
        // Starts before the first slot and is carried from one AddLoadedRecord to the next. It
        // must not be reset inside the loop.
        int32_t pos = -1;
        // Stops when less than a whole record is left, so a cut-off image at the end is ignored
        // instead of being read past the stream. The bound of 4096 limits the time one input can
        // take.
        for (int32_t n = 0; n < 4096 && s.GetSize() - s.GetPosition() >= recordSize; ++n) {
            s.ReadBuffer(image.data(), recordSize);
            m.AddLoadedRecord(image.data(), pos);
        }
        TQVLNavigationInfo info;
        // The image buffer is used again as the target of the reads; it has exactly recordSize
        // bytes, which is what the store copies.
        info.RecordBuffer = image.data();
        info.FirstPosition = true;
        info.GetRecordMode = grmNext;
        // The bound lies above the 4096 records the loop before can add. It also ends the walk if
        // damaged links or flags would lead it in a circle.
        for (int32_t n = 0; n < 5000; ++n) {
            m.GetRecordBuffer(info);
            if (info.GetRecordResult != grrOK) break;
            (void)m.RecordNumberOfSlot(info.RecordID.PageNo);
            (void)m.GetApproximateRecNo(info.RecordID, 1);
        }
        info.LastPosition = true;
        info.GetRecordMode = grmPrior;
        for (int32_t n = 0; n < 5000; ++n) {
            m.GetRecordBuffer(info);
            if (info.GetRecordResult != grrOK) break;
        }
        // Asked only when there is a record, as the last index would otherwise be -1.
        if (m.FRecordCount > 0) (void)m.SlotOfRecordIndex(m.FRecordCount - 1);
    });
}

std::vector<Bytes> SeedMemoryRecordBlock() {
    std::vector<Bytes> seeds;
    for (int32_t deleted : {0, 1}) {
        TQVLMemoryRecordManager m(nullptr, 8, 4);
        std::vector<uint8_t> image(8, 0);
        for (int32_t v = 0; v < 11; ++v) {
            image[0] = static_cast<uint8_t>(v);
            TQVLRecordID id{};
            m.AddRecord(image.data(), id, 1);
        }
        // The second seed deletes the first, a middle and the last of the eleven records. The
        // block's flags then have gaps at both ends and inside, and eight record images follow it.
        if (deleted != 0)
            for (int32_t slot : {0, 4, 10}) {
                TQVLRecordID id{slot, 0};
                m.DeleteRecord(id, 1);
            }
        // The records were added and deleted in session 1; the changes are published before the
        // store is saved, so that the saved state is the settled one.
        m.PublishChanges(1);
        TQVLMemoryStream s;
        m.SaveToStream(s);
        // Only live slots are written, in rising order. RunMemoryRecordBlock reads the images in
        // that order and lets the flags say which slot each belongs to.
        for (int32_t p = 0; p <= m.GetLastRecordID(); ++p)
            if (!m.IsSlotDeleted(p)) s.WriteBuffer(m.GetSlot(p), 8);
        Bytes seed{7}; // record size 8
        const Bytes block = BytesOf(s);
        seed.insert(seed.end(), block.begin(), block.end());
        seeds.push_back(std::move(seed));
    }
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// Pages

class TFuzzPageManager : public TQVLPageManager {
public:
    // A page manager without storage: adding, removing, reading and writing do nothing, so a page
    // exists only in its buffer. The header size is 0 by default, as the B-tree store uses it, and
    // DiskPageHeaderSize for the header target.
    explicit TFuzzPageManager(uint16_t PageSize, uint16_t HeaderSize = 0)
        : TQVLPageManager(PageSize, HeaderSize) {}
    void InternalAddPage(TQVLPage*) override {}
    void InternalRemovePage(int32_t) override {}
    void InternalReadPage(TQVLPage*) override {}
    void InternalWritePage(TQVLPage*) override {}
};

bool RunDiskPageHeader(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        TFuzzPageManager manager(256, DiskPageHeaderSize);
        TQVLPage page(&manager, nullptr);
        page.AllocPageBuffer();
        // Copies one page at most; bytes beyond 256 are ignored.
        std::memcpy(page.GetPageBuffer(), Data, std::min<size_t>(Size, 256));
        TQVLDiskPageHeader header = page.GetPageHeader();
        (void)page.IsHeaderCorrupted();
        // The header just read is written back unchanged, then the state type is altered, and the
        // corruption check runs once more on the result. Reading and writing thus both work on a
        // header taken from the input.
        page.SetPageHeader(header);
        page.SetStateType(dbstIndex);
        (void)page.IsHeaderCorrupted();
    });
}

std::vector<Bytes> SeedDiskPageHeader() {
    TFuzzPageManager manager(256, DiskPageHeaderSize);
    TQVLPage page(&manager, nullptr);
    page.AllocPageBuffer();
    TQVLDiskPageHeader header = page.GetPageHeader();
    header.NextPageNo = 7;
    header.ObjectID = 1234;
    header.PageType = PageTypeIDTableRows;
    page.SetPageHeader(header);
    const uint8_t* p = page.GetPageBuffer();
    // The first seed stops right after the header and the second is the whole page, so both a
    // short and a full input are in the corpus.
    return {Bytes(p, p + DiskPageHeaderSize), Bytes(p, p + 256)};
}

// The pages of one disk table: rows, data items and table PFS pages. Input: a flag byte (bit 0
// large rows, bit 1 compressed varchar values), a UInt16 page count, that many pages of
// TablePagesFuzzPageSize bytes, then the table's saved page map. The table is read forwards,
// backwards and by record number, its values are read, and a delete, an add and an update run
// over what was read.
constexpr uint16_t TablePagesFuzzPageSize = 256;
// TFuzzDiskTable reports this id both when the seeds are written and when an input is read.
// Changing it makes stored seeds belong to another table.
constexpr int32_t TablePagesFuzzTableID = 0x51;

class TFuzzTableStore : public TQVLPageManager {
public:
    // A page store in memory: page N is Images[N], and the base class keeps its cache on top.
    // RunTablePages fills Images from the input before anything is read, and SeedTablePages copies
    // them out after the changes were applied.
    TFuzzTableStore() : TQVLPageManager(TablePagesFuzzPageSize, DiskPageHeaderSize) {}
    // The cache is emptied here, while the overrides below still exist. In the base destructor a
    // virtual call would no longer reach them.
    ~TFuzzTableStore() override { FreeCache(); }
    int32_t GetPageCount() override { return static_cast<int32_t>(Images.size()); }
    int32_t DirectAddPage() override {
        // A new page is all zeros and gets the next number: with three pages present, the call
        // returns 3.
        Images.emplace_back(TablePagesFuzzPageSize, 0);
        return GetPageCount() - 1;
    }
    void InitPage(TQVLPage* aPage) override {
        aPage->AllocPageBuffer();
        aPage->SetOwnBuffer(true);
        aPage->InitPageHeader();
    }
    void InternalAddPage(TQVLPage* aPage) override { aPage->SetPageNo(DirectAddPage()); }
    // Removing keeps the image, so the numbers of the pages behind it stay valid.
    void InternalRemovePage(int32_t) override {}
    void InternalReadPage(TQVLPage* aPage) override {
        const int32_t no = aPage->GetPageNo();
        // Page numbers come from the input's own pages and map, so any value can arrive here. The
        // EQVLException makes it an ordinary refusal; without the test the index into Images would
        // leave the vector.
        if (no < 0 || no >= GetPageCount()) throw EQVLException(10466, msg::DPMInvalidPageNo, {no});
        // A page that already has a buffer is filled again in place, so pointers to that buffer
        // stay good.
        if (aPage->GetPageBuffer() == nullptr) {
            aPage->AllocPageBuffer();
            aPage->SetOwnBuffer(true);
        }
        std::memcpy(aPage->GetPageBuffer(), Images[static_cast<size_t>(no)].data(),
                    TablePagesFuzzPageSize);
    }
    void InternalWritePage(TQVLPage* aPage) override {
        const int32_t no = aPage->GetPageNo();
        // Writing does not add pages. Only DirectAddPage makes Images longer, so a number outside
        // is refused here as it is for reading.
        if (no < 0 || no >= GetPageCount()) throw EQVLException(10466, msg::DPMInvalidPageNo, {no});
        std::memcpy(Images[static_cast<size_t>(no)].data(), aPage->GetPageBuffer(),
                    TablePagesFuzzPageSize);
    }
    // Public because the run puts the input's pages in directly and the seed takes the finished
    // pages out.
    std::vector<Bytes> Images;
};

class TFuzzDiskTable : public testkit::StubTableData {
public:
    using StubTableData::StubTableData;
    int32_t GetTableID() override { return TablePagesFuzzTableID; }
};

// A table over a fuzz store: K integer, V varchar, B bytes, X BLOB.
struct TFuzzTableWorld {
    explicit TFuzzTableWorld(uint8_t Flags) {
        // The database stub needs its page manager before the table is built on the two.
        Db.FPageManager = &Store;
        Table = std::make_unique<TFuzzDiskTable>(&Db, &Store);
        TQVLFieldDefs fields;
        AddField(fields, u"K", aftInteger, 0);
        AddField(fields, u"V", aftString, 20);
        // With bit 0 set the field B alone takes 300 bytes, more than a page of 256, so a row
        // cannot lie in one page. With 10 bytes several rows share a page.
        AddField(fields, u"B", aftBytes, (Flags & 1) != 0 ? 300 : 10);
        AddField(fields, u"X", aftBlob, 0);
        if ((Flags & 2) != 0) fields.GetDef(1)->FBLOBCompressionAlgorithm = acaZLIB;
        Table->CreateFieldManager(fields);
        // X is the last of the four fields, so its disk offset plus its disk size is the length of
        // a stored row. A field added after X has to be used here instead.
        const TQVLFieldDef& last = Def(3);
        Rows = std::make_unique<TQVLDiskRecordManager>(
            Table->GetRecordBufferSize(), last.FDiskOffset + last.FDiskDataSize, Table.get(), 10);
    }
    ~TFuzzTableWorld() {
        // Rows holds a plain pointer to the table, so it has to go first. The table in turn uses
        // Db and Store, which are members and still exist at this point.
        Rows.reset();
        Table.reset();
    }
    const TQVLFieldDef& Def(int32_t N) const {
        return *Table->GetFieldManager()->GetFieldDefs().GetDef(N);
    }
    // All bytes are 0, and a set bit marks NULL, so every field of a fresh record counts as
    // present until its bit is set. In the first byte, bit 1 is V and bit 3 is X.
    std::vector<uint8_t> NewRecord() const {
        return std::vector<uint8_t>(static_cast<size_t>(Table->GetRecordBufferSize()), 0);
    }
    void Apply() { Table->ApplyChanges(0, dbstNone, 0); }

    TFuzzTableStore Store;
    testkit::StubDatabaseData Db;
    std::unique_ptr<TFuzzDiskTable> Table;
    std::unique_ptr<TQVLDiskRecordManager> Rows;
};

// Lets one operation fail without ending the run: after an EQVLException the next step still works
// on the same table. Other exceptions pass through.
template <class TBody> void Step(TBody&& Body) {
    try {
        Body();
    } catch (const EQVLException&) {
    }
}

bool RunTablePages(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        TInput in(Data, Size);
        const uint8_t flags = in.U8();
        // At most 64 pages are taken, whatever the count in the input says. If the count was
        // larger, the bytes after the 64th page are read as the map.
        const int32_t pages = std::min<int32_t>(in.U16(), 64);
        TFuzzTableWorld w(flags);
        const uint8_t* at = in.Rest();
        size_t left = in.RestSize();
        for (int32_t i = 0; i < pages; ++i) {
            Bytes image(TablePagesFuzzPageSize, 0);
            // When the input runs out, the page is filled up with zeros, and the pages after it
            // are zero throughout. at and left move by the bytes really taken, so at never passes
            // the end.
            const size_t n = std::min<size_t>(left, TablePagesFuzzPageSize);
            if (n > 0) std::memcpy(image.data(), at, n);
            at += n;
            left -= n;
            w.Store.Images.push_back(std::move(image));
        }
        auto map = StreamOf(at, left);
        // Not wrapped in Step: without a loaded map there is no table to read, so a refused map
        // ends the run.
        w.Rows->LoadTablePFSMapFromStream(*map);
        TQVLDiskRecordManager& rows = *w.Rows;
        std::vector<uint8_t> rec = w.NewRecord();
        std::vector<TQVLRecordID> ids;
        // The first pass starts before the first record and goes forwards, the second starts after
        // the last and goes backwards. Both collect the ids they find, so ids holds a record twice
        // when both passes reach it.
        for (const TQVLGetRecordMode mode : {grmNext, grmPrior}) {
            TQVLNavigationInfo info;
            info.SessionID = 1;
            info.GetRecordMode = mode;
            info.FirstPosition = mode == grmNext;
            info.LastPosition = mode == grmPrior;
            info.RecordBuffer = rec.data();
            for (int32_t n = 0; n < 300; ++n) {
                // Stays false when GetRecordBuffer throws, so a failed read ends the pass just as
                // the end of the table does.
                bool ok = false;
                Step([&] {
                    rows.GetRecordBuffer(info);
                    ok = info.GetRecordResult == grrOK;
                });
                if (!ok) break;
                ids.push_back(info.RecordID);
                Step([&] { (void)rows.GetRecNoByRecordID(info.RecordID, 1); });
                Step([&] { (void)rows.IsRecordExists(info.RecordID, 1); });
                if ((rec[0] & 8) == 0)
                    Step([&] {
                        // X is not NULL here, so its place in the record holds the address of a
                        // data item: an Int32 page number and, at offset 4, a UInt16 item number.
                        // Both come from the input and may point anywhere.
                        const uint8_t* slot = rec.data() + w.Def(3).FMemoryOffset;
                        const TQVLRecordID item{LoadLE<int32_t>(slot), LoadLE<uint16_t>(slot + 4)};
                        uint8_t* buffer = nullptr;
                        int64_t size = 0;
                        TQVLDataItemHeader header{};
                        rows.ReadDataItem(1, item, size, buffer, header, false);
                        // Buffer starts as null, so it is freed only when the reader has allocated
                        // one.
                        if (buffer != nullptr) SharedMemoryManager().FreeAndNilMem(buffer);
                    });
            }
        }
        // Record numbers start at 1. The loop goes one past the reported count to ask for a record
        // that should not exist, and stops at 300 because the count itself may be damaged.
        for (int64_t n = 1; n <= std::min<int64_t>(rows.GetRecordCount() + 1, 300); ++n)
            Step([&] { (void)rows.GetRecordIDByRecNo(n, 1); });
        if (!ids.empty()) {
            // A copy, so that the entry in ids does not change if a call alters the id. The record
            // gets the contents of rec, which is whatever the passes read last, and is then
            // deleted.
            TQVLRecordID first = ids.front();
            Step([&] { rows.UpdateRecord(rec.data(), first, 1); });
            Step([&] { rows.DeleteRecord(first, 1); });
        }
        Step([&] {
            std::vector<uint8_t> added = w.NewRecord();
            // Five bytes: the four letters and the zero that ends the string.
            std::memcpy(added.data() + w.Def(1).FMemoryOffset, "fuzz", 5);
            added[0] = 8; // X NULL
            TQVLRecordID id{};
            rows.AddRecord(added.data(), id, 1);
        });
        Step([&] { w.Apply(); });
        Step([&] { rows.Empty(1); });
        // Discards what the failed or unapplied steps left pending in session 1, so that the table
        // goes away without open changes.
        w.Table->CancelChanges(1);
    });
}

std::vector<Bytes> SeedTablePages() {
    std::vector<Bytes> seeds;
    // 0 gives small rows with plain values; 3 sets both bits, which gives large rows and
    // compressed varchar values.
    for (const uint8_t flags : {uint8_t(0), uint8_t(3)}) {
        TFuzzTableWorld w(flags);
        for (int32_t k = 0; k < 12; ++k) {
            std::vector<uint8_t> rec = w.NewRecord();
            StoreLE<int32_t>(rec.data() + w.Def(0).FMemoryOffset, k);
            // Row k has k times the same letter: row 0 an empty string, row 11 eleven times 'l'.
            // All fit the 20 characters of V.
            const std::string text(static_cast<size_t>(k), static_cast<char>('a' + k));
            std::memcpy(rec.data() + w.Def(1).FMemoryOffset, text.c_str(), text.size() + 1);
            // A BLOB value of 12 + 40 bytes: NumBlocks, UncompressedSize, the stream bytes.
            auto* block = static_cast<uint8_t*>(SharedMemoryManager().AllocMem(12 + 40 * k + 1));
            StoreLE<int32_t>(block, 1);
            // The value has 40 * k + 1 bytes: 1 for row 0, 121 for row 3 and 441 for row 11. The
            // longer ones do not fit into one page of 256 bytes.
            StoreLE<int64_t>(block + 4, 40 * k + 1);
            // From here on the record refers to the block, and this function does not free it.
            w.Table->SetBLOBValueBlock(rec.data(), w.Def(3), block);
            TQVLTableData::SetBLOBModified(true, rec.data(), w.Def(3));
            TQVLRecordID id{};
            w.Rows->AddRecord(rec.data(), id, 1);
        }
        // The changes have to reach the store's images before the map is saved and the images are
        // copied; otherwise the seed would hold pages from before the inserts.
        w.Apply();
        TQVLMemoryStream map;
        w.Rows->SaveTablePFSMapToStream(map);
        // Flags, then the page count with its low byte first, then the pages and the map: the
        // order RunTablePages takes them off.
        Bytes seed{flags, static_cast<uint8_t>(w.Store.Images.size()),
                   static_cast<uint8_t>(w.Store.Images.size() >> 8)};
        for (const Bytes& image : w.Store.Images)
            seed.insert(seed.end(), image.begin(), image.end());
        const Bytes tail = BytesOf(map);
        seed.insert(seed.end(), tail.begin(), tail.end());
        seeds.push_back(std::move(seed));
    }
    return seeds;
}

// The saved page map of a disk table alone, over a store of 40 empty pages.
bool RunTablePageMap(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        TFuzzTableWorld w(0);
        // Gives the map pages to refer to. Numbers from 0 to 39 exist; any other number in the
        // input points outside the store.
        for (int i = 0; i < 40; ++i)
            w.Store.DirectAddPage();
        auto in = StreamOf(Data, Size);
        TQVLTablePageMapsManager& maps = w.Rows->GetTablePageMapsManager();
        maps.LoadFileFromStream(*in);
        (void)maps.GetRecordCount();
        TQVLMemoryStream out;
        maps.SaveFileToStream(out);
    });
}

std::vector<Bytes> SeedTablePageMap() {
    TFuzzTableWorld w(0);
    for (int32_t k = 0; k < 30; ++k) {
        std::vector<uint8_t> rec = w.NewRecord();
        // Sets the NULL bits of V (2) and X (8), so the rows need no text and no BLOB block. K and
        // B stay present with zero bytes.
        rec[0] = 2 | 8;
        TQVLRecordID id{};
        w.Rows->AddRecord(rec.data(), id, 1);
    }
    TQVLMemoryStream map;
    w.Rows->SaveTablePFSMapToStream(map);
    return {BytesOf(map)};
}

// The pages of one index, read from the input in pieces of BTreeFuzzPageSize bytes (page 0 is
// the root); pages the operations add come after them.
constexpr uint16_t BTreeFuzzPageSize = 256;

struct TBTreeFuzzLayout {
    // The key has an integer and a string of 10, and each entry refers to its record with 6 bytes,
    // the size of the reference arrays below. The offsets are computed before Assign, which works
    // out the key from them.
    TBTreeFuzzLayout() {
        AddField(Fields, u"A", aftInteger, 0);
        AddField(Fields, u"B", aftString, 10);
        Fields.RecalcFieldOffsets();
        Index.SetColumnCount(2);
        Index.GetIndexColumn(0).SetFieldName(u"A");
        Index.GetIndexColumn(1).SetFieldName(u"B");
        KeyRef.Assign(Index, &Fields);
        KeyRef.SetReferenceSize(6);
    }
    TQVLFieldDefs Fields;
    TQVLIndexDef Index;
    TQVLBTreeKeyRef KeyRef;
};

class TBTreeFuzzStore : public TQVLBTreePageAccess {
public:
    TBTreeFuzzStore(const TQVLBTreeKeyRef& KeyRef) : FKeyRef(KeyRef), FManager(BTreeFuzzPageSize) {}

    // The page number equals the index in FPages, so the first page made is the root, page 0. The
    // returned pointer is not an owner. It stays valid while the vector grows, because the vector
    // moves only the unique_ptrs and not the pages.
    TQVLPage* NewPage() {
        auto page = std::make_unique<TQVLPage>(&FManager, nullptr);
        page->AllocPageBuffer();
        page->SetPageNo(static_cast<int32_t>(FPages.size()));
        page->SetStateType(dbstIndex);
        FPages.push_back(std::move(page));
        return FPages.back().get();
    }
    TQVLTableData* GetPageTableData() const noexcept override { return nullptr; }
    std::unique_ptr<TQVLBTreePage> AddBTreePage(int32_t) override {
        return std::make_unique<TQVLBTreePage>(this, &FKeyRef, NewPage());
    }
    std::unique_ptr<TQVLBTreePage> GetBTreePage(int32_t, int32_t PageNo) override {
        // Child and neighbour numbers come from the input's pages. The range is tested first, so
        // FRemoved gets entries only for pages that exist. A page removed earlier is refused as
        // well, which catches a tree that still points at it.
        if (PageNo < 0 || PageNo >= static_cast<int32_t>(FPages.size()) || FRemoved[PageNo])
            throw EQVLException(20031, msg::IndexInvalidPageNumber);
        return std::make_unique<TQVLBTreePage>(this, &FKeyRef, FPages[size_t(PageNo)].get());
    }
    // Nothing to write back: the wrapper worked directly on the buffer of the page in FPages, and
    // only the wrapper goes away here.
    void PutBTreePage(std::unique_ptr<TQVLBTreePage>) override {}
    // Only marks the page. Its buffer stays, since other wrappers may still hold a pointer to it
    // and the check at the end of RunBTreePages goes over every page.
    void RemoveBTreePage(int32_t, int32_t PageNo) override { FRemoved[PageNo] = true; }
    void UpdateBTreePage(int32_t, TQVLBTreePage&) override {}

    const TQVLBTreeKeyRef& FKeyRef;
    TFuzzPageManager FManager;
    std::vector<std::unique_ptr<TQVLPage>> FPages;
    std::map<int32_t, bool> FRemoved;
};

// Input: an operation byte, a key value (Int32) and a text byte, then the pages.
bool RunBTreePages(const uint8_t* Data, size_t Size) {
    // Built once and used by every run; it is const, so no run can change the layout for the next.
    static const TBTreeFuzzLayout layout;
    TInput input(Data, Size);
    const uint8_t operation = input.U8();
    const int32_t value = static_cast<int32_t>(input.U32());
    const uint8_t letter = input.U8();
    TBTreeFuzzStore store(layout.KeyRef);
    const size_t pages =
        std::min<size_t>(64, std::max<size_t>(1, input.RestSize() / BTreeFuzzPageSize));
    // At least one page is made, so the root exists even for an empty input, and at most 64. The
    // division drops a last partial piece: 600 bytes give two pages and 88 bytes are ignored,
    // while 100 bytes give one partly filled page.
    for (size_t i = 0; i < pages; ++i) {
        TQVLPage* page = store.NewPage();
        const size_t at = i * BTreeFuzzPageSize;
        if (at < input.RestSize())
            std::memcpy(page->GetPageBuffer(), input.Rest() + at,
                        std::min<size_t>(BTreeFuzzPageSize, input.RestSize() - at));
    }
    std::vector<uint8_t> key(static_cast<size_t>(layout.KeyRef.GetKeySize()), 0);
    // A lies in bytes 1 to 4 of the key and B starts at byte 6; the bytes 0 and 5 stay 0.
    // SeedBTreePages builds its keys in the same way, and both have to follow the layout above.
    StoreLE<int32_t>(key.data() + 1, value);
    key[6] = letter;
    uint8_t reference[6] = {};
    StoreLE<int32_t>(reference, value);
    const int32_t session = 1;
    const bool ran = Guarded([&] {
        // Fetched inside Guarded because a damaged page may already be refused when its wrapper is
        // made.
        auto root = store.GetBTreePage(session, 0);
        TQVLKeyPath path;
        switch (operation % 8) {
        case 0:
            root->CheckIntegrity(session, path);
            break;
        case 1:
            root->GetFirstPosition(session, path);
            break;
        case 2:
            root->GetLastPosition(session, path);
            break;
        case 3:
            root->FindEntry(session, key.data(), reference, path);
            break;
        case 4:
            // This case also uses the upper bits of the operation byte: 0x10 is a flag of the
            // call, and bits 5 to 7, reduced to 0 to 5, choose the condition. The byte 0x54 gives
            // case 4 with the flag set and condition 2.
            root->FindByCondition(session, operation & 0x10, key.data(),
                                  static_cast<TQVLSearchCondition>((operation >> 5) % 6), path);
            break;
        case 5: {
            std::vector<uint8_t> out(key.size());
            // First and last key go into the same buffer, one after the other; only the walk down
            // both edges of the tree matters.
            root->GetFirstKey(session, out.data());
            root->GetLastKey(session, out.data());
            break;
        }
        case 6:
            root->InsertLeafEntry(session, key.data(), reference, path);
            break;
        default:
            root->DeleteLeafEntry(session, key.data(), reference, path);
            break;
        }
    });
    // Whatever the operation left, what a statement mark keeps of each page (its used bytes)
    // lies in the page and holds every entry the page has there: a finding otherwise.
    for (const auto& page : store.FPages) {
        // Only a view: it points at the page the store owns. The loop runs whether or not the
        // operation threw, so a page left half changed is checked too.
        const TQVLBTreePage view(&store, &layout.KeyRef, page.get());
        const int32_t size = page->GetPageSize();
        const int32_t used = view.UsedBytes();
        // Count and size come from the page and may be anything, so the end is computed in 64 bits
        // where the product cannot overflow.
        const int64_t entriesEnd = int64_t{view.GetEntriesOffset()} +
                                   int64_t{view.GetEntryCount()} * view.GetEntrySize();
        // A page with suffixes, or one whose entries would run past its end, has to be kept whole,
        // so its used bytes must equal the page size. Otherwise they must reach at least to the
        // end of the entries.
        const bool whole = view.GetHasSuffixes() || entriesEnd > size;
        if (used > size || used < BTreePageHeaderSize || (whole && used != size) ||
            (!whole && used < entriesEnd))
            throw std::logic_error("B-tree page used bytes miss its entries");
    }
    // Reached only when every page passed. The check above throws outside Guarded, so a page that
    // fails it ends the process as a finding.
    return ran;
}

std::vector<Bytes> SeedBTreePages() {
    // A tree grown by the controllers themselves: inserts into an empty root leaf.
    static const TBTreeFuzzLayout layout;
    TBTreeFuzzStore store(layout.KeyRef);
    {
        // The store is empty, so this page gets number 0, where the run and the inserts below look
        // for the root.
        auto root = store.AddBTreePage(1);
        root->InitAsRoot();
    }
    for (int32_t i = 0; i < 60; ++i) {
        std::vector<uint8_t> key(static_cast<size_t>(layout.KeyRef.GetKeySize()), 0);
        // 37 and 101 have no common factor, so the 60 values are all different and come in mixed
        // order: 0, 37, 74, 10 and so on. Inserts land in the middle of pages and not only at the
        // end.
        StoreLE<int32_t>(key.data() + 1, (i * 37) % 101);
        key[6] = static_cast<uint8_t>('a' + i % 26);
        uint8_t reference[6] = {};
        StoreLE<int32_t>(reference, i);
        TQVLKeyPath path;
        // The root is fetched anew for each insert, always as page 0, so the tree may change its
        // root's contents between two inserts.
        store.GetBTreePage(1, 0)->InsertLeafEntry(1, key.data(), reference, path);
    }
    Bytes pagesBytes;
    for (const auto& page : store.FPages)
        pagesBytes.insert(pagesBytes.end(), page->GetPageBuffer(),
                          page->GetPageBuffer() + BTreeFuzzPageSize);
    std::vector<Bytes> seeds;
    // One seed per operation over the same tree. The tree has an entry with A = 37 but with the
    // letter 'b', so the key (37, 'k') falls between two entries and is not found exactly.
    for (uint8_t operation = 0; operation < 8; ++operation)
        seeds.push_back(Join({operation, 37, 0, 0, 0, 'k'}, pagesBytes));
    return seeds;
}

bool RunMemoryPageStore(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        // The page size is given here and must be the one used in the seeds, 256.
        TQVLMemoryPageManager store(256);
        store.LoadFromStream(*in);
        // The count comes from what was loaded; asking for each page tests that the stored page
        // flags really cover it.
        for (int32_t i = 0; i < store.GetAllocatedPageCount(); ++i)
            (void)store.IsPageInUse(i);
        TQVLMemoryStream out;
        store.SaveToStream(out);
    });
}

std::vector<Bytes> SeedMemoryPageStore() {
    TQVLMemoryPageManager store(256);
    for (int i = 0; i < 5; ++i)
        store.DirectAddPage();
    // Removing the third of five pages leaves a free page between used ones, so the saved state is
    // more than a plain count.
    store.DirectRemovePage(2);
    TQVLMemoryStream s;
    store.SaveToStream(s);
    TQVLMemoryPageManager empty(256);
    TQVLMemoryStream e;
    empty.SaveToStream(e);
    return {BytesOf(s), BytesOf(e)};
}

bool RunTemporaryPageStore(const uint8_t* Data, size_t Size) {
    return Guarded([&] {
        auto in = StreamOf(Data, Size);
        TQVLTemporaryPageManager store(4);
        // Reads into a store built with the same argument, 4, as the one that made the seeds.
        store.LoadFromStream(*in);
        TQVLMemoryStream out;
        store.SaveToStream(out);
    });
}

std::vector<Bytes> SeedTemporaryPageStore() {
    std::vector<Bytes> seeds;
    // One page count below and one above the 4 given to the constructor.
    for (int pages : {2, 7}) {
        TQVLTemporaryPageManager store(4);
        for (int i = 0; i < pages; ++i)
            store.DirectAddPage();
        TQVLMemoryStream s;
        store.SaveToStream(s);
        seeds.push_back(BytesOf(s));
    }
    return seeds;
}

// ---------------------------------------------------------------------------------------------
} // namespace

// A database file: the header, the free-space header, the map pages and the page headers, read
// by opening the input as a database and allocating, releasing and reading pages in it.

// One file per process, removed when the process ends.
std::string FuzzDatabaseFileName() {
    // The destructor removes the file when static objects are destroyed at a normal exit. An abort
    // skips it and the file stays behind.
    struct TFuzzFile {
        std::string Name;
        ~TFuzzFile() { std::remove(Name.c_str()); }
    };
    // The process id in the name keeps fuzzers that run at the same time from writing into each
    // other's file. Inside one process all file targets share this name, so each has to write the
    // whole file anew.
    static const TFuzzFile file{(std::filesystem::temp_directory_path() /
                                 ("qvl_fuzz_database_" + std::to_string(::getpid()) + ".qvl"))
                                    .string()};
    return file.Name;
}

// Inputs the opening would lengthen beyond this are left out: such a size is plausible, and
// only the fuzzer's disk would suffer.
constexpr int64_t FuzzDatabaseSizeLimit = 16 << 20;

// Writes the input as the fuzz database file.
void WriteFuzzDatabase(const uint8_t* Data, size_t Size) {
    // Truncating matters because the name is used again: a shorter input would otherwise keep the
    // tail of the one before. The stream is closed at the end of the function, before anyone opens
    // the file.
    std::ofstream out(FuzzDatabaseFileName(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
}

// False when opening the file would lengthen it beyond FuzzDatabaseSizeLimit.
bool IsFuzzDatabaseSizeAcceptable(const std::string& Name) {
    TQVLDatabaseFile file;
    TQVLAccessMode access = amReadOnly;
    TQVLShareMode share = smShared;
    file.OpenFile(Name, u"", access, share, true);
    // The header need not lie at position 0, so all offsets below count from where the signature
    // was found. Without a signature there is no page count that could lengthen the file, and the
    // input passes.
    const int64_t h = file.GetOffsetToSignature(DatabaseSignature, 0);
    if (h < 0) return true;
    uint8_t header[DBHeaderSize];
    file.ReadBuffer(header, DBHeaderSize, h, 1);
    // The header holds at offset 14 the distance to the free-space header, whose first four bytes
    // are the page count. If these lie outside the file, nothing can be computed and the input
    // passes.
    const int64_t fsm = h + LoadLE<uint16_t>(header + 14);
    if (fsm + 4 > file.GetSize()) return true;
    uint8_t total[4];
    file.ReadBuffer(total, 4, fsm, 1);
    // Page count times page size, in 64 bits so that it cannot overflow. 4096 pages of 4096 bytes
    // are exactly the limit and pass; 200000 such pages would need 819 MB and do not.
    return int64_t(LoadLE<int32_t>(total)) * LoadLE<uint16_t>(header + 12) <= FuzzDatabaseSizeLimit;
}

namespace {

// Refuses (EFBIG) any write or size change that would take a file beyond
// FuzzDatabaseSizeLimit: the store raises its own code for it, and the fuzzer's disk is spared.
class TBoundedFileIO : public TQVLFileIO {
public:
    int64_t Write(int Handle, TQVLFileRole Role, const void* Buffer, int64_t Count,
                  int64_t Pos) override {
        // Written as a subtraction so that a huge Pos cannot overflow in a sum. A negative Pos or
        // Count is refused first.
        if (Pos < 0 || Count < 0 || Pos > FuzzDatabaseSizeLimit - Count) {
            // Write reports failure with -1 and the reason in errno, while Truncate below returns
            // the error number itself. Both have to keep to the form their callers expect from the
            // base class.
            errno = EFBIG;
            return -1;
        }
        return TQVLFileIO::Write(Handle, Role, Buffer, Count, Pos);
    }
    int Truncate(int Handle, TQVLFileRole Role, int64_t Size) override {
        if (Size > FuzzDatabaseSizeLimit) return EFBIG;
        return TQVLFileIO::Truncate(Handle, Role, Size);
    }
};

// Every input is opened, whatever page count its header holds: the open itself never
// lengthens the file beyond one extent, and only after the page count passed its checks.
bool RunDatabaseFile(const uint8_t* Data, size_t Size) {
    const std::string name = FuzzDatabaseFileName();
    WriteFuzzDatabase(Data, Size);
    static const std::shared_ptr<TQVLFileIO> bounded = std::make_shared<TBoundedFileIO>();
    // The file layer is shared by the process, so the earlier one is kept and put back at the end.
    // The store lives inside the lambda and is gone by then, so it does all its work through the
    // bounded layer.
    const std::shared_ptr<TQVLFileIO> previous = SetFileIO(bounded);
    const bool result = Guarded([&] {
        TQVLDiskPageManager store(TQVLLockParams{1, 1});
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, true, true);
        store.SettleFileSize();
        const int32_t total = store.GetTotalPageCount();
        // Reads up to eight pages; a total of 0 or less reads none.
        for (int32_t p = 0; p < std::min(total, 8); ++p) {
            TQVLPage page(&store, nullptr);
            page.SetPageNo(p);
            store.InternalReadPage(&page);
            (void)page.GetPageHeader();
            (void)page.IsHeaderCorrupted();
        }
        // Allocates a single page and two groups, then releases them again. All of this works on
        // the free-space and map pages of the input, which is where a damaged file can mislead the
        // store.
        const int32_t first = store.DirectAddPage();
        TQVLPageArray pages;
        store.AddPages(pages, 3, false);
        store.AddPages(pages, 2, true);
        store.InternalRemovePage(first);
        store.RemovePages(pages, 0);
        store.CloseDatabase();
    });
    SetFileIO(previous);
    return result;
}

std::vector<Bytes> SeedDatabaseFile() {
    const std::string name = FuzzDatabaseFileName();
    auto make = [&](uint16_t PageSize, uint16_t Extent, int32_t Pages) {
        {
            TQVLDiskPageManager store(TQVLLockParams{1, 1});
            store.CreateAndOpenDatabase(name, u"", 1, PageSize, Extent, true);
            // Pages 3 to 6 as a database's own files hold them: never given back.
            TQVLPageArray system;
            store.AddPages(system, 4, true);
            TQVLPageArray pages;
            if (Pages > 0) store.AddPages(pages, Pages, false);
            // Gives every third page back: 14 of 40, or 7 of 20. The maps then show used and free
            // pages side by side.
            for (int32_t i = 0; i < pages.GetCount(); i += 3)
                store.InternalRemovePage(pages.GetItem(i));
            store.CloseDatabase();
        }
        std::ifstream in(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    return {make(128, 8, 0), make(128, 4, 40), make(256, 8, 20)};
}

// ---------------------------------------------------------------------------------------------
// A journal: its header, segments and end marks read, the playback planned against a database
// and carried out. Input: the database's length (UInt32), the database's bytes, then the
// journal's bytes. The database lives in memory and refuses to grow past 16 MB.

class TFuzzDatabaseImage : public TQVLJournalTarget {
public:
    // The database as a byte vector, which playback reads and changes in place of a file.
    explicit TFuzzDatabaseImage(Bytes Image) : FBytes(std::move(Image)) {}
    int64_t Size() override { return int64_t(FBytes.size()); }
    bool Read(int64_t Pos, void* Buffer, int64_t Count) override {
        // A range that is not wholly inside gives false and copies nothing. The subtraction avoids
        // an overflow in Pos + Count.
        if (Pos < 0 || Count < 0 || Pos > Size() - Count) return false;
        std::memcpy(Buffer, FBytes.data() + Pos, size_t(Count));
        return true;
    }
    void Write(int64_t Pos, const void* Buffer, int64_t Count) override {
        if (Pos < 0 || Count < 0 || Pos > FuzzDatabaseSizeLimit - Count) Refuse(Pos + Count);
        // Writing behind the end lengthens the image, and a gap before Pos becomes zeros, as it
        // would in a file.
        if (size_t(Pos + Count) > FBytes.size()) FBytes.resize(size_t(Pos + Count));
        std::memcpy(FBytes.data() + Pos, Buffer, size_t(Count));
    }
    void SetSize(int64_t NewSize) override {
        if (NewSize < 0 || NewSize > FuzzDatabaseSizeLimit) Refuse(NewSize);
        FBytes.resize(size_t(NewSize));
    }

private:
    // Never returns, so Write and SetSize may go on after their test as if the range were valid.
    [[noreturn]] static void Refuse(int64_t Size) {
        throw EQVLException(1, msg::DPMHeaderOffsetsOutsideFile, {Size, FuzzDatabaseSizeLimit});
    }
    Bytes FBytes;
};

// The CRC-32 of Count bytes, as the journal stores it.
uint32_t JournalCRC(const uint8_t* Data, size_t Count) {
    // CalcCRC32 works on the bare register; starting with all ones and inverting the result gives
    // the usual CRC-32 form.
    return CalcCRC32(0xFFFFFFFFu, Data, int32_t(Count)) ^ 0xFFFFFFFFu;
}

// Sets every checksum of a journal to match its bytes, so that mutations reach the segments,
// records and playback behind the checks: the header's, each segment's (records and header) and
// each end mark's, as far as the structure reads; then the fingerprint to the prologue that the
// journal's records and the database make.
void RepairJournal(Bytes& Journal, const Bytes& Image) {
    const size_t size = Journal.size();
    uint8_t* j = Journal.data();
    // Inputs that are too short or have another signature are left as they are, so the reader's
    // own refusals still get tested.
    if (size < size_t(JournalHeaderSize) || std::memcmp(j, "QVLJOURN", 8) != 0) return;
    // The sum at offset 68 covers the 68 bytes before it. It has to be set again whenever one of
    // those bytes changes, as happens at the end of this function.
    auto fixHeader = [&] { StoreLE<uint32_t>(j + 68, JournalCRC(j, 68)); };
    fixHeader();
    size_t pos = JournalHeaderSize;
    // pos never exceeds size, so the unsigned subtraction cannot wrap round. The length tests
    // below keep this true.
    while (size - pos >= size_t(JournalSegmentHeaderSize) && std::memcmp(j + pos, "QSEG", 4) == 0) {
        const int64_t length = LoadLE<int64_t>(j + pos + 40);
        // A length that does not fit the rest ends the repair here; the segments up to this point
        // already have valid sums.
        if (length < 0 || uint64_t(length) > size - pos - JournalSegmentHeaderSize) break;
        // The order counts: the sum over the records is stored at offset 48 of the segment header
        // and is itself covered by the header's sum at 52. Done the other way round, the header's
        // sum would be out of date.
        StoreLE<uint32_t>(j + pos + 48,
                          JournalCRC(j + pos + JournalSegmentHeaderSize, size_t(length)));
        StoreLE<uint32_t>(j + pos + 52, JournalCRC(j + pos, 52));
        pos += JournalSegmentHeaderSize + size_t(length);
        if (size - pos >= size_t(JournalEndMarkSize) &&
            (std::memcmp(j + pos, "QEND", 4) == 0 || std::memcmp(j + pos, "QABT", 4) == 0)) {
            // An end mark may follow a segment but need not. Its sum at offset 20 covers the 20
            // bytes before it.
            StoreLE<uint32_t>(j + pos + 20, JournalCRC(j + pos, 20));
            pos += JournalEndMarkSize;
        }
    }
    const TQVLJournalReader read = [&](int64_t Pos, void* Buffer, int64_t Count) {
        if (Pos < 0 || Count < 0 || Pos > int64_t(size) - Count) return false;
        std::memcpy(Buffer, j + Pos, size_t(Count));
        return true;
    };
    // Works only now that the sums are right: the reader stops at the first one that does not
    // match.
    const TQVLJournalContents contents = ReadJournalContents(read, int64_t(size));
    if (!contents.HeaderValid) return;
    // A copy of the database is used, so computing the prologue leaves the caller's image as it
    // was.
    TFuzzDatabaseImage database(Image);
    int64_t length = 0;
    uint32_t crc = 0;
    if (!JournalStartPrologue(contents, read, database, length, crc)) return;
    // The length at 24 and the checksum at 64 tie the journal to this database. Both lie in the
    // part the header sum covers, hence the second fixHeader.
    StoreLE<int64_t>(j + 24, length);
    StoreLE<uint32_t>(j + 64, crc);
    fixHeader();
}

bool RunJournal(const uint8_t* Data, size_t Size) {
    TInput in(Data, Size);
    const uint32_t declared = in.U32();
    const size_t rest = in.RestSize();
    // The declared length is cut to what is there. With 5000 declared and 3000 bytes left, all of
    // them are the database and the journal is empty.
    const size_t length = std::min<size_t>(declared, rest);
    const uint8_t* image = in.Rest();
    // A copy, since the repair writes into it and the fuzzer's input must stay unchanged.
    Bytes journal(image + length, image + rest);
    const int64_t journalSize = int64_t(journal.size());
    // Takes the journal by reference and so reads the repaired bytes. The size may be fixed
    // beforehand because the repair changes bytes but never the length.
    const TQVLJournalReader read = [&](int64_t Pos, void* Buffer, int64_t Count) {
        if (Pos < 0 || Count < 0 || Pos > journalSize - Count) return false;
        std::memcpy(Buffer, journal.data() + Pos, size_t(Count));
        return true;
    };
    return Guarded([&] {
        const Bytes original(image, image + length);
        RepairJournal(journal, original);
        TFuzzDatabaseImage database(original);
        const TQVLJournalContents contents = ReadJournalContents(read, journalSize);
        const TQVLPlaybackPlan plan = PlanPlayback(contents, read, database);
        // Playback runs only when the plan says that the journal belongs to this database, as on a
        // real open. It writes into database, the in-memory copy.
        if (plan.Match == jmMatches) ApplyPlayback(contents, plan, read, database, "fuzz");
    });
}

std::vector<Bytes> SeedJournal() {
    // Ledger commits (tests/engines/file/ledger_kit.h) through a file layer that stops the
    // world in the middle of the last one, as a crash would.
    const std::string name = FuzzDatabaseFileName();
    // This file layer can be stopped at a chosen write, after which the files stay as they are. It
    // replaces the process-wide layer until the end of the function.
    auto io = std::make_shared<testkit::TFaultFileIO>();
    const std::shared_ptr<TQVLFileIO> old = SetFileIO(io);
    // Exclusive opens journal too here (they commit through a log by default).
    const bool exclusiveLog = TQVLDiskPageManager::GetExclusiveLog();
    TQVLDiskPageManager::SetExclusiveLog(false);
    auto make = [&](int64_t StopAt, bool Exclusive) {
        // Removes the journal of the call before, so that a seed never picks up old journal bytes.
        std::remove(JournalFileNameOf(name).c_str());
        {
            TQVLDiskPageManager store(TQVLLockParams{1, 1});
            store.CreateAndOpenDatabase(name, u"", 2, 128, 8, true);
            testkit::CreateLedger(store);
        }
        {
            TQVLDiskPageManager store(TQVLLockParams{1, 1});
            bool readOnly = false;
            store.OpenDatabase(name, u"", readOnly, Exclusive, true);
            for (uint32_t v = 1; v <= 3; ++v)
                testkit::CommitLedger(store, 0, v, false);
            // StopAt 0 means no stop: the fourth commit then goes through and the seed shows the
            // files after a complete commit.
            if (StopAt > 0) io->StopAfterWrite(StopAt, false);
            // The stopped commit is expected to throw, and the state it leaves on disk is what the
            // seed is for.
            try {
                testkit::CommitLedger(store, 1, 4, false);
            } catch (const std::exception&) {
            }
            io->Halt(); // the journal stays as the process left it
        }
        // The layer works again from here, so the next call of make can create its database.
        io->Restart();
        auto read = [](const std::string& File) {
            std::ifstream f(File, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(f), {});
        };
        const Bytes database = read(name);
        const Bytes journal = read(JournalFileNameOf(name));
        // The first four bytes hold the database's length, which is how RunJournal finds where the
        // journal begins.
        Bytes input(4);
        StoreLE<uint32_t>(input.data(), uint32_t(database.size()));
        input.insert(input.end(), database.begin(), database.end());
        input.insert(input.end(), journal.begin(), journal.end());
        return input;
    };
    std::vector<Bytes> seeds = {make(3, false), make(1, true), make(0, false)};
    // The static setting and the file layer outlive this function, so both go back to what they
    // were before later targets run.
    TQVLDiskPageManager::SetExclusiveLog(exclusiveLog);
    SetFileIO(old);
    std::remove(JournalFileNameOf(name).c_str());
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// A write-ahead log: its header, its generation frame and frames read, and its committed prefix
// applied to a database image the way an open does. Input: the log's bytes (a seed holds a
// generation over an older one's bytes). Checksums are set right first (the
// header's, then each frame's chain), so that mutations reach the frames behind the checks.

uint32_t LogFrameSum(uint32_t Previous, const uint8_t* Head, const uint8_t* Data, size_t Length) {
    // Inverting the previous sum gives back the bare register, so the calculation goes on as if
    // all frames were one run of bytes. Each frame's sum thus depends on the header and on every
    // frame before it. Of the frame's own head only the first 24 bytes count.
    uint32_t r = CalcCRC32(~Previous, Head, 24);
    if (Length > 0) r = CalcCRC32(r, Data, int32_t(Length));
    return ~r;
}

void RepairLog(Bytes& Log) {
    const size_t size = Log.size();
    uint8_t* l = Log.data();
    if (size < size_t(LogHeaderSize)) return;
    // The header's sum at offset 60 covers the 60 bytes before it and is also the start of the
    // chain, so it has to be right before the first frame is summed.
    StoreLE<uint32_t>(l + 60, JournalCRC(l, 60));
    uint32_t chain = LoadLE<uint32_t>(l + 60);
    size_t pos = LogHeaderSize;
    while (size - pos >= size_t(LogFrameHeaderSize)) {
        const int32_t length = LoadLE<int32_t>(l + pos + 4);
        // A frame whose length does not fit the rest ends the repair, and neither it nor anything
        // behind it gets a new sum. The test also keeps pos within size for the subtraction in the
        // loop head.
        if (length < 0 || size_t(length) > size - pos - LogFrameHeaderSize) break;
        // A new sum for one frame changes the start value of the next, so the frames can be
        // repaired only from front to back.
        chain = LogFrameSum(chain, l + pos, l + pos + LogFrameHeaderSize, size_t(length));
        StoreLE<uint32_t>(l + pos + 28, chain);
        pos += LogFrameHeaderSize + size_t(length);
    }
}

bool RunLog(const uint8_t* Data, size_t Size) {
    Bytes log(Data, Data + Size);
    RepairLog(log);
    const int64_t logSize = int64_t(log.size());
    const TQVLJournalReader read = [&](int64_t Pos, void* Buffer, int64_t Count) {
        if (Pos < 0 || Count < 0 || Pos > logSize - Count) return false;
        std::memcpy(Buffer, log.data() + Pos, size_t(Count));
        return true;
    };
    return Guarded([&] {
        const TQVLLogContents contents = ReadLogContents(read, logSize);
        // A log without a valid header has no layout to go by, so nothing of it is applied.
        if (!contents.HeaderValid) return;
        TQVLCommittedBlocks committed;
        // The block layout and the database offset come from the log's header and have to be set
        // before any commit is applied.
        committed.Reset(contents.Header.Layout(), contents.Header.DatabaseOffset);
        // An empty database: what part frames keep of the file reads as zeros.
        const TQVLCommittedBlocks::TFileReader zeros = [](uint8_t* Buffer, int64_t Count, int64_t) {
            std::memset(Buffer, 0, size_t(Count));
        };
        if (!ApplyLogCommits(contents, read, committed, zeros)) return;
        (void)committed.HeldBytes();
    });
}

std::vector<Bytes> SeedLog() {
    // Ledger commits (tests/engines/file/ledger_kit.h) through the log of an exclusive open, left
    // as a process that died leaves it.
    const std::string name = FuzzDatabaseFileName();
    auto io = std::make_shared<testkit::TFaultFileIO>();
    const std::shared_ptr<TQVLFileIO> old = SetFileIO(io);
    // CheckpointAfter: a checkpoint after that commit, so that the next generation goes over
    // the first one's bytes (0: none).
    auto make = [&](uint32_t Commits, uint16_t PageSize, uint32_t CheckpointAfter) {
        std::remove(LogFileNameOf(name).c_str());
        {
            TQVLDiskPageManager store(TQVLLockParams{1, 1});
            store.CreateAndOpenDatabase(name, u"", 2, PageSize, 8, true);
            testkit::CreateLedger(store);
            // The second commit passes true as its last argument, the others false. Counting
            // starts at 1, so a CheckpointAfter of 0 never matches and no checkpoint happens.
            for (uint32_t v = 1; v <= Commits; ++v) {
                testkit::CommitLedger(store, 0, v, v == 2);
                if (v == CheckpointAfter) store.Checkpoint();
            }
            // Halting before the store is destroyed keeps its closing work from reaching the
            // files, so the log stays there to be read.
            io->Halt();
        }
        io->Restart();
        std::ifstream f(LogFileNameOf(name), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), {});
    };
    // The third seed makes three commits, a checkpoint and two more, so the new generation
    // overwrites only the front of the log and older frames remain behind it.
    std::vector<Bytes> seeds = {make(1, 128, 0), make(4, 256, 0), make(5, 256, 3)};
    SetFileIO(old);
    std::remove(LogFileNameOf(name).c_str());
    return seeds;
}

// ---------------------------------------------------------------------------------------------
// The catalogue of a database file: the system directory, the session slot file, the table list
// with its states, each an internal file whose chain is walked page by page.

bool RunCatalogueDatabase(const uint8_t* Data, size_t Size) {
    const std::string name = FuzzDatabaseFileName();
    WriteFuzzDatabase(Data, Size);
    return Guarded([&] {
        // Tested before the open because this target uses the normal file layer, which does not
        // limit how long the file may grow.
        if (!IsFuzzDatabaseSizeAcceptable(name)) return;
        TQVLDiskPageManager store(TQVLLockParams{1, 1});
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, true, true);
        TQVLSystemDirectory directory(&store);
        directory.LoadDirectory();
        // A negative page number means that the directory has no such file. The part is then
        // skipped, so a damaged directory with one entry left still gets that file read.
        const int32_t slotPage = directory.GetFileFirstPageNo(dbftActiveSessionsList);
        if (slotPage >= 0) {
            TQVLActiveSessionFile slots(&store, TQVLLockParams{1, 1});
            slots.OpenFile(slotPage);
        }
        const int32_t listPage = directory.GetFileFirstPageNo(dbftTablesList);
        if (listPage >= 0) {
            TQVLTableListFile tables(&store);
            tables.OpenFile(listPage);
            // Opening finds the file's chain of pages; Load then reads and decodes the contents.
            // The two queries after it use what was loaded.
            tables.Load();
            (void)tables.GetTablesInfo(true);
            TQVLWideStringList names;
            tables.GetTablesList(names);
        }
        const int32_t functionsPage = directory.GetFileFirstPageNo(dbftStoredFunctionManager);
        if (functionsPage >= 0) {
            // The arguments have to match those in SeedCatalogueDatabase, apart from the last,
            // which is false for reading and true where the file is created.
            TQVLInternalDBFile functions(&store, 17, -1, false, false);
            functions.OpenFile(functionsPage);
            functions.ReadFile(-1, dbstNone, 0);
        }
        store.CloseDatabase();
    });
}

std::vector<Bytes> SeedCatalogueDatabase() {
    const std::string name = FuzzDatabaseFileName();
    auto make = [&](uint16_t PageSize, int32_t Tables, bool View, int32_t FunctionBytes) {
        {
            TQVLDiskPageManager store(TQVLLockParams{1, 1});
            store.CreateAndOpenDatabase(name, u"", 3, PageSize, 8, true);
            TQVLSystemDirectory directory(&store);
            directory.CreateDirectory();
            TQVLActiveSessionFile slots(&store, TQVLLockParams{1, 1});
            // The file is made first, and its first page is then entered in the directory. This is
            // the number RunCatalogueDatabase looks up.
            directory.CreateFile(dbftActiveSessionsList, slots.CreateFile(3));
            TQVLTableListFile tables(&store);
            const int32_t listPage = tables.CreateFile();
            directory.CreateFile(dbftTablesList, listPage);
            TQVLInternalDBFile functions(&store, 17, -1, false, true);
            functions.CreateFile(0, -1, dbstNone, 0);
            const std::string text(static_cast<size_t>(FunctionBytes), 'f');
            functions.GetDataStream()->Write(text.data(), FunctionBytes);
            functions.WriteFile(-1, dbstNone, 0);
            directory.CreateFile(dbftStoredFunctionManager, functions.GetStartPageNo());
            directory.SaveDirectory();
            for (int32_t i = 0; i < Tables; ++i) {
                TQVLTableListItem item;
                item.TableID = i + 1;
                item.CreationDate = 46000 + i;
                // All three page numbers are set to the page of the table list itself. The seed
                // needs numbers that exist in the database, not real table files.
                item.MetaDataFilePageNo = item.MostUpdatedDataFilePageNo = item.LockFilePageNo =
                    listPage;
                const std::u16string table = u"T" + std::u16string(1, char16_t(u'A' + i));
                tables.CreateTable(item, TQVLTableState{}, table, u"");
                // The table must be in the list before its state can be saved, as the state
                // belongs to its entry.
                tables.SaveTableState(item, TQVLTableState{1, 0, 0, ltoInsert, 46000.5});
            }
            if (View) {
                TQVLWideStringList children;
                children.Add(u"TA");
                tables.CreateView(u"V",
                                  std::make_unique<TQVLViewDef>(u"V", u"SELECT * FROM TA", children,
                                                                nullptr, false, u"a view"));
            }
            // Tables and views are only in memory until this call, so it has to come before the
            // database is closed.
            tables.Save();
            store.CloseDatabase();
        }
        std::ifstream in(name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    };
    // The 300 and 2000 bytes of function text are longer than a page of 128 or 256, so that file
    // spans a chain of several pages. The first seed has one table, no view and no text.
    return {make(128, 1, false, 0), make(128, 3, true, 300), make(256, 2, true, 2000)};
}

// The contents of a table list file: the first 12 input bytes are the header (TableCount,
// State, StatePageCount); the rest is the file's contents, for a database of 1000 pages of 4096
// bytes.
bool RunTableList(const uint8_t* Data, size_t Size) {
    TInput in(Data, Size);
    TQVLTLHeader header;
    // The three numbers go to the loader unchecked, so a count that does not fit the contents is
    // one of the cases tested.
    header.TableCount = in.U32();
    header.State = in.U32();
    header.StatePageCount = in.U32();
    auto stream = StreamOf(in.Rest(), in.RestSize());
    return Guarded([&] {
        TQVLTableListContents contents;
        // LoadContents is called without a database. The two numbers stand for the database's page
        // count and page size, against which it can judge the addresses it reads.
        TQVLTableListFile::LoadContents(*stream, header, 1000, 4096, nullptr, contents);
        for (const TQVLTableListItem& item : contents.Items)
            (void)item.TableStateAddress;
    });
}

std::vector<Bytes> SeedTableList() {
    auto make = [](int32_t Tables, bool View) {
        TQVLObjectNameArray names, comments;
        TQVLMemoryStream items;
        for (int32_t i = 0; i < Tables; ++i) {
            names.Add(u"T" + std::u16string(1, char16_t(u'A' + i)));
            comments.Add(i == 0 ? u"first" : u"");
            TQVLTableListItem item;
            item.TableID = 100 + i;
            // Each table's state lies 16 bytes after the one before, all on page 5.
            item.TableStateAddress = {5, uint16_t(16 * i)};
            item.CreationDate = 46000 + i;
            item.MetaDataFilePageNo = 6;
            item.MostUpdatedDataFilePageNo = 7;
            item.LockFilePageNo = 8;
            uint8_t b[TableListItemSize];
            EncodeTableListItem(b, item);
            items.Write(b, TableListItemSize);
        }
        TQVLMemoryStream s;
        uint8_t header[12];
        StoreLE<uint32_t>(header, uint32_t(Tables));
        StoreLE<uint32_t>(header + 4, 3);
        StoreLE<uint32_t>(header + 8, Tables > 0 ? 1 : 0);
        s.Write(header, 12);
        // Without tables, names, comments and items are left out entirely and the view list
        // follows the header directly. The last seed has this form.
        if (Tables > 0) {
            names.SaveToStream(s);
            comments.SaveToStream(s);
            // The items come after both name lists, as fixed-size records of TableListItemSize
            // bytes each.
            s.Write(items.GetMemory(), int32_t(items.GetSize()));
        }
        if (View) {
            TQVLViewDefs views;
            TQVLWideStringList children;
            children.Add(u"TA");
            views.Add(std::make_unique<TQVLViewDef>(u"V", u"SELECT * FROM TA", children, nullptr,
                                                    true, u""));
            views.SaveToStream(s);
        }
        return BytesOf(s);
    };
    return {make(1, false), make(2, true), make(0, true)};
}

// The contents of a system directory, for a database of 100 pages.
bool RunSystemDirectory(const uint8_t* Data, size_t Size) {
    auto stream = StreamOf(Data, Size);
    // The 100 is the page count of the assumed database; no file is needed for this.
    return Guarded([&] { (void)TQVLSystemDirectory::LoadEntries(*stream, 100); });
}

std::vector<Bytes> SeedSystemDirectory() {
    // The second seed is the first ten bytes of the first, so the reader starts from both a full
    // and a cut-off directory.
    return {{4, 0, 0, 0, 2, 5, 0, 0, 0, 1, 6, 0, 0, 0, 3}, {4, 0, 0, 0, 2, 5, 0, 0, 0, 1}};
}

// A table lock file: its chain, its header and the session bytes, read by the requests of the
// lock manager. Input: the lock file's first page (Int32), 12 requests of 3 bytes each (mode in
// bits 0-2, 6 and 7 naming none; bits 3-4 the call: lock, unlock, clear wait level, lock; the
// session id as a signed byte; the locks held in bits 0-3 (IS, S, IRW, U) and the record page in
// bits 4-7), then the database file, opened shared. The lock file's table id is 7.
constexpr int32_t LockFileFuzzTableID = 7;
// Twelve requests of three bytes take 36 bytes. With the four bytes of the start page, the
// database file begins at byte 40 of the input.
constexpr size_t LockFileFuzzSteps = 12;

bool RunTableLockFile(const uint8_t* Data, size_t Size) {
    TInput in(Data, Size);
    const auto start = static_cast<int32_t>(in.U32());
    uint8_t steps[LockFileFuzzSteps][3];
    for (auto& step : steps)
        for (uint8_t& b : step)
            b = in.U8();
    const std::string name = FuzzDatabaseFileName();
    WriteFuzzDatabase(in.Rest(), in.RestSize());
    return Guarded([&] {
        if (!IsFuzzDatabaseSizeAcceptable(name)) return;
        TQVLDiskPageManager store(TQVLLockParams{1, 1});
        bool readOnly = false;
        store.OpenDatabase(name, u"", readOnly, false, true);
        TQVLTableLockFile locks(&store, nullptr, LockFileFuzzTableID, 1000);
        // The clock is a variable that grows by 37 with every request. Waiting and time-out
        // decisions thus depend only on the input, and the same input gives the same run.
        uint32_t now = 0;
        locks.SetTickSource([&] { return now; });
        locks.OpenFile(start);
        for (const auto& step : steps) {
            TQVLSessionLockInfo info{};
            info.WaitLockType = static_cast<TQVLLockType>(step[0] & 7);
            // Read as signed, so 0xFF is session -1 and the lock manager also gets ids below 0.
            info.SessionID = static_cast<int8_t>(step[1]);
            info.NumLocksIS = step[2] & 1;
            info.NumLocksS = (step[2] >> 1) & 1;
            info.NumLocksIRW = (step[2] >> 2) & 1;
            info.LockU = (step[2] & 8) != 0;
            // The upper four bits give a page from 0 to 15. A third byte of 0x31 means one IS lock
            // held and a record on page 3.
            info.LockedRecordID = TQVLRecordID{step[2] >> 4, 1};
            now += 37;
            // A refused request does not end the run; the next one meets the lock file in the
            // state this one left.
            Step([&] {
                switch ((step[0] >> 3) & 3) {
                case 1:
                    (void)locks.UnlockTable(&info);
                    break;
                case 2:
                    locks.ClearWaitLevel(&info);
                    break;
                default:
                    (void)locks.LockTable(&info);
                }
            });
        }
        store.CloseDatabase();
    });
}

std::vector<Bytes> SeedTableLockFile() {
    const std::string name = FuzzDatabaseFileName();
    // The requests of the seeds: IS, S, RW, U of sessions 0 and 2, X, releases.
    const uint8_t steps[LockFileFuzzSteps][3] = {
        {0, 2, 0}, {0, 0, 0},      {1, 2, 1}, {4, 0, 1 | 0x30}, {3, 0, 1}, {8 | 1, 2, 1},
        {3, 0, 1}, {16 | 4, 2, 1}, {5, 2, 1}, {8 | 5, 2, 1},    {8, 0, 0}, {8, 2, 0},
    };
    auto make = [&](uint16_t PageSize, uint32_t Sessions) {
        int32_t start = 0;
        {
            TQVLDiskPageManager store(TQVLLockParams{1, 1});
            store.CreateAndOpenDatabase(name, u"", Sessions, PageSize, 8, true);
            // One object creates the file and a second one opens it by its start page, as a later
            // session would.
            TQVLTableLockFile maker(&store, nullptr, LockFileFuzzTableID, 1000);
            start = maker.CreateFile(-1, 0);
            TQVLTableLockFile locks(&store, nullptr, LockFileFuzzTableID, 1000);
            locks.OpenFile(start);
            TQVLSessionLockInfo info{};
            // The highest session number, so that the last place in the session bytes is the one
            // in use.
            info.SessionID = static_cast<int32_t>(Sessions - 1);
            info.WaitLockType = ltIS;
            locks.LockTable(&info);
            info.WaitLockType = ltU;
            // The second request tells the manager what the first has gained. The locks are not
            // released before the close, so the seed's file shows a session that still holds them.
            info.NumLocksIS = 1;
            info.LockedRecordID = TQVLRecordID{3, 1};
            locks.LockTable(&info);
            store.CloseDatabase();
        }
        // Start page, requests, database file: the order in which RunTableLockFile takes them off.
        Bytes seed(4);
        StoreLE<int32_t>(seed.data(), start);
        for (const auto& step : steps)
            seed.insert(seed.end(), step, step + 3);
        std::ifstream in(name, std::ios::binary);
        seed.insert(seed.end(), std::istreambuf_iterator<char>(in), {});
        return seed;
    };
    // With 3, 20 and 1 sessions the block of session bytes has different lengths, down to a single
    // one.
    return {make(128, 3), make(128, 20), make(256, 1)};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// SQL text and date patterns, as clients send them

// UTF-16LE code units of the input (an odd last byte is dropped).
std::u16string WideOf(const uint8_t* Data, size_t Size) {
    // Built byte by byte, as the input pointer need not be aligned for 16-bit units. The bytes 41
    // 00 42 give the one character 'A'.
    std::u16string text(Size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(Data[2 * i] | (Data[2 * i + 1] << 8));
    return text;
}

// The inverse of WideOf for texts of whole units, low byte first.
Bytes BytesOfWide(const std::u16string& Text) {
    Bytes out;
    for (char16_t c : Text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

// The script is split into commands and walked token by token, with two parameters bound; the
// positional parameters of the same text are replaced.
bool RunSQLLexer(const uint8_t* Data, size_t Size) {
    const std::u16string script = WideOf(Data, Size);
    TQVLSQLParams params;
    // The names A and B let a text such as ":A" find a parameter; the lexer is given the list by
    // address, so the list has to outlive it.
    params.AddCreated()->SetName(u"A");
    params.AddCreated()->SetName(u"B");
    const bool scanned = Guarded([&] {
        TQVLLexer lexer(script, &params);
        TToken token;
        // The bound limits the time spent on a script made only of separators.
        for (int32_t commands = 0; commands < 10000 && lexer.GetNextCommand(); ++commands)
            while (lexer.GetNextToken(token)) {
            }
    });
    // Guarded on its own, so the text still goes through the replacement when the lexer has
    // refused it.
    const bool replaced = Guarded([&] { (void)ReplacePositionalParams(script); });
    return scanned && replaced;
}

std::vector<Bytes> SeedSQLLexer() {
    // The three scripts hold a named parameter, a doubled quote, both kinds of comment, positional
    // marks, numbers in several notations, empty commands and a semicolon inside parentheses.
    return {BytesOfWide(u"SELECT a, b FROM t WHERE a = :A AND b <> 'x''y' -- c\n;"),
            BytesOfWide(u"insert into t values (?, ?, $1F, 0x7fff, 1.5e3, N'w'); /* c */ x"),
            BytesOfWide(u"a;;b;(1;2)")};
}

// The first byte gives the pattern's length in code units; the pattern is read from the
// following units and the rest is a text handed to ToDate. A date also goes through TOString.
bool RunDatePattern(const uint8_t* Data, size_t Size) {
    // Nothing to split: without this return the next lines would read Data[0] from an empty input
    // and let Size - 1 wrap round.
    if (Size == 0) return true;
    const std::u16string all = WideOf(Data + 1, Size - 1);
    // Cut to the units that are there. A first byte of 3 before eight units gives a pattern of 3
    // and a text of 5; a first byte of 200 makes all eight the pattern.
    const size_t split = std::min<size_t>(Data[0], all.size());
    return Guarded([&] {
        TDateFormater formater(all.substr(0, split));
        (void)formater.TOString(45000.75);
        (void)formater.GetStringMaxSize();
        (void)formater.ToDate(all.substr(split));
    });
}

std::vector<Bytes> SeedDatePattern() {
    auto seed = [](const std::u16string& Pattern, const std::u16string& Text) {
        // The length has to fit one byte, so a pattern in a seed may have 255 units at most.
        Bytes out{static_cast<uint8_t>(Pattern.size())};
        const Bytes rest = BytesOfWide(Pattern + Text);
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    };
    return {seed(u"YYYY-MM-DD HH24:NN:SS", u"2026-12-12 10:30:00"),
            seed(u"DD-MON-YYYY HH:NN AMPM", u"12-Dec-2026 10:30 PM"),
            seed(u"DD.MM.YYYY HH24:NN:SS.ZZZ", u"05.03.2024 14:07:09.045")};
}

// The input's bytes, each a character, as an SQL script: every command is parsed as a search
// condition; a tree is copied and evaluated (the run-time errors of evaluation are answers too).
bool RunExpressionParser(const uint8_t* Data, size_t Size) {
    // Each byte becomes one code unit from 0 to 255, unlike WideOf, which joins two. Plain text is
    // therefore a valid script here, and the seeds are written as such.
    std::u16string script(Data, Data + Size);
    return Guarded([&] {
        TQVLLexer lexer(script, nullptr);
        for (int32_t commands = 0; commands < 100 && lexer.GetNextCommand(); ++commands) {
            TQVLExpression expression(nullptr, nullptr);
            // An error while parsing leaves the loop through Guarded, so the commands behind it
            // are not reached.
            expression.ParseForBooleanExpression(&lexer);
            TQVLExpression copy(nullptr, nullptr);
            // The copy is the one evaluated, so a tree that was copied incompletely shows up when
            // its value is computed.
            copy.Assign(expression, true);
            // Errors of evaluation are caught inside the loop, so a command that parses but cannot
            // be computed does not keep the following ones from being tried.
            try {
                (void)copy.GetValue(true);
                (void)expression.GetDataType();
            } catch (const EQVLException&) {
            } catch (const Exception&) {
            }
        }
    });
}

std::vector<Bytes> SeedExpressionParser() {
    auto bytes = [](std::string_view Text) { return Bytes(Text.begin(), Text.end()); };
    return {bytes("a = 1 AND (b + 2) * 3 > c OR NOT d LIKE 'x%' ESCAPE '!'"),
            bytes("CASE WHEN x IN (1, 2, 3) THEN SUBSTRING(s FROM 2 FOR 3) ELSE "
                  "CAST(y AS VARCHAR(20)) END || TRIM(BOTH ' ' FROM z)"),
            bytes("COALESCE(NULL, DATEADD(DAY, 1, NOW), TODATE('2026-01-01', 'YYYY-MM-DD')) "
                  "IS NOT NULL; COUNT(DISTINCT q) + POSITION('a' IN 'cab') - $FF")};
}

const std::vector<TFuzzTarget>& FuzzTargets() {
    // Built on the first call and never changed afterwards, so pointers to its elements stay valid
    // until the process ends. A name is what QVL_FUZZ_TARGET has to spell; renaming an entry
    // breaks the programs built for it.
    static const std::vector<TFuzzTarget> targets = {
        {"value_record", RunValue, SeedValue},
        {"sql_params", RunParams, SeedParams},
        {"string_list", RunStringList, SeedStringList},
        {"wide_string_list", RunWideStringList, SeedWideStringList},
        {"bits_array", RunBitsArray, SeedBitsArray},
        {"object_name_array", RunObjectNameArray, SeedObjectNameArray},
        {"crypto_params", RunCryptoParams, SeedCryptoParams},
        {"crypto_header", RunCryptoHeader, SeedCryptoHeader},
        {"zlib", RunZlib, SeedZlib},
        {"bzip2", RunBZip2, SeedBZip2},
        {"ppm", RunPPM, SeedPPM},
        {"crc32", RunCRC32, SeedCRC32},
        {"compressed_blob_stream", RunBLOBStream, SeedBLOBStream},
        {"buffer_envelope", RunBufferEnvelope, SeedBufferEnvelope},
        {"stream_envelope", RunStreamEnvelope, SeedStreamEnvelope},
        {"field_index_defs", RunFieldAndIndexDefs, SeedFieldAndIndexDefs},
        {"constraint_defs", RunList<TQVLConstraintDefs>, SeedConstraintDefs},
        {"sequence_defs", RunList<TQVLSequenceDefs>, SeedSequenceDefs},
        {"view_defs", RunList<TQVLViewDefs>, SeedViewDefs},
        {"btree_pages", RunBTreePages, SeedBTreePages},
        {"memory_page_store", RunMemoryPageStore, SeedMemoryPageStore},
        {"temporary_page_store", RunTemporaryPageStore, SeedTemporaryPageStore},
        {"disk_page_header", RunDiskPageHeader, SeedDiskPageHeader},
        {"database_file", RunDatabaseFile, SeedDatabaseFile},
        {"journal", RunJournal, SeedJournal},
        {"log", RunLog, SeedLog},
        {"memory_record_block", RunMemoryRecordBlock, SeedMemoryRecordBlock},
        {"catalogue_database", RunCatalogueDatabase, SeedCatalogueDatabase},
        {"table_list", RunTableList, SeedTableList},
        {"system_directory", RunSystemDirectory, SeedSystemDirectory},
        {"table_lock_file", RunTableLockFile, SeedTableLockFile},
        {"table_page_map", RunTablePageMap, SeedTablePageMap},
        {"table_pages", RunTablePages, SeedTablePages},
        {"temporary_table_stream", RunTemporaryTableStream, SeedTemporaryTableStream},
        {"disk_table", RunDiskTable, SeedDiskTable},
        {"memory_table_stream", RunMemoryTableStream, SeedMemoryTableStream},
        {"memory_database_stream", RunMemoryDatabaseStream, SeedMemoryDatabaseStream},
        {"sql_lexer", RunSQLLexer, SeedSQLLexer},
        {"date_pattern", RunDatePattern, SeedDatePattern},
        {"expression_parser", RunExpressionParser, SeedExpressionParser},
        {"connect_params_image", RunConnectParamsImage, SeedConnectParamsImage},
        {"server_config_file", RunServerConfigFile, SeedServerConfigFile},
        {"database_message", RunDatabaseMessage, SeedDatabaseMessage},
        {"server_message", RunServerMessage, SeedServerMessage},
        {"server_request", RunServerRequest, SeedServerRequest},
        {"tcp_frame_stream", RunTCPFrameStream, SeedTCPFrameStream},
        {"connect_request", RunConnectRequest, SeedConnectRequest},
        {"server_dispatcher", RunServerDispatcher, SeedServerDispatcher},
        {"dataset_table", RunDatasetTable, SeedDatasetTable},
        {"connect_answer", RunConnectAnswer, SeedConnectAnswer},
        {"client_packet_reader", RunClientPacketReader, SeedClientPacketReader},
        {"table_set_stream", RunTableSetStream, SeedTableSetStream},
        {"sql_script", RunSQLScript, SeedSQLScript},
        {"stored_function_catalogue", RunStoredFunctionCatalogue, SeedStoredFunctionCatalogue},
        {"backup_file", RunBackupFile, SeedBackupFile},
        {"record_block", RunRecordBlock, SeedRecordBlock},
        {"cursor_description", RunCursorDescription, SeedCursorDescription},
        {"exec_sql_reply", RunExecSQLReply, SeedExecSQLReply},
        {"command_reply", RunCommandReply, SeedCommandReply},
        {"error_queue_message", RunErrorQueueMessage, SeedErrorQueueMessage},
    };
    return targets;
}

const TFuzzTarget* FindFuzzTarget(std::string_view Name) {
    // An exact comparison, with upper and lower case distinct. An unknown name gives null, on
    // which the fuzzer entry prints a message and aborts.
    for (const TFuzzTarget& target : FuzzTargets())
        if (Name == target.Name) return &target;
    return nullptr;
}

} // namespace qvl::fuzz
