// What the dataset framework's parts share: dataset states with their ordinals, the record
// fetch modes and results, resynchronisation modes, bookmark flags, data events, locate, filter
// and BLOB stream options, the SQL time stamp, and the framework's database errors (EDatabaseError
// without a native code, prefixed with the component's name when raised for a named one).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/exception.h"
#include "platform/format.h"

namespace qvl {

class TComponent;

// The ordinal is what the components and the server compare and report.
enum TDataSetState : uint8_t {
    dsInactive,   // 0
    dsBrowse,     // 1
    dsEdit,       // 2
    dsInsert,     // 3
    dsSetKey,     // 4
    dsCalcFields, // 5
    dsFilter,     // 6
    dsNewValue,   // 7
    dsOldValue,
    dsCurValue,
    dsBlockRead,
    dsInternalCalc,
    dsOpening
};

enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };

enum TResyncModeBit : uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = uint8_t; // a set of TResyncModeBit

// The flag of a record buffer's bookmark; the ordinal is the stored flag byte.
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
using TBookmark = std::vector<uint8_t>;

enum TDataEvent : uint8_t {
    deFieldChange,
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deLayoutChange,
    deUpdateRecord,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
    deFocusControl,
    deParentScroll,
    deConnectChange,
    deReconcileError,
    deDisabledStateChange
};

enum TLocateOptionBit : uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = uint8_t;
enum TFilterOptionBit : uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = uint8_t;

enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };

enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc, fkAggregate };

// What an error handler of an edit operation answers.
enum TDataAction : uint8_t { daFail, daAbort, daRetry };

enum TUpdateKind : uint8_t { ukModify, ukInsert, ukDelete };

// The SQL time stamp of ftTimeStamp fields: 16 bytes in a field buffer.
#pragma pack(push, 1)
struct TSQLTimeStamp {
    int16_t Year;
    uint16_t Month;
    uint16_t Day;
    uint16_t Hour;
    uint16_t Minute;
    uint16_t Second;
    uint32_t Fractions; // milliseconds
};
#pragma pack(pop)
static_assert(sizeof(TSQLTimeStamp) == 16);

// The silent exception: an operation given up on purpose (an error handler answered daAbort).
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// Raises EDatabaseError with Message formatted with Args; for a component with a name the text
// starts with the name and ": ".
[[noreturn]] void DatabaseError(std::string_view Message, const TComponent* Component = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::string_view Message, std::initializer_list<FormatArg> Args,
                                   const TComponent* Component = nullptr);

// The framework's date-time (days since 1899-12-30) and the SQL time stamp; a time stamp that is
// not a calendar date raises EConvertError.
double SQLTimeStampToDateTime(const TSQLTimeStamp& Value);
TSQLTimeStamp DateTimeToSQLTimeStamp(double Value);

} // namespace qvl
