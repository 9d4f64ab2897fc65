// The message table: every message that the system's own code raises, by identifier.
// Raise sites refer to these identifiers and never carry message text of their own.
// Entries are grouped by area; texts are exactly those the system shows. A message shared by
// several areas is written once; the other areas' names refer to that entry.
#pragma once

#include <string_view>

namespace qvl::msg {

// Memory manager
inline constexpr std::string_view InvalidPointer = "Invalid pointer";
// The size zero is part of the fixed text, not a placeholder, so this entry suits a request for
// zero bytes and no other. A bad size that has to be shown belongs to InvalidBlockSize, which
// takes the number.
inline constexpr std::string_view CannotAllocateBytes = "Cannot alocate 0 bytes";
// Takes one number, the limit itself. Neither the size asked for nor the memory already in use
// appears, so a reader of the message learns only which bound was hit.
inline constexpr std::string_view MemoryLimitExceeded = "Memory limit exceeded (Limit = %d bytes)";
// A wrapper: %s takes the text of the failure met inside the call. Filled with InvalidBlockSize
// for a size of -8 it would read "GetMem error: Invalid block size: -8 bytes".
inline constexpr std::string_view GetMemError = "GetMem error: %s";
// Has no placeholder, so the message names neither the block nor its size. It reports damage found
// at a check, which can come long after the write that caused it.
inline constexpr std::string_view MemoryOverrunDetected = "Memory overrun detected";
// Wraps an inner text like GetMemError and ReallocMemError do. The three differ only in the
// operation named before "error:", which is how a reader tells where the inner failure surfaced.
inline constexpr std::string_view FreeAndNilMemError = "FreeAndNillMem error: %s";
// The inner text goes into %s whole. A raise site that passes text already wrapped by this entry
// would show the prefix twice, so wrap at one level only.
inline constexpr std::string_view ReallocMemError = "ReallocMem error: %s";
// The method is shown as a plain number, because a value outside the known methods has no name to
// print.
inline constexpr std::string_view UnknownGetMemMethod = "Unknown GetMem method type: %d";
// %d is a signed conversion, so a negative size can be shown as it was received, for instance
// "Invalid block size: -1 bytes".
inline constexpr std::string_view InvalidBlockSize = "Invalid block size: %d bytes";

// Containers
inline constexpr std::string_view InvalidIndexCount = "Invalid index %d, count = %d";
// Takes the refused capacity alone. The list's present count is not part of the text, unlike
// InvalidIndexCount, which pairs the index with the count.
inline constexpr std::string_view InvalidListCapacity = "Invalid list capacity %d";
// Five numbers in the order Hi, Lo, iHi, iLo, ItemCount. The high bound comes before the low one
// in both pairs, the reverse of the min, max order in the other sorting messages, so arguments
// cannot be copied between them.
inline constexpr std::string_view RecordIDSortingError =
    "Sorting error in TQVLRecordIDArray: Hi = %d, Lo = %d, iHi = %d, iLo = %d, ItemCount = %d";

// Streams
inline constexpr std::string_view StreamBlockSizeZero = "Stream block size = 0 is not allowed";
// Bytes Read comes last and is the amount obtained, Block size the amount wanted. With position
// 90, size 100, block 16 and 10 bytes read, the message shows that 6 bytes were missing.
inline constexpr std::string_view CannotReadFromStream =
    "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d";
// The argument order matches CannotReadFromStream: position, stream size, block size, then the
// bytes that went through. Keeping the two alike lets read and write sites pass their values in
// the same way.
inline constexpr std::string_view CannotWriteToStream =
    "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d";
// Takes the file name only and has no place for the system's reason. DBFileCannotCreate is the
// entry that also carries an error code and its message.
inline constexpr std::string_view CannotCreateFile = "Cannot create file. FileName = %s";
// The name comes first and the open mode second, as a number. The mode is shown raw, so the reader
// has to know the mode values to interpret it.
inline constexpr std::string_view CannotOpenFile = "Cannot open file. FileName = %s, Mode = %d";

// Serialisation primitives
inline constexpr std::string_view ErrorSavingCryptoParams = "Error saving crypto params: %s";
// The loading half of a pair with ErrorSavingCryptoParams. Both take the text of the inner
// failure, and only the verb tells the direction of the transfer.
inline constexpr std::string_view ErrorLoadingCryptoParams = "Error loading crypto params: %s";
// The refused target comes first, then the position the stream holds and its size. A move to 500
// in a stream of 100 bytes standing at 20 reads "Cannot set stream position to 500. Position = 20,
// Size = 100".
inline constexpr std::string_view CannotSetStreamPosition =
    "Cannot set stream position to %d. Position = %d, Size = %d";
// Length is the value read from the stream and Bytes left what remains after it. A length of 40
// with 12 bytes left shows at once that the data ends early; a negative length is printed with its
// sign.
inline constexpr std::string_view InvalidStreamLength =
    "Invalid length in stream. Position = %d, Length = %d, Bytes left = %d";
// Same shape as InvalidStreamLength, but the middle value counts elements, not bytes. Count and
// Bytes left are therefore in different units and cannot be compared directly without the element
// size.
inline constexpr std::string_view InvalidStreamCount =
    "Invalid count in stream. Position = %d, Count = %d, Bytes left = %d";
// Needed and Bytes left are both in bytes, so their difference is the shortfall: Needed = 8 with
// Bytes left = 5 means three bytes are missing.
inline constexpr std::string_view NotEnoughStreamData =
    "Not enough data in stream. Position = %d, Needed = %d, Bytes left = %d";
// Takes only the refused size. InvalidHashKeySize is the entry to use where the permitted range
// has to be shown as well.
inline constexpr std::string_view InvalidCryptoKeySize = "Invalid crypto key size %d";

// Bit, hash, name and block-header arrays; wide string list
inline constexpr std::string_view NilPointerOccured = "Nil pointer occured";
// The bit number asked for comes first and the size of the array in bits second. Swapped arguments
// would still format, so the order has to be checked by eye.
inline constexpr std::string_view InvalidBitNo = "Invalid bit no = %d, number of bits = %d";
// The second number is an exclusive bound: the text says "< %d". If the largest size allowed is
// 32, the argument must be 33, otherwise the message would deny a size that is accepted.
// CryptoInvalidKeySize refers to this entry and follows the same rule.
inline constexpr std::string_view InvalidHashKeySize =
    "Error setting Key, invalid KeySize = %d. KeySize should be >= 0 and < %d";
// Count first, then the largest count. RecordBlockInvalidCount refers to this entry, so a change
// of wording or of argument order here also affects the record block's raise sites.
inline constexpr std::string_view InvalidHashCount = "Invalid count = %d, max count = %d";
// Carries the bad size alone, with no bound beside it. It is a different entry from
// InvalidValueDataSize, which names the data type too.
inline constexpr std::string_view InvalidHashDataSize = "Invalid data size = %d";
// Five numbers: the two running indexes i and j, then the bounds min and max, then ItemCount.
// TableInfoSortingError uses the same order under another class name.
inline constexpr std::string_view WideStringListSortingError =
    "Sorting error in TQVLWideStringList: i = %d, j = %d, min = %d, max = %d, ItemCount = %d";
// The actual size precedes the limit, and "at most" makes the limit inclusive: data of exactly the
// second number of bytes is still within it.
inline constexpr std::string_view StreamDataTooLarge =
    "Stream data too large: %d bytes, at most %d bytes can be read";
// Threads and locks
inline constexpr std::string_view CriticalSectionTimeout =
    "Error - critical section timeout exceeded. Elapsed time, ms = %d. Maximum wait time, ms = %d.";
// The shared text for a bad item number. The Scan, RecordMap, RecordCache, SQL and FK names ending
// in InvalidItemNumber all refer to it, so a change here alters the message of six areas, and the
// order ItemNo, ItemCount binds all their raise sites.
inline constexpr std::string_view SyncInvalidItemNumber =
    "Invalid item number - ItemNo = %d, ItemCount = %d";
// Crypto library: errors, formats, ciphers and hashes
inline constexpr std::string_view DECInvalidFormat = "Input is not an valid %s format.";
// No placeholder: the cipher is not named. The text describes a state reached by earlier calls,
// not a fault of the data passed in the current one.
inline constexpr std::string_view DECCipherPadded =
    "Cipher has already been padded, cannot process message";
// Says that the action does not fit the cipher's current state, without naming either.
// CannotPadded-like detail is left to DECCipherPadded, which covers the one case of a message that
// is already closed by padding.
inline constexpr std::string_view DECCipherInvalidState =
    "Cipher is not in valid state for this action";
// %s names what the length rule belongs to and %d is the multiple. With 16 as the multiple, a
// message of 32 bytes fits and one of 20 does not, since 4 bytes are left over. The offending
// length itself is not shown.
inline constexpr std::string_view DECMessageLength =
    "Message length for %s must be a multiple of %d bytes";
// A fixed text without the mode's value, in contrast to CryptoUnknownMode and InvalidCryptoMode,
// which show the number.
inline constexpr std::string_view DECInvalidMACMode = "Invalid Cipher mode to compute MAC";
// Reports an order of calls that was not kept: the hash was used before its initialisation.
inline constexpr std::string_view DECHashNotInitialized = "Hash must be initialized";
// Concerns the running total of processed bits, so it can appear on a call whose own data is
// small.
inline constexpr std::string_view DECHashTooManyBits = "Hash function have to many bits processed";
// Takes no argument. The chain of objects that forms the circle is not shown, so the place to look
// is the setup of the protection objects at the raise site.
inline constexpr std::string_view ProtectionCircular =
    "Circular Protection detected, Protection Object is invalid.";
// Shared types: scan search conditions and table-info sorting
inline constexpr std::string_view ScanInvalidCondition =
    "Invalid scan condition - indexID = %d, count = %d";
// An alias, not a copy: it is initialised from SyncInvalidItemNumber and views the same
// characters. The entry referred to has to stand earlier in the header, because a constant
// initialiser cannot use a name that is declared later.
inline constexpr std::string_view ScanInvalidItemNumber = SyncInvalidItemNumber;
// Its own text, not an alias of NilPointerOccured, so the two wordings tell the areas apart.
// ExprPointerIsNil holds the same words as a separate entry and does not follow a change made
// here.
inline constexpr std::string_view ScanPointerIsNil = "Pointer is nil";
// The values go in as i, j, min, max, ItemCount, the same order as WideStringListSortingError.
// Only the class name in the text tells which of the two arrays failed to sort.
inline constexpr std::string_view TableInfoSortingError =
    "Sorting error in TQVLTableInfoArray: i = %d, j = %d, min = %d, max = %d, ItemCount = %d";

// Type names, conversions and typed values
inline constexpr std::string_view UnknownDataType = "Unknown DataType: '%s'";
// Fixed text: neither the size nor the type of the value appears, so it gives no hint of which
// value was being copied.
inline constexpr std::string_view CannotCopyDataIntoNewMemory = "Cannot copy data into new memory";
// The type converted from comes first and the target type second. Reversed arguments would still
// give a plausible sentence with the opposite meaning.
inline constexpr std::string_view CannotCast = "Cannot cast from '%s' to '%s'";
// ExprValueIsNull refers to this entry, so values and expression nodes report a Null in identical
// words.
inline constexpr std::string_view ValueIsNull = "Value is Null";
// Refers to the shared nil-pointer text. The separate name lets a raise site say which area it
// belongs to, while all such names print the same characters.
inline constexpr std::string_view AssignNilPointer = NilPointerOccured;
// The type is passed as text through %s. A site that holds only a type number must turn it into
// text before it fills the message.
inline constexpr std::string_view UnsupportedVariantType = "Unsupported Variant Type %s";
// The size precedes the type name, as in InvalidFieldSize. An example of the result is "Invalid
// data size 3 for data type 'Integer'".
inline constexpr std::string_view InvalidValueDataSize = "Invalid data size %d for data type '%s'";
// %s is the data type's name, not the text value. The value cannot be shown sensibly, since its
// end is exactly what was not found.
inline constexpr std::string_view UnterminatedTextValue =
    "Text value of data type '%s' is not terminated";

// Value comparison, arithmetic and functions, SQL parameters
inline constexpr std::string_view CannotCompareIncompatible =
    "Cannot compare Incompatible DataTypes: '%s' and '%s'";
// The name in %s is the operand's type. The value itself is left out.
inline constexpr std::string_view CannotInvertValue =
    "Cannot invert value with not numeric type '%s'";
// %s takes the operator, not the argument that was refused. ExprNotNumericArgument refers to this
// entry, so the expression nodes have to pass the operator in the same way.
inline constexpr std::string_view NotNumericArgument =
    "Not numeric argument in numeric operator '%s'";
// Wraps the reason for a failed division. The text after the colon carries the actual cause, so a
// site must supply it for the message to say more than that a division failed.
inline constexpr std::string_view DivisionError = "Division error: %s";
// 30139: the operator and the host error that found the overflow.
inline constexpr std::string_view ArithmeticOverflow =
    "Arithmetic overflow: the result of '%s' does not fit its type (%s)";
// Points to the shared nil-pointer text, so SQL parameters have no wording of their own for this
// case. To give them one, replace the reference by a literal here instead of editing the shared
// entry.
inline constexpr std::string_view ParamsNilPointer = NilPointerOccured;

// SQL lexer
inline constexpr std::string_view LexerMissingRightParenthesis =
    "Missing symbol ')' at line %d, column %d";
// Line first, column second, the order used throughout the lexer and parser messages.
// ParseUnexpectedParen repeats the same words as a separate entry, so lexer and parser can be
// changed independently.
inline constexpr std::string_view LexerUnexpectedRightParenthesis =
    "Unexpected symbol ')' found at line %d, column %d";
// The position is all that is shown; the string's text is not. An unterminated string can swallow
// the rest of the command, which would make a quoted excerpt useless.
inline constexpr std::string_view LexerUnterminatedString =
    "Unterminated string at line %d, column %d";
// Takes the symbol as text before line and column, three arguments where the neighbouring lexer
// messages take two. Passing only the position would put the line number where %s expects text.
inline constexpr std::string_view LexerInvalidNumericSymbol =
    "Invalid numeric symbol '%s' at line %d, column %d";
// Holds for a comment that reaches the end of the text without its closing mark. Like
// LexerUnterminatedString, it takes line and column only.
inline constexpr std::string_view LexerUnterminatedComment =
    "Unterminated comment at line %d, column %d";

// Date format patterns
inline constexpr std::string_view DateFormatAMPMExpected = "AM/PM word expected, but '%s' found";
// %s is the text that was to be converted. The pattern it was matched against is not part of the
// message.
inline constexpr std::string_view DateFormatCannotConvert =
    "Cannot convert '%s' to a date and time";
// Another name for the shared nil-pointer text, so a failure in a date pattern reads the same as
// one in a container.
inline constexpr std::string_view DateFormatNilPointer = NilPointerOccured;
// The receiving object's class comes first (Self), the source's class second.
// SQLInvalidAssignSource refers to this entry, so both areas must keep that order.
inline constexpr std::string_view AssignInvalidSourceClass =
    "Error in Assign method - invalid source class. Self.ClassName = %s, Source.ClassName = %s";

// Buffer encryption, crypto header and crypto parameters editor
inline constexpr std::string_view CryptoUnknownAlgorithm = "Error - unknown crypto algorithm = %d";
// The number is the mode that was not recognised. The text speaks of an unknown mode, while
// InvalidCryptoMode, a separate entry, speaks of an invalid one.
inline constexpr std::string_view CryptoUnknownMode = "Error - unknown crypto mode = %d";
// Refers to InvalidHashKeySize and inherits its exclusive bound: the second argument is the first
// size that is too large, not the largest one allowed.
inline constexpr std::string_view CryptoInvalidKeySize = InvalidHashKeySize;
// The range is half open: 0 is included and the second number is excluded. Passing the key's
// length gives the right text, for instance 32 for a key of 32 bytes, whose valid indexes are 0 to
// 31.
inline constexpr std::string_view CryptoInvalidKeyIndex =
    "Error setting Key, invalid index = %d. Index should be >= 0 and < %d";
// Same half-open range as CryptoInvalidKeyIndex, with the length of the initialisation vector as
// the bound. For a vector of 16 bytes, index 15 is the last valid one and 16 the number to pass.
inline constexpr std::string_view CryptoInvalidInitVectorIndex =
    "Error setting InitVector, invalid index = %d. Index should be >= 0 and < %d";
// The system's own reason goes into %s. A failure here means that no random bytes were obtained,
// so the caller has nothing it may use in their place.
inline constexpr std::string_view CryptoRandomFailed =
    "Cannot read random bytes from the operating system: %s";
// Compression
inline constexpr std::string_view ZlibError = "ZLib error %d: %s";
// This and the next seven entries are the reason texts that match zlib's return codes. They suit
// the %s of ZlibError, which takes the numeric code first.
inline constexpr std::string_view ZlibNeedDictionary = "need dictionary";
// In zlib this outcome has a positive code and marks the end of the data, not damage. It becomes
// an error only where the end was not expected.
inline constexpr std::string_view ZlibStreamEnd = "stream end";
// Corresponds to zlib's Z_ERRNO, where the cause lies in a file operation and not in the
// compressed data.
inline constexpr std::string_view ZlibFileError = "file error";
// Corresponds to zlib's Z_STREAM_ERROR, which zlib gives for an inconsistent stream state or an
// invalid parameter. It points to the calling code more than to the input.
inline constexpr std::string_view ZlibStreamError = "stream error";
// Corresponds to Z_DATA_ERROR, code -3 in zlib. Combined with ZlibError it gives "ZLib error -3:
// data error", the usual sign of damaged or wrong input.
inline constexpr std::string_view ZlibDataError = "data error";
// Corresponds to Z_MEM_ERROR. The data may be sound, so this text must not be read as a statement
// about the input.
inline constexpr std::string_view ZlibInsufficientMemory = "insufficient memory";
// Corresponds to Z_BUF_ERROR, where zlib could make no progress, for example because the output
// space ran out before the data did.
inline constexpr std::string_view ZlibBufferError = "buffer error";
// Corresponds to Z_VERSION_ERROR, which concerns the zlib library in use and not a version number
// stored in the data.
inline constexpr std::string_view ZlibIncompatibleVersion = "incompatible version";
// Contains nothing but the word and the number; it does not say that BZip2 is the source.
// BZip2InternalError is the longer form of the two.
inline constexpr std::string_view BZip2Error = "error %d";
// Has the same single argument as BZip2Error, so both accept the same call and differ in wording
// alone.
inline constexpr std::string_view BZip2InternalError = "Compression Error %d";
// Compressed BLOB stream and compress-then-encrypt envelopes
inline constexpr std::string_view StreamSizeTooSmall =
    "Stream size = %d too small. Should be at least = %d";
// Four numbers: algorithm, mode, input size, output size. DecompressBufferFailed has no mode, so
// an argument list taken over from here would shift the sizes by one place there.
inline constexpr std::string_view CompressBufferFailed =
    "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d";
// Three numbers, algorithm, input size, output size. The compression mode is absent, as
// decompression does not depend on it in zlib or BZip2.
inline constexpr std::string_view DecompressBufferFailed =
    "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d";
// The size obtained comes first and the size recorded in the header second. Both mean uncompressed
// bytes; the compressed size is not shown.
inline constexpr std::string_view DecompressSizeMismatch =
    "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d";
// The computed checksum precedes the stored one. Both go through a signed %d, so a 32-bit value
// passed as signed shows as negative once its top bit is set: FFFFFFFF in hexadecimal prints as
// -1. Pass both in the same width, or equal values could look different.
inline constexpr std::string_view DecompressChecksumMismatch =
    "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d";
// Shows the amount to be read and nothing else. CannotReadFromStream is the fuller form, with
// position, stream size and the bytes obtained.
inline constexpr std::string_view CannotReadFromStreamSize =
    "Cannot read from stream. ReadSize = %d";
// Found size first, required size second. The wording demands equality, so it does not suit a
// check against a minimum; StreamSizeTooSmall exists for that.
inline constexpr std::string_view InvalidStreamSize = "Invalid stream size = %d. Should be = %d";
// Three sizes in the order new, uncompressed, extension. The uncompressed size is the amount the
// change starts from, which lets the reader see whether the new size grows or shrinks the data.
inline constexpr std::string_view InvalidExtensionSize =
    "Invalid extension size. NewSize = %d, UncompressedSize = %d, ExtensionSize = %d";
// A fixed text without position or count. Where those are at hand, CannotWriteToStream tells the
// reader more.
inline constexpr std::string_view ErrorWritingToStream = "Error writing to stream";
// Three fields of the descriptor: block size, number of blocks, uncompressed size. They belong
// together: 3 blocks of 1000 bytes can hold at most 3000 uncompressed bytes, so showing all three
// exposes a contradiction between them.
inline constexpr std::string_view InvalidBLOBDescriptor =
    "Invalid BLOB descriptor. BlockSize = %d, NumBlocks = %d, UncompressedSize = %d";
// Five numbers; the two literals join into one string at compile time. The space after the last
// comma of the first piece is needed, or "UncompressedSize = %d," would run into
// "OffsetToNextHeader".
inline constexpr std::string_view InvalidBLOBBlockHeader =
    "Invalid BLOB block header. Position = %d, CompressedSize = %d, UncompressedSize = %d, "
    "OffsetToNextHeader = %d, Block size = %d";
// One of four entries for codes outside their lists: compression algorithm, compression mode,
// crypto algorithm, crypto mode. They differ in the noun alone, so a site can easily pick the
// wrong one without any formatting trouble.
inline constexpr std::string_view InvalidCompressionAlgorithm =
    "Error - invalid compression algorithm = %d";
// Takes the mode only. The algorithm it was combined with is not shown; CPImageInvalidCompression
// and ConnectRequestCompression are the entries that name both.
inline constexpr std::string_view InvalidCompressionMode = "Error - invalid compression mode = %d";
// A separate wording from CryptoUnknownAlgorithm, with the same single number. The two do not
// refer to one another, so a change to either stays local.
inline constexpr std::string_view InvalidCryptoAlgorithm = "Error - invalid crypto algorithm = %d";
// The crypto counterpart of InvalidCompressionMode, with the refused mode as its only argument.
inline constexpr std::string_view InvalidCryptoMode = "Error - invalid crypto mode = %d";
// Four numbers: InvalidBLOBBlockHeader without the offset to the next header. Block size therefore
// is the fourth argument here and the fifth one there.
inline constexpr std::string_view InvalidEnvelopeBlockSizes =
    "Invalid block sizes in stream. Position = %d, CompressedSize = %d, UncompressedSize = %d, "
    "Block size = %d";

// Pages and page arrays
inline constexpr std::string_view PageNilPointer = NilPointerOccured;
// Page size first, header size second. The two are shown together because a page has to be larger
// than its own header to hold any data.
inline constexpr std::string_view InvalidPageSize = "Invalid page size = %d, page header size = %d";
// Names the fault in words; there is no page number, since a nil buffer gives no page to identify.
inline constexpr std::string_view InvalidPageBufferNil = "Invalid page buffer. Buffer is Nil";
// No page number is given, so the failing page has to be found from the raise site's context.
inline constexpr std::string_view InvalidPageModification = "Invalid page modification";
// PageNo identifies the page and index the place where it was found. An index of 0 is an ordinary
// value here, not a sign of absence.
inline constexpr std::string_view PageAlreadyExists =
    "Error - page already exists. PageNo = %d, index = %d";
// Shows the count alone. InvalidHashCount is the variant for cases where an upper limit should
// appear next to it.
inline constexpr std::string_view InvalidItemCount = "Invalid item count - ItemCount = %d";
// The key searched for, then the number of items searched. An itemCount of 0 tells the reader that
// the search had nothing to look through.
inline constexpr std::string_view ElementNotFound =
    "Error - element not found. Key = %d, itemCount = %d";

// Schema metadata definitions
inline constexpr std::string_view UnsupportedFieldDataType = "Unsuported data type '%s'";
// %s is the sequence's name. The value at which it ran out and its bounds are not part of the
// text.
inline constexpr std::string_view SequenceOverflow = "Sequence '%s' overflow";
// The two lengths that should have been equal, in list order. SQLJoinListsLength repeats the words
// as its own entry and is not affected by an edit here.
inline constexpr std::string_view DifferentListsLength =
    "Error - different lists length. L1 = %d, L2 = %d";
// Size first, type name second. Use this form when no upper bound is to be named;
// FieldSizeTooLarge adds one as a third argument.
inline constexpr std::string_view InvalidFieldSize = "Invalid field size %d for data type '%s'";
// The third number is inclusive, the largest size still accepted. With a bound of 255, a size of
// 255 passes and 256 gives this message.
inline constexpr std::string_view FieldSizeTooLarge =
    "Invalid field size %d for data type '%s'. The largest field size is %d";

// Page managers and the page cache
inline constexpr std::string_view PageManagerNilPointer = NilPointerOccured;
// Speaks of a page handed out again while an earlier use was not released. No page number is
// shown.
inline constexpr std::string_view NotReleasedPageAllocated = "Not released page is allocated";
// Two numbers, then two texts: page number, state type, the page manager's class name and the
// manager itself. The last is passed as text through %s, so a raw pointer has to be turned into
// text first.
inline constexpr std::string_view CannotWriteCorruptedPage =
    "Error - cannot write page. Page header is corrupted, pageNo = %d, StateType = %d, "
    "PageManager.ClassName = %s, PageManager = %s";
// A fixed text, without the number of pages or their identifiers, so it says that a release was
// missed but not where.
inline constexpr std::string_view IndexPagesNotReleased = "Index pages are not released";
// Four numbers and then two texts. The session that asks comes before the session already active,
// and comparing them shows who holds the modification. The break between the literals falls
// between "FActiveSessionID = " and its "%d"; the joined string has no gap there.
inline constexpr std::string_view CacheModificationAlreadyStarted =
    "Error in TQVLCache - data modification already started. SessionID = %d, FActiveSessionID = "
    "%d, StateType = %d, State = %d, ClassName = %s, Self = %s";
// Shows both parameters, because either may be the wrong one: a bad page number or a bad session
// id.
inline constexpr std::string_view CacheGetPageInvalidParameters =
    "Error in TQVLCache.GetPage - invalid parameters. PageNo = %d, SessionID = %d";
// The table id is all that is given. The name is not available in the message, so the id is the
// key for finding the table.
inline constexpr std::string_view CacheInvalidTableID = "Error - invalid TableID = %d";
// The page cache's name for the shared nil-pointer text; it prints no sign that the cache was
// involved.
inline constexpr std::string_view CacheNilPointer = NilPointerOccured;

// Metadata lists and the record layout
inline constexpr std::string_view MethodNotOverrided =
    "The method '%s' not overrided in class '%s'";
// The name is not set in quotes here, while DefDuplicateFieldName and DSDuplicateFieldName quote
// it. A name that ends in a space is therefore hard to recognise in this message.
inline constexpr std::string_view DuplicateFieldName = "Duplicate field name %s";
// AdvNotImplementedYet refers to this entry, so it is used by more than one area. It takes no
// argument and does not say which operation was asked for.
inline constexpr std::string_view NotImplementedYet = "Not implemented yet";
// The constraint type is a number although it stands in quotes; the argument must suit %d, not %s.
inline constexpr std::string_view UnknownConstraintType = "Unknown Constraint Type: '%d'";
// The metadata lists' name for the shared nil-pointer text. An edit of the shared entry reaches
// this name without any change here.
inline constexpr std::string_view MetaListNilPointer = NilPointerOccured;
// The field number asked for, then the number of fields. SQLInvalidFieldNo refers to this entry,
// so the SQL operators must pass the same two values in the same order.
inline constexpr std::string_view InvalidFieldNumber =
    "Invalid field number - FieldNo = %d, FieldCount = %d";
// The computed record size, then the largest size allowed, which is still accepted. Only the
// second number is labelled as bytes, but both must be in that unit for the message to make sense.
inline constexpr std::string_view RecordSizeTooLarge =
    "Invalid record size = %d. The largest record size is %d bytes";
// The offset and the size are those of the field in the record buffer. Their sum is where the
// field ends: offset 40 and size 8 reach byte 48, which is the figure to compare with the record's
// length.
inline constexpr std::string_view ErrorGettingFieldData =
    "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d";

// Table and record locks
inline constexpr std::string_view TableLockManagerNilPointer = NilPointerOccured;

// Visible-record sets and record caches
inline constexpr std::string_view RecordMapNilPointer = NilPointerOccured;
// A record id consists of two numbers, a page number and an item number on that page. Both are
// needed: page 12, item 3 prints as "12 3", and the item alone would be ambiguous.
inline constexpr std::string_view RecordMapDuplicateRecordID =
    "Error adding record to record map - duplicate record ID = %d %d";
// The id again takes two arguments, separated by a comma here. The second sentence offers probable
// causes, not a finding, so the message also fits when the row is gone for another reason.
inline constexpr std::string_view RecordDoesNotExist =
    "Record does not exist, ID = %d, %d. Probably it was deleted by other sessions or by the "
    "transaction Rollback.";
// Refers to SyncInvalidItemNumber, so it takes the item number and then the count of items.
inline constexpr std::string_view RecordMapInvalidItemNumber = SyncInvalidItemNumber;
// The record cache's name for the shared nil-pointer text, kept apart from RecordMapNilPointer so
// that each area's sites use their own name.
inline constexpr std::string_view RecordCacheNilPointer = NilPointerOccured;
// The failure lies in the program's setup and not in the expression: no parser was installed
// before a locate expression was requested. That is why the expression's text is not shown.
inline constexpr std::string_view LocateExpressionParserMissing =
    "Cannot build a locate expression: no expression parser is installed";

// Abstract cursor
inline constexpr std::string_view CursorFieldNotFound = "Field '%s' not found";
// The field to rename comes first and the name already taken second. TableFieldAlreadyExists has
// the same words as an independent entry, so cursor and table texts can drift apart if only one is
// edited.
inline constexpr std::string_view CursorCannotRenameField =
    "Cannot rename field '%s'. Field '%s' already exists";
// The field number precedes the table name, that is a number and then a text. The message is about
// the method used, not about the value; BLOB data has to go in by another way.
inline constexpr std::string_view SettingBlobFieldValueNotAllowed =
    "Setting blob field value is not allowed in this method, FieldNo = %d, TableName = %s";
// TableNoFieldsSpecified and MemoryNoFields hold the same words as entries of their own. A change
// of wording has to be made in all three to keep the areas alike.
inline constexpr std::string_view NoFieldsWereSpecified =
    "Error creating table - no fields were specified";
// The cursor's name for the shared nil-pointer text.
inline constexpr std::string_view CursorNilPointer = NilPointerOccured;
// Ends with a line break and has no placeholder: it is a heading, and the details are meant to be
// added after it on the next line. Cutting the CRLF would put the first detail on the heading's
// line.
inline constexpr std::string_view ErrorCopyingCursors = "Error copying cursors: \r\n";
// All three arguments are texts, including the two flags InMemory and Temporary. A site has to
// turn each flag into a word before filling the message.
inline constexpr std::string_view CopyCursorsSourceNotOpened =
    "Error copying cursors - source cursor is not opened. TableName = %s, InMemory = %s, "
    "Temporary = %s.";
// The same argument list as CopyCursorsSourceNotOpened, with the destination's values. Passing the
// source's name here would send the reader to the wrong table.
inline constexpr std::string_view CopyCursorsDestinationNotOpened =
    "Error copying cursors - destination cursor is not opened. TableName = %s, InMemory = %s, "
    "Temporary = %s.";

// B-tree pages, keys and key paths
inline constexpr std::string_view KeyPointerIsNil = "Pointer is nil";
// The name that could not be matched is the only argument. Neither the index nor the table is
// named.
inline constexpr std::string_view CannotFindIndexField = "Cannot find index field '%s'";
// Gives no detail at all, so it should remain the last resort; the index messages with page and
// entry numbers help far more in finding a damaged index.
inline constexpr std::string_view InternalIndexError = "Internal index error";
// Four numbers: the item number to be added, then page, entry and entry count. The last two show
// whether the entry lies on the page at all, as an EntryNo that is not below EntryCount would not
// if entries are counted from zero.
inline constexpr std::string_view KeyPathInvalidItemNo =
    "Error in index system: adding item to key path with invalid ItemNo = %d. PageNo = %d, "
    "EntryNo = %d, EntryCount = %d";
// Concerns the key path as a whole. KeyPathInvalidItemNo is the form for a fault in one added
// item, where page and entry are known.
inline constexpr std::string_view InvalidIndexKeyPath = "Invalid index key path";
// The session comes first because the lookup is made for one session. The record id follows as
// page and item number, and Items.Count tells how many paths were searched.
inline constexpr std::string_view KeyPathNotFound =
    "Index error - cannot find the key path: SessionID = %d, RecordID.PageNo = %d, "
    "RecordID.PageItemNo = %d, Items.Count = %d";

// Abstract session and SQL processor
inline constexpr std::string_view OperationNotSupported = "Error - operation is not supported";

// B-tree page controllers
inline constexpr std::string_view IndexPageIsEmpty = "Index error: page is empty";
// Written without spaces round the equals signs and without a comma between the two values, unlike
// most messages of this table. A tool that searches logs for "PageNo = " would miss it.
inline constexpr std::string_view IndexIntegrityViolated =
    "Index integrity violated. PageNo=%d EntryNo=%d";
// Reports a chain of page links that returns to a page already visited. The check that raises it
// is what keeps a walk over the links from running on without end.
inline constexpr std::string_view IndexIntegrityCircularLinks =
    "Index integrity violated. Circular links. PageNo=%d EntryNo=%d";
// Takes the same page and entry numbers as the other integrity messages, so one argument list
// serves all three. The text alone tells that the link between leaf pages was the part that
// failed.
inline constexpr std::string_view IndexIntegrityInvalidLeafLink =
    "Index integrity violated. Invlaid leaf link. PageNo=%d EntryNo=%d";
// Page number only: the page as a whole is unusable, so there is no entry to point at.
inline constexpr std::string_view IndexPageCorrupted = "Index page is corrupted. PageNo=%d";
// Key size first, then page size, both in bytes. The key can be smaller than the page and still
// not fit, since a page also holds other data; the second number is the page's size and not the
// room left in it.
inline constexpr std::string_view IndexKeyTooLargeForPage =
    "Index key of %d bytes does not fit index pages of %d bytes";

// Engine base classes and managers
inline constexpr std::string_view IndexNilPointer = NilPointerOccured;
// No name or id is given. CannotFindIndexByID is the form to use when the id is known.
inline constexpr std::string_view IndexNotFound = "Index not found";
// Takes the index id. Ids and names are looked up separately, and ConstraintIndexNotFound is the
// form that shows a name.
inline constexpr std::string_view CannotFindIndexByID = "Cannot find index by ID = %d";
// The sequence is identified by number, with "#" before it. NoSequenceLastValueInSession
// identifies it by name, so the two arguments differ in type.
inline constexpr std::string_view SequenceNotFound = "Sequence #%d not found";
// The rule behind it: the last value is kept per session, so a session has none until it has
// called GetNextVal itself, even if other sessions have already advanced the sequence.
inline constexpr std::string_view NoSequenceLastValueInSession =
    "No SequenceLastValue in session for sequence '%s'. Call GetNextVal first";

// B-tree index
inline constexpr std::string_view IndexEntryNotFound =
    "Index error: cannot delete entry. Entry not found";
// The mode is part of the fixed text. The entry therefore fits a request with grmCurrent and would
// mislead for any other mode.
inline constexpr std::string_view InvalidGetRecordModeForIndex =
    "Invalid get record mode for index: grmCurrent";
// Says that a position in the index does not hold, without giving it. A site that knows the page
// and entry can say more with the integrity messages.
inline constexpr std::string_view IndexInvalidPosition = "Index error: invalid position";
// The page number itself is not shown, as the text has no placeholder for it.
inline constexpr std::string_view IndexInvalidPageNumber = "Index error: invalid page number";
// An empty index has no first and no last record, so a request for either ends here instead of
// returning something arbitrary.
inline constexpr std::string_view CannotRetrieveFromEmptyIndex =
    "Cannot retreive record from empty index";
// The record number is checked against the count: in a table of 10 records, 10 is acceptable and
// 11 is not. Neither figure appears in the text.
inline constexpr std::string_view RecNoGreaterThanRecordCount =
    "Cannot set RecNo greater than RecordCount";
// Concerns what the caller passed in, in contrast to IndexPageCorrupted, which concerns what is
// stored.
inline constexpr std::string_view IndexInvalidParams = "Index error: invalid params";
// A setup failure: the cursor factory that index building relies on was not installed. Retrying
// the same call cannot help until it is.
inline constexpr std::string_view LocalCursorFactoryMissing =
    "Cannot build the index: no local cursor factory is installed";

// Table data: the shared table object, definitions and DDL
inline constexpr std::string_view TableNoFieldsSpecified =
    "Error creating table - no fields were specified";
// %s is the field's name and the refused size is not shown. The bound is exclusive, so 0 is
// refused and 1 is the smallest size that satisfies the text.
inline constexpr std::string_view TableBLOBBlockSizeInvalid =
    "BLOB block size should be > 0 for field %s";
// One of four messages for delete, rename, load and save that take the table's name and differ in
// the verb alone. They have the same cause, another dataset with the table open.
inline constexpr std::string_view TableCannotDeleteOpen =
    "Cannot delete table '%s'. Table is open by another dataset";
// %s is the table's present name. The new name asked for is not shown; MemoryRenameTableExists is
// the message that takes both.
inline constexpr std::string_view TableCannotRenameOpen =
    "Cannot rename table '%s'. Table is open by another dataset";
// Loading replaces the table's contents, so another dataset that has it open would be left with a
// view of data that no longer exists.
inline constexpr std::string_view TableCannotLoadOpen =
    "Cannot load table '%s'. Table is open by another dataset";
// Saving is refused for an open table just as loading is, with the table's name as the only
// argument.
inline constexpr std::string_view TableCannotSaveOpen =
    "Cannot save table '%s'. Table is open by another dataset";
// The table object's name for the shared nil-pointer text.
inline constexpr std::string_view TableDataNilPointer = NilPointerOccured;
// Holds the same words as CursorFieldNotFound, but as a literal of its own. DSFieldNotFound and
// AdvFieldNotFound refer to the cursor's entry, so they do not follow a change made here.
inline constexpr std::string_view TableFieldNotFound = "Field '%s' not found";
// First the field to be renamed, then the name that is already in use. In "Cannot rename field
// 'A'. Field 'B' already exists", B is the new name that was asked for.
inline constexpr std::string_view TableFieldAlreadyExists =
    "Cannot rename field '%s'. Field '%s' already exists";
// Three names in the order field, table, index. The index stores a reference to the field, so the
// index has to be dropped before the rename can go ahead.
inline constexpr std::string_view TableFieldInIndex =
    "Cannot rename field '%s' in table '%s' - index '%s' includes this field";
// The order is field, table, foreign key, parallel to TableFieldInIndex. Only the kind of the
// third object differs.
inline constexpr std::string_view TableFieldInForeignKey =
    "Cannot rename field '%s' in table '%s' - foreign key '%s' includes this field";

// Database data and the database list
inline constexpr std::string_view DatabaseNilPointer = NilPointerOccured;
// Refers to OperationNotSupported, so databases and abstract sessions refuse an operation in the
// same words.
inline constexpr std::string_view DatabaseOperationNotSupported = OperationNotSupported;
// Four texts: class name, the database name in its 8-bit form, the same name in Unicode, and the
// in-memory flag as a word. Both forms of the name are shown because they are separate values and
// either may be the one that is filled.
inline constexpr std::string_view StoredFunctionManagerNotCreated =
    "Error - Stored Function Manager is not created. Probably you are using old database format "
    "(before v.5.10). Try to repair the database file. ClassName = %s, DatabaseName = '%s', "
    "DatabaseNameUnicode = '%s', InMemory = %s";

// Constraint checking
inline constexpr std::string_view ConstraintFieldNoNotFound = "Field #%d not found";
// The constraint comes first and the field second, the order shared by the checks for null, lower
// bound and upper bound.
inline constexpr std::string_view ConstraintValueCannotBeNull =
    "Constraint '%s' violated. Value in field '%s' cannot be null";
// Names the constraint only. Neither the duplicate key value nor the table is part of the text, so
// a caller that needs them has to add them.
inline constexpr std::string_view ConstraintPrimaryKeyDuplicate =
    "Primary Key constraint '%s' violated. Duplicate found.";
// The same as for a primary key, with "unique" before the constraint's name. The two are kept
// apart so that a reader knows which kind of constraint was hit.
inline constexpr std::string_view ConstraintUniqueDuplicate =
    "Constraint unique '%s' violated. Duplicate found.";
// The constraint's name, then the table. No table role is stated, so the text by itself does not
// tell whether it is the referencing or the referenced one.
inline constexpr std::string_view ConstraintForeignKeyViolated =
    "Constraint foreign key '%s' violated in table '%s'";
// The third text is the bound, not the offending value. For a minimum of 10 and a new value of 5
// the message ends in '10'; the 5 is not shown. A value equal to the bound does not break it.
inline constexpr std::string_view ConstraintValueLower =
    "Constraint '%s' violated. Value in field '%s' cannot be lower then '%s'";
// Mirrors ConstraintValueLower with the upper bound as the third text. For a maximum of 100, the
// value 100 is accepted and 101 leads here.
inline constexpr std::string_view ConstraintValueGreater =
    "Constraint '%s' violated. Value in field '%s' cannot be greater then '%s'";
// DSIndexNotFound refers to this entry, so the dataset framework shows the same words.
inline constexpr std::string_view ConstraintIndexNotFound = "Index '%s' not found";
// An independent literal with the same words as CursorFieldNotFound and TableFieldNotFound.
// ConstraintFieldNoNotFound is used instead when the field is known by number.
inline constexpr std::string_view ConstraintFieldNotFound = "Field '%s' not found";

// Definition checks and foreign keys
inline constexpr std::string_view DefNoFieldsDefined =
    "Cannot create table '%s'. No fields were defined";
// An unnamed field has no name to show, so the table's name is the only argument.
inline constexpr std::string_view DefUnnamedField =
    "Cannot create table '%s'. Unnamed fields are not allowed";
// Table first, field second. Most of the messages that begin with "Cannot create table" put the
// table's name in the first place.
inline constexpr std::string_view DefDuplicateFieldName =
    "Cannot create table '%s'. Duplicate field name '%s'";
// Checked when the table is defined, because a default that is longer than its field would
// otherwise fail, or be cut, on each insert that leaves the field out.
inline constexpr std::string_view DefDefaultLongerThanField =
    "Cannot create table '%s'. Default value of field '%s' is longer than the field";
// The counterpart of DefUnnamedField for indexes: with no name to print, it shows the table only.
inline constexpr std::string_view DefUnnamedIndex =
    "Cannot create table '%s'. Unnamed indexes are not allowed";
// Table first, then the index that lists no fields. Such an index would have no key to order
// records by.
inline constexpr std::string_view DefNoFieldsInIndex =
    "Cannot create table '%s'. No fields defined in index '%s'";
// Takes the table and the name that occurs twice. Index names and field names are reported
// separately, so equal names in the two lists are not what this message is about.
inline constexpr std::string_view DefDuplicateIndexName =
    "Cannot create table '%s'. Duplicate index name '%s'";
// A table can have at most one primary index. The message gives the table but not the competing
// indexes, and the last word of the text stands in the second literal.
inline constexpr std::string_view DefMultiplePrimaryIndexes =
    "Cannot create table '%s'. Error in indexes definition - multiple primary indexes are not "
    "allowed";
// Here the index comes before the table, unlike the neighbouring definition messages, and the
// field is third. The rule is that a field of long values cannot carry a uniqueness check.
inline constexpr std::string_view DefUniqueIndexOnLongValue =
    "Index '%s' of table '%s' cannot be unique or primary: field '%s' is a BLOB or memo field";
// Table first and the repeated constraint name second, the same order as for duplicate fields and
// indexes.
inline constexpr std::string_view DefDuplicateConstraintName =
    "Cannot create table '%s'. Duplicate constraint name '%s'";
// Three names: the foreign key, the table that defines it, the table it references. The missing
// primary key belongs to the third one, so that is the table to correct.
inline constexpr std::string_view FKNoPrimaryKey =
    "Invalid foreign key '%s' definition in table '%s' - referenced table '%s' has no primary key";
// The numbers of fields are not shown, only the three names. A foreign key of two fields needs a
// primary key of two fields; a primary key with one or three gives this message.
inline constexpr std::string_view FKPrimaryKeyFieldCount =
    "Invalid foreign key '%s' definition in table '%s' - referenced table '%s' has primary key "
    "that does not correspond foreign key by number of fields";
// The missing field belongs to the table that defines the key, which is the second argument. For a
// field missing on the other side there is FKPrimaryKeyFieldDoesNotExist, with a fourth name.
inline constexpr std::string_view FKFieldDoesNotExist =
    "Invalid foreign key '%s' definition in table '%s' - field '%s' does not exist";
// Four names: foreign key, its table, the primary key field, the referenced table. The field
// stands before the table it belongs to.
inline constexpr std::string_view FKPrimaryKeyFieldDoesNotExist =
    "Invalid foreign key '%s' definition in table '%s' - primary key field '%s' does not exist "
    "in referenced table '%s'";
// Five names: foreign key, its table, the field in that table, the primary key field, the
// referenced table. The two fields are compared as a pair, so they must come from the same place
// in their lists.
inline constexpr std::string_view FKTypesMismatch =
    "Invalid foreign key '%s' definition in table '%s' - types of foreign key field '%s' and "
    "primary key field '%s' of the referenced table '%s' mismatches";
// The name may belong to a constraint of any kind, not just to another foreign key, as the text
// speaks of a constraint.
inline constexpr std::string_view FKNameTaken =
    "Cannot create foreign key '%s' in table '%s' - constraint with such name already exists";
// The column stands before the table here, while FKFieldDoesNotExist names the table first. An
// argument list copied from there would put the names in the wrong sentences.
inline constexpr std::string_view FKColumnDoesNotExist =
    "Cannot create foreign key '%s' - column '%s' does not exist in table '%s'";
// The foreign-key checks' name for the shared nil-pointer text.
inline constexpr std::string_view FKNilPointer = NilPointerOccured;
// The match type is shown as a number after the two names, since a value outside the known types
// has no name.
inline constexpr std::string_view FKInvalidMatchType =
    "Error checking constraint foreign key '%s' in table '%s' - invalid match type = %d";
// After the two names come the column's index in the key and the id of the column object. The
// index tells which column of a key with several columns is at fault, the id which field it was
// meant to be.
inline constexpr std::string_view FKInvalidColumn =
    "Error checking constraint foreign key '%s' in table '%s' - invalid column specification, "
    "column index = %d, column object id = %d";
// The referenced table's name is not an argument; the reason in the last %s has to identify it.
// The check could not be made at all, which is different from a check that failed.
inline constexpr std::string_view FKCannotOpenReferencedTable =
    "Error checking constraint foreign key '%s' in table '%s' - cannot open referenced table due "
    "to error: %s";
// The third name is the referenced table. Unlike FKNoPrimaryKey, which is worded for a definition,
// this one is worded for the check of a constraint that already exists.
inline constexpr std::string_view FKPrimaryKeyNotFound =
    "Error checking constraint foreign key '%s' in table '%s' - primary key not found in "
    "referenced table '%s'";
// The primary key's own name comes third and the referenced table fourth. The column counts
// themselves are not shown.
inline constexpr std::string_view FKPrimaryKeyColumnCount =
    "Error checking constraint foreign key '%s' in table '%s' - primary key '%s' has invalid "
    "number of columns in referenced table '%s'";
// The first table is the one being changed and the last one the table that holds the foreign key.
// Rows of the latter still refer to the old key values, which is why the update is refused.
inline constexpr std::string_view FKCannotUpdateRecords =
    "Cannot update record(s) in table '%s' - constraint foreign key '%s' in table '%s' violated";
// The same three names as FKCannotUpdateRecords, for deletion: the table losing rows, the foreign
// key, and the table whose rows still refer to them.
inline constexpr std::string_view FKCannotDeleteRecords =
    "Cannot delete record(s) in table '%s' - constraint foreign key '%s' in table '%s' violated";
// One number and three names: the action code, the referencing table, the foreign key, the table
// holding it. The last placeholder stands alone in the third literal, quotes included.
inline constexpr std::string_view FKInvalidAction =
    "Error - invalid foreign key action (%d) in table '%s' referencing foreign key '%s' in table "
    "'%s'";
// Names the table to be dropped only. Neither the foreign keys nor the tables that refer to it are
// listed.
inline constexpr std::string_view FKCannotDeleteTable =
    "Cannot delete table '%s' - foreign key constraint(s) violated";
// Constraint first, table second. The kind of constraint is left open, so it serves a lookup by
// name.
inline constexpr std::string_view ConstraintDoesNotExist =
    "Error - constraint '%s' does not exist in table '%s'";
// The primary key is kept because foreign keys elsewhere need its fields to check their values.
// The way out is to drop those foreign keys first.
inline constexpr std::string_view FKPrimaryKeyReferenced =
    "Cannot delete constraint primary key '%s' in table '%s' - foreign key(s) referencing this "
    "table exists";
// Takes the name as text, unquoted and at the end of the message, so stray spaces in it do not
// show.
inline constexpr std::string_view FKInvalidTemporaryName =
    "Invalid foreign key tempoaray name = %s";
// A setup failure. Without the expression services no foreign key can be checked, so the operation
// stops instead of going on unchecked.
inline constexpr std::string_view FKExpressionServicesMissing =
    "Cannot check foreign keys: no expression services are installed";
// Gives the table that was to be opened, though the cause is the missing cursor factory and not
// that table. Any other table would fail in the same way.
inline constexpr std::string_view FKLocalCursorFactoryMissing =
    "Cannot open table '%s': no local cursor factory is installed";

// Record search
inline constexpr std::string_view SearchInvalidConditionNumber =
    "Invalid condition number = %d, count = %d";
// Three numbers: the index, then the record id as page number and item number. The record may
// still exist in the table; what the text states is that its place in this index was not found.
inline constexpr std::string_view SearchRecordPositionNotFound =
    "Cannot find record position in index %d, RecordID = %d %d";

// Records and BLOB fields
inline constexpr std::string_view RecordsCannotLoadRecord =
    "Error - cannot load record (PageNo = %d, PageItemNo = %d) in table '%s'";
// Field first, table second, without quotes. SQLCannotFindFieldInTable and DMLCannotFindField
// repeat these words as entries of their own.
inline constexpr std::string_view RecordsCannotFindField = "Cannot find field %s in table %s";
// Table first, then the view. CHECK OPTION demands that a changed row still satisfies the view's
// condition: with a view on Amount > 100, setting Amount to 50 through it is refused.
// TableUpdateViewCheckOption refers to this entry.
inline constexpr std::string_view RecordsViewCheckOption =
    "Error - cannot update record in table '%s' from view '%s' with CHECK OPTION. Record with "
    "such field values does not belong to this view.";

// Lockable tables and transactions
inline constexpr std::string_view TableCannotLockTable =
    "Error - cannot lock table in '%s' mode, table name = '%s', FInMemory = %s, SessionID = %d";
// Three arguments, mode, table and session; TableCannotLockTable has the in-memory flag before the
// session and so takes four. MemoryCannotLockTable holds the same words as this entry.
inline constexpr std::string_view TableCannotLockTableForEdit =
    "Error - cannot lock table in '%s' mode, table name = '%s', SessionID = %d";
// Six arguments: lock mode, table, in-memory flag as text, then session, page number and item
// number. The last two together name the record that another holder keeps locked.
inline constexpr std::string_view TableCannotLockRecord =
    "Error editing record - cannot lock record in '%s' mode. TableName = '%s', InMemory = %s, "
    "SessionID = %d, PageNo = %d, PageItemNo = %d";
// BOF is the position before the first record, where there is no current record to act on. The
// caller has to move the cursor first.
inline constexpr std::string_view TableCursorOnBOF =
    "Error in table '%s', inMemory = %s - cursor is on BOF position. SessionID = %d";
// The same for the position after the last record. The session id is included because each session
// can have its own cursor on the table.
inline constexpr std::string_view TableCursorOnEOF =
    "Error in table '%s', inMemory = %s - cursor is on EOF position. SessionID = %d";
// The id is printed as a pair in brackets, page number and item number, and the session follows
// it. Five arguments in all: two texts and three numbers.
inline constexpr std::string_view TableRecordDoesNotExist =
    "Error in table '%s', inMemory = %s - record does not exist. ID = (%d, %d), SessionID = %d";
// The count reached, then the limit. The word "invalid" covers a count below zero as well as one
// above the limit.
inline constexpr std::string_view TableInvalidRecordCount =
    "Invalid record count = %d. Limit is %d";
// The insert counterpart of RecordsViewCheckOption, with the same table and view arguments. The
// new row would not be visible through the view it was inserted by.
inline constexpr std::string_view TableInsertViewCheckOption =
    "Error - cannot insert record in table '%s' from view '%s' with CHECK OPTION. Record with "
    "such field values does not belong to this view.";
// Refers to the records' entry, so an update refused at the table and one refused at the record
// level read alike.
inline constexpr std::string_view TableUpdateViewCheckOption = RecordsViewCheckOption;
// The table's two texts are followed by the transaction that holds the table and the session that
// asked. Comparing the two numbers shows whether the holder is someone else.
inline constexpr std::string_view TableAnotherTransactionWriting =
    "Error in table '%s', inMemory = %s - another transaction already started table writing. "
    "FTransactionID = %d, SessionID = %d";
// Takes the class name of the object that was passed. The text shows which kind of session arrived
// where a local one is needed.
inline constexpr std::string_view TransactionNotLocalSession =
    "Error - not a local session object, classname = %s";
// The commit did not merely wait: the text says that a rollback was called. The caller's changes
// are gone at this point, so a retry has to repeat the changes, not only the commit.
inline constexpr std::string_view TransactionCommitLocked =
    "Commit operation failed - rollback called. Some of modified tables are locked by other "
    "sessions";
// Four arguments: the failing table, the tables committed, the total, the reason. With 2 of 5 the
// first two keep their changes and three are rolled back, so the transaction is neither wholly
// done nor wholly undone.
inline constexpr std::string_view TransactionCommitPartial =
    "Commit operation failed in table '%s' - %d of %d tables are committed, the others are "
    "rolled back: %s";
// The opposite case to a failed commit: the changes count as committed and only the flush failed.
// A caller must not repeat them, or they would be applied twice.
inline constexpr std::string_view TransactionCommitNotFlushed =
    "Commit operation completed, but flushing file buffers failed - the changes are committed "
    "but not flushed: %s";
// 50300 .. 50303: a table that an open transaction holds (its changes or locks wait for the
// transaction's end) refuses DROP, EMPTY, structure changes and RENAME (operation, table, the
// session that asked, the transaction's writer or -1).
inline constexpr std::string_view TableHeldByTransaction =
    "Error - cannot %s table '%s' (session %d): an open transaction holds the table (writer "
    "session %d). Commit or roll back first";
// 50304: ReleaseStatement or RollbackStatement without an open statement mark (session).
inline constexpr std::string_view StatementNoMark = "Error - session %d has no open statement mark";
// 50305: a statement whose changes could not all be put back spoils its transaction: Commit
// rolls everything back (session).
inline constexpr std::string_view TransactionStatementUndoFailed =
    "Commit operation failed - rollback called. A failed statement of session %d could not be "
    "undone whole";
// 50960: Commit of a transaction that a failed commit has rolled back already (session).
inline constexpr std::string_view TransactionCommitAfterFailure =
    "Error - the transaction of session %d was rolled back by a failed commit; end it with "
    "Rollback";
// 50340: a change through a record id whose row another session or process changed (or
// deleted and replaced) since the caller read it (table, inMemory, record id, session).
inline constexpr std::string_view TableRecordChangedSinceRead =
    "Error in table '%s', inMemory = %s - the record was changed by another session or process "
    "since it was read. ID = (%d, %d), SessionID = %d";

// Expression nodes
inline constexpr std::string_view ExprNilPointer = NilPointerOccured;
// The object's class, then the object itself as text. SFMCannotCopyCommand holds the same words
// for the procedural statements as its own entry.
inline constexpr std::string_view ExprCannotMakeCopy =
    "Error in %s object - cannot make a copy of the command. Self = %s";
// One more independent literal with the words of CursorFieldNotFound; a change there does not
// reach the expression nodes.
inline constexpr std::string_view ExprFieldNotFound = "Field '%s' not found";
// Refers to ValueIsNull, so a Null met while an expression is evaluated reads the same as one met
// in a value conversion.
inline constexpr std::string_view ExprValueIsNull = ValueIsNull;
// Names two possible sources of field values; the node has neither of them, so a field in the
// expression cannot be read.
inline constexpr std::string_view ExprDatasetAndAONotAssigned = "Dataset and AO not assigned";
// The operator arrives as text. It stands in quotes, which keeps an operator made of symbols
// recognisable in the sentence.
inline constexpr std::string_view ExprUnknownOperator = "Unknown operator: '%s'";
// %s is the function and not the argument. The argument's position in the call is not shown.
inline constexpr std::string_view ExprNotStringArgument = "Not string argument in function '%s'";
// A literal of its own with the same words as ScanPointerIsNil.
inline constexpr std::string_view ExprPointerIsNil = "Pointer is nil";
// The index is not named. The condition cannot be searched with the index chosen for it, which
// says nothing about the index being damaged.
inline constexpr std::string_view ExprInvalidIndexForSearch = "Invalid index for search";
// The function's name, then the two types as numbers. CannotCompareIncompatible shows type names
// instead, so its arguments are texts.
inline constexpr std::string_view ExprTypesMismatch = "Types mismatches in SQL function %s: %d, %d";
// 30401: a LIKE escape that is not exactly one character (the escape text, "LIKE").
inline constexpr std::string_view ExprInvalidLikeEscape =
    "Invalid escape character '%s' in function '%s'";
// The operator, the number of operands found, then the number expected. A binary operator with one
// operand gives Children.Count = 1 and Expected Children.Count = 2.
inline constexpr std::string_view ExprInvalidParamCount =
    "Invalid number of parameters in expression. Operator = %s, Children.Count = %d, Expected "
    "Children.Count = %d";
// Refers to NotNumericArgument, so %s has to be filled with the operator here too.
inline constexpr std::string_view ExprNotNumericArgument = NotNumericArgument;
// %s is the function that lacks an argument. This form has no line or column;
// ParseArgumentExpected is the one with a position.
inline constexpr std::string_view ExprArgumentExpected = "Argument expected in SQL function %s";
// The value stands in double quotes, escaped in the literal, and the format follows as a number.
// The value is text at this point, which is what could not be read as BLOB data in that format.
inline constexpr std::string_view ExprCannotConvertBLOB =
    "Error - cannot convert BLOB value \"%s\", format = %d";
// 30402: a CAST size below 0 (the size).
inline constexpr std::string_view ExprInvalidCastSize = "Invalid size %d in CAST";
// 30403: a text result above the largest value (the function's name).
inline constexpr std::string_view ExprResultTooLarge = "Result of function '%s' is too large";
// 30404: DATEADD or DATEDIFF without a date part (the function's name).
inline constexpr std::string_view ExprUnknownDatePart = "Unknown date part in function '%s'";

// Database file
inline constexpr std::string_view DBFileCannotCreate =
    "Cannot create file: '%s' Error code: %d. ErrorMessage: %s";
// The file name, the system's error code and the system's message, in this order. The open, close
// and create messages take the same three arguments.
inline constexpr std::string_view DBFileCannotDelete =
    "Cannot delete file: '%s' Error code: %d. ErrorMessage: %s";
// There is no space between the colon and the quoted name. Anyone matching this text in a log has
// to take it as it stands.
inline constexpr std::string_view DBFileCannotOpen =
    "Cannot open file:'%s' Error code: %d. ErrorMessage: %s";
// A close can fail when buffered data cannot be written, so this message may be the first sign of
// a lost write and not a harmless one.
inline constexpr std::string_view DBFileCannotClose =
    "Cannot close file:'%s' Error code: %d. ErrorMessage: %s";
// The access mode is a number in quotes and needs an argument for %d. It reports a wrong call, not
// a refusal by the system, and so carries no error code.
inline constexpr std::string_view DBFileUnknownAccessMode = "Unknown Access mode: '%d'";
// The share mode's counterpart of DBFileUnknownAccessMode, with the same single number.
inline constexpr std::string_view DBFileUnknownShareMode = "Unknown Share mode: '%d'";
// The length aimed at stands between the name and the error code, so this message takes four
// arguments where most file messages take three.
inline constexpr std::string_view DBFileCannotTruncate =
    "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s";
// Name, error code and message. Callers that compute positions from the size must stop here, as
// they have no size to work with.
inline constexpr std::string_view DBFileCannotGetSize =
    "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s";
// The target position comes first, before the file name, and then the present position and the
// size. The order is number, text, number, number, unlike the other file messages, which begin
// with the name.
inline constexpr std::string_view DBFileCannotSetPosition =
    "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, FileSize = %d";
// Has no error position to show, as the position is what could not be learned. It takes the name,
// the code and the message.
inline constexpr std::string_view DBFileCannotGetPosition =
    "Cannot Get File Position. FileName='%s' ErrorCode:%d. ErrorMessage: %s";
// A blank name is caught before the system is asked, so there is neither a name nor an error code
// to report.
inline constexpr std::string_view DBFileBlankFileName = "Cannot create file with blank FileName";
// %s is the operation that was attempted. The file is not named.
inline constexpr std::string_view DBFileClosed =
    "Cannot perform this operation (%s) on a closed file";
// The reverse of DBFileClosed: the operation needs the file to be closed. Both take the
// operation's name.
inline constexpr std::string_view DBFileOpened =
    "Cannot perform this operation (%s) on a opened file";
// The present name first, the new name second, then the error code and its message. The old name
// stays in force after this failure.
inline constexpr std::string_view DBFileCannotRename =
    "Cannot rename file '%s' to '%s' ErrorCode:%d. ErrorMessage: %s";
// After a failed flush the written data may not have reached the disk. The message takes the name,
// the code and the system's text.
inline constexpr std::string_view DBFileCannotFlush =
    "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s";
// Carries the name but no error code: the text states one definite cause, while DBFileCannotOpen
// covers the others.
inline constexpr std::string_view DBFileDoesNotExist = "Error - database file '%s' does not exists";
// All three numbers are needed to see the overlap. With position 4000, count 200 and size 4096 the
// read would end at 4200, which is 104 bytes past the end.
inline constexpr std::string_view DBFileReadBeyondEOF =
    "Disk file read error - cannot read beyond EOF. Position = %d, Count = %d, File size = %d";
// Seven arguments: the name, four numbers, the code, the message. Position is where the read was
// to start and FilePosition where the file stands, so a difference between them shows how far the
// transfer or the seek got.
inline constexpr std::string_view DBFileCannotRead =
    "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
    "ErrorCode:%d. ErrorMessage: %s";
// The same seven arguments as DBFileCannotRead, so both directions can share one way of collecting
// them.
inline constexpr std::string_view DBFileCannotWrite =
    "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, "
    "ErrorCode:%d. ErrorMessage: %s";

// Disk page store
inline constexpr std::string_view DPMNotOpened = "Error - database file is not opened.";
// DDInUse refers to this entry, so the page store and the disk database report a busy file in the
// same words. The name is not quoted.
inline constexpr std::string_view DPMInUse = "Error - database file %s is in use.";
// The signature found, then the one expected. Both are texts; bytes that are not printable have to
// be made so before they are passed. IFInvalidSignature and MemoryStreamInvalidSignature hold the
// same words.
inline constexpr std::string_view DPMInvalidSignature = "Invalid signature = %s. Should be %s";
// The number alone. FSMInvalidPageNo adds the total page count and is more helpful where that is
// known.
inline constexpr std::string_view DPMInvalidPageNo = "Invalid PageNo = %d";
// The offset inside a page, then the page size. An offset must stay below the size: on a page of
// 4096 bytes, 4095 is the last one possible.
inline constexpr std::string_view DPMInvalidPageOffset =
    "Error - invalid page offset = %d, page size = %d";
// Both versions are floating-point values, as %f shows, while the journal and the log report their
// layout versions with %d. An integer passed here would not match the placeholder.
inline constexpr std::string_view DPMInvalidVersion = "Invalid version number = %f. Should be %f";
// DDInvalidKey refers to this entry. The text gives the file and says nothing about the key that
// was tried, which must not appear in messages or logs.
inline constexpr std::string_view DPMInvalidKey =
    "Error opening database file '%s', invalid encryption key";
// Differs from DPMInvalidSignature in that no signature was found, so there is nothing to print
// but the file's name.
inline constexpr std::string_view DPMSignatureNotFound =
    "Invalid database file %s - Quorvanel signature not found";
// The name passed in, then the name the database file object already holds. The two were expected
// to agree.
inline constexpr std::string_view DPMInvalidFileNameParameter =
    "Invalid parameter DatabaseFileName = %s, FDatabaseFile.FileName = %s";
// DSDatabaseClosed refers to this entry, so the page store and the database component share the
// wording.
inline constexpr std::string_view DPMDatabaseNotOpened = "Database is not opened";
// %s is the database. The message tells that the lock was not obtained, so the free-space data has
// not been touched by the caller at this point.
inline constexpr std::string_view DPMLockingFSM = "Error locking FreeSpaceManager in database '%s'";
// The refused size, then the smallest and the largest size. "From ... to" includes both ends.
inline constexpr std::string_view DPMInvalidPageSize =
    "Error - invalid PageSize = %d. PageSize should be from %d to %d";
// Built like DPMInvalidPageSize, with the number of pages in an extent. A value inside this range
// can still be refused by DPMExtentNotDividingPFS.
inline constexpr std::string_view DPMInvalidExtentPageCount =
    "Error - invalid ExtentPageCount = %d. ExtentPageCount should be from %d to %d";
// The pages under one PFS page must split into whole extents. If it covers 1000 pages, an extent
// of 8 gives 125 extents, while 12 leaves 4 pages over and is refused.
inline constexpr std::string_view DPMExtentNotDividingPFS =
    "Error - ExtentPageCount = %d does not divide the %d pages covered by one PFS page";
// Four numbers, the sizes of three headers and the count of locked bytes. All are shown because
// the check is on the set, and the values together reveal which of them is out of line.
inline constexpr std::string_view DPMInvalidHeaderSizes =
    "Invalid database header - HeaderSize = %d, FSMHeaderSize = %d, TLHeaderSize = %d, "
    "LockedBytesCount = %d";
// The offset of the first page, then the file's size. A header pointing past the end means that
// the file was cut short or the header is damaged.
inline constexpr std::string_view DPMHeaderOffsetsOutsideFile =
    "Invalid database header - first page offset = %d does not fit the file size = %d";
// Total and free page counts belong together: the free pages are part of the total, so 120 free of
// 100 cannot be right.
inline constexpr std::string_view DPMInvalidFSMHeader =
    "Invalid free-space header - TotalPageCount = %d, FreePageCount = %d";
// 50240: the free-space header counts pages whose last map page lies beyond the file's end
// (page count, bytes those pages need, bytes of the file).
inline constexpr std::string_view DPMPageCountBeyondFile =
    "Invalid free-space header - TotalPageCount = %d needs %d bytes, the file has %d bytes";

// Write steps and the journal
inline constexpr std::string_view JournalCommitLockTimeOut =
    "Error - the commit lock of database file '%s' was not granted within %d ms";
// The failure is an echo: an earlier step of the same commit failed and gave up the changes. The
// first error is the one to look for, as this text does not repeat it.
inline constexpr std::string_view JournalStepAbandoned =
    "Error - the changes of database file '%s' were abandoned by an earlier failure of the same "
    "commit";
// Journal file name, error code, message. The file named here is the journal and not the database
// it belongs to.
inline constexpr std::string_view JournalCannotOpen =
    "Cannot open journal file '%s'. ErrorCode:%d. ErrorMessage: %s";
// Five arguments: name, position, count, code, message. Without the journal's entry written, the
// database pages it protects must not be overwritten.
inline constexpr std::string_view JournalCannotWrite =
    "Cannot write journal file '%s' Position = %d, Count = %d. ErrorCode:%d. ErrorMessage: %s";
// A journal that was written but not flushed gives no protection yet, because the data could still
// be lost with the system's buffers. That makes this as serious as a failed write.
inline constexpr std::string_view JournalCannotFlush =
    "Cannot flush journal file '%s'. ErrorCode:%d. ErrorMessage: %s";
// Takes no error code or message, unlike the write and flush failures. It therefore also fits a
// read that simply came to an early end.
inline constexpr std::string_view JournalCannotRead =
    "Cannot read journal file '%s' Position = %d, Count = %d";
// Truncating is how a journal's contents are dropped. If it fails, the old contents are still in
// the file, so the next opening has to be able to deal with them.
inline constexpr std::string_view JournalCannotTruncate =
    "Cannot truncate journal file '%s'. ErrorCode:%d. ErrorMessage: %s";
// The database file comes first and the journal second. Undoing the commit means writing to the
// database file, which a read-only opening does not allow, so the file cannot be brought to a
// sound state this way.
inline constexpr std::string_view JournalReadOnly =
    "Error - database file '%s' holds an unfinished commit that journal '%s' must undo, but the "
    "file is opened read-only";
// The file named is the database, not the journal. The write failed in the middle of a commit, so
// the file may hold a mixture of old and new pages until the journal has been played back.
inline constexpr std::string_view JournalCannotWriteDatabase =
    "Cannot write database file '%s' while committing: Position = %d, Count = %d. ErrorCode:%d. "
    "ErrorMessage: %s";
// A write step belongs to the thread that began it. The thread's id is not shown; the file name is
// the only argument.
inline constexpr std::string_view JournalStepNotOwned =
    "Error - a write step of database file '%s' was ended by a thread that does not own it";
// Here the journal comes first and the database file second, the reverse of JournalReadOnly. The
// refusal leaves both files alone, because playing back a foreign journal would overwrite good
// pages.
inline constexpr std::string_view JournalOtherDatabase =
    "Error - journal '%s' does not match database file '%s': the file's prologue holds no state "
    "the journal knows. Both files are left as they are";
// Journal, database file, then the layout version as a whole number. The files are not changed, so
// a program that knows that layout can still use them.
inline constexpr std::string_view JournalOtherVersion =
    "Error - journal '%s' of database file '%s' has layout version %d, which cannot be played "
    "back. Both files are left as they are";
// Database file first, then the journal. It blocks reading as well as writing, since pages read
// now could come from the commit that was only half written.
inline constexpr std::string_view JournalPlaybackPending =
    "Error - database file '%s' holds a commit that could not be put back after a failed write; "
    "journal '%s' must be played back before the file is read or written";
// After a failed sync it is not known which of the written pages are on disk, and a later sync
// that succeeds does not settle that. Hence the demand to close and open the database again
// instead of retrying.
inline constexpr std::string_view JournalSyncFailed =
    "Error - a sync of database file '%s' failed; the database takes no more changes until it is "
    "closed and opened again";

// The write-ahead log of a file held exclusively.
// 50224: a log that cannot be taken as this file's (log, file, what does not fit).
inline constexpr std::string_view LogNotOfDatabase =
    "Error - log '%s' does not fit database file '%s': %s. Both files are left as they are";
// 50225: a whole log header of another layout version.
inline constexpr std::string_view LogOtherVersion =
    "Error - log '%s' of database file '%s' has layout version %d, which cannot be read. Both "
    "files are left as they are";
// 50226: committed changes in the log, file opened read-only.
inline constexpr std::string_view LogReadOnly =
    "Error - database file '%s' has committed changes in log '%s' that must be copied into it, "
    "but the file is opened read-only";
// 50227: a journal with steps in it and a log with commits beside one file.
inline constexpr std::string_view LogBesideJournal =
    "Error - database file '%s' has both a journal '%s' and a log '%s' holding changes; both are "
    "left as they are";

// Free-space maps
inline constexpr std::string_view FSMUnlocking =
    "Error unlocking FreeSpaceManager in database '%s'";
// No page number is given. The maps and the caller disagree about the state of a page, so the
// free-space data should not be changed any further on this path.
inline constexpr std::string_view FSMPageNotFree = "Error in FreeSpaceManager - page is not free";
// The page number, the page type as text, and after a line break the error caught. The inner text
// comes last, so it may itself span several lines.
inline constexpr std::string_view FSMGetPageFailed =
    "Error in FreeSpaceManager - GetPage failed. PageNo = %d, PageType = %s.\r\n%s";
// The page number, then the number of pages in total. It differs from DPMInvalidPageNo by this
// second number.
inline constexpr std::string_view FSMInvalidPageNo = "Invalid PageNo = %d, TotalPageCount = %d";
// Guards against freeing a page twice, which would count it as free twice and let it be handed out
// to two owners.
inline constexpr std::string_view FSMPageAlreadyDeleted =
    "Error - page is already deleted. PageNo = %d";
// System pages stand at places that follow from the extent and PFS sizes, so those two numbers are
// shown along with the page and the total. With them a reader can work out why the page is
// reserved.
inline constexpr std::string_view FSMSystemPage =
    "Invalid PageNo = %d - system page. TotalPageCount = %d, PagePerExt = %d, PagePerPFSPage = %d";
// The bit number, then the page's data size. The size is in bytes while the first number counts
// bits: 100 bytes hold the bits 0 to 799.
inline constexpr std::string_view FSMInvalidBitNo = "Error - invalid BitNo = %d, PageDataSize = %d";
// The smallest count, 4, is part of the text and not an argument: 3 is refused and 4 passes. If
// the limit in the check changes, this text has to be changed with it.
inline constexpr std::string_view FSMTooSmallExtentPageCount =
    "Error - Too small ExtentPageCount: < 4";
// 50241: the maps offer a map page or a system page as free (page number, its kind).
inline constexpr std::string_view FSMFreeSystemPage =
    "Error in FreeSpaceManager - the maps offer %s page %d as free: the maps are damaged";

// Table BLOB values, memory engine, local session.
inline constexpr std::string_view TableInvalidBLOBHandle = "Invalid BLOB value handle = %d";

// The refused size alone. In DataSetInvalidRecordSize the size 0 is part of the text, here any
// value can be shown.
inline constexpr std::string_view MemoryInvalidRecordSize = "Invalid record size = %d";
// Gives neither the record nor the table. Where the record's number is known,
// MemoryInvalidRecordNo says more.
inline constexpr std::string_view MemoryErrorRetrievingRecord = "Error retreiving record";
// In memory tables a record is addressed by a single number, so one argument is enough, unlike the
// page and item pair of disk records.
inline constexpr std::string_view MemoryInvalidRecordNo = "Invalid record No = %d";
// The name of the field at fault, its value, and the number of allocated records to measure it
// against. One entry thus serves several checks of the block.
inline constexpr std::string_view MemoryInvalidBlock =
    "Invalid record manager block: %s = %d (allocated records = %d)";

// The saved memory table and database streams. 50361 .. 50367: a field of the stream that
// cannot be right (its name, its value, the bound it passes).
inline constexpr std::string_view MemoryStreamInvalidField =
    "Invalid memory table stream: %s = %d (allowed %d .. %d)";
// 50368 compressing the body, 50369 decompressing it (algorithm, stored size, expected size,
// size produced).
inline constexpr std::string_view MemoryStreamDecompressFailed =
    "Cannot decompress memory table stream body: algorithm = %d, stored size = %d, expected size "
    "= %d, decompressed size = %d";
// 50370: bytes of a decompressed body that no part of the table read.
inline constexpr std::string_view MemoryStreamBodyLeftOver =
    "Invalid memory table stream: %d bytes of the body are left over";
// 50360: a disk database is not written to or read from a memory database stream.
inline constexpr std::string_view DiskDatabaseNoStream =
    "Error - database '%s' is a disk database: it is not saved to or loaded from a stream";
// 50371: TableCount of a memory database stream.
inline constexpr std::string_view MemoryDatabaseStreamInvalidCount =
    "Invalid memory database stream: TableCount = %d";
// 50372: stored functions in a memory database stream for a database without a catalogue.
inline constexpr std::string_view MemoryDatabaseStreamNoStoredFunctions =
    "Error - the memory database stream holds stored functions, but database '%s' has no "
    "stored-function catalogue";
// 50373: a loaded table cannot replace the table of its name (open or in use).
inline constexpr std::string_view MemoryStreamTableInUse =
    "Cannot load table '%s' - the table of that name is open or in use";
// 50374: another table took the name while a table stream loaded.
inline constexpr std::string_view MemoryStreamTableAppeared =
    "Cannot load table '%s' - a table of that name was created while it loaded";
// 10161, 10162 .. 10455: signature and version of a memory table stream.
inline constexpr std::string_view MemoryStreamInvalidSignature =
    "Invalid signature = %s. Should be %s";
// Found version first, expected version second, both floating-point. DPMInvalidVersion has the
// same words for database files as a separate entry.
inline constexpr std::string_view MemoryStreamInvalidVersion =
    "Invalid version number = %f. Should be %f";

// A literal with the same words as TableNoFieldsSpecified. DTNoFields refers to that one and not
// to this, so disk tables do not follow an edit made here.
inline constexpr std::string_view MemoryNoFields =
    "Error creating table - no fields were specified";
// DTNotExclusive refers to this entry. DSTableNotExclusive has the same words as its own literal
// and has to be edited separately.
inline constexpr std::string_view MemoryTableNotExclusive =
    "Error - table '%s' is not opened in exclusive mode";
// Emptying a table deletes all rows at once, which would bypass the delete actions that foreign
// keys prescribe for each row. DTEmptyForeignKeys refers to this entry.
inline constexpr std::string_view MemoryEmptyTableForeignKeys =
    "Cannot empty table '%s' - foreign key(s) with delete action referencing this table exists";
// The table's present name, then the name already in use. DTRenameTableExists refers to this
// entry, so both engines keep the same order.
inline constexpr std::string_view MemoryRenameTableExists =
    "Cannot rename table '%s' to '%s' - table with such name already exists";
// DTCannotLockTable refers to this entry. The arguments are the lock mode, the table's name and
// the session that did not get the lock.
inline constexpr std::string_view MemoryCannotLockTable =
    "Error - cannot lock table in '%s' mode, table name = '%s', SessionID = %d";
// DDTableExists refers to this entry, so memory and disk databases report a taken name alike.
inline constexpr std::string_view MemoryTableAlreadyExists = "Table '%s' already exists";
// Several areas hold these same words as literals of their own, among them TLTableDoesNotExist and
// DDLTableNotExists. An edit here changes the memory engine's message only.
inline constexpr std::string_view MemoryTableDoesNotExist = "Table '%s' does not exist";
// %s is the view to be dropped. The views that depend on it are not listed; CASCADE would drop
// them too, which the user should know before following the advice.
inline constexpr std::string_view MemoryViewReferenced =
    "Error - cannot delete view '%s' as it is referenced by some views. Use CASCADE option to "
    "delete all of them.";

// Creating would replace the file beneath an open database, so the database has to be closed
// first.
inline constexpr std::string_view LocalDatabaseAlreadyOpen =
    "Cannot create database. Database is already open";
// A second start is refused instead of being nested or counted, so one commit or rollback ends the
// transaction.
inline constexpr std::string_view LocalTransactionStarted =
    "Transaction already started in database '%s'";
// The reverse of LocalTransactionStarted: commit or rollback was asked for without a transaction
// to end.
inline constexpr std::string_view LocalTransactionNotStarted =
    "Transaction is not started in database '%s'";
// Takes no database name. The restriction follows from the kind of database, so the same call will
// fail again however often it is made.
inline constexpr std::string_view LocalTransactionDiskOnly =
    "Cannot start transaction. Only disk databases are allowed for this";
// View name first, then after a line break the statement's text. The statement is last because it
// can span many lines.
inline constexpr std::string_view LocalViewNoTables =
    "Error - cannot create view '%s'. Invalid SQL statement - no tables returned: \r\n%s";
// Takes the same arguments as LocalViewNoTables but marks a later stage: the statement ran and
// gave no cursor, so the view would have no columns to describe.
inline constexpr std::string_view LocalViewNoCursor =
    "Error - cannot create view '%s'. Invalid SQL statement - no cursor returned: \r\n%s";
// View name, number of columns named, number returned by the query, statement. Naming 3 columns
// for a query that returns 4 gives "( 3 ), query returns 4 columns".
inline constexpr std::string_view LocalViewColumnCount =
    "Error - cannot create view '%s'. Invalid columns count specified ( %d ), query returns %d "
    "columns, SQL statement: \r\n%s";
// The disk engine is an installed part. A program without it can still work with the other kinds
// of database, and this is what it shows when asked for a disk one.
inline constexpr std::string_view LocalNoDiskDatabases =
    "Error - disk databases are not available: no disk engine is installed";
// A view is a stored query, so without an SQL processor there is nothing that could run it. The
// message is about the program's setup, not about the view.
inline constexpr std::string_view LocalNoViewQueries =
    "Error - views are not available: no SQL processor is installed";
// The name 'TEMP' stands fixed in the text. If that database were renamed in the code, this entry
// would have to change as well.
inline constexpr std::string_view LocalNoTemporaryDatabase =
    "Error - the temporary database 'TEMP' is not available";
// The cursor counterpart of LocalNoDiskDatabases: the session exists, but no local cursor was
// installed for it to create.
inline constexpr std::string_view LocalNoLocalCursor =
    "Error - local cursors are not available: no local cursor is installed";

// Local cursor and local BLOB stream.
inline constexpr std::string_view LocalTableNotFound = "Table not found, table name = %s";
// DTInsideTransaction refers to this entry. The operation has to wait until the open transaction
// is committed or rolled back.
inline constexpr std::string_view LocalInsideTransaction =
    "Cannot perform this operation inside a transaction";
// Five texts, flags included. The file name appears twice, in 8-bit form and in Unicode, so a name
// that was lost in conversion can be seen by comparing the two.
inline constexpr std::string_view LocalDatabaseDataNotFound =
    "DatabaseData not found. DatabaseName = %s, DatabaseFileName = %s, DatabaseFileNameUnicode = "
    "%s, InMemory = %s, Temporary = %s";
// Only the index is named, not its table. The existing index is left as it was.
inline constexpr std::string_view LocalIndexAlreadyExists =
    "Cannot create index '%s'. Index already exists";
// The same kind of failure as IndexNotFound, but with the name and the operation stated.
inline constexpr std::string_view LocalIndexNotFound = "Cannot delete index '%s'. Index not found";
// A projection must keep at least one field; an empty list is refused and not taken to mean all
// fields.
inline constexpr std::string_view LocalNoProjectionFields =
    "No fields were specified while setting projection";
// The same words as SQLCannotFindField, in a separate entry. The name is not quoted in either.
inline constexpr std::string_view LocalCannotFindField = "Cannot find field %s";
// The field's number, then its name. A field's BLOB can be opened once at a time through a cursor,
// so the first stream has to be closed before a second is opened.
inline constexpr std::string_view LocalBLOBAlreadyOpened =
    "BLOB field already opened. FieldNo = %d, FieldName = %s";
// Raised on the attempt to write, not when the stream is opened, so a caller may read for a long
// time before it meets this text.
inline constexpr std::string_view LocalReadOnlyStream = "Cannot write to read only stream";
// The table's name and two flags as texts. DSErrorAdding refers to this entry, so the dataset has
// to supply the same three values.
inline constexpr std::string_view LocalErrorAddingRecord =
    "Error adding record, table name = %s, InMemory = %s, Temporary = %s";
// Ends in a colon and a space and has no placeholder. The reason is meant to be appended directly
// behind it; a trimmed text would run into the reason.
inline constexpr std::string_view LocalErrorUpdatingRecord = "Error updating record: ";
// A prefix as well, to be followed by the reason. The repair copies into a new table, so without
// that table it cannot begin.
inline constexpr std::string_view LocalRepairCannotCreate =
    "Error - repair table failed. Cannot create new table: ";
// Two numbers name the record, and the text ends with "= " so that the table's name can be
// appended. The name is not a placeholder and must not be passed as a third argument.
inline constexpr std::string_view LocalRepairCannotGetRecord =
    "Error during table repairing. Cannot get record, PageNo = %d, PageItemNo = %d, talbeName = ";
// Repair reads a table from the first record on and from the last one back, and each direction has
// its message. The table's name is to be appended.
inline constexpr std::string_view LocalRepairFromFirst =
    "Error during table repairing. Cannot get records from first, table: ";
// The counterpart for the pass from the last record. Reading from both ends reaches records on
// either side of a damaged spot.
inline constexpr std::string_view LocalRepairFromLast =
    "Error during table repairing. Cannot get records from last, table: ";
// Ends with "field: ", ready for the field's name. The loss concerns one field's BLOB data, not
// necessarily the whole record.
inline constexpr std::string_view LocalRepairCannotReadBLOB =
    "Error during table repairing. Cannot read BLOB values, field: ";
// Ends directly in the colon without a space, so whatever is appended has to bring its own
// separator.
inline constexpr std::string_view LocalRepairCannotInsert =
    "Error during table repairing. Cannot insert recird, field :";
// Setup failure: without an expression parser a filter text cannot be turned into a condition. The
// filter itself may be perfectly valid.
inline constexpr std::string_view LocalNoFilters =
    "Error - filters are not available: no expression parser is installed";
// Needs the expression services, not just the parser that filters rely on, which is why it has a
// text of its own.
inline constexpr std::string_view LocalNoLocate =
    "Error - Locate is not available: no expression services are installed";

// Internal files, system directory, session slots, table list
inline constexpr std::string_view IFCannotOpen =
    "Error - cannot open internal file, type = %d, pageNo = %d";
// The type number alone identifies the file, because an internal file that is not open has no page
// number to show.
inline constexpr std::string_view IFNotOpened = "Error - internal file is not opened, type = %d";
// Open but not yet read: the file's contents are not in memory, so an access to them would work on
// nothing.
inline constexpr std::string_view IFNotRead = "Error - internal file is not read, type = %d";
// The signature found, then the expected one, both as text. DPMInvalidSignature has the same words
// for the database file as a whole.
inline constexpr std::string_view IFInvalidSignature = "Invalid signature = %s. Should be %s";
// The last two numbers bound the range in two ways, by pages held and by bytes stored. Position
// plus Count must not exceed FSize: 90 and 20 against 100 reach 110 and fail.
inline constexpr std::string_view IFCannotReadRange =
    "Cannot read from file. Position = %d, Count = %d, PageCount = %d, FSize = %d";
// The same four numbers as IFCannotReadRange, for access to a single byte through a page. Keep the
// orders alike, as only the opening words differ.
inline constexpr std::string_view IFCannotAccessByte =
    "Cannot access byte in the file. Position = %d, Count = %d, PageCount = %d, FSize = %d";
// The page, then the type and object id it should have, then the type and id found on it. Expected
// values stand before the colon and found ones after it, which is the order to preserve when
// filling it.
inline constexpr std::string_view IFForeignPage =
    "Error - page %d does not belong to internal file type = %d, object id = %d: page type = %d, "
    "object id = %d";
// A chain links pages by number, so a damaged link could lead outside the database. The total page
// count is the bound the number is measured against.
inline constexpr std::string_view IFInvalidChainPage =
    "Error - invalid page number %d in the chain of internal file type = %d, TotalPageCount = %d";
// File type, pages found, stated size. With 4000 usable bytes per page, a size of 10000 needs 3
// pages, so a chain of 2 would be too short.
inline constexpr std::string_view IFChainTooShort =
    "Error - internal file type = %d has %d pages, too few for its size = %d";
// File type first, then algorithm and mode. They come from stored data, so unknown values point to
// damage or to a file made with other settings.
inline constexpr std::string_view IFInvalidCompression =
    "Error - invalid compression of internal file type = %d: algorithm = %d, mode = %d";
// Type and page number, the same pair as IFCannotOpen. The lock was not granted in time, which can
// pass, so the file itself is not called into question.
inline constexpr std::string_view IFLockTimeOut =
    "Error - cannot lock internal file, type = %d, pageNo = %d";
// The page number that was expected and the one really allocated. The directory has to stand at a
// known page, since it is the place from which the other system files are found.
inline constexpr std::string_view SDCreating =
    "Error Creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d.";
// The stored count of files and the page it was read from. A count out of range is shown as it is,
// before anything is allocated for it.
inline constexpr std::string_view SDLoading =
    "Error loading system directory, files count - %d, PageNo = %d";
// The entry's position in the directory, then its first page and file id. An error in one entry
// names that entry, so the rest can be judged separately.
inline constexpr std::string_view SDInvalidEntry =
    "Error loading system directory - invalid entry %d: FirstPageNo = %d, FileID = %d";
// Takes the configured maximum. DDMaxSessions refers to this entry, so disk databases report a
// full session table in the same words.
inline constexpr std::string_view ASMaxSessions =
    "Cannot connect session, maximum number of connections exceeded. MaxSessionCount = %d";
// Neither the session nor the reason is given. The slot may still be marked as taken after this.
inline constexpr std::string_view ASCannotDisconnect = "Cannot disconnect session";
// The file holds one slot for each possible session, so its size and MaxSessionCount depend on one
// another. A mismatch means that slot positions would be computed wrongly.
inline constexpr std::string_view ASInvalidSize =
    "Error - session slot file size = %d does not match MaxSessionCount = %d";
// The page looked for, then the number of pages searched. InvalidPageNo-style messages state a bad
// number, while this one states that a page is absent from a list.
inline constexpr std::string_view TLPageNotFound =
    "Error - page not found. PageNo = %d, PageCount = %d";
// DDLTableExists has the same words as an entry of its own. The name is the only argument.
inline constexpr std::string_view TLTableExists = "Cannot create table. Table '%s' already exists";
// The table list's own literal for a missing table; the disk table engine's DTTableDoesNotExist
// adds the database file's name.
inline constexpr std::string_view TLTableDoesNotExist = "Table '%s' does not exist";
// %s is a table here, while TLViewReferencedByViews has the same sentence for a view. CASCADE
// drops the views that depend on it as well.
inline constexpr std::string_view TLTableReferencedByViews =
    "Error - cannot delete table '%s' as it is referenced by some views. Use CASCADE option to "
    "delete all of them.";
// The list's own copy of the sentence that MemoryViewReferenced uses for memory databases.
inline constexpr std::string_view TLViewReferencedByViews =
    "Error - cannot delete view '%s' as it is referenced by some views. Use CASCADE option to "
    "delete all of them.";
// The stated table count, the numbers of names and comments, and the bytes available for the
// items. The first three should agree, so 5, 5, 4 shows that one comment is missing.
inline constexpr std::string_view TLCountMismatch =
    "Invalid table list - TableCount = %d, names = %d, comments = %d, bytes for items = %d";
// The item's position in the list, then the page and offset of its state. The address is checked
// before use, as following a wrong one would read another structure's bytes as a table state.
inline constexpr std::string_view TLInvalidStateAddress =
    "Invalid table list item %d - state address page = %d, offset = %d";
// The pages that the items really use, then the count stored in the list. The first must not
// exceed the second.
inline constexpr std::string_view TLTooManyStatePages =
    "Invalid table list - %d state pages, StatePageCount = %d";
// Ids have to be unique because pages record the id of the table that owns them; two tables with
// one id could not be told apart.
inline constexpr std::string_view TLDuplicateTableID =
    "Invalid table list - duplicate table id = %d";
// The item, then three page numbers of the table's files. All three are printed, so the reader can
// see which one lies out of range.
inline constexpr std::string_view TLInvalidFilePages =
    "Invalid table list item %d - file pages = %d, %d, %d";
// Dates are held as floating-point numbers, which can also represent infinity and not-a-number.
// The value is not printed, only the item it belongs to.
inline constexpr std::string_view TLInvalidCreationDate =
    "Invalid table list item %d - the creation date is not a finite number";
// The table's name, then the number of the last operation found in its state. A number outside the
// known operations has no name to print.
inline constexpr std::string_view TLInvalidTableState =
    "Invalid state of table '%s' - LastTableOperation = %d";
// Only the views are affected: the text says that they are unavailable until a repair, which
// leaves the tables of the list usable.
inline constexpr std::string_view TLViewsUnreadable =
    "Error - the view definitions of the table list cannot be read; views are unavailable until "
    "the list is repaired";

// Table page maps, row pages and data item pages of disk tables.
inline constexpr std::string_view TPMInvalidPageNoCount = "Invalid PageNo = %d, Count = %d";
// Four numbers: the page count, the number of the PFS page to be added, the page recorded under
// that number, and the new page. The third is there because the slot is already taken by another
// page.
inline constexpr std::string_view TPMCannotAddPFSPage =
    "Error - cannot add table PFS page. PageCount = %d, No = %d, Item[No].PageNo = %d, PageNo = %d";
// The page, the type and table id it should have, then the type and object id it carries. As in
// IFForeignPage, expected values come first and found ones after the colon.
inline constexpr std::string_view TPMForeignPage =
    "Error - page %d is not a page of type %d of table id = %d: page type = %d, object id = %d";
// A map word packs a page's type and record count, and both are shown in decoded form. Values that
// do not make sense together point to a damaged word.
inline constexpr std::string_view TPMInvalidWord =
    "Error - invalid table page map word. PageNo = %d, PageType = %d, PageRecordCount = %d";
// The number of pages and the number of PFS pages. The second follows from the first, so the pair
// shows which of the two stored counts is implausible.
inline constexpr std::string_view TPMInvalidStream =
    "Invalid table page map - PageCount = %d, TablePFSPageCount = %d";
// The entry's position, its page number, its record count and the total of pages. The page number
// is judged against the total in the last place.
inline constexpr std::string_view TPMInvalidStreamItem =
    "Invalid table page map entry %d - PageNo = %d, PageRecordCount = %d, TotalPageCount = %d";
// The field's name, its base and advanced type as numbers, then its sizes in memory and on disk.
// The two sizes may differ by design, so the fault is to be judged against the type and not by
// comparing them alone.
inline constexpr std::string_view RowsInvalidFieldDataSize =
    "Error - invalid field data size. FieldName = %s, BaseFieldType = %d, AdvancedFieldType = %d, "
    "MemoryDataSize = %d, DiskDataSize = %d";
// The table, the session, and the record's page and item numbers. The session matters as a record
// may be visible to one session and not to another.
inline constexpr std::string_view RowsErrorLoadingRecord =
    "Error loading record. TableName = %s, SessionID = %d, PageNo = %d, ItemNo = %d";
// Records per page follow from dividing the page's data size by the record size. With 4000 bytes
// of data and records of 5000 the result is 0, which would leave no room for any record.
inline constexpr std::string_view RowsRecordsPerPage =
    "Error calculating records per page. RecordsPerPage = %d, DiskRecordBufferSize = %d, "
    "PageDataSize = %d";
// Table, offset, size, page and next page. A record can continue on a following page, so
// NextPageNo tells whether the chain went on at the point of failure.
inline constexpr std::string_view RowsLoadingFromDisk =
    "Error loading record from disk. TableName = '%s', Offset = %d, Size = %d, PageNo = %d, "
    "NextPageNo = %d";
// The place exists but its record is marked as deleted. That is different from
// RowsErrorLoadingRecord, where the reading itself failed.
inline constexpr std::string_view RowsRecordDeleted =
    "Error loading record - record is deleted. TableName = '%s', PageNo = %d, PageItemNo = %d";
// The table and the page that did not accept the record. The page may have filled up or may have
// been marked wrongly as having room.
inline constexpr std::string_view RowsAddingToPage =
    "Error adding record to page. TableName = '%s', PageNo = %d";
// The page's record count, then the most that a page can hold. With 20 records per page, a count
// of 21 cannot be right and neither can a negative one.
inline constexpr std::string_view RowsInvalidPageRecordCount =
    "Error - invalid page record count. TableName = '%s', PageRecordCount = %d, RecordsPerPage = "
    "%d";
// The data size, the compressed size, the table and the page. Both sizes are read from the page,
// so they have to be checked before a buffer is allocated from them.
inline constexpr std::string_view RowsInvalidDataSize =
    "Error reading row data - invalid DataSize. DataSize = %d, CompressedSize = %d, TableName = "
    "'%s', PageNo = %d";
// The record's first page, then the page that could not be removed; for a record spread over
// several pages they differ. The two sizes at the end show why more than one page was involved.
inline constexpr std::string_view RowsCannotRemovePage =
    "Error deleting record - cannot remove page. TableName = '%s', RecordID.PageNo = %d, PageNo = "
    "%d, DataSize = %d, DiskRecordBufferSize = %d";
// Takes the page number only. The page in memory does not hold the current contents, so writing it
// would put stale data on disk.
inline constexpr std::string_view RowsPageNotUpdated = "Error - page is not updated, pageNo = %d";
// Page, table, slots in use on the page, records counted in the map. The two counts describe the
// same fact in two places, so a difference means that one of them was not updated.
inline constexpr std::string_view RowsSlotBitmapMismatch =
    "Error - row page %d of table '%s' has %d used slots, the page map counts %d";
// Table, page, pages read, bytes read, bytes expected. Counting pages also bounds the walk, so a
// chain that runs in a circle is noticed.
inline constexpr std::string_view RowsDamagedChain =
    "Error - damaged page chain of table '%s' at page %d: %d pages read, %d bytes read, %d bytes "
    "expected";
// The type found, then the table and page. The type comes first although the page is what the
// reader needs to locate it.
inline constexpr std::string_view ItemsInvalidPageType =
    "Error - invalid page type = %d, table name = '%s', pageNo = %d";
// Table, field, page, item number and item count. ItemCount lets the reader see whether the item
// number lies on the page at all.
inline constexpr std::string_view ItemsCannotDelete =
    "Error deleting record - cannot delete blob item. TableName = '%s', FieldName = '%s', PageNo = "
    "%d, PageItemNo = %d, ItemCount = %d";
// The page, its item count, the entry at fault and the page's data size. An entry is an offset
// into the page's data, so it must stay below the last number.
inline constexpr std::string_view ItemsInvalidMap =
    "Error - invalid item map of page %d: ItemCount = %d, entry = %d, PageDataSize = %d";
// The item's size, its page and table, then the largest size, which is still allowed. The size is
// read from the page, so it is checked before anything is copied.
inline constexpr std::string_view ItemsInvalidDataSize =
    "Error - invalid data item size = %d at page %d, table '%s'. The largest size is %d";
// Item size, field name, field size. The item itself may be sound; it is only too long for the
// field that is to receive it.
inline constexpr std::string_view ItemsTooLargeForField =
    "Error - data item of %d bytes does not fit field '%s' of %d bytes";
// Expression parser and expression object
inline constexpr std::string_view ParseParenExpected =
    "')' symbol expected, but '%s' found at line %d, column %d";
// The parser's own literal with the words of LexerUnexpectedRightParenthesis. The position is that
// of the parenthesis with no opening partner.
inline constexpr std::string_view ParseUnexpectedParen =
    "Unexpected symbol ')' found at line %d, column %d";
// SQLExpressionExpected refers to this entry. The token found in place of an expression comes
// first, then its line and column.
inline constexpr std::string_view ParseExpressionExpected =
    "Expression expected, but '%s' found at line %d, column %d";
// Six arguments: the two operands as texts, the operator, the token, then line and column. Both
// operands are shown so that the reader can see which one was not parsed.
inline constexpr std::string_view ParseOperandsNotParsed =
    "Error parsing operator - some operands not parsed, operand1 = %s, operand2 = %s, operator "
    "= '%s', token = %s, line = %d, column = %d";
// SQLExpectedToken and SQLSubQueryNotClosed refer to this entry. The expected token precedes the
// one found; in reverse order the message would tell the user to write what is already there.
inline constexpr std::string_view ParseTokenExpected =
    "Token '%s' expected, but '%s' found at line %d, column %d";
// The function's name, then the position. There is no found token in this text, unlike the
// messages for string and numeric arguments.
inline constexpr std::string_view ParseArgumentExpected =
    "Argument expected for function '%s' at line %d, column %d";
// Function, token found, line, column. The function comes first, so the order differs from
// messages that begin with the token.
inline constexpr std::string_view ParseStringArgumentExpected =
    "String argument expected for function '%s', but '%s' found at line %d, column %d";
// The numeric counterpart of ParseStringArgumentExpected, with the same four arguments.
inline constexpr std::string_view ParseNumericArgumentExpected =
    "Numeric argument expected for function '%s', but '%s' found at line %d, column %d";
// DMLLeftParenExpected refers to this entry, so INSERT and expressions report a missing opening
// parenthesis alike.
inline constexpr std::string_view ParseLeftParenExpected =
    "'(' symbol expected, but '%s' found at line %d, column %d";
// The same words as LexerMissingRightParenthesis and SQLMissingRightParenthesis, each an entry of
// its own. A change of wording has to be made three times to reach them all.
inline constexpr std::string_view ParseMissingRightParen =
    "Missing symbol ')' at line %d, column %d";
// %s is the target type of the cast. The expression and its position are not shown.
inline constexpr std::string_view ParseCannotCast =
    "Cannot convert an expression to specified type: '%s'";
// The date format has to be a constant in the text, because the parser needs it while parsing; a
// column or a computed value is refused here.
inline constexpr std::string_view ParseDateFormatExpected =
    "Const DateFormat string expected, but '%s' found at line %d, column %d";
// The value must be written as a quoted string. The token found in its place is shown with its
// position.
inline constexpr std::string_view ParseBLOBValueExpected =
    "Const BLOB value as quoted string expected, but '%s' found at line %d, column %d";
// The format follows the value in the same expression, so this message arises one step after
// ParseBLOBValueExpected.
inline constexpr std::string_view ParseBLOBFormatExpected =
    "BLOB value format expected, but '%s' found at line %d, column %d";
// Two continuations are possible at this point, FROM or a further argument, and the text names
// both.
inline constexpr std::string_view ParseFromOrCommaExpected =
    "FROM or ',' expected, but '%s' found at line %d, column %d";
// Ends in "Error: " with the inner reason to be appended. The position is that of the CASE
// operator, while the appended text can carry a position of its own.
inline constexpr std::string_view ParseCaseFailed =
    "Error - cannot parse CASE operator at line %d, column %d. Error: ";
// A complete sentence, not a prefix: the parameters are missing, so there is no inner error to
// append.
inline constexpr std::string_view ParseCaseParamsMissed =
    "Error - cannot parse CASE. Parameters missed at line %d, column %d.";
// Built like ParseCaseFailed: line, column, and then the appended reason.
inline constexpr std::string_view ParseCoalesceFailed =
    "Error - cannot parse COALESCE parameters at line %d, column %d. Error: ";
// The COALESCE counterpart of ParseCaseParamsMissed. Without parameters there is no value to
// choose from.
inline constexpr std::string_view ParseCoalesceParamsMissed =
    "Error - cannot parse COALESCE. Parameters missed at line %d, column %d.";
// SQLUnexpectedEnd refers to this entry. The position is where the text ended, so the missing part
// belongs after it.
inline constexpr std::string_view ExpressionUnexpectedEnd =
    "Unexpected end of SQL command found at line %d, column %d";
// SQLBlankCommand refers to this entry. It needs no position, as a blank command has no token to
// point at.
inline constexpr std::string_view ExpressionBlankCommand = "Blank SQL command";
// The number of field names, then the number of key values. Each name is paired with one value, so
// two names need exactly two values.
inline constexpr std::string_view ExpressionCountMismatch =
    "Count of FieldNames (%d) not equal counts of KeyValues (%d)";
// Does not say which string was empty; the call that raises it has to make that clear.
inline constexpr std::string_view ExpressionEmptyString = "Empty string passed";
// A plain field reference was required and the expression is something else, such as a constant or
// an operator.
inline constexpr std::string_view ExpressionNodeNotField = "Node is not field";
// Names the method in brackets instead of showing the index number, which is not an argument.
inline constexpr std::string_view ExpressionInvalidIndexOf = "Invalid index No (IndexOf)";
// 30405: parentheses, prefixes, function arguments or a chain of operators nested past the
// parser's limit (the limit, line, column).
inline constexpr std::string_view ParseNestingTooDeep =
    "Expression is nested too deeply (more than %d levels) at line %d, column %d";
// 30406: a DATEADD or DATEDIFF date part outside the part words (the word, the function).
inline constexpr std::string_view ParseUnknownDatePart =
    "Unknown date part '%s' in function '%s' at line %d, column %d";
// 30407: a filter text with a token left after its condition, or a second command.
inline constexpr std::string_view ParseFilterTrailingText =
    "Unexpected '%s' after the filter condition at line %d, column %d";
// 30408: a number literal outside the range of its type (the text).
inline constexpr std::string_view ParseNumberOutOfRange =
    "Number '%s' is out of range at line %d, column %d";
// 30409: a sub-query, variable or stored-function call without an SQL processor installed.
inline constexpr std::string_view ParseNoSQLProcessor =
    "Error - %s not available: no SQL processor is installed";
// 50400: arithmetic (+, -, *, /, %, unary minus) over a Boolean operand (the operator).
inline constexpr std::string_view ExprBooleanArithmetic =
    "Arithmetic operator '%s' cannot take a Boolean operand";
// 50401: an aggregate or system function evaluated where nothing computes it yet (its name).
inline constexpr std::string_view ExprNoValueHere = "Function %s has no value in this context";

// ---- Temporary engine -----------------------------------------------------------------------
inline constexpr std::string_view TemporaryForeignKeys =
    "Foreign keys are not supported in temporary tables";
// The table is named, but not the other cursor. Once that cursor is closed, the same call can
// succeed.
inline constexpr std::string_view TemporaryEmptyOtherCursors =
    "Cannot empty temporary table '%s'. Table is open by another cursor";
// The name of the stream's field and its value. MemoryStreamInvalidField is the fuller form, with
// the permitted range.
inline constexpr std::string_view TemporaryInvalidRecordBlock =
    "Invalid temporary table stream: %s = %d";
// A size above 0 needs at least one BLOB field to belong to. The size is printed, so the reader
// can tell how much data would be left without an owner.
inline constexpr std::string_view TemporaryBLOBsWithoutBLOBFields =
    "Invalid temporary table stream: BLOBSize = %d, but the table has no BLOB fields";

// Disk database and stored-function storage
inline constexpr std::string_view DDInUse = DPMInUse;
// Concerns an operation that needs the file closed, in contrast to DDInUse, where someone else
// holds it.
inline constexpr std::string_view DDNotClosed = "Error - database file is not closed";
// Refers to ASMaxSessions and takes the configured maximum as its argument.
inline constexpr std::string_view DDMaxSessions = ASMaxSessions;
// %s is the database's name. DTLockingTables refers to this entry, so the database and its table
// objects share the text.
inline constexpr std::string_view DDLockingTables = "Error locking Tables in database '%s'";
// A failed unlock is reported on its own, as it may leave the lock in place for the other
// sessions.
inline constexpr std::string_view DDUnlockingTables = "Error unlocking Tables in database '%s'";
// Refers to the memory engine's text, so the kind of database cannot be told from the message.
inline constexpr std::string_view DDTableExists = MemoryTableAlreadyExists;
// Refers to the page store's entry. It takes the file's name and, like that entry, nothing about
// the key.
inline constexpr std::string_view DDInvalidKey = DPMInvalidKey;
// The database file, then the name of the system file that the directory does not list. The second
// is a text, not the numeric type used by the internal-file messages.
inline constexpr std::string_view DDMissingSystemFile =
    "Error - the system directory of database file %s names no %s";
// The database can be opened without this engine, but no table in it can be. It is raised for a
// missing installation, not for a missing table.
inline constexpr std::string_view DDNoDiskTables =
    "Error - disk tables are not available: no disk table engine is installed";
// The argument is the database's file name, while the messages for locking tables take the
// database's name.
inline constexpr std::string_view SFMCannotLock =
    "Error - cannot lock Stored Function Manager, database file name = %s";

// Disk table object and its lock file
inline constexpr std::string_view DTNoFields = TableNoFieldsSpecified;
// Reaches its literal through DDLockingTables. A change there therefore affects the table objects
// too.
inline constexpr std::string_view DTLockingTables = DDLockingTables;
// Paired with DTLockingTables and filled with the database's name, not with the table's.
inline constexpr std::string_view DTUnlockingTables = DDUnlockingTables;
// Takes the table's name and leaves open who uses it: another session, or another cursor of the
// same one.
inline constexpr std::string_view DTTableInUse = "Error - table '%s' is in use";
// The table's name, then the file that was searched. The file name helps when several databases
// are open at once.
inline constexpr std::string_view DTTableDoesNotExist =
    "Table '%s' does not exist in the database file '%s'";
// Refers to the memory engine's entry, so the exclusive-mode rule reads the same for both engines.
inline constexpr std::string_view DTNotExclusive = MemoryTableNotExclusive;
// Refers to the local cursor's entry and takes no argument.
inline constexpr std::string_view DTInsideTransaction = LocalInsideTransaction;
// Refers to the memory engine's entry. The table named is the one to be emptied, not the one that
// refers to it.
inline constexpr std::string_view DTEmptyForeignKeys = MemoryEmptyTableForeignKeys;
// Takes the old name and the new one, in the order set by MemoryRenameTableExists.
inline constexpr std::string_view DTRenameTableExists = MemoryRenameTableExists;
// The id alone, without the permitted range. TLFInvalidSessionID shows the number of sessions
// beside the id.
inline constexpr std::string_view DTInvalidSessionID = "Error - invalid session ID = %d";
// The opposite of DTNotExclusive: someone holds the table alone, so a further opening is refused.
inline constexpr std::string_view DTAlreadyExclusive =
    "Error - table '%s' is already opened in exclusive mode";
// Also 50242 / 50243 / 50244: X refused to emptying, re-creating or renaming a table that
// another session keeps open.
inline constexpr std::string_view DTCannotLockTable = MemoryCannotLockTable;
// The record number first, then the table. The number may be negative, zero or beyond the last
// record; the text does not say which bound was passed.
inline constexpr std::string_view DTCannotSetRecNo =
    "Error - cannot set RecNo = %d, TableName = '%s'";
// 50115: a stored row layout that the record manager cannot hold (table, field, its end, row
// size).
inline constexpr std::string_view DTInvalidRowLayout =
    "Error - invalid row layout of table '%s': field %d ends at %d, row size = %d";
// Takes the configured number and gives no range, so a reader has to look up the limits elsewhere.
inline constexpr std::string_view TLFInvalidMaxSessions = "Error - invalid MaxSessionsCount = %d";
// 50122: a lock request for a session id outside the lock file's sessions (id, session count).
inline constexpr std::string_view TLFInvalidSessionID =
    "Error - invalid session ID = %d, the table lock file has %d sessions";

// Connection parameters image (50440 to 50444) and the server's configuration file (50445 to
// 50447)
// 50440: image size, the two accepted sizes.
inline constexpr std::string_view CPImageInvalidSize =
    "Invalid connection parameters image: %d bytes, expected %d or %d";
// 50441: packet size, protocol, smallest and largest size of that protocol.
inline constexpr std::string_view CPImageInvalidPacketSize =
    "Invalid packet size %d in connection parameters image, protocol %d allows %d to %d";
// 50442: field name and its negative value.
inline constexpr std::string_view CPImageNegativeValue =
    "Invalid value of %s in connection parameters image: %d";
// 50443: the protocol byte.
inline constexpr std::string_view CPImageInvalidProtocol =
    "Invalid protocol %d in connection parameters image";
// 50444: compression algorithm and mode.
inline constexpr std::string_view CPImageInvalidCompression =
    "Invalid compression algorithm %d or mode %d in connection parameters image";
// 50445: file name and the system's reason.
inline constexpr std::string_view ConfigFileCannotRead = "Cannot read configuration file %s: %s";
// 50446: file name and the system's reason.
inline constexpr std::string_view ConfigFileCannotWrite = "Cannot write configuration file %s: %s";
// 50447: file name, its size and the largest size read.
inline constexpr std::string_view ConfigFileTooLarge =
    "Configuration file %s is too large: %d bytes, at most %d bytes are read";

// Packet protocol (40020 to 40104) and the packet and socket layer (50480 to 50499)
inline constexpr std::string_view PacketSizeTooSmall =
    "PacketSize is too small. PacketSize is %d bytes, but nedeed at least %d bytes.";
// The code is printed as a number, as an unknown one has no name. The peer may be speaking another
// protocol version, or the packet may be damaged.
inline constexpr std::string_view UnknownControlCode = "Unknown control code: %d.";
// Four arguments: what is connected to, its id, the number of tries and the pause between them. 5
// retries with a delay of 200 ms account for about one second of waiting.
inline constexpr std::string_view CannotConnectRetries =
    "Cannot connect to %s ID=%d for %d retries with %d msec delay.";
// Takes the same arguments as CannotConnectRetries, but the id follows the name without "ID=".
inline constexpr std::string_view CannotDisconnectRetries =
    "Cannot disconnect %s %d for %d retries with %d msec delay.";
// Some packets of the answer came and others did not. CannotReceiveAnyAnswerPacket is for the case
// in which none arrived.
inline constexpr std::string_view CannotReceiveAllPackets =
    "Cannot receive all the packets for session %d for %d msec.";
// What was to be sent, the server's id and the time spent. The remark on overload is a guess
// offered to the user, not a finding.
inline constexpr std::string_view CannotSendToServer =
    "Cannot send %s to server ID=%d for %d msec. Could be server is overloaded.";
// The server's side of CannotSendToServer, with the client's id. Here the lack of an answer is
// stated as the cause.
inline constexpr std::string_view CannotSendToClient =
    "Cannot send %s to client ID=%d for %d msec due it does not answer.";
// 40080 (command) and 40081 (message).
inline constexpr std::string_view SessionTerminatedOnSend =
    "Cannot send a command. Session %d has been terminated. Could be server went off-line.";
// The session and the time waited. Nothing at all came back, so the request may or may not have
// been carried out.
inline constexpr std::string_view CannotReceiveAnyAnswerPacket =
    "Cannot receive any answer packet for session %d for %d msec.";
// %s takes the socket error as text. The name of the function is not part of it, unlike the
// receive and open messages.
inline constexpr std::string_view SocketCannotSend =
    "Unable to send packet to network. Socket error %s";
// Socket errors are given as the errno's name and the system's text (SocketErrorText).
// 40031 (and 40165 at the TCP server): the function and its socket error.
inline constexpr std::string_view SocketCannotReceive =
    "Unable to receive packet from network. Function \"%s\" returned socket error %s";
// The system function that failed, in double quotes, then the socket error. Several functions take
// part in opening a socket, so the name tells at which step it stopped.
inline constexpr std::string_view SocketCannotOpen =
    "Cannot open socket. Function \"%s\" returned socket error %s";
// 40160: address, port, function and socket error.
inline constexpr std::string_view TCPCannotAccept =
    "Cannot accept new TCP connection at address %s:%d. Function \"%s\" returned socket error %s.";
// Address, port and reason. A port that another program already uses is a typical cause, which the
// reason text then states.
inline constexpr std::string_view TCPServerCannotListen =
    "Server cannot listen TCP port at address %s:%d: %s.";
// 40162: host, port and socket error.
inline constexpr std::string_view TCPClientCannotConnect =
    "Client cannot set TCP connection to server %s:%d: %s.";
// 40164: host, port and socket error (ICMP port or host unreachable).
inline constexpr std::string_view UDPClientConnectRefused =
    "Client cannot reach server %s:%d over UDP: %s. Is the server running on that port?";
// Differs from TCPClientCannotConnect in that no error was returned: the time ran out, so the
// milliseconds take the place of the reason.
inline constexpr std::string_view TCPClientConnectTimeOut =
    "Client cannot set TCP connection to server %s:%d for %d msec.";
// The protocol number as received. CPImageInvalidProtocol is the wording for such a number inside
// a parameters image.
inline constexpr std::string_view UnknownNetworkProtocol = "Unknown network protocol = %d";
// 50481: a host name or address that does not resolve to an IPv4 address (the host).
inline constexpr std::string_view SocketCannotResolveHost = "Cannot resolve host address '%s'";
// 50482: the socket object ("UDP socket", "TCP server", "TCP client") and the bound in ms.
inline constexpr std::string_view SocketThreadDidNotStop =
    "The receive thread of the %s did not stop within %d msec";
// 50480: a packet to join shorter than its header (its size, the header size).
inline constexpr std::string_view PacketTooShort =
    "Invalid packet: %d bytes, a packet holds at least %d bytes";

// Connection managers and the server transport (50500 to 50519)
// 40517: the thread's wait in ms follows.
inline constexpr std::string_view ThreadIgnoredTerminate =
    "Thread ignored termanate signal. Timeout, msec = ";
// 40518: after the thread's name and " - Error in Execute method: ".
inline constexpr std::string_view ThreadCannotBeStopped =
    "CloseThread failed - Thread cannot be stopped; it is left running until it ends";
// The peer may repeat what it sent, because it has not learned that it arrived.
inline constexpr std::string_view CannotSendAcknowledgement = "Cannot send acknowledgement.";
// Begins with a space, so that it can be appended to a text that names the receiver. Used alone it
// would start with that blank.
inline constexpr std::string_view CannotReceiveBuffer = " cannot receive buffer.";
// The name of the section leads, so log lines can be matched to the stage of the connection in
// which they arose.
inline constexpr std::string_view ConnectDisconnectError =
    "QVLConnect section - Error in disconnect process.";
// Ends in a space for the reason to be appended directly.
inline constexpr std::string_view ConnectParametersError =
    "QVLConnect section - Error getting parameters. ";
// A complete text, nothing is appended. The client may wait in vain for the acknowledgement and
// try again.
inline constexpr std::string_view ConnectAnswerError =
    "QVLConnect section - Cannot send connect acknowledgement.";
// The session number follows an "@" sign, which sets it apart from record and page numbers in a
// log.
inline constexpr std::string_view SessionNotConnected = "Session @%d is not connected.";
// The client as text, the session, and a point number that tells at which of several places in the
// code the end was noticed. The number has a meaning only together with those raise sites.
inline constexpr std::string_view AnswerSessionTerminated =
    "Cannot send an answer to client %s. Session %d has been terminated at point #%d. Could be "
    "user went off-line.";
// 50500: the request's size and what was wrong.
inline constexpr std::string_view ConnectRequestInvalid = "Invalid connect request (%d bytes): %s";
// 50501: the algorithm and the mode.
inline constexpr std::string_view ConnectRequestCompression =
    "Invalid compression algorithm %d or mode %d in connect request";
// 50502: the limit's name, its value and the host.
inline constexpr std::string_view ServerLimitReached =
    "Server limit %s (%d) reached: packets from %s are dropped";
// 50503: the host and the back-off in ms.
inline constexpr std::string_view ConnectsBackedOff =
    "Connects from %s are refused for %d msec after refused challenges";

// Client transport (40039 to 40156, 50540 to 50559)
inline constexpr std::string_view CannotConnectServer =
    "Cannot connect to remote database server. Test network, then check connection parameters "
    "on both client and server sides, and start server. RemoteHost = %s, RemotePort = %d, "
    "LocalPort = %d, ServerID = %d.";
// Takes host, remote port, local port and server id. CannotConnectServer and CannotReceiveAnswer
// use the same list, so the client can fill all three in one way.
inline constexpr std::string_view CannotSendRequest =
    "Cannot send request to server. Could be network error occurs or server went off-line. "
    "Check network connection and be sure that server is configured and works properly. "
    "RemoteHost = %s, RemotePort = %d, LocalPort = %d, ServerID = %d.";
// The request had been sent, so the server may have acted on it although no answer came. Repeating
// a change blindly could therefore apply it twice.
inline constexpr std::string_view CannotReceiveAnswer =
    "Cannot receive answer from server. Could be network error occurs or server went off-line. "
    "Check network connection and be sure that server is configured and works properly. "
    "RemoteHost = %s, RemotePort = %d, LocalPort = %d, ServerID = %d.";
// 40155: the session's serial ("#" and a number) and the use count.
inline constexpr std::string_view CannotDeleteClientSession =
    "Cannot delete client session object %s due it is in queue for using %d times.";
// Ends in a semicolon, ready for further details to follow.
inline constexpr std::string_view ClientSessionAbsent =
    "Client cannot send buffer due session is absent;";
// 50540: the server session id.
inline constexpr std::string_view AnswerNotDecoded =
    "The answer for session %d cannot be decoded: wrong key or damaged data";
// 50541: the server session id, the stated size and the largest size accepted.
inline constexpr std::string_view AnswerTooLarge =
    "The answer for session %d holds %d bytes, more than the %d bytes accepted";
// 50542: the answer's size and the size expected.
inline constexpr std::string_view ConnectAnswerInvalid =
    "Invalid connect answer: %d bytes, %d bytes expected";
// 50543: the field, its value and its range.
inline constexpr std::string_view ConnectAnswerValue =
    "Invalid connect answer: %s = %d is outside %d..%d";
// 50544: the packet's size and why it was dropped.
inline constexpr std::string_view ClientPacketDropped = "Packet of %d bytes dropped: %s";
// 50545: what failed.
inline constexpr std::string_view ClientTransportCannotStart =
    "The client transport cannot start: %s";

// Server transport: messages, session ending and shutdown (50520 to 50539 for its own codes)
// 40070: an integer naming the session record.
inline constexpr std::string_view MessageSessionTerminated =
    "Cannot send a message to client. Session %d has been terminated. Could be user went off-line.";
// Takes no session number; MessageSessionTerminated is the form that identifies the session.
inline constexpr std::string_view MessageSessionDeleted =
    "Session has been delited. Could be user went off-line.";
// Differs from MessageSessionDeleted in the state it reports: the session ended, but its object is
// not said to be gone.
inline constexpr std::string_view MessageSessionEnded =
    "Session has been terminated. Could be user went off-line.";
// 40073: the server session id and WaitForMessagesSend.
inline constexpr std::string_view MessageSendBusy =
    "Cannot send message to user ID=%d for %d msec. Could be another message are still sending.";
// A prefix that ends in "Code=" without a space, to be followed directly by the code.
inline constexpr std::string_view EchoSection = "Echo section, Code=";
// Begins with a space, so it can follow the code that was appended to EchoSection. The parts
// together give a line such as "Echo section, Code=5 cannot send echo buffer."
inline constexpr std::string_view EchoCannotSend = " cannot send echo buffer.";
// Names the method in which the failure arose and takes no argument.
inline constexpr std::string_view CommandSectionError =
    "Command section - Error in Session.ReceiveData.";
// There are two spaces after the dash. A search for this text in logs has to include both.
inline constexpr std::string_view MessageCannotReceive = "QVLMessage section -  cannot receive message.";
// The same closing words as ConnectDisconnectError, without the section's name in front.
inline constexpr std::string_view DisconnectProcessError = "Error in disconnect process.";
// Takes no session id, so the text has to be combined with other information to identify the
// session.
inline constexpr std::string_view CannotDisconnectSession = "Cannot disconnect session.";
// Ends in "count=", with the number to be appended. It reports threads that were still running
// when they were expected to have ended.
inline constexpr std::string_view SomeThreadsLeft = "Some threads left. Threads count=";
// 50520: the server session id and the request id.
inline constexpr std::string_view CommandEnvelopeInvalid =
    "The command of session %d (request %d) does not decode: wrong key or damaged data";
// 50521: the server session id and the message id.
inline constexpr std::string_view MessageEnvelopeInvalid =
    "The message of session %d (message %d) does not decode: wrong key or damaged data";

// Command frame
// 11511: the buffer's size and the header's size.
inline constexpr std::string_view CommandBufferTooShort =
    "Error - invalid command buffer received, buffer size = %d, command header size = %d";
// 60041: the request, the reply, the session id and the error's text.
inline constexpr std::string_view CommandSendError =
    "Error sending command (request = %d, reply = %d) in session %d: %s";

// Client session (11335, 11512, 11513, 60000, 60042 to 60044, 50920 to 50934)
// 11335: the server's host, its port, the local port and the server id.
inline constexpr std::string_view ClientServerEndedConnect =
    "Cannot connect to remote database server. Check connection parameters and ensure that "
    "server is started. RemoteHost = %s, RemotePort = %d, LocalPort = %d, ServerID = %d";
// The connection attempt failed at its first step: the command did not go out, so the server knows
// nothing of it.
inline constexpr std::string_view ClientConnectSendFailed =
    "Cannot connect to server - send command failed";
// The second step failed: the command went out and no answer was received, so the server may hold
// a session for this client.
inline constexpr std::string_view ClientConnectReceiveFailed =
    "Cannot connect to server - receive command failed";
// Says that the connection ended before the command was sent. RemoteCommandNotSent holds the same
// words for the client cursor.
inline constexpr std::string_view ClientCommandNotSent =
    "Cannot sent command to server - connection terminated";
// The command had been sent when the connection ended, so its outcome is open.
// RemoteCommandNotReceived repeats the words as its own entry.
inline constexpr std::string_view ClientCommandNotAnswered =
    "Cannot receive command from server - connection terminated";
// 60000 when a failure answer carries no message of its own.
inline constexpr std::string_view ClientUnknownError = "Unknown error";
// The server's code: the reply received and the server's message.
inline constexpr std::string_view ClientRemoteCommandFailed =
    "Error - remote command failed. ReplyNo = %d, error message:\r\n%s";
// 60042: the session id and the error's text.
inline constexpr std::string_view ClientReceiveCommandError =
    "Error receiving command in session %d: %s";
// 60043: the session id and the error's text.
inline constexpr std::string_view ClientDisconnectError =
    "Error disconnecting client session %d: %s";
// 60044: the server's host, its port, the server id and the error's text.
inline constexpr std::string_view ClientConnectError =
    "Error connecting client session to server (host = %s, port = %d, server ID = %d): %s";
// 50920: the request and the attempts made.
inline constexpr std::string_view ClientConnectionLost =
    "Connection to the server lost: request %d got no answer after %d attempts, its outcome "
    "is unknown";

// Record blocks and record caches
// 12309, 12310: the block's record count and the count of the ids or of the numbers.
inline constexpr std::string_view RecordBlockInvalidCount = InvalidHashCount;
// 12341, 12342: the slot and the records in the block or the allocated records.
inline constexpr std::string_view RecordCacheInvalidItemNumber = SyncInvalidItemNumber;
// 50860: the slot and its record number.
inline constexpr std::string_view RecordBlockNumbersNotConsecutive =
    "Invalid record block: record number %d of slot %d does not follow the one before";
// 50861: the records, the record size and the block's size in bytes.
inline constexpr std::string_view RecordBlockTooLarge =
    "Record block of %d records of %d bytes would take %d bytes";
// 50862: the index id and the table name.
inline constexpr std::string_view RecordCacheUnknownIndex =
    "Error - index with ID = %d does not exist in table '%s'";

// Client cursor and client SQL processor (50935 to 50949 for codes of their own)
// 50935: the visible field, its reference and the number of fields.
inline constexpr std::string_view RemoteFieldReferenceOutside =
    "Invalid cursor description: visible field %d refers to field %d of %d fields";
// 50936: the visible field's name, its reference and the name of the field referred to.
inline constexpr std::string_view RemoteFieldReferenceMismatch =
    "Invalid cursor description: visible field '%s' refers to field %d ('%s') of another type "
    "or size";
// The direct exchanges of the client cursor: the command was not sent, or got no answer.
inline constexpr std::string_view RemoteCommandNotSent =
    "Cannot sent command to server - connection terminated";
// The reply did not arrive, so unlike in the case of RemoteCommandNotSent the server may already
// have done the work.
inline constexpr std::string_view RemoteCommandNotReceived =
    "Cannot receive command from server - connection terminated";
// 10925, 10926
inline constexpr std::string_view RemoteCannotLoadTable =
    "Error - cannot load a remote table. Set InMemory to true before loading table";
// The saving half of the pair with RemoteCannotLoadTable. Both tell the user to set InMemory
// first, as only a table held in memory can do this.
inline constexpr std::string_view RemoteCannotSaveTable =
    "Error - cannot save a remote table. Set InMemory to true before saving table";
// 11172
inline constexpr std::string_view RemoteQueryTextEmpty = "Query text is empty";
// 50937: a client cursor whose session is not a client session.
inline constexpr std::string_view RemoteCursorWithoutClientSession =
    "Error - the cursor of table '%s' has no client session";
// 50940: the handle of a kept statement whose live run came without a cursor of its own.
inline constexpr std::string_view RemoteKeptQueryWithoutCursor =
    "Error - the server answered a live result for prepared query %d, which has no cursor";

// Server component and server messages
// 11250, 11715, 11251, 11252 (and 50721 while the server stops).
inline constexpr std::string_view ClientNotConnectedToServer =
    "Client is not connected to the server";
// 50720: the published name, its file and the data folder.
inline constexpr std::string_view PublishedDatabaseOutsideDataFolder =
    "Database %s (file %s) lies outside the data folder %s";
// 50722: the file and the data folder.
inline constexpr std::string_view DatabasePathOutsideDataFolder =
    "Database file %s lies outside the data folder %s";
// 50723: the stated size and the bytes left.
inline constexpr std::string_view StreamMessageTooShort =
    "Stream message of %d bytes holds only %d bytes";
// 50724: the operation's name.
inline constexpr std::string_view SessionOperationNotSupported =
    "Error - operation %s is not supported by this session";
// 50725: the folder and the system's reason.
inline constexpr std::string_view DataFolderCannotCreate = "Cannot create data folder %s: %s";
// 50726: the lock file.
inline constexpr std::string_view ServerAlreadyRunning =
    "Another server is running on this configuration (lock %s)";
// 50727: the lock file and the system's reason.
inline constexpr std::string_view ServerLockCannotOpen = "Cannot open lock file %s: %s";
// 50735: the file and the published database's name.
inline constexpr std::string_view DatabaseFileIsPublished =
    "Database file %s is the file of published database %s: a client cannot create, drop, "
    "rename or write over it";
// 50736: the file.
inline constexpr std::string_view DatabaseFileInUse =
    "Database file %s is open in another session: a client cannot create, drop, rename or "
    "write over it";
// 50737: the file.
inline constexpr std::string_view DatabaseFileIsSymbolicLink =
    "Database file %s is a symbolic link: a client cannot create, drop, rename or write over it";
// 50738: the name asked for and the session's database.
inline constexpr std::string_view SrvAlreadyConnectedToOther =
    "Cannot connect to database '%s': the session is connected to database '%s'";
// 50739: the setting's name.
inline constexpr std::string_view ServerSettingWhileActive =
    "Cannot change %s while the server is active";
// 50728: the database file and the error's text.
inline constexpr std::string_view DemoDatabaseCannotCreate =
    "Cannot create the demo database %s: %s";

// Server session: failure replies and closing reports (60001 to 60063; 50800 to 50819 for its
// own codes).
inline constexpr std::string_view SrvReadRequestParams = "Error reading a request parameters: %s";
// %s is the name under which the client asked for the database, not a file name.
inline constexpr std::string_view SrvDatabaseNotExists =
    "Database '%s' does not exists on this server";
// The reason goes into %s. A reason that quotes a server path would reach the client with it.
inline constexpr std::string_view SrvDatabaseCannotOpen =
    "Database file cannot be opened due to error: %s";
// The database may well exist; what is missing is this session's connection to it, in contrast to
// SrvDatabaseNotExists.
inline constexpr std::string_view SrvDatabaseNotConnected = "Database '%s' is not connected";
// One of a long row of server texts that name an operation and take the inner error as their only
// argument.
inline constexpr std::string_view SrvGetTablesList = "Error getting tables list: %s";
// Takes the database's name and not a reason. The commit and rollback texts do the same, unlike
// the table operations below them.
inline constexpr std::string_view SrvStartTransaction =
    "Error - cannot start a transaction in database '%s'";
// Only the database is named. The text does not tell what became of the changes, so the cause has
// to be taken from elsewhere.
inline constexpr std::string_view SrvCommit = "Error - cannot commit a transaction in database '%s'";
// The rollback counterpart of SrvCommit, with the same single name.
inline constexpr std::string_view SrvRollback =
    "Error - cannot rollback a transaction in database '%s'";
// From here to SrvDeleteAllIndexes the argument is the inner error and not the table's name. A
// name passed by mistake would take the place of the reason.
inline constexpr std::string_view SrvCreateTable = "Error - cannot create table: %s";
// The inner error often quotes the table itself, as TableCannotDeleteOpen does: "Error - cannot
// delete table: Cannot delete table 'T'. Table is open by another dataset".
inline constexpr std::string_view SrvDeleteTable = "Error - cannot delete table: %s";
// Wraps the failure of emptying a table, for instance the refusal because foreign keys refer to
// it.
inline constexpr std::string_view SrvEmptyTable = "Error - cannot empty table: %s";
// The old and the new name are not arguments; the inner text has to supply them.
inline constexpr std::string_view SrvRenameTable = "Error - cannot rename table: %s";
// Neither field nor table is named by the wrapper itself, so its use depends on an informative
// inner text.
inline constexpr std::string_view SrvRenameField = "Error - cannot rename field: %s";
// Adding an index can fail on the data as well as on the definition, for example on duplicates in
// a unique index. The reason in %s tells which.
inline constexpr std::string_view SrvAddIndex = "Error - cannot add index: %s";
// Covers one index; SrvDeleteAllIndexes is the form for removing them all in a single request.
inline constexpr std::string_view SrvDeleteIndex = "Error - cannot delete index: %s";
// Does not say how many indexes had been removed before the failure.
inline constexpr std::string_view SrvDeleteAllIndexes = "Error - cannot delete all indexes: %s";
// Concerns the details of several tables at once. A failure for one table's state is reported by
// SrvGetTableState with the table's name.
inline constexpr std::string_view SrvGetTablesInfo = "Error getting tables info: %s";
// The table's name first, the reason second. SrvGetTableStateCursor is the form without a name,
// for a request made through a cursor.
inline constexpr std::string_view SrvGetTableState =
    "Error getting table state, TableName = %s, info: %s";
// The name stands in the middle of the sentence and the reason at its end.
inline constexpr std::string_view SrvTableComment = "Error getting table %s comment, info: %s";
// The reason begins on a new line, since it can be long. The same layout is used for the
// stored-function messages.
inline constexpr std::string_view SrvExportDatabase =
    "Error - export database to SQL failed. Error: \r\n%s";
// Script first, reason second, each on lines of its own. The script can be long, so the reason at
// the end is the part to look for.
inline constexpr std::string_view SrvCreateStoredFunction =
    "Error creating stored function, SQL Script:\r\n%s\r\nError: \r\n%s";
// Takes the function's name and the reason. A drop has no script to show.
inline constexpr std::string_view SrvDropStoredFunction =
    "Error dropping stored function %s. Error: \r\n%s";
// Three arguments: name, script, reason. SrvFindStoredFunction has the same list and differs in
// the verb.
inline constexpr std::string_view SrvAlterStoredFunction =
    "Error altering stored function %s, SQL Script:\r\n%s\r\nError: \r\n%s";
// The old name, the new name, then the reason on its own line.
inline constexpr std::string_view SrvRenameStoredFunction =
    "Error renaming stored function %s to %s. Error: \r\n%s";
// Although it is a lookup, it takes a script between the name and the reason, so its argument list
// is the one for altering and not the one for dropping.
inline constexpr std::string_view SrvFindStoredFunction =
    "Error finding stored function %s, SQL Script:\r\n%s\r\nError: \r\n%s";
// Concerns the list of functions as a whole, so only the reason is passed.
inline constexpr std::string_view SrvGetStoredFunctions =
    "Error getting stored functions - error: \r\n%s";
// The script, then the reason. No function is named, because the export covers several of them.
inline constexpr std::string_view SrvExportStoredFunctions =
    "Error exporting stored functions to SQL. SQL Script:\r\n%s\r\nError: \r\n%s";
// Names the method that failed. The reason follows on the next line.
inline constexpr std::string_view SrvClearCache = "Error in ClearCache: \r\n%s";
// A failed flush means that changes may not be on disk yet, even if the requests that made them
// were answered as successful.
inline constexpr std::string_view SrvFlushFileBuffers = "Error in FlushFileBuffers: \r\n%s";
// 60038, 60045, 60039 / 60040: the session id, the database name, the error's text.
inline constexpr std::string_view SrvCloseRollback =
    "Error closing server session %d. Rollback in database %s failed: %s";
// Session, database, reason, as in the other closing reports. Locks that are not removed can keep
// other sessions out of their tables.
inline constexpr std::string_view SrvCloseRemoveLocks =
    "Error closing server session %d. RemoveAllLocks in database %s failed: %s";
// The last of three steps that have to be reported one by one, so that a failure in one does not
// hide the outcome of the others.
inline constexpr std::string_view SrvCloseCursors =
    "Error closing server session %d. Closing cursors in database %s failed: %s";
// 60003's text for a published name without a file.
inline constexpr std::string_view SrvNoPublishedFile =
    "no database file is published under the name '%s'";
// The text of a thrown object that is no exception.
inline constexpr std::string_view SrvUnknownError = "unknown error";
// 50800: the request code.
inline constexpr std::string_view SrvRequestNotSupported =
    "Error - request %d is not supported by this server";
// 50801 to 50804: the engine's text.
inline constexpr std::string_view SrvGetFormatVersion = "Error getting format version: %s";
// Concerns a number the client only wants to know, so its failure leaves the database unchanged.
inline constexpr std::string_view SrvGetTotalPageCount = "Error getting total page count: %s";
// The same as for the total page count, for the pages that are free.
inline constexpr std::string_view SrvGetFreePageCount = "Error getting free page count: %s";
// Database name first, engine's text second. The failure leaves open whether a transaction exists
// and must not be taken as "no".
inline constexpr std::string_view SrvIsInTransaction =
    "Error checking for a transaction in database '%s': %s";
// 50805: the table name, the engine's text.
inline constexpr std::string_view SrvIsTableExists =
    "Error checking whether table %s exists: %s";
// 50808: the request code and the error's text (a failure no handler answered).
inline constexpr std::string_view SrvRequestFailed = "Error - request %d failed: %s";
// 50806: the transport's native code.
inline constexpr std::string_view SrvCommandNotDecoded =
    "Error - the command could not be decoded (native error %d)";
// 50807: the address and the ms left.
inline constexpr std::string_view SrvTooManyFailedAttempts =
    "Error - too many failed attempts from %s, try again in %d ms";

// Server cursors and their requests.
// The read code of a cursor body's field: the value read.
inline constexpr std::string_view BodyValueOutOfRange = "Invalid request value %d";
// The CursorID comes from the client, so a stale or mistaken number ends here before anything is
// done with a cursor.
inline constexpr std::string_view SrvCursorNotFound =
    "Error - cannot find a server cursor, CursorID = %d";
// The first of the cursor requests' wrappers, each with the inner error as its only argument
// unless the text shows otherwise.
inline constexpr std::string_view SrvOpenTable = "Error - cannot open table: %s";
// After this the server may still hold the cursor, so the client should not assume that the table
// is free for others.
inline constexpr std::string_view SrvCloseTable = "Error - cannot close table: %s";
// Wraps a failure to count. A count of 0 is a valid answer and never a reason for this text.
inline constexpr std::string_view SrvGetRecordCount = "Error - cannot get record count: %s";
// Concerns the reading of the current record. The reason tells an empty result from a record that
// was deleted meanwhile.
inline constexpr std::string_view SrvGetRecordBuffer = "Error - cannot get record buffer: %s";
// Wraps the engine's refusal, which for a disk table already carries the record number, as in
// DTCannotSetRecNo.
inline constexpr std::string_view SrvSetRecNo = "Error - cannot set RecNo: %s";
// Editing begins with a lock on the record, so the inner text is often about a lock that was not
// granted.
inline constexpr std::string_view SrvEditRecord = "Error - cannot edit record: %s";
// The cancelled change may still be pending after this failure, with its lock in place.
inline constexpr std::string_view SrvCancelRecord =
    "Error - cannot cancel record modification: %s";
// The change has not been stored. The text for an engine refusal that is answered in the post's
// own result is SrvPostFailed.
inline constexpr std::string_view SrvPostRecord = "Error - cannot post record: %s";
// Wraps the reason why the row remains, such as a foreign key that refers to it.
inline constexpr std::string_view SrvDeleteRecord = "Error - cannot delete record: %s";
// A filter that could not be activated leaves the cursor showing more rows than the client asked
// for, so the client must not go on as if it had worked.
inline constexpr std::string_view SrvActivateFilters = "Error - cannot activate filters: %s";
// The opposite direction: the filter may still hide rows.
inline constexpr std::string_view SrvDeactivateFilters = "Error - cannot deactivate filters: %s";
// Marks a search that could not be carried out. A search that ran and found nothing is an answer
// and not an error.
inline constexpr std::string_view SrvLocate = "Error - cannot locate record: %s";
// Like SrvLocate, but for a search by the fields of an index key.
inline constexpr std::string_view SrvFindKey = "Error - cannot find record by key: %s";
// After a failed reset the cursor may still be confined to its old range.
inline constexpr std::string_view SrvResetRange = "Error - cannot reset range: %s";
// After a failed apply the old range, or none, may be in force, so rows outside the wanted range
// may be seen.
inline constexpr std::string_view SrvApplyRange = "Error - cannot apply range: %s";
// Concerns the long value alone; the record it belongs to may have been read without trouble.
inline constexpr std::string_view SrvReadBLOB = "Error - cannot read blob value: %s";
// The existence could not be determined. The client must not read this as a record that is gone.
inline constexpr std::string_view SrvIsRecordExists =
    "Error - cannot check if record buffer exists due to error: %s";
// The table counterpart of SrvExportDatabase, with the reason on its own line.
inline constexpr std::string_view SrvExportTable =
    "Error - export table to SQL failed. Error: \r\n%s";
// The form without a table name. The cursor that made the request already belongs to one table.
inline constexpr std::string_view SrvGetTableStateCursor = "Error getting table state, info: %s";
// Concerns the reading of several records in one request; the text does not tell how many had been
// read.
inline constexpr std::string_view SrvLoadRecords = "Error in LoadRecords: \r\n%s";
// 11234: the engine's message.
inline constexpr std::string_view SrvPostFailed = "Post operation failed, error message: %s";
// The refusal comes from an event handler and not from a constraint. DSInsertBlocked has the same
// words on the component's side.
inline constexpr std::string_view SrvInsertBlocked = "Insert record is blocked by database event";
// The counterpart for updates. The record keeps its old values.
inline constexpr std::string_view SrvUpdateBlocked = "Update record is blocked by database event";
// The counterpart for deletion. As with the other two, the handler's reason is not part of the
// text.
inline constexpr std::string_view SrvDeleteBlocked = "Delete record is blocked by database event";
// 50863: the limit.
inline constexpr std::string_view SrvTooManyCursors =
    "Error - the session already has %d open server cursors";
// 50864: the index id and the table name (50862's text).
// 50865: the page number, the item number and the table name.
inline constexpr std::string_view SrvRecordNotInTable =
    "Error - record (%d, %d) is no record of table '%s'";
// 50866: the field number and the table name.
inline constexpr std::string_view SrvNotBLOBField =
    "Error - field %d is no BLOB field of table '%s'";
// 50867: the count and the largest count allowed.
inline constexpr std::string_view SrvKeyFieldCountOutOfRange =
    "Error - key field count %d is outside 0 to %d";
// 50868: the count and the number of key fields.
inline constexpr std::string_view SrvLocateCountOutOfRange =
    "Error - %d locate values for %d key fields";
// 50869: the table name and the handler's text.
inline constexpr std::string_view SrvAfterRecordEventFailed =
    "The change of a record of table '%s' was done; its After event failed: %s";
// SQL requests.
inline constexpr std::string_view SrvExecSQL = "Error - cannot execute SQL script: %s";
// The session's number, then a text that identifies the query. Prepared queries belong to the
// session that made them, so one from another session is not found either.
inline constexpr std::string_view SrvPreparedQueryNotFound =
    "Error - prepared query not found in session %d: %s";
// Gives no reason, on purpose or not: it tells the client that the refusal came from the server
// and not from the parser.
inline constexpr std::string_view SrvSQLRejected = "SQL command was rejected by server";
// The whole script is refused by an event handler, so none of its statements should be taken as
// run. DSExecuteSQLBlocked has the same words for the component.
inline constexpr std::string_view SrvExecuteSQLBlocked =
    "Execute SQL script is blocked by database event";
// %s identifies the query as text. It names the list searched, FQueryList, which distinguishes it
// from SrvPreparedQueryNotFound.
inline constexpr std::string_view SrvKeptQueryNotInList =
    "Prepared query not found in the server session FQueryList. LQuery = %s";
// Session number, then the reason. The query may still be kept and count towards the session's
// limit.
inline constexpr std::string_view SrvUnprepareFailed =
    "Error unprepare parametrized query in session %d: %s";
// 50870: the handler's text.
inline constexpr std::string_view SrvAfterExecuteSQLFailed =
    "The SQL statement was done; its AfterExecuteSQL event failed: %s";
// 50871: the limit.
inline constexpr std::string_view SrvTooManyPreparedQueries =
    "Error - the session already keeps %d prepared queries";
// 50872: the Handle (8 hexadecimal digits) and the CursorID.
inline constexpr std::string_view SrvPreparedQueryOwnedByCursor =
    "Prepared query %s stays with server cursor %d: close the cursor to free it";
// 50873: the Handle (8 hexadecimal digits).
inline constexpr std::string_view SrvLiveResultMoved =
    "Error - the live result of prepared query %s is no longer the cursor's table";
// 50874: the result's size (at least) and the limit, in bytes.
inline constexpr std::string_view SrvResultTooLarge =
    "Error - the result of the statement needs at least %d bytes, more than the server's "
    "limit MaxResultSize = %d bytes";
// 50875: the server's memory and the limit, in MiB.
inline constexpr std::string_view SrvServerMemoryBound =
    "Error - the server holds %d MiB, more than its limit MaxServerMemoryMiB = %d MiB: the "
    "statement is refused";

// Dataset framework: its database errors (EDatabaseError, no native code)
inline constexpr std::string_view DSFieldNameMissing = "Field name missing";
// Quotes the name, unlike DuplicateFieldName, and is raised as a framework error without a native
// code.
inline constexpr std::string_view DSDuplicateFieldName = "Duplicate field name '%s'";
// Refers to CursorFieldNotFound, so framework and cursor agree in wording while their error types
// differ.
inline constexpr std::string_view DSFieldNotFound = CursorFieldNotFound;
// Refers to the constraint checks' entry and takes the index name.
inline constexpr std::string_view DSIndexNotFound = ConstraintIndexNotFound;
// %s is the list of fields as one text. An index has to cover them together; separate indexes on
// the single fields do not help.
inline constexpr std::string_view DSNoIndexForFields = "No index for fields '%s'";
// The parameter's name, without the statement it was expected in.
inline constexpr std::string_view DSParamNotFound = "Parameter '%s' not found";
// DataSetNotEditOrInsert refers to this entry, while DataSetNotInsertOrEdit has its own wording.
// The names differ only in word order, so take care which one a site uses.
inline constexpr std::string_view DSNotEditing = "Dataset not in edit or insert mode";
// Used for settings that take effect on opening. DSOperationOnOpenDataset has the same words with
// a native code of its own.
inline constexpr std::string_view DSDataSetOpen =
    "Cannot perform this operation on an open dataset";
// The reverse case: the operation needs rows or fields that exist only while the dataset is open.
inline constexpr std::string_view DSDataSetClosed =
    "Cannot perform this operation on a closed dataset";
// The dataset is open but has no current record, so there is nothing to edit or delete.
inline constexpr std::string_view DSDataSetEmpty =
    "Cannot perform this operation on an empty dataset";
// Concerns the dataset as a whole; DSFieldReadOnly concerns a single field in a dataset that can
// otherwise be changed.
inline constexpr std::string_view DSDataSetReadOnly = "Cannot modify a read-only dataset";
// Takes no key or number, so the caller has to know what was searched for.
inline constexpr std::string_view DSRecordNotFound = "Record not found";
// The field's name is given. Its dataset may be in edit mode, which is why this is not the same as
// DSNotEditing.
inline constexpr std::string_view DSFieldReadOnly = "Field '%s' cannot be modified";
// A field object by itself has no record to read from or write to until it belongs to a dataset.
inline constexpr std::string_view DSFieldNoDataSet = "Field '%s' has no dataset";
// Value, field name, smallest and largest value. Both bounds are allowed: for a range of 0 to 255
// the value 256 gives "256 is not a valid value for field 'F'. The allowed range is 0 to 255".
inline constexpr std::string_view DSFieldRangeError =
    "%d is not a valid value for field '%s'. The allowed range is %d to %d";
// Takes the value as text, so it also covers input that is no number at all, where
// DSFieldRangeError could not print it.
inline constexpr std::string_view DSFieldValueError = "'%s' is not a valid value for field '%s'";
// A lookup needs several settings together, such as the key and the result field. The text names
// the field but not the setting that is missing.
inline constexpr std::string_view DSLookupInfoError =
    "Lookup information for field '%s' is incomplete";
// Prevents a dataset from depending on itself through its links, which would make each refresh
// trigger the next one.
inline constexpr std::string_view DSCircularDataLink = "Circular datalinks are not allowed";
// The count as given. A count below the smallest useful number is shown with its sign.
inline constexpr std::string_view DSBufferCountInvalid = "Invalid buffer count %d";

// Session components
// 20002: the session name asked for.
inline constexpr std::string_view InvalidSessionName = "Invalid session name '%s'";
// 20007
inline constexpr std::string_view EngineNotInitialized = "Database Engine is not initialized";
// Framework database errors of the session component (no native code).
inline constexpr std::string_view DSAutoSessionActive =
    "Cannot modify SessionName while AutoSessionName is enabled";
// The session has to be closed first, since its settings are in use while it is active.
inline constexpr std::string_view DSSessionActive =
    "Cannot perform this operation on an active session";
// Session names are the keys by which other components find a session, so a second one with the
// same name is refused.
inline constexpr std::string_view DSDuplicateSessionName = "Duplicate session name '%s'";
// A blank name cannot serve as that key. InvalidSessionName is the entry for a name that is
// present but not accepted.
inline constexpr std::string_view DSSessionNameMissing = "Session name missing";
// The automatic name belongs to the one session of a form. With two sessions the other components
// could not tell which one is meant.
inline constexpr std::string_view DSAutoSessionExclusive =
    "Cannot enable AutoSessionName property with more than one session on a form or "
    "data-module";
// %s is the session that already has the automatic name. This is the same rule as
// DSAutoSessionExclusive, met from the other side, when a session is added.
inline constexpr std::string_view DSAutoSessionExists =
    "Cannot add a session to the form or data-module while session '%s' has AutoSessionName "
    "enabled";

// Database component: framework database errors (no native code)
inline constexpr std::string_view DSDatabaseOpen =
    "Cannot perform this operation on an open database";
// The component needs a name by which datasets refer to it; it is not the file name that is
// missing.
inline constexpr std::string_view DSDatabaseNameMissing = "Database name missing";
// Refers to DPMDatabaseNotOpened and takes no argument.
inline constexpr std::string_view DSDatabaseClosed = DPMDatabaseNotOpened;
// Carries no reason. Where the cause is known, DataSetCannotOpenDatabase or a server text with the
// inner error says more.
inline constexpr std::string_view DSDatabaseOpenError = "Database open error";
// 50460: the use count of a database component cannot grow any more.
inline constexpr std::string_view DatabaseRefCountOverflow = "Too many users of database '%s'";
// 50462: a dataset index of a database component outside its list (index, count).
inline constexpr std::string_view DatabaseDataSetIndex =
    "Data set index out of bounds (%d), count = %d";

// Database component
// 11945: database name, number of other sessions.
inline constexpr std::string_view DatabaseUsedByOtherSessions =
    "Error - database '%s' is used by other sessions, count = %d";
// 12166: file name.
inline constexpr std::string_view DatabaseCannotDeleteFile =
    "Error - cannot delete database file '%s'. It is probably opened by other sessions";
// The same words as DBFileDoesNotExist apart from its leading "Error - database file", so logs can
// contain either form.
inline constexpr std::string_view DatabaseFileDoesNotExist = "Database file '%s' does not exists";
// Takes the database's name. RebuildNotExclusive has the same words as its own entry for the
// rebuild operations.
inline constexpr std::string_view DatabaseNotExclusive =
    "Database '%s' is not opened in exclusive mode";
// Gives neither name nor reason, so it can only stand where the cause has been reported
// separately.
inline constexpr std::string_view DSCannotCreateDatabase = "Cannot create database";
// A handle is bound to the session that opened it. Handing it to another session would mix their
// locks and transactions.
inline constexpr std::string_view DSHandleOtherSession =
    "Database handle owned by a different session";
// 50461: no network client is installed for remote database components.
inline constexpr std::string_view RemoteSessionsUnavailable =
    "Error - remote databases are not available in this program";
// 11369 .. 11374, 11719, 11720: what the server sent ends early or declares a negative length.
// Position, bytes in the message, bytes the field needs.
inline constexpr std::string_view ReceivedMessageDamaged =
    "Error - received message is damaged. Position = %d, Size = %d, Needed = %d";

// Dataset over an engine cursor
inline constexpr std::string_view DataSetNotOpened = "Dataset is not opened";
// Concerns the mode in which the dataset was opened; DSDataSetReadOnly has another wording for the
// framework's check.
inline constexpr std::string_view DataSetReadOnlyMode = "Dataset is in read only mode";
// Its words run "insert or edit" where those of DSNotEditing run "edit or insert". They are
// different strings and cannot be matched as one.
inline constexpr std::string_view DataSetNotInsertOrEdit = "Dataset is not in insert or edit mode";
// Refers to DSNotEditing. It looks almost like the entry above it by name, but prints the other
// wording.
inline constexpr std::string_view DataSetNotEditOrInsert = DSNotEditing;
// Says nothing about the record or the reason. It stands for a read that failed without an error
// text of its own.
inline constexpr std::string_view DataSetCannotRetrieveRecord = "Cannot retreive record";
// The handle is what connects the dataset to the engine's cursor, so without it the dataset cannot
// be opened.
inline constexpr std::string_view DataSetCannotCreateHandle = "Error creating table handle";
// %s is the database's name. The reason is not part of the text.
inline constexpr std::string_view DataSetCannotOpenDatabase = "Cannot open database '%s'";
// The value that was passed. The upper bound is not shown, so the reader has to compare it with
// the record count.
inline constexpr std::string_view DataSetInvalidRecNo = "Invalid value = %d for SetRecNo";
// The size 0 is fixed in the text, so it fits that case only. Without a record size no buffer can
// be allocated.
inline constexpr std::string_view DataSetInvalidRecordSize = "Invalid record size = 0";
// The field exists but does not belong to the index that is active. Another index may well contain
// it.
inline constexpr std::string_view DataSetFieldNotInIndex = "Field %s is not in the current index";
// The object passed is of another class, so it lacks the members that this operation relies on.
inline constexpr std::string_view DataSetNotCompatible =
    "The dataset object is not TQVLdataset compatible";
// Takes no name, so the text alone does not tell which table was asked for.
inline constexpr std::string_view DataSetUnknownTable = "Unknown table";
// 50463: a stored BLOB size that cannot be read into one block (field number, size).
inline constexpr std::string_view DataSetBlobTooLarge =
    "BLOB value too large to read - FieldNo = %d, Size = %d";
// 50464: a BLOB stream whose field the cursor has already closed.
inline constexpr std::string_view DataSetBlobStreamClosed =
    "The BLOB stream of field %s is closed";
// Framework database errors of the dataset (no native code).
inline constexpr std::string_view DSDataSetOpenDatabase =
    "Cannot perform this operation on an open database 1";
// Both datasets must be open, because the position is taken from one and set in the other.
inline constexpr std::string_view DSGotoCurrentNotOpened =
    "Error in GoToCurrent - tables are not opened";
// A record's position has a meaning within its own table only, so it cannot be carried over to
// another one.
inline constexpr std::string_view DSGotoCurrentDifferent =
    "Error in GoToCurrent - tables are different";
// The field's name, without quotes. It reports a wrong kind of field, not missing contents.
inline constexpr std::string_view DSNotWideMemo = "Field %s is not a wide memo field";
// One of four prefixes, for edit, insert, update and delete, that end in a space and are to be
// followed by the reason.
inline constexpr std::string_view DSErrorEditing = "Error editing record: ";
// The inserting prefix. Unlike DSErrorAdding, which takes the table and two flags, it has no
// placeholder.
inline constexpr std::string_view DSErrorInserting = "Error inserting record: ";
// The same words as LocalErrorUpdatingRecord, kept as an entry of its own.
inline constexpr std::string_view DSErrorUpdating = "Error updating record: ";
// DSDeleteModified and DSDeleteDeleted begin with these words but are complete sentences; nothing
// should be appended to them.
inline constexpr std::string_view DSErrorDeleting = "Error deleting record: ";
// In temporary mode the record at hand is not the stored one, so there is nothing that an update
// could be written back to.
inline constexpr std::string_view DSCannotUpdateTemporary = "Cannot update record in temporary mode";
// The deletion counterpart of DSCannotUpdateTemporary, refused for the same state of the dataset.
inline constexpr std::string_view DSCannotDeleteTemporary = "Cannot delete record in temporary mode";
// The row still exists but is not the one the user saw. Deleting it would discard another user's
// change unseen, so the record has to be read again first.
inline constexpr std::string_view DSDeleteModified =
    "Error deleting record - record was modified by other process";
// The row is already gone. The wanted state has been reached, but by someone else, and the dataset
// still shows the old row.
inline constexpr std::string_view DSDeleteDeleted =
    "Error deleting record - record was deleted by other process";
// The component's counterpart of SrvInsertBlocked, for a handler that runs in this program.
inline constexpr std::string_view DSInsertBlocked = "Insert record is blocked by database event";
// The same for updates. The pending values have not been stored.
inline constexpr std::string_view DSUpdateBlocked = "Update record is blocked by database event";
// The same for deletion. The row remains in the table.
inline constexpr std::string_view DSDeleteBlocked = "Delete record is blocked by database event";
// Refers to LocalErrorAddingRecord and therefore needs the table name and the two flags as texts.
inline constexpr std::string_view DSErrorAdding = LocalErrorAddingRecord;

// Component field and foreign-key definitions
inline constexpr std::string_view AdvFieldNotFound = CursorFieldNotFound;
// Refers to SyncInvalidItemNumber. The item number is the position in the list of definitions, not
// the number of a field.
inline constexpr std::string_view FKInvalidItemNumber = SyncInvalidItemNumber;
// Searched by name in the list of definitions. FKNameTaken is for the opposite case, in which the
// name is there already.
inline constexpr std::string_view FKNotFound = "Cannot find foreign key '%s'";
// The key's name, then the referenced table. A foreign key without columns would have nothing to
// compare.
inline constexpr std::string_view FKNoColumns =
    "Error - no columns specified in foreign key definition, key name = %s, reference table "
    "name = %s";
// The name is refused as such, in contrast to DSCannotFindIndex, where the name is acceptable but
// unknown.
inline constexpr std::string_view InvalidIndexName = "Invalid index name '%s'";
// Refers to ConstraintFieldNoNotFound and takes a number, while AdvFieldNotFound takes a name.
inline constexpr std::string_view AdvFieldNoNotFound = ConstraintFieldNoNotFound;
// Refers to the shared entry, so a feature that is missing in the components reads like one
// missing in the engine.
inline constexpr std::string_view AdvNotImplementedYet = NotImplementedYet;

// Saving tables and whole databases (50660 to 50679)
// 50660: the target file name and the system's error text.
inline constexpr std::string_view DSSaveFileFailed = "Error - cannot write file '%s': %s";
// 50661: the count read from a table set stream.
inline constexpr std::string_view DSTableSetCountInvalid =
    "Invalid table set stream: table count %d";
// The word "table" and a quoted name, as in several other areas. This literal is independent of
// them.
inline constexpr std::string_view DSTableNotExists = "Table '%s' does not exist";
// 11617 .. 11619: the table's name.
inline constexpr std::string_view DSTableNotExclusive =
    "Error - table '%s' is not opened in exclusive mode";

// Table and query components (50600 to 50619 for codes of their own)
inline constexpr std::string_view DSMissingTableName = "Missing TableName property";
// The whole database was opened for reading, so no table in it can be changed, whatever the
// table's own settings are.
inline constexpr std::string_view DSDatabaseReadOnly = "Error - database is in read only mode";
// 10915, 10916, 10919 .. 10922, 11166
inline constexpr std::string_view DSCannotCreateCursor = "Error - cannot create cursor";
// Takes no index and no count. InvalidFieldNumber is the form that shows both.
inline constexpr std::string_view DSFieldIndexOutOfRange = "Field index out of range";
// The field is part of the index but cannot be reached through the dataset. %s is its name.
inline constexpr std::string_view DSCannotAccessIndexField = "Cannot access index field '%s'";
// The operation works on the fields of the current index, so one has to be chosen before it is
// called.
inline constexpr std::string_view DSNoIndexActive = "No index currently active";
// 10325: the index name.
inline constexpr std::string_view DSCannotFindIndex = "Cannot find index %s";
// 50600: the count asked for and the index's column count.
inline constexpr std::string_view DSKeyFieldCountOutOfRange =
    "Invalid key field count %d, the current index has %d fields";
// 30142, 20034
inline constexpr std::string_view DSNoSQLStatement = "No SQL statement available";
// 30141
inline constexpr std::string_view DSOperationOnOpenDataset =
    "Cannot perform this operation on an open dataset";
// The component's copy of the text of SrvExecuteSQLBlocked.
inline constexpr std::string_view DSExecuteSQLBlocked =
    "Execute SQL script is blocked by database event";
// Depends on how the program was built: the same call cannot succeed until the program is built
// with the SQL processor.
inline constexpr std::string_view DSSQLProcessorOff =
    "Error - SQL processor is switched off by compiler directives";
// 50601: the affected-row count that does not fit 32 bits.
inline constexpr std::string_view DSRowsAffectedTooLarge =
    "Error - affected row count %s does not fit a 32-bit value";
// 50602: the service asked for (value tables, table readers).
inline constexpr std::string_view ExprTableServiceMissing =
    "Error - no table service for expressions is installed (%s)";
// 50603: the aggregate's name.
inline constexpr std::string_view ExprAggregateCountOverflow =
    "Error - row count of aggregate '%s' exceeds the 32-bit range";
// 11338
inline constexpr std::string_view ExprNoChildren = "Error - no children in expression node";


// Data-definition statements (50740 to 50759 for codes of their own)
// 30228
inline constexpr std::string_view DDLFieldTypeExpected =
    "Field type expected, but '%s' found at line %d, column %d";
// 30229, 30236, 30245, 11470, 12591
inline constexpr std::string_view DDLParenOrCommaExpected =
    "')' or ',' symbol expected, but '%s' found at line %d, column %d";
// 12517, 12519
inline constexpr std::string_view DDLSizeExpected =
    "Error - size expected, but '%s' found at line %d, column %d";
// 12520
inline constexpr std::string_view DDLRightParenExpected =
    "')' symbol expected, but '%s' found at line %d, column %d";
// 30232
inline constexpr std::string_view DDLUnknownFieldType = "Unknown field type '%s' at line %d, column %d";
// 30235
inline constexpr std::string_view DDLDecimalExpected =
    "Decimal constant expected, but '%s' found at line %d, column %d";
// 30291, 30292
inline constexpr std::string_view DDLIntegerExpected =
    "Integer expected, but '%s' found at line %d, column %d";
// 30295
inline constexpr std::string_view DDLUnsupportedAutoincType =
    "Unsupported Autoinc DataType (%s) found at line %d, column %d";
// 30237: a token that is no keyword after NOT.
inline constexpr std::string_view DDLNullAfterNotExpected =
    "'NULL' expected after NOT, but '%s' found at line %d, column %d";
// 2011
inline constexpr std::string_view DDLNotNullExpected =
    "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d";
// 30299: the column.
inline constexpr std::string_view DDLDefaultTwice = "default value for column '%s' declared twice";
// 11963
inline constexpr std::string_view DDLTableCommentExpected =
    "Error - table comment expected, but ''%s'' found at line %d, column %d";
// 30247
inline constexpr std::string_view DDLTableExists = "Cannot create table. Table '%s' already exists";
// 30248, 30250, 12458, 30347, 30265: the message caught (or the log).
inline constexpr std::string_view DDLCreateTableError = "Error creating table: '%s'";
// Wraps the message caught while dropping, in quotes. A message that contains quotes itself will
// show nested ones.
inline constexpr std::string_view DDLDropTableError = "Error dropping table: '%s'";
// Here the message is not quoted, unlike in the create, drop, restructure and alter texts around
// it.
inline constexpr std::string_view DDLEmptyTableError =
    "Error in executing EMPTY TABLE SQL statement: %s";
// A restructure rebuilds the table, so the inner message may concern the copying of rows as well
// as the new definition.
inline constexpr std::string_view DDLRestructureError = "Restructure table error: '%s'";
// The wrapper for ALTER TABLE. DDLRestructureError is kept apart from it, so the log shows at
// which level the failure was caught.
inline constexpr std::string_view DDLAlterTableError = "Error altering teble: '%s'";
// 12457
inline constexpr std::string_view DDLTableNotExists = "Table '%s' does not exist";
// 30252, 30253
inline constexpr std::string_view DDLAlterActionExpected =
    "ADD, DROP or ALTER keyword expected, but '%s' found at line %d, column %d";
// 11495
inline constexpr std::string_view DDLConstraintNameExpected =
    "Constraint name expected, but '%s' found at line %d, column %d";
// 30351
inline constexpr std::string_view DDLFieldExists = "Field by name '%s' already exists";
// 30259: table.column
inline constexpr std::string_view DDLFieldNotFound = "Field '%s' not found";
// 30267, 30268
inline constexpr std::string_view DDLIndexKeywordExpected =
    "'INDEX' keyword expected, but '%s' found at line %d, column %d";
// 11236, 11237
inline constexpr std::string_view DDLNotKeywordExpected =
    "'NOT' keyword expected, but '%s' found at line %d, column %d";
// 11238, 11239, 11241, 11242
inline constexpr std::string_view DDLExistsKeywordExpected =
    "'EXISTS' keyword expected, but '%s' found at line %d, column %d";
// 30269
inline constexpr std::string_view DDLIndexNameExpected =
    "index name expected, but '%s' found at line %d, column %d";
// 30270, 30271
inline constexpr std::string_view DDLOnKeywordExpected =
    "'ON' keyword expected, but '%s' found at line %d, column %d";
// 11749, 11750, 11753, 11754, 11755, 11758
inline constexpr std::string_view DDLDatabaseNameExpected =
    "Error - database name or MEMORY keyword expected, but '%s' found at line %d, column %d";
// 12599, 12604
inline constexpr std::string_view DDLViewNameExpected =
    "View name expected, but '%s' found at line %d, column %d";
// 50740: the size, line, column and the largest field size.
inline constexpr std::string_view DDLFieldSizeOutOfRange =
    "Field size %s out of range at line %d, column %d. The largest field size is %d";
// 50741: the value, line, column and the largest block size.
inline constexpr std::string_view DDLBlobBlockSizeOutOfRange =
    "BLOB block size %s out of range at line %d, column %d. It must be 1 to %d";
// 50742
inline constexpr std::string_view DDLBlobCompressionModeOutOfRange =
    "BLOB compression mode %s out of range at line %d, column %d. It must be 0 to 255";
// 50748: the statement.
inline constexpr std::string_view DDLNoSession = "Error - %s needs a session";
// 50749: the file name.
inline constexpr std::string_view DDLNotDatabaseFile =
    "Error - cannot delete '%s': it is not a database file";


// SQL statements and their processor (50620 to 50659 for codes of their own)
inline constexpr std::string_view SQLUnexpectedEnd = ExpressionUnexpectedEnd;
// Refers to ExpressionBlankCommand, so a blank command reads the same in statements and
// expressions.
inline constexpr std::string_view SQLBlankCommand = ExpressionBlankCommand;
// Refers to AssignInvalidSourceClass: the class of the target first, that of the source second.
inline constexpr std::string_view SQLInvalidAssignSource = AssignInvalidSourceClass;
// 30153, 30154
inline constexpr std::string_view SQLTokenExpected =
    "SQL token expected, but '%s' found at line %d, column %d";
// 30147, 30149, 30151, 12176, 12459
inline constexpr std::string_view SQLObjectKeywordExpected =
    "Object type keyword expected, but '%s' found at line %d, column %d";
// 30230, 30231
inline constexpr std::string_view SQLTableNameExpected =
    "Table name expected, but '%s' found at line %d, column %d";
// 12430
inline constexpr std::string_view SQLPseudonymExpected =
    "Field pseudonym expected, but '%s' found at line %d, column %d";
// 10408
inline constexpr std::string_view SQLFieldNameExpected =
    "Field name expected, but '%s' found at line %d, column %d";
// 10406
inline constexpr std::string_view SQLUnexpectedToken =
    "Unexpected token '%s' found at line %d, column %d";
// Refers to SyncInvalidItemNumber. It concerns a position in a list of the statement, not a column
// number in the text.
inline constexpr std::string_view SQLInvalidItemNumber = SyncInvalidItemNumber;
// 30195: the column name.
inline constexpr std::string_view SQLOrderByColumnNotFound =
    "Column '%s' from ORDER BY clause not found";
// 11666: the field number and the number of fields.
inline constexpr std::string_view SQLOrderByInvalidFieldNo =
    "Invalid field number in ORDER BY clause. FieldNo = %d, number of fields = %d";
// 11385: the count.
inline constexpr std::string_view SQLInvalidIndexCount = "Invalid index count = %d";
// 50620: the nesting limit.
inline constexpr std::string_view SQLNestingTooDeep =
    "SQL statement is nested too deeply (more than %d levels)";
// 50621: the token left after a statement's last clause (text, line, column).
inline constexpr std::string_view SQLTokenLeft =
    "Unexpected token '%s' after the end of the statement at line %d, column %d";
// 50622: the statement kind no part of the system makes (its name).
inline constexpr std::string_view SQLStatementNotAvailable =
    "Error - statement %s is not available";
// 50655: a running statement was cancelled (its session ended or the server is stopping).
inline constexpr std::string_view StatementCancelled =
    "Error - the statement was cancelled: its session ended or the server is stopping";
// 50656: a running statement passed the server's time limit (the limit in milliseconds).
inline constexpr std::string_view StatementTimeLimit =
    "Error - the statement ran longer than the limit of %d ms";

// ---- Backup files ----
// 11745 (backup), 11746 (restore).
inline constexpr std::string_view BackupFileNameEmpty = "Error - backup file name is empty";
// Raised before anything is read, so a restore that ends here has changed nothing. No file name is
// shown.
inline constexpr std::string_view BackupFileNotExists = "Error - backup file does not exists";
// States that the file is not accepted as a backup. BackupHeaderFieldInvalid is the more precise
// form, with the field and its value.
inline constexpr std::string_view BackupFileInvalid = "Error - invalid backup file";
// Concerns the parameters for encryption, which are judged before the body can be decoded.
inline constexpr std::string_view BackupCryptoParamsInvalid =
    "Error - invalid crypto parameters for the backup file";
// 50700: the field and its value.
inline constexpr std::string_view BackupHeaderFieldInvalid =
    "Error - invalid backup file: %s = %d";
// 50701: the database file.
inline constexpr std::string_view BackupDatabaseInUse =
    "Error - database file '%s' is in use by another session or process";
// 50702: the file, the step and the system's message.
inline constexpr std::string_view BackupFileStepFailed = "Error - cannot %s file '%s': %s";
// 50703: the new database file and the failure.
inline constexpr std::string_view RestoredDatabaseInvalid =
    "Error - restored database file '%s' is not valid: %s";
// 50706: the file named as the backup of a database is that database file.
inline constexpr std::string_view BackupIsDatabaseFile =
    "Error - backup file '%s' is the database file itself";
// 50704: writing the header and the extension block of a backup (position, size, count, moved).
// 50705: the body decodes to another size (the size decoded, the header's size).
inline constexpr std::string_view BackupBodySizeMismatch =
    "Error - invalid backup file: its body holds %d bytes of database, its header %d";

// ---- Database rebuilds ----
// 10740 (compact), 10741 (repair), 50029 (change settings).
inline constexpr std::string_view RebuildDiskOnly =
    "Operation can be performed only on disk database";
// 10739: the 8-bit file name and the log.
inline constexpr std::string_view CompactFailed =
    "Cannot compact database file '%s', repair database is recommended. Error log: %s";
// 10743: the database name.
inline constexpr std::string_view RebuildNotExclusive =
    "Database '%s' is not opened in exclusive mode";
// The rebuild log's lines.
inline constexpr std::string_view RebuildCannotCreate =
    "Cannot create database file '%s' due to error: %s";
// The file's name, then the reason. The lines of the rebuild log follow this pattern: the object
// first, the cause last.
inline constexpr std::string_view RebuildCannotOpen =
    "Cannot open database file '%s' due to error: %s";
// Here the file's name is not quoted and the reason is, the reverse of the neighbouring lines.
inline constexpr std::string_view RebuildCannotListTables =
    "Cannot get table names list from database file %s due to error: '%s'";
// Key, table, and then the reason appended after "error: ". The reason is not a placeholder, so
// two arguments are enough.
inline constexpr std::string_view RebuildCannotAddForeignKey =
    "Cannot add foreign key '%s' to table '%s' due to error: ";
// Name and reason. An unclosed file cannot be replaced, so this failure can stop the last step of
// a rebuild.
inline constexpr std::string_view RebuildCannotClose =
    "Cannot close database file '%s' due to error: %s";
// Concerns one function. Its name is logged, so it can be created again by hand afterwards.
inline constexpr std::string_view RebuildCannotCopyFunction =
    "Cannot copy stored function '%s' due to error: %s";
// The rebuild itself worked; only the exchange of the files failed. %s is the original file, which
// has not been replaced.
inline constexpr std::string_view RebuildCannotReplace =
    "Cannot replace database file '%s' by the rebuilt file due to error: %s";
// Tells the user where the previous state is. This is no error but a note, which is why it has no
// reason to show.
inline constexpr std::string_view RebuildOldFileKept =
    "The database file as it was before the repair is kept as '%s'";
// The closing line when the user or a handler stops the operation. Nothing is said about the state
// of the files.
inline constexpr std::string_view RebuildAborted = "Operation aborted";
// 50707: the name a copy was asked to write names the database file itself.
inline constexpr std::string_view CopyIsDatabaseFile =
    "Error - copy file '%s' is the database file itself";

// Operators, their fields and the query statements (50680 to 50699 for codes of their own)
// 10305: the name ("*" for a star item).
inline constexpr std::string_view SQLCannotFindField = "Cannot find field %s";
// 10306, 10307, 10376, 10377, 10378
inline constexpr std::string_view SQLInvalidFieldNo = InvalidFieldNumber;
// 10309: the table name and the field number.
inline constexpr std::string_view SQLInvalidFieldLink =
    "Invalid field link: table name = %s, FieldNo = %d";
// 10310, 11498: table name, field name, display name, field number.
inline constexpr std::string_view SQLHiddenField =
    "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d";
// 11500: table name, field name, field number.
inline constexpr std::string_view SQLEmptyDisplayName =
    "Error - empty field display name, table name = %s, field name = %s, field no = %d";
// 10303: table, database, session, in-memory flag, sub-query text, the open error.
inline constexpr std::string_view SQLCannotOpenSource =
    "Cannot open table or sub-query. \r\nTableName = %s\r\nDatabaseName = %s\r\nSessionName = "
    "%s\r\nInMemory = %s\r\nSubQuery SQL: \r\n%s\r\nError: \r\n%s";
// 11505
inline constexpr std::string_view SQLTableDoesNotExist = "Table '%s' does not exist";
// 11667: index name, table name.
inline constexpr std::string_view SQLOrderByIndexNotFound =
    "Error - index '%s' does not exist in table '%s'";
// 11978, 30184, 30185, 30188, 30175, 30167: the expected and the found token.
inline constexpr std::string_view SQLExpectedToken = ParseTokenExpected;
// 30158, 30159
inline constexpr std::string_view SQLIntegerExpected =
    "Integer expected, but '%s' found at line %d, column %d";
// 30160
inline constexpr std::string_view SQLExpressionExpected = ParseExpressionExpected;
// 11337
inline constexpr std::string_view SQLIntoAfterFrom =
    "INTO clause should be before FROM, line %d, column %d";
// 11656: the sub-query text.
inline constexpr std::string_view SQLInvalidSubQuery =
    "Error parsing sub-query - invalid SQL statement: \r\n%s";
// 11657
inline constexpr std::string_view SQLMissingRightParenthesis =
    "Missing symbol ')' at line %d, column %d";
// 12230, 12428, 30144
inline constexpr std::string_view SQLConditionNotApplicable = "Search condition is not applicable";
// 50680: HAVING on a query without grouping (line, column of HAVING).
inline constexpr std::string_view SQLHavingWithoutGrouping =
    "HAVING requires GROUP BY or an aggregate in the select list at line %d, column %d";
// 50681: what the query asks for.
inline constexpr std::string_view SQLQueryFormNotAvailable =
    "Error - %s in a query is not available";
// 12424, 12426, 12427: a sub-query without its tree or result.
inline constexpr std::string_view SQLSubQueryNilPointer = NilPointerOccured;
// 12432, 12433: field name, table name (12433 adds CRLF and the binding error).
inline constexpr std::string_view SQLCannotFindFieldInTable = "Cannot find field %s in table %s";
// 10330: the two list lengths.
inline constexpr std::string_view SQLJoinListsLength =
    "Error - different lists length. L1 = %d, L2 = %d";
// 10331, 10332, 10343: table name, field name, item index, match count.
inline constexpr std::string_view SQLInvalidJoinField =
    "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d";
// 10333: the number of pairs.
inline constexpr std::string_view SQLEmptyJoinFieldList = "Empty field list, item count = %d";
// 10334: both field names and link numbers.
inline constexpr std::string_view SQLJoinFieldsSameTable =
    "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, No2 = %d.";
// 10342: table name, field name.
inline constexpr std::string_view SQLFieldNotInGroupBy =
    "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s'";
// 50682: the number given.
inline constexpr std::string_view SQLGetTablesColumn =
    "Invalid column number in GET TABLES: %s (1 to 8)";
// 50683: the table name.
inline constexpr std::string_view SQLIntoTableInUse =
    "Error - table '%s' cannot receive the result: the statement reads it or it is open";
// 10337, 10339: the number of names or pairs.
inline constexpr std::string_view SQLEmptyFieldList = "Empty field list, item count = %d";
// 11985, 11986: union type, class names of the operator and of the input, the input's identity.
inline constexpr std::string_view SQLUnionNoLeftColumns =
    "Error in executing SELECT statement (UnionType = %d): ClassName = %s, LeftAO.ClassName = %s, LeftAO = %s";
// The counterpart of SQLUnionNoLeftColumns with the same four arguments: union type, the
// operator's class, the right input's class and identity. The two differ in the side, so a site
// must pass the matching input.
inline constexpr std::string_view SQLUnionNoRightColumns =
    "Error in executing SELECT statement (UnionType = %d): ClassName = %s, RightAO.ClassName = %s, RightAO = %s";
// 50790: why the INTO is refused.
inline constexpr std::string_view SQLIntoNotHonoured = "Error - INTO cannot be used here: %s";
// 10850: a sub-query test without its left operand.
inline constexpr std::string_view SQLSubQueryNoArgument = "Error parsing subquery - no argumnet passed";
// 50791: a sub-query not closed by ')': expected token, found token, line, column.
inline constexpr std::string_view SQLSubQueryNotClosed = ParseTokenExpected;
// 50792: the sub-query's form.
inline constexpr std::string_view SQLSubQueryNoColumn = "Error - the %s sub-query has no result column";

// Stored-function catalogue and definition grammar
inline constexpr std::string_view SFMParseError =
    "Error parsing stored function: \r\n%s\r\nSQLScript: \r\n%s";
// Function name, token text, line, column. The script after the function's name is empty, so the
// position is where it should have begun.
inline constexpr std::string_view SFMEmptyScript =
    "Error parsing stored function '%s' - empty SQL script. Token.Text = '%s', line = %d, column = %d";
// Functions are found by name, so a second one under the same name is refused. ALTER FUNCTION is
// the way to change an existing one.
inline constexpr std::string_view SFMAlreadyExists = "Error - stored function '%s' already exists";
// The catalogue has no function of this name. SFMMissingParam and SFMInvalidParamCount are for
// functions that were found but called wrongly.
inline constexpr std::string_view SFMCannotFind = "Error - cannot find function '%s'";
// The count stored in the header, then the count found. They must agree: a header with 5 and a
// list of 4 shows that one function was lost.
inline constexpr std::string_view SFMInvalidCount =
    "Error - invalid function count. FHeader.Count = %d, Count = %d";
// Position, size, header size and the header's count. What remains after the position has to hold
// at least the header: position 90, size 100 and a header of 24 bytes leave 10, which is too
// little.
inline constexpr std::string_view SFMStreamTooSmall =
    "Error - cannot load stored functions from stream (too small size). Stream.Position = %d, "
    "Stream.Size = %d, headerSize = %d, FHeader.Count = %d";
// A wrapper with the reason on the next line. It is the outer text for the more precise loading
// failures around it.
inline constexpr std::string_view SFMLoadError = "Error loading stored functions: \r\n%s";
// 50842: the count read.
inline constexpr std::string_view SFMNegativeCount =
    "Error - cannot load stored functions: invalid function count %d";
// 50840: the routine's name.
inline constexpr std::string_view SFMSelfReference =
    "Error - stored function '%s' is used while its own text is being parsed";
// Routine calls and procedural statements.
inline constexpr std::string_view SFMArgumentExpected =
    "Error - parameter expression, comma or right parenthesis expected, but command is termniated at line %d, column %d";
// After an argument the call can go on with a comma or end with a parenthesis, and the text names
// both. The token found comes first, then line and column.
inline constexpr std::string_view SFMCommaOrParenExpected =
    "Error - comma or right parenthesis expected, but '%s' found at line %d, column %d";
// Function, number passed, number declared. A call with 2 values for 3 parameters reads "passed:
// 2. The number of function parameters: 3".
inline constexpr std::string_view SFMInvalidParamCount =
    "Error executing function '%s' - invalid number of parameters passed: %d. The number of function parameters: %d";
// The parameter's number, the function, the number of parameters, then the position. A number
// stands before the name here, so the order is not that of SFMInvalidParamCount.
inline constexpr std::string_view SFMMissingParam =
    "Error - missing parameter #%d in function %s. ParamCount = %d, line = %d, column = %d";
// The result is held as a variable beside the parameters. Without it a function would have no
// place to leave the value it returns.
inline constexpr std::string_view SFMNoResultVariable =
    "Error executing function '%s' - no RESULT variable in parameters list";
// The words of ExprCannotMakeCopy in an entry of its own, with the class name and the object as
// texts.
inline constexpr std::string_view SFMCannotCopyCommand =
    "Error in %s object - cannot make a copy of the command. Self = %s";
// The parameter's name, its index and the number of parameters. With indexes from zero, an index
// equal to the count is already outside.
inline constexpr std::string_view SFMInvalidParamIndex =
    "Error - invalid parameter '%s' index %d, params.count = %d";
// The name is known neither as a parameter nor as a declared variable. The position in the text is
// not shown.
inline constexpr std::string_view SFMVariableNotDefined =
    "Error - variable '%s' is not defined in this function";
// A token that cannot be a variable's name, in contrast to SFMVariableNotDefined, where it could
// be one but was not declared.
inline constexpr std::string_view SFMVariableNameExpected =
    "Error - variable name expected, but '%s' found at line %d, column %d";
// SFMCannotParseCommand holds the same words. Two entries keep the block's parser and the
// definition's parser apart.
inline constexpr std::string_view SFMCannotParseBlockCommand =
    "Error - cannot parse SQL command, token = '%s', line = %d, column = %d";
// Names the properties to check, because a missing session usually results from a component that
// is not connected to its database.
inline constexpr std::string_view SFMNoActiveSession =
    "Error - active session does not exist. Check DatabaseName, InMemory properties of TQVLQuery / TQVLTable";
// The text ended where the kind of alteration should stand, so only the position is shown.
// SFMAlterTypeExpected is for a wrong token at that place.
inline constexpr std::string_view SFMAlterTypeExpectedAt =
    "Error - the type of ALTER FUNCTION is expected at line %d, column %d";
// Three arguments, with the token found in front. It must not be mixed up with
// SFMAlterTypeExpectedAt, which takes only the position.
inline constexpr std::string_view SFMAlterTypeExpected =
    "Error - the type of ALTER FUNCTION is expected, but '%s' found at line %d, column %d";
// The kind of alteration asks for a new script, and another token was found in its place.
inline constexpr std::string_view SFMNewScriptExpected =
    "Error - new function script in ALTER FUNCTION is expected, but '%s' found at line %d, column %d";
// The renaming form of ALTER FUNCTION, which needs a name where SFMNewScriptExpected needs a
// script.
inline constexpr std::string_view SFMNewNameExpected =
    "Error - new function name in ALTER FUNCTION is expected, but '%s' found at line %d, column %d";
// Arises when the statement is used although its kind was not recognised, so it takes a position
// and no token.
inline constexpr std::string_view SFMAlterTypeNotParsed =
    "Error - error in ALTER FUNCTION, the type is not parsed at line %d, column %d";
// Raised on execution for a fault that lies in parsing. The token and position lead back to the
// call in the text.
inline constexpr std::string_view SFMCallNotParsed =
    "Error - cannot execute function as its call was not parsed correctly. Check function name and parameters. Token = '%s', line = %d, column = %d";
// The call was parsed, but there is no session to run it in. Checking the parameters, as
// SFMCallNotParsed advises, would not help here.
inline constexpr std::string_view SFMNoDefaultSession =
    "Error - cannot execute function as current SQL processor has no default session. Check SQL script and database settings of TQVLQuery. Token = '%s', line = %d, column = %d";
// 50890: the deepest routine call nesting.
inline constexpr std::string_view SFMCallsTooDeep =
    "Error - stored functions call one another more than %d levels deep";
// 50891: the statement's class name.
inline constexpr std::string_view SFMCreateRunTwice =
    "Error - %s has already handed its stored function over and cannot run again";
// 50892: the parameter's name, line and column.
inline constexpr std::string_view SFMParamInBody =
    "Error - parameter '%s' cannot be used in the body of a stored function: a stored text has no parameter values (line %d, column %d)";
// The position alone; the text ended or went on with something that is no name.
inline constexpr std::string_view SFMNameExpected =
    "Error - function name expected at line %d, column %d";
// The token's type as text, its text, then line and column. The type is shown because the text
// alone can look right, for example a keyword where a name is needed.
inline constexpr std::string_view SFMInvalidTokenType =
    "Error in SQL statement - invalid token type = %s. Token.Text = %s, line %d, column %d";
// Covers parameters and variables alike. SFMResultTypeExpected is the corresponding text for the
// function's result.
inline constexpr std::string_view SFMTypeExpected =
    "Error parsing function parameters or variables - type expected, but '%s' found at line %d, column %d";
// Token, line, column, and the counts of left and right parentheses. With 3 left and 2 right ones,
// one is still open.
inline constexpr std::string_view SFMRightParenNotFound =
    "Error in SQL statement - right parenthesis ')' not found. Token.Text = %s, line %d, column "
    "%d, LeftCount = %d, RightCount = %d";
// Token, line, column. The size belongs to a type that needs one; SFMInvalidSize is for a size
// that is present but out of range.
inline constexpr std::string_view SFMSizeExpected =
    "Error parsing function parameters - size epected, but '%s' found at line %d, column %d";
// 50843: the size text, line, column and the largest size.
inline constexpr std::string_view SFMInvalidSize =
    "Error - invalid size '%s' at line %d, column %d. The largest size is %d";
// The word that announces a default was read, and no usable value follows it.
inline constexpr std::string_view SFMDefaultExpected =
    "Error parsing function parameters or variables - default value expected, but '%s' found at line %d, column %d";
// Parameters, variables and the result share one set of names, so a variable cannot repeat a
// parameter's name. Only the identifier is shown.
inline constexpr std::string_view SFMRedeclared = "Error - identifier '%s' is redeclared";
// A function has to state the type of its result. The token found in its place is given with its
// position.
inline constexpr std::string_view SFMResultTypeExpected =
    "Error parsing function result - type expected, but '%s' found at line %d, column %d";
// The same as SFMSizeExpected, but for the result, so the two places in the definition can be told
// apart.
inline constexpr std::string_view SFMResultSizeExpected =
    "Error parsing function result - size epected, but '%s' found at line %d, column %d";
// The body's form is given in brackets as a hint. The position is where BEGIN was expected.
inline constexpr std::string_view SFMBodyExpected =
    "Error - function body (BEGIN ... END;) expected at line %d, column %d";
// Token, line, column. The command stands in the body of a function, so the position counts within
// the text that was parsed.
inline constexpr std::string_view SFMCannotParseCommand =
    "Error - cannot parse SQL command, token = '%s', line = %d, column = %d";
// Nested definitions are refused as a whole. The text needs no position, as it holds for any place
// in the body.
inline constexpr std::string_view SFMCreateInsideBody =
    "Error - CREATE FUNCTION is not allowed inside function body";
// The text ended before the block was closed. The position is where parsing stopped, which can be
// far from the BEGIN that has no partner.
inline constexpr std::string_view SFMMissingEnd =
    "Error parsing function body at line %d, column %d - missing command: END;";

// INSERT, UPDATE and DELETE (50820 to 50839 for codes of their own)
// 30212
inline constexpr std::string_view DMLParenOrCommaExpected = DDLParenOrCommaExpected;
// 30214
inline constexpr std::string_view DMLLeftParenExpected = ParseLeftParenExpected;
// 30357: the token, line, column.
inline constexpr std::string_view DMLErrorParsingParameter =
    "Error parsing parameter '%s' at line %d, column %d";
// 30356: the target field's name and SQL type.
inline constexpr std::string_view DMLParameterValueUndefined =
    "Parameter Value undefined (FieldName='%s', Type='%s')";
// 11350: the table name and the copy's log.
inline constexpr std::string_view DMLInsertFromSelectFailed =
    "Error - INSERT from SELECT failed, table name = %s, error log: %s";
// The start of 11350's log: the rows appended and the rows refused.
inline constexpr std::string_view DMLInsertFromSelectCounts = "%d rows appended, %d refused: ";
// 12431, 50824: the statement (UPDATE or DELETE) and the table name.
inline constexpr std::string_view DMLReadOnlyDataset =
    "Error in SQL %s statement. Read-only dataset returned, TableName = %s";
// 11590: the field name and the table name.
inline constexpr std::string_view DMLCannotFindField = "Cannot find field %s in table %s";
// 50820: the number of field names and of values.
inline constexpr std::string_view DMLFieldValueCount =
    "Error - %d field names but %d values in INSERT";
// 50821: the number of values, the table name and its number of fields.
inline constexpr std::string_view DMLTooManyValues =
    "Error - %d values but table %s has %d fields";
// 50822: the number of field names and of the query's columns.
inline constexpr std::string_view DMLFieldColumnCount =
    "Error - %d field names but the query gives %d columns in INSERT";
// 50823: the query's columns, the table name and its number of fields.
inline constexpr std::string_view DMLTooManyColumns =
    "Error - the query gives %d columns but table %s has %d fields";
// 50826: the value, the field name, its SQL type and the type's smallest and largest value.
inline constexpr std::string_view DMLValueOutOfRange =
    "Error - value %s is out of the range of column '%s' (%s: %d to %d)";

} // namespace qvl::msg
