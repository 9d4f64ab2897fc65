// What an expression node computes: one TQVLDataOperator value per node, selecting the operation
// inside its node class, and the display names that messages use for them.
#pragma once

#include <cstdint>
#include <string_view>

namespace qvl {

enum TQVLDataOperator : uint8_t {
    doUNDEFINED, doEQ, doNE, doGT, doLT, doGE, doLE, doNOT, doAND, doOR,
    doIN, doNOTIN, doBETWEEN, doNOTBETWEEN, doLIKE, doNOTLIKE, doISNULLFUNCTION, doISNULL,
    doISNOTNULL, doTRUE, doFALSE, doADD, doSUB, doMUL, doDIV, doCONCAT, doUPPER, doLOWER,
    doTRIM, doLTRIM, doRTRIM, doLENGTH, doPOS, doSUBString, doSUM, doAVG, doMIN, doMAX,
    doCOUNT, doCOUNTALL, doSYSDATE, doCURRENT_DATE, doCURRENT_TIME, doTODATE, doTOString,
    doYEAR, doQUARTER, doMONTH, doDAY, doWEEKDAY, doDAYOFWEEK, doDAYNAME, doMONTHNAME, doHOUR,
    doMINUTE, doSECOND, doMSECOND, doABS, doCEILING, doFLOOR, doMOD, doPOWER, doRANDOM,
    doROUND, doSIGN, doTRUNCATE, doBitwiseNOT, doBitwiseAND, doBitwiseOR, doSHL, doSHR, doXOR,
    doHEX, doCAST, doLASTAUTOINC, doTOBLOB, doCUMSUM, doCUMPROD, doGROUP_CONCAT,
    doNULLIFFUNCTION, doSubQuery, doSubQueryIN, doSubQueryEXISTS, doSubQueryANY, doSubQueryALL,
    doDAYOFYEAR, doISOWEEK, doWEEK, doSTDDEV, doASCII, doCHR, doREPEAT, doREPLACE, doEXP, doLOG,
    doLOG10, doCOS, doSIN, doACOS, doASIN, doATAN, doATAN2, doCOT, doTAN, doSQR, doSQRT,
    doDEGREES, doRADIANS, doPI
};
inline constexpr int DataOperatorCount = 109;
static_assert(doPI == DataOperatorCount - 1);
static_assert(doNULLIFFUNCTION == 79 && doSTDDEV == 88 && doASCII == 89);

// The display name of an operator in messages; "unknown" for the values without one.
std::string_view GetOperatorName(TQVLDataOperator Op) noexcept;

} // namespace qvl

#include <string>
#include <string_view>

#include "core/shared_types.h"

namespace qvl {

// The declared type of the first row of the SQL type-name table whose name equals Name
// upper-cased; aftUnknown when none.
TQVLAdvancedFieldType GetFieldTypeBySQLName(std::string_view Name);
// The name of the first row with FieldType; empty when none.
std::string GetSQLNameByFieldType(TQVLAdvancedFieldType FieldType);

} // namespace qvl
