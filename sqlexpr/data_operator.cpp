/*
 * Maps operators to the names shown in messages, and SQL type names to field types and back.
 * Operator names sit in an array indexed by the enum value, while both type lookups scan the
 * SQLFieldTypes table from its start, so the order of its rows decides between duplicates.
 */
#include "sqlexpr/data_operator.h"

#include <array>

namespace qvl {

namespace {

constexpr std::array<std::string_view, DataOperatorCount> MakeNames() {
    std::array<std::string_view, DataOperatorCount> n{};
    // Operators given no name below, such as doIN, doLENGTH and doMONTH, keep this text instead of
    // an empty view.
    for (auto& s : n)
        s = "unknown";
    n[doEQ] = "=";
    n[doNE] = "<>";
    n[doGT] = ">";
    n[doLT] = "<";
    n[doGE] = ">=";
    n[doLE] = "<=";
    n[doNOT] = "NOT";
    n[doAND] = "AND";
    n[doOR] = "OR";
    n[doLIKE] = "LIKE";
    n[doNOTLIKE] = "NOT LIKE";
    n[doISNULLFUNCTION] = "ISNULL";
    n[doISNULL] = "IS NULL";
    n[doISNOTNULL] = "IS NOT NULL";
    n[doADD] = "+";
    n[doSUB] = "-";
    n[doMUL] = "*";
    n[doDIV] = "/";
    n[doCONCAT] = "||";
    n[doUPPER] = "UPPER";
    n[doLOWER] = "LOWER";
    n[doTRIM] = "TRIM";
    n[doLTRIM] = "LTRIM";
    n[doRTRIM] = "RTRIM";
    n[doSUM] = "SUM";
    n[doAVG] = "AVG";
    n[doMIN] = "MIN";
    n[doMAX] = "MAX";
    n[doCOUNT] = "COUNT";
    n[doCOUNTALL] = "COUNT(*)";
    n[doYEAR] = "YEAR";
    n[doQUARTER] = "QUARTER";
    n[doDAY] = "DAY";
    n[doWEEKDAY] = "WEEKDAY";
    n[doDAYOFWEEK] = "DAYOFWEEK";
    n[doHOUR] = "HOUR";
    n[doMINUTE] = "MINUTE";
    n[doSECOND] = "SECOND";
    n[doMSECOND] = "MSECOND";
    n[doCUMSUM] = "CUMSUM";
    n[doCUMPROD] = "CUMPROD";
    n[doGROUP_CONCAT] = "GROUP_CONCAT";
    n[doDAYOFYEAR] = "DAYOFYEAR";
    n[doISOWEEK] = "ISOWEEK";
    n[doWEEK] = "WEEK";
    n[doSTDDEV] = "STDDEV";
    n[doASCII] = "ASCII";
    n[doCHR] = "CHR";
    n[doREPEAT] = "REPEAT";
    n[doREPLACE] = "REPLACE";
    n[doEXP] = "EXP";
    n[doLOG] = "LOG";
    n[doLOG10] = "LOG10";
    n[doCOS] = "COS";
    n[doSIN] = "SIN";
    n[doACOS] = "ACOS";
    n[doASIN] = "ASIN";
    n[doATAN] = "ATAN";
    n[doATAN2] = "ATAN2";
    n[doCOT] = "COT";
    n[doTAN] = "TAN";
    n[doSQR] = "SQR";
    n[doSQRT] = "SQRT";
    n[doDEGREES] = "DEGREES";
    n[doRADIANS] = "RADIANS";
    n[doPI] = "PI";
    return n;
}

// Built at compile time, so it can be read during static initialization and the views point at
// string literals that never expire.
constexpr std::array<std::string_view, DataOperatorCount> OperatorNames = MakeNames();

} // namespace

std::string_view GetOperatorName(TQVLDataOperator Op) noexcept {
    // The enum's underlying byte can hold values up to 255, but the array ends at index 108
    // (doPI), hence the bound check.
    return Op < DataOperatorCount ? OperatorNames[Op] : std::string_view("unknown");
}

} // namespace qvl

#include "core/field_types.h"

namespace qvl {

TQVLAdvancedFieldType GetFieldTypeBySQLName(std::string_view Name) {
    std::string upper(Name);
    // Folds ASCII letters only, independent of locale; the comparison below is exact, so a row
    // whose name held lower-case letters would never match.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const TSQLFieldType& row : SQLFieldTypes)
        if (row.SqlName == upper) return row.AdvancedFieldType;
    return aftUnknown;
}

std::string GetSQLNameByFieldType(TQVLAdvancedFieldType FieldType) {
    // When several names share a type, the earliest row wins, so a name converted to a type and
    // back can come out as a different one.
    for (const TSQLFieldType& row : SQLFieldTypes)
        if (row.AdvancedFieldType == FieldType) return std::string(row.SqlName);
    return {};
}

} // namespace qvl
