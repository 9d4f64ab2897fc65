/*
 * Evaluates the SQL date functions, DATEADD, DATEDIFF, CAST and TOBLOB as nodes of an expression
 * tree. GetDataValue pulls the operands' cells from the child nodes, computes, and returns a
 * pointer to the node's own Value cell, which the next evaluation overwrites; TOBLOB instead
 * decodes its literal once, in the constructor. Dates pass a calendar range check before they are
 * decoded, shifted or subtracted, so a bad date raises an error and a NULL date yields a NULL
 * result. A node is copied by CreateEmptyNode followed by Assign, where the base Assign runs first
 * because the operand pointers are then looked up among the new node's children.
 */
#include "sqlexpr/expr_function_nodes.h"

#include <cmath>

#include "core/dec_format.h"
#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/variant_math.h"
#include "platform/datetime.h"
#include "platform/exception.h"

namespace qvl {

namespace {

// The value of child Index; 12384 when the node lacks it.
const TQVLVariant& ChildValue(TQVLExprNode& Node, int32_t Index) {
    // The count is tested before Child is called, and an empty child slot or a child without a
    // cell ends in the same error, so callers can use the returned reference without a test of
    // their own.
    TQVLExprNode* child = Index < Node.GetChildrenCount() ? Node.Child(Index) : nullptr;
    const TQVLVariant* v = child != nullptr ? child->GetDataValue() : nullptr;
    if (v == nullptr) throw EQVLException(12384, msg::ExprNilPointer);
    return *v;
}

// A date-time that lies within the years 1 to 9999; anything else (not finite, a double column
// read as a date) is the conversion error.
TDateTime CheckedDateTime(double dt) {
    // The finite test comes first, so that SplitDateTime never sees NaN or infinity. Adding
    // DateDelta turns the day into a count in which 1 is the first accepted day: a sum of 0 is
    // refused, and so is MaxCalendarDay + 1.
    int64_t day;
    int32_t msec;
    if (!std::isfinite(dt) || !SplitDateTime(dt, day, msec)) throw EConvertError();
    day += DateDelta;
    if (day < 1 || day > MaxCalendarDay) throw EConvertError();
    return dt;
}

// The date-time of a value cell; a number is checked as a date-time before it is converted.
TDateTime DateTimeOf(const TQVLVariant& v) {
    // Text and date cells skip this first test, but whatever the type, the converted value goes
    // through CheckedDateTime below, so the caller gets a date it can decode.
    if (v.IsNumericDataType()) CheckedDateTime(static_cast<double>(v.GetAsExtended()));
    return CheckedDateTime(v.GetAsTDateTime());
}

// Raises the conversion error for a value cell that holds no date in the calendar.
void CheckDateCell(const TQVLVariant& v) {
    // Called only for the exception; the converted date is dropped.
    if (!v.GetIsNull()) DateTimeOf(v);
}

// Keep this list in step with the second switch of TQVLExprNodeDateFunction::GetDataValue. That
// switch answers doWEEK in its default branch, so an operator added here without a case there
// would silently return the week number.
bool IsDatePart(TQVLDataOperator Op) noexcept {
    switch (Op) {
    case doYEAR:
    case doQUARTER:
    case doMONTH:
    case doDAY:
    case doWEEKDAY:
    case doDAYOFWEEK:
    case doDAYNAME:
    case doMONTHNAME:
    case doHOUR:
    case doMINUTE:
    case doSECOND:
    case doMSECOND:
    case doDAYOFYEAR:
    case doISOWEEK:
    case doWEEK:
        return true;
    default:
        return false;
    }
}

void CheckDatePart(TQVLDatePart DatePart, std::string_view Function) {
    // Relies on dpUNDEFINED standing after the valid parts in the enumeration; a part declared
    // behind it would be refused.
    if (DatePart >= dpUNDEFINED)
        throw EQVLException(30404, msg::ExprUnknownDatePart, {Function});
}

} // namespace

// ---- Date functions ---------------------------------------------------------------------------

TQVLExprNodeDateFunction::TQVLExprNodeDateFunction(TQVLExpression* aParentExpr,
                                                   TQVLDataOperator Op, TQVLExprNode* Node,
                                                   const std::u16string& FormatStr)
    : TQVLExprNode(aParentExpr, Op, Node, false, false),
      DateFormater(std::make_unique<TDateFormater>(FormatStr)) {}

// Works in two stages. The first switch handles the operators that build their own kind of result
// and returns; what is left must be a date part, which takes one date operand, decodes it once and
// picks a number or a name.
TQVLVariant* TQVLExprNodeDateFunction::GetDataValue() {
    switch (Operator) {
    case doSYSDATE:
        Value.Clear(bftDateTime);
        Value.SetAsTDateTime(Now());
        return &Value;
    case doCURRENT_DATE:
        Value.Clear(bftDate);
        Value.SetAsTDate(std::trunc(Now()));
        return &Value;
    case doCURRENT_TIME: {
        // The clock is read once for both terms. With two readings, one on each side of midnight,
        // the difference would be off by a whole day.
        const TDateTime now = Now();
        Value.Clear(bftTime);
        Value.SetAsTTime(now - std::trunc(now));
        return &Value;
    }
    case doTODATE: {
        // The typed NULL is in place before the operand is looked at, so the early return below
        // needs no further work.
        SetNullOfType(Value, bftDateTime);
        const TQVLVariant& v = ChildValue(*this, 0);
        if (v.GetIsNull()) return &Value;
        const TDateTime x = DateFormater->ToDate(v.GetAsWideString());
        Value.Clear(bftDateTime);
        Value.SetAsTDateTime(x);
        // The parsed number decides the type of the cell: 0.25 has no whole day and becomes a
        // time, 45000.0 has no fraction and becomes a date, 45000.25 stays a date-time. The test x
        // != 0 sends exactly 0 to the date branch, not to the time branch.
        double whole;
        const double fraction = std::modf(x, &whole);
        if (x != 0 && whole == 0)
            Value.Cast(bftTime);
        else if (fraction == 0)
            Value.Cast(bftDate);
        return &Value;
    }
    case doTOString: {
        SetNullOfType(Value, bftVarchar);
        const TQVLVariant& v = ChildValue(*this, 0);
        if (v.GetIsNull()) return &Value;
        const std::u16string text = DateFormater->TOString(DateTimeOf(v));
        Value.Clear(bftWideVarchar);
        Value.SetAsWideString(text);
        Value.ConvertWideStringToAnsiStringIfNotUnicode();
        return &Value;
    }
    default:
        break;
    }
    // Past this point Operator is a date part, which the default branch of the switch below
    // depends on.
    if (!IsDatePart(Operator))
        throw EQVLException(30130, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    if (GetChildrenCount() == 0 || !Child(0))
        throw EQVLException(11606, msg::ExprArgumentExpected, {GetOperatorName(Operator)});
    const TQVLVariant& v = *Child(0)->GetDataValue();
    const bool named = Operator == doDAYNAME || Operator == doMONTHNAME;
    // A cell of size zero is treated like NULL. The cleared cell still has the type of the
    // function, text for the two name functions and a 16-bit number for the others.
    if (v.GetIsNull() || v.GetDataSize() == 0) {
        Value.Clear(named ? bftVarchar : bftUnsignedInt16);
        return &Value;
    }
    // The range check inside DateTimeOf must come before the decoding, since month and weekday
    // index the name tables below.
    const TDateTime d = DateTimeOf(v);
    int year, month, day, hour, minute, second, msec;
    DecodeDate(d, year, month, day);
    DecodeTime(d, hour, minute, second, msec);
    int result = 0;
    switch (Operator) {
    case doYEAR:
        result = year;
        break;
    case doQUARTER:
        // Integer division groups the months by three: March gives 2 / 3 + 1 = 1, April 3 / 3 + 1
        // = 2, December 11 / 3 + 1 = 4.
        result = (month - 1) / 3 + 1;
        break;
    case doMONTH:
        result = month;
        break;
    case doDAY:
        result = day;
        break;
    case doWEEKDAY:
        result = DateDayOfWeekSunday(d);
        break;
    case doDAYOFWEEK:
        result = DateDayOfWeekMonday(d);
        break;
    case doDAYNAME:
        Value.Clear(bftWideVarchar);
        // The weekday number starts at 1 and the table at 0, hence the subtraction; the month name
        // below does the same.
        Value.SetAsWideString(std::u16string(LongDayNames[DateDayOfWeekSunday(d) - 1]));
        return &Value;
    case doMONTHNAME:
        Value.Clear(bftWideVarchar);
        Value.SetAsWideString(std::u16string(LongMonthNames[month - 1]));
        return &Value;
    case doHOUR:
        result = hour;
        break;
    case doMINUTE:
        result = minute;
        break;
    case doSECOND:
        result = second;
        break;
    case doMSECOND:
        result = msec;
        break;
    case doDAYOFYEAR:
        result = DateDayOfYear(d);
        break;
    case doISOWEEK: {
        int isoYear;
        // The ISO year is required by the call but not returned. The last days of December can
        // belong to week 1 of the following ISO year, and the result alone does not show that.
        result = DateISOWeek(d, isoYear);
        break;
    }
    default: // doWEEK
        result = DateWeekOfYear(d);
        break;
    }
    // The cast loses nothing for the decoded fields: the year is at most 9999 after the range
    // check.
    Value.Clear(bftUnsignedInt16);
    Value.SetAsWord(static_cast<uint16_t>(result));
    return &Value;
}

// This is the declared type, known without evaluating. The cell can be narrower: CURRENT_DATE
// fills a date cell, and for TODATE the choice between date, time and date-time depends on the
// text.
TQVLAdvancedFieldType TQVLExprNodeDateFunction::GetDataType() {
    switch (Operator) {
    case doSYSDATE:
    case doCURRENT_DATE:
    case doCURRENT_TIME:
    case doTODATE:
        return aftDateTime;
    case doTOString:
    case doDAYNAME:
    case doMONTHNAME:
        return aftString;
    default:
        if (IsDatePart(Operator)) return aftWord;
        throw EQVLException(30287, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    }
}

int32_t TQVLExprNodeDateFunction::GetDataSize() {
    switch (Operator) {
    case doTOString:
        return DateFormater->GetStringMaxSize();
    case doDAYNAME:
    case doMONTHNAME:
        // Wednesday and September, the longest English names, have nine letters; longer entries in
        // the name tables would need a larger size here.
        return 9;
    default:
        return 0;
    }
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeDateFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // Even an empty node must own a formatter, because Assign copies into the existing one through
    // the pointer.
    return std::make_unique<TQVLExprNodeDateFunction>(aParentExpr, doUNDEFINED, nullptr, u"");
}

void TQVLExprNodeDateFunction::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    // The cast is unchecked, so Source must be a date function node.
    DateFormater->Assign(static_cast<const TQVLExprNodeDateFunction*>(Source)->DateFormater.get());
}

// ---- DATEADD ----------------------------------------------------------------------------------

TQVLExprNodeDateAddFunction::TQVLExprNodeDateAddFunction(TQVLExpression* aParentExpr,
                                                         TQVLDatePart DatePart,
                                                         TQVLExprNode* Number, TQVLExprNode* Date)
    : TQVLExprNode(aParentExpr, doUNDEFINED, Date, Number, false, false), FDatePart(DatePart),
      FNumber(Number), FDate(Date) {}

TQVLVariant* TQVLExprNodeDateAddFunction::GetDataValue() {
    if (FDate == nullptr) throw EQVLException(12438, msg::ExprNilPointer);
    if (FNumber == nullptr) throw EQVLException(12438, msg::ExprNilPointer);
    CheckDatePart(FDatePart, "DATEADD");
    Value.Assign(FDate->GetDataValue(), true, false);
    // The number is evaluated before the NULL test on the date, so an error raised by the number
    // expression surfaces even when the date is NULL.
    const int32_t number = FNumber->GetDataValue()->GetAsInteger();
    if (Value.GetIsNull()) return &Value;
    // The starting date is known to be non-NULL and in range here, which is why a NULL after
    // DateAdd can only mean that the shift failed.
    CheckDateCell(Value);
    Value.DateAdd(FDatePart, number);
    // The value cell reports a moment moved off the calendar by leaving itself NULL.
    if (Value.GetIsNull()) throw EConvertError();
    return &Value;
}

TQVLAdvancedFieldType TQVLExprNodeDateAddFunction::GetDataType() {
    if (FDate == nullptr) throw EQVLException(12439, msg::ExprNilPointer);
    // The result has the type of the date operand, since the shift is made in a cell assigned from
    // it.
    return FDate->GetDataType();
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeDateAddFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeDateAddFunction>(aParentExpr, dpUNDEFINED, nullptr,
                                                         nullptr);
}

namespace {

// The child of Self that copies Operand, a child of Source, at the same place.
TQVLExprNode* MatchingChild(const TQVLExprNode& Self, const TQVLExprNode& Source,
                            const TQVLExprNode* Operand) {
    // Copying the operand pointer itself would tie the new node to the source's tree, so the
    // position is carried over instead: if Operand is Source.Child(1), the answer is
    // Self.Child(1). The children of Self must exist already. With no match the result is nil,
    // which GetDataValue later reports as an error.
    if (Operand == nullptr) return nullptr;
    for (int32_t i = 0; i < Source.GetChildrenCount() && i < Self.GetChildrenCount(); ++i)
        if (Source.Child(i) == Operand) return Self.Child(i);
    return nullptr;
}

} // namespace

void TQVLExprNodeDateAddFunction::Assign(const TQVLExprNode* Source) {
    // Must come before the MatchingChild calls, which search the children of this node.
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeDateAddFunction*>(Source);
    FDatePart = s->FDatePart;
    FDate = MatchingChild(*this, *s, s->FDate);
    FNumber = MatchingChild(*this, *s, s->FNumber);
}

// ---- DATEDIFF ---------------------------------------------------------------------------------

TQVLExprNodeDateDiffFunction::TQVLExprNodeDateDiffFunction(TQVLExpression* aParentExpr,
                                                           TQVLDatePart DatePart,
                                                           TQVLExprNode* StartDate,
                                                           TQVLExprNode* EndDate)
    : TQVLExprNode(aParentExpr, doUNDEFINED, StartDate, EndDate, false, false),
      FDatePart(DatePart), FStartDate(StartDate), FEndDate(EndDate) {}

TQVLVariant* TQVLExprNodeDateDiffFunction::GetDataValue() {
    if (FStartDate == nullptr) throw EQVLException(12449, msg::ExprNilPointer);
    if (FEndDate == nullptr) throw EQVLException(12450, msg::ExprNilPointer);
    CheckDatePart(FDatePart, "DATEDIFF");
    // Both operands are evaluated before either is tested for NULL, the end date first; if both
    // raise an error, the one from the end date is seen.
    FEnd.Assign(FEndDate->GetDataValue(), true, false);
    FStart.Assign(FStartDate->GetDataValue(), true, false);
    if (FStart.GetIsNull() || FEnd.GetIsNull()) {
        // As the value cell's DATEDIFF leaves it: NULL and of no type.
        Value.Clear(bftUnknown);
        return &Value;
    }
    CheckDateCell(FStart);
    CheckDateCell(FEnd);
    // Neither input is NULL at this point, so a NULL result is a failure and not an answer.
    Value.DateDiff(FDatePart, FStart, FEnd);
    // A count beyond 32 bits leaves the cell NULL.
    if (Value.GetIsNull()) throw EIntOverflow();
    return &Value;
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeDateDiffFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    // The date part passed here is provisional; Assign overwrites it with that of its source.
    return std::make_unique<TQVLExprNodeDateDiffFunction>(aParentExpr, FDatePart, nullptr,
                                                          nullptr);
}

void TQVLExprNodeDateDiffFunction::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    const auto* s = static_cast<const TQVLExprNodeDateDiffFunction*>(Source);
    FDatePart = s->FDatePart;
    FStartDate = MatchingChild(*this, *s, s->FStartDate);
    FEndDate = MatchingChild(*this, *s, s->FEndDate);
}

// ---- CAST -------------------------------------------------------------------------------------

TQVLExprNodeCast::TQVLExprNodeCast(TQVLExpression* aParentExpr, TQVLExprNode* Node,
                                   TQVLAdvancedFieldType CastType, TQVLExprNode* SizeNode)
    : TQVLExprNode(aParentExpr, doCAST, Node, SizeNode, false, false), FCastType(CastType) {}

TQVLVariant* TQVLExprNodeCast::GetDataValue() {
    // Stays 0 when CAST has no size argument. A given size is evaluated anew each time and refused
    // when negative, before the operand is evaluated.
    int32_t maxLen = 0;
    if (GetChildrenCount() > 1 && Child(1)) {
        maxLen = Child(1)->GetDataValue()->GetAsInteger();
        if (maxLen < 0) throw EQVLException(30402, msg::ExprInvalidCastSize, {maxLen});
    }
    Value.SetMaxStrLen(maxLen);
    Value.Assign(&ChildValue(*this, 0), false, false);
    // The test below must precede Cast, which does the widening. Ten ANSI characters count as (10
    // + 1) * 2 = 22 bytes. The length is taken to 64 bits first, because 1073741823 characters
    // would give 2147483648, one more than a 32-bit integer holds.
    const TQVLBaseFieldType target = AdvancedFieldTypeToBaseFieldType(FCastType);
    // ANSI text widened takes two bytes a character: refuse what no cell can hold.
    if (IsWideBaseType(target) && Value.IsStringDataType() && !Value.IsWideStringDataType() &&
        !Value.GetIsNull() && (int64_t(Value.StrLen()) + 1) * 2 > MaxCellTextBytes)
        throw EQVLException(30403, msg::ExprResultTooLarge, {"CAST"});
    Value.Cast(target);
    return &Value;
}

std::unique_ptr<TQVLExprNode> TQVLExprNodeCast::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeCast>(aParentExpr, nullptr, aftUnknown, nullptr);
}

void TQVLExprNodeCast::Assign(const TQVLExprNode* Source) {
    TQVLExprNode::Assign(Source);
    // Operand and size are reached through Child, not through pointers of their own, so unlike
    // DATEADD nothing has to be matched up here.
    FCastType = static_cast<const TQVLExprNodeCast*>(Source)->FCastType;
}

// ---- TOBLOB -----------------------------------------------------------------------------------

TQVLExprNodeBLOBFunction::TQVLExprNodeBLOBFunction(TQVLExpression* aParentExpr,
                                                   TQVLDataOperator Op,
                                                   const std::string& BLOBValue,
                                                   TQVLBLOBValueFormat BLOBValueFormat)
    : TQVLExprNode(aParentExpr, Op, false, false) {
    Value.Clear(bftBlob);
    // Empty text is not an error: the cell keeps the BLOB type and gets no data.
    if (BLOBValue.empty()) return;
    std::string bytes;
    bool decoded = false;
    // Bad input shows itself in two ways, as an exception from the decoder or, for MIME64, as a
    // failed IsValid that leaves decoded False. Both end in the one error below, which carries the
    // text and its format.
    try {
        if (BLOBValueFormat == bvfHEX) {
            bytes = FormatDecode(&TFormat_HEX::Instance(), BLOBValue);
            decoded = true;
        } else if (TFormat_MIME64::Instance().IsValid(BLOBValue)) {
            bytes = FormatDecode(&TFormat_MIME64::Instance(), BLOBValue);
            decoded = true;
        }
    } catch (const std::exception&) {
        decoded = false;
    }
    if (!decoded)
        throw EQVLException(11344, msg::ExprCannotConvertBLOB,
                            {BLOBValue, static_cast<int32_t>(BLOBValueFormat)});
    // Text that decodes to no bytes leaves the cell as Clear set it, the same result as empty
    // text.
    if (!bytes.empty())
        Value.SetData(bytes.data(), static_cast<int32_t>(bytes.size()), bftBlob);
}

TQVLVariant* TQVLExprNodeBLOBFunction::GetDataValue() {
    if (Operator != doTOBLOB)
        throw EQVLException(11343, msg::ExprUnknownOperator, {GetOperatorName(Operator)});
    // Repeated evaluation costs nothing, as the bytes were decoded at construction.
    return &Value;
}

std::unique_ptr<TQVLExprNode>
TQVLExprNodeBLOBFunction::CreateEmptyNode(TQVLExpression* aParentExpr) {
    return std::make_unique<TQVLExprNodeBLOBFunction>(aParentExpr, doTOBLOB, "", bvfMIME64);
}

} // namespace qvl
