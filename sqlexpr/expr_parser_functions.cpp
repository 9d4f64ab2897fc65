// The named functions and special forms of the expression parser.
#include <string>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/format.h"
#include "sqlexpr/expr_aggregate_nodes.h"
#include "sqlexpr/expr_arithmetic_nodes.h"
#include "sqlexpr/expr_function_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expr_logic_nodes.h"
#include "sqlexpr/expr_parser.h"
#include "sqlexpr/expr_string_nodes.h"

namespace qvl {

namespace {

using NodeP = std::unique_ptr<TQVLExprNode>;

// Pairs a reserved word with the operator it stands for. Several words may lead to one operator,
// so the spelling can't be recovered from the operator; the parsers below take the name for their
// errors from the token instead.
struct TWordOp {
    TReservedWord Word;
    TQVLDataOperator Op;
};

// Read by ParseFunction for calls such as YEAR(d) and by ParseExtract for the part in EXTRACT(YEAR
// FROM d), so a row added here opens both forms. DATEADD and DATEDIFF take their parts from
// ReadDatePart, which accepts a different set: DAYNAME is here but not there, MILLISECOND there
// but not here.
constexpr TWordOp DatePartWords[] = {
    {rwYEAR, doYEAR},           {rwQUARTER, doQUARTER},     {rwMONTH, doMONTH},
    {rwDAY, doDAY},             {rwWEEKDAY, doWEEKDAY},     {rwDAYOFWEEK, doDAYOFWEEK},
    {rwDAYNAME, doDAYNAME},     {rwMONTHNAME, doMONTHNAME}, {rwHOUR, doHOUR},
    {rwMINUTE, doMINUTE},       {rwSECOND, doSECOND},       {rwMSECOND, doMSECOND},
    {rwDAYOFYEAR, doDAYOFYEAR}, {rwISOWEEK, doISOWEEK},     {rwWEEK, doWEEK},
};

// Synonyms share an operator, as CEIL and CEILING or LN and LOG do. The table says nothing about
// argument counts: ParseNumericFunction picks them by operator, so a new function with a second
// argument needs a change there as well.
constexpr TWordOp NumericWords[] = {
    {rwABS, doABS},       {rwCEIL, doCEILING},     {rwCEILING, doCEILING}, {rwFLOOR, doFLOOR},
    {rwMOD, doMOD},       {rwPOWER, doPOWER},      {rwPOW, doPOWER},       {rwRANDOM, doRANDOM},
    {rwRAND, doRANDOM},   {rwROUND, doROUND},      {rwSIGN, doSIGN},       {rwTRUNC, doTRUNCATE},
    {rwTRUNCATE, doTRUNCATE}, {rwHEX, doHEX},      {rwEXP, doEXP},         {rwLOG, doLOG},
    {rwLN, doLOG},        {rwLOG10, doLOG10},      {rwCOS, doCOS},         {rwSIN, doSIN},
    {rwACOS, doACOS},     {rwASIN, doASIN},        {rwATAN, doATAN},       {rwATAN2, doATAN2},
    {rwCOT, doCOT},       {rwTAN, doTAN},          {rwSQR, doSQR},         {rwSQUARE, doSQR},
    {rwSQRT, doSQRT},     {rwDEGREES, doDEGREES},  {rwRADIANS, doRADIANS}, {rwPI, doPI},
    {rwCUMSUM, doCUMSUM}, {rwCUMPROD, doCUMPROD},
};

constexpr TWordOp AggregateWords[] = {
    {rwSUM, doSUM},     {rwAVG, doAVG},       {rwMIN, doMIN},
    {rwMAX, doMAX},     {rwCOUNT, doCOUNT},   {rwSTDDEV, doSTDDEV},
    {rwSTDEV, doSTDDEV}, {rwGROUP_CONCAT, doGROUP_CONCAT},
};

// These functions take exactly one argument and share ParseStringFunction. TRIM, REPLACE,
// SUBSTRING and the like have argument lists of their own and are chosen in ParseFunction's
// switch.
constexpr TWordOp StringWords[] = {
    {rwUPPER, doUPPER}, {rwLOWER, doLOWER}, {rwLTRIM, doLTRIM}, {rwRTRIM, doRTRIM},
    {rwASCII, doASCII}, {rwCHR, doCHR},     {rwCHAR, doCHR},
};

// Linear search, with the table's size deduced from the array. doUNDEFINED means "not in this
// table", so it can't serve as the operator of a row.
template <size_t N>
TQVLDataOperator Lookup(const TWordOp (&Table)[N], TReservedWord Word) {
    for (const TWordOp& w : Table)
        if (w.Word == Word) return w.Op;
    return doUNDEFINED;
}

} // namespace

// Reads the current token, so it must be called before Next() moves past the function's word. The
// parsers below store the result first and use it in errors raised much later.
std::string TQVLExprParser::FunctionName() const {
    return WideToAnsi(GetReservedWordText(Tok().ReservedWord));
}

// Parses one argument and leaves the token behind it current; checking for the comma or
// parenthesis that follows is the caller's job.
NodeP TQVLExprParser::Arg(int32_t Code, std::string_view Function) {
    // An empty place, as in LENGTH() or REPLACE(a,,b), is caught before parsing, so that the error
    // carries the caller's code and function name instead of the general 12525.
    if (AtEnd() || IsRightParen() || IsComma()) ErrArg(Code, Function);
    TSeparatorScope scope(*this, false);
    return ParseExpr(true, false);
}

// Expects the current token to be a reserved word; its token type is not tested here. On success
// the whole form is consumed and the token after it is current. A null result means that no
// function form was recognised, and the position is then still, or again, on the word.
NodeP TQVLExprParser::ParseFunction() {
    const TReservedWord w = Tok().ReservedWord;
    switch (w) {
    case rwISNULL:
        return ParseIsNull();
    case rwNULLIF:
        return ParseNullIf();
    case rwCOALESCE:
    case rwIFNULL:
        return ParseCoalesce();
    case rwCASE:
        return ParseCase();
    case rwCOUNT:
        // COUNT(*) is tried first because its star is no argument that ParseAggregate could read.
        // When it doesn't match, the position is back on COUNT, which ParseAggregate needs to read
        // the name.
        if (NodeP n = ParseCountAll()) return n;
        return ParseAggregate(doCOUNT);
    case rwCAST:
        return ParseCast();
    case rwPOS:
    case rwPOSITION:
        return ParsePosition();
    case rwLENGTH:
        return ParseLength();
    case rwLAST_AUTOINC:
        return ParseLastAutoinc();
    case rwTRIM:
        return ParseTrim();
    case rwCONCAT:
        return ParseConcatOrRepeat(doCONCAT);
    case rwREPEAT:
        return ParseConcatOrRepeat(doREPEAT);
    case rwTOSTRING:
        return ParseToString();
    case rwSUBSTRING:
        return ParseSubstring();
    case rwREPLACE:
        return ParseReplace();
    case rwTOBLOB:
        return ParseToBlob();
    case rwTODATE:
        return ParseToDate();
    case rwEXTRACT:
        return ParseExtract();
    case rwDATEADD:
        return ParseDateAdd();
    case rwDATEDIFF:
        return ParseDateDiff();
    case rwSYSDATE:
    case rwNOW:
    case rwCURRENT_TIMESTAMP:
    case rwCURRENT_DATE:
    case rwCURRENT_TIME: {
        // SYSDATE, NOW and CURRENT_TIMESTAMP all become doSYSDATE. Just the word itself is
        // consumed, and the node has no child, so it isn't sealed.
        const TQVLDataOperator op = w == rwCURRENT_DATE   ? doCURRENT_DATE
                                    : w == rwCURRENT_TIME ? doCURRENT_TIME
                                                          : doSYSDATE;
        Next();
        return std::make_unique<TQVLExprNodeDateFunction>(&FExpr, op, nullptr, u"");
    }
    default:
        break;
    }
    // The four tables have no word in common, so the order of these lookups doesn't affect the
    // result.
    if (TQVLDataOperator op = Lookup(AggregateWords, w); op != doUNDEFINED)
        return ParseAggregate(op);
    if (TQVLDataOperator op = Lookup(NumericWords, w); op != doUNDEFINED)
        return ParseNumericFunction(op);
    if (TQVLDataOperator op = Lookup(StringWords, w); op != doUNDEFINED)
        return ParseStringFunction(op);
    if (TQVLDataOperator op = Lookup(DatePartWords, w); op != doUNDEFINED)
        return ParseDatePartFunction(op);
    return nullptr;
}

// Looks ahead for "(" and "*" and gives null when they don't follow. Once the star is seen the
// form is settled: anything but ")" after it raises 30073 instead of falling back.
NodeP TQVLExprParser::ParseCountAll() {
    const int32_t start = Pos();
    if (Next() && IsLeftParen() && Next() && IsText(u"*")) {
        Next();
        Expect(IsRightParen(), 30073, ")");
        Next();
        return std::make_unique<TQVLExprNodeAggregated>(&FExpr, doCOUNTALL, nullptr, nullptr,
                                                        false, false);
    }
    // The chain above may have moved one or two tokens ahead before it failed; the caller starts
    // over from COUNT itself.
    Restore(start);
    return nullptr;
}

// Parses an aggregate call with its optional DISTINCT, sort direction and second argument. Whether
// the function can use DISTINCT or a direction is not checked here.
NodeP TQVLExprParser::ParseAggregate(TQVLDataOperator Op) {
    const std::string name = FunctionName();
    bool distinct = false, descending = false;
    Next();
    // DISTINCT is accepted on either side of the parenthesis: SUM DISTINCT (x) and SUM(DISTINCT x)
    // give the same node.
    if (IsRW(rwDISTINCT)) {
        distinct = true;
        Next();
    }
    Expect(IsLeftParen(), 30074, "(");
    Next();
    if (IsRW(rwDISTINCT)) {
        distinct = true;
        Next();
    }
    // Ascending is the default, so ASC is merely skipped, while DESC sets the flag.
    if (IsRW(rwASC)) Next();
    if (IsRW(rwDESC)) {
        descending = true;
        Next();
    }
    NodeP value = Arg(30102, name);
    NodeP separator;
    // For other aggregates a comma is left standing and fails the check for ")" below: SUM(a, b)
    // ends in 30075.
    if ((Op == doGROUP_CONCAT || Op == doSTDDEV) && IsComma()) {
        Next();
        separator = Arg(11769, name);
        // STDDEV's second argument must parse, but it is dropped and the node gets a null
        // separator, as if it had not been written.
        if (Op == doSTDDEV) separator.reset();
    }
    Expect(IsRightParen(), 30075, ")");
    Next();
    // release() gives up the parser's ownership, so from here on the children belong to the node.
    NodeP n = std::make_unique<TQVLExprNodeAggregated>(&FExpr, Op, value.release(),
                                                       separator.release(), distinct, descending);
    // Sealing comes after the children are attached, because the height is computed from them; a
    // tree that is too deep is refused here with 30405.
    Seal(n.get());
    return n;
}

// Accepts CAST(x AS type) and CAST(x, type). Without "(" or without AS or a comma behind the value
// it returns null with the position back on CAST; errors after that point, and those inside the
// value, are thrown.
NodeP TQVLExprParser::ParseCast() {
    const int32_t start = Pos();
    if (!Next() || !IsLeftParen()) {
        Restore(start);
        return nullptr;
    }
    Next();
    NodeP value = Arg(12525, "CAST");
    if (!IsRW(rwAS) && !IsComma()) {
        Restore(start);
        return nullptr;
    }
    Next();
    // The type is looked up by the token's text, whatever kind of token it is. A name that doesn't
    // lead to a scalar type ends in 30077.
    const TQVLAdvancedFieldType type = GetFieldTypeBySQLName(WideToAnsi(Tok().Text));
    if (!IsScalarAdvancedType(type))
        throw EQVLException(30077, msg::ParseCannotCast, {AdvancedFieldTypeToSqlName(type)});
    Next();
    NodeP size;
    // The type's own parentheses. In CAST(a AS VARCHAR(20)) the size becomes 20, the ")" checked
    // inside this block closes the type, and the one checked after it closes CAST.
    if (IsLeftParen()) {
        Next();
        if (AtEnd() || IsRightParen() || IsComma())
            throw EQVLException(12466, msg::ParseNumericArgumentExpected,
                                {"CAST", Tok().Text, Tok().LineNum, Tok().ColumnNum});
        {
            // The size is parsed without Arg, which would report a missing one with a different
            // message, so IN has to be switched back to a test by hand.
            TSeparatorScope scope(*this, false);
            size = ParseExpr(true, false);
        }
        Expect(IsRightParen(), 30076, ")");
        Next();
    }
    Expect(IsRightParen(), 30076, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeCast>(&FExpr, value.release(), type, size.release());
    Seal(n.get());
    return n;
}

// Accepts POS(sub IN text) and POS(sub, text), with the text searched for as the first child in
// both cases.
NodeP TQVLExprParser::ParsePosition() {
    Next();
    Expect(IsLeftParen(), 30078, "(");
    Next();
    // Inside these parentheses IN separates the arguments: it is no IN test.
    if (AtEnd() || IsRightParen() || IsComma()) ErrArg(30079, "POS");
    NodeP sub;
    {
        // With the flag on, the expression 'b' IN 'abc' stops at IN and yields just 'b'. The scope
        // ends before the second argument, and Arg would switch the flag off, which is why the
        // first argument doesn't go through it.
        TSeparatorScope scope(*this, true);
        sub = ParseExpr(true, false);
    }
    Expect(IsComma() || IsRW(rwIN), 30080, ",' or 'IN");
    Next();
    NodeP text = Arg(30081, "POS");
    Expect(IsRightParen(), 30082, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, doPOS, sub.release(),
                                                           text.release(), attBoth, true, false);
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseLength() {
    Next();
    Expect(IsLeftParen(), 30083, "(");
    Next();
    NodeP value = Arg(30085, "LENGTH");
    Expect(IsRightParen(), 30084, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, doLENGTH, value.release(),
                                                           nullptr, attBoth, true, false);
    Seal(n.get());
    return n;
}

// Names are taken straight from token texts and not parsed as expressions. Database, session and
// the in-memory flag default to those of the expression; MEMORY sets the flag and clears the
// database name.
NodeP TQVLExprParser::ParseLastAutoinc() {
    Next();
    Expect(IsLeftParen(), 30086, "(");
    Next();
    bool inMemory = FExpr.FInMemory;
    WideString database = FExpr.FDatabaseName;
    if (IsRW(rwMEMORY)) {
        inMemory = true;
        database.clear();
        Next();
    }
    WideString table = Tok().Text;
    Next();
    // No comma after the first name means it was the database. For the tokens db . t the first
    // pass takes db as the table; here db moves to the database, the token between is stepped over
    // and t becomes the table.
    if (!IsComma()) {
        database = table;
        Next();
        table = Tok().Text;
        Next();
    }
    Expect(IsComma(), 30334, ",");
    Next();
    const WideString column = Tok().Text;
    Next();
    Expect(IsRightParen(), 30089, ")");
    Next();
    return std::make_unique<TQVLExprNodeSystem>(&FExpr, doLASTAUTOINC, database,
                                                FExpr.FSessionName, inMemory, table, column);
}

NodeP TQVLExprParser::ParseIsNull() {
    Next();
    if (!IsLeftParen()) ErrTok(11597, msg::ParseLeftParenExpected);
    Next();
    NodeP value = Arg(11598, "ISNULL");
    NodeP replacement;
    // The second argument is optional; for ISNULL(a) the node gets a null replacement.
    if (IsComma()) {
        Next();
        replacement = Arg(11598, "ISNULL");
    }
    if (!IsRightParen()) ErrLineCol(11599, msg::ParseMissingRightParen);
    Next();
    NodeP n = std::make_unique<TQVLExprNodeIsNullFunction>(&FExpr, doISNULLFUNCTION,
                                                           value.release(), replacement.release());
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseNullIf() {
    Next();
    if (!IsLeftParen()) ErrTok(12467, msg::ParseLeftParenExpected);
    Next();
    const std::string name(GetOperatorName(doNULLIFFUNCTION));
    NodeP a = Arg(12468, name);
    if (IsComma()) Next();
    // For NULLIF(a) the current token is ")", so Arg raises 12469: two values are required.
    NodeP b = Arg(12469, name);
    if (!IsRightParen()) ErrLineCol(12470, msg::ParseMissingRightParen);
    Next();
    NodeP n = std::make_unique<TQVLExprNodeNullIfFunction>(&FExpr, doNULLIFFUNCTION, a.release(),
                                                           b.release());
    Seal(n.get());
    return n;
}

// Serves both COALESCE and IFNULL, and names COALESCE in errors for either. One argument is enough
// and there is no upper limit here.
NodeP TQVLExprParser::ParseCoalesce() {
    Next();
    if (!IsLeftParen()) ErrTok(12403, msg::ParseLeftParenExpected);
    TQVLOwnedExprNodes args;
    // Covers the whole list, since the arguments are parsed by ParseExpr directly and not through
    // Arg.
    TSeparatorScope scope(*this, false);
    try {
        if (!Next()) ErrArg(12407, "COALESCE");
        if (IsRightParen()) ErrLineCol(12410, msg::ParseCoalesceParamsMissed);
        for (;;) {
            if (AtEnd()) ErrArg(12404, "COALESCE");
            // Not required, so a missing expression comes back as null and gets its own error,
            // 12412, instead of 12525.
            NodeP arg = ParseExpr(false, false);
            if (!arg) throw EQVLException(12412, msg::ExprNilPointer);
            args.push_back(std::move(arg));
            if (IsRightParen()) break;
            Expect(IsComma(), 12406, ",");
            if (!Next()) ErrArg(12405, "COALESCE");
        }
    } catch (const EQVLException& e) {
        if (e.NativeError() == 30405) throw; // too deep: reported as such at every level
        // Errors raised inside the list reach the caller as 12406, with the position where parsing
        // stopped and the inner message on a new line. Nested calls add a line per level.
        throw EQVLException(12406,
                            Format(msg::ParseCoalesceFailed, {Tok().LineNum, Tok().ColumnNum}) +
                                "\r\n" + e.Message());
    }
    Next();
    NodeP n = std::make_unique<TQVLExprNodeCoalesceFunction>(&FExpr, std::move(args));
    Seal(n.get());
    return n;
}

// CASE has no parentheses; END closes it. Both the simple form, CASE x WHEN 1 ..., and the
// searched form, CASE WHEN x = 1 ..., are read by the same loop.
NodeP TQVLExprParser::ParseCase() {
    if (!Next()) ErrArg(12408, "CASE");
    // Between CASE and END, IN is always the IN test.
    TSeparatorScope scope(*this, false);
    // Flat list in a fixed order: the operand if simple, a condition and result per WHEN, then the
    // ELSE result. CASE x WHEN 1 THEN 'a' ELSE 'b' END gives x, 1, 'a', 'b' with simple true and
    // numWhen 1; 4 - 1 - 2 * 1 = 1 part is left over, which is the ELSE.
    TQVLOwnedExprNodes parts;
    bool simple = false;
    int32_t numWhen = 0;
    try {
        // Anything but WHEN directly after CASE is first taken as the start of an operand; ELSE
        // and END are sorted out below.
        simple = !IsRW(rwWHEN);
        if (simple && !IsRW(rwELSE) && !IsRW(rwEND)) {
            NodeP operand = ParseExpr(false, false);
            if (!operand) ErrTok(12413, msg::ParseExpressionExpected);
            parts.push_back(std::move(operand));
        } else if (simple) {
            // CASE ELSE ... or CASE END: the searched form without branches.
            simple = false;
        }
        bool hasElse = false;
        for (;;) {
            if (IsRW(rwWHEN)) {
                if (!Next()) ErrArg(12415, "CASE");
                NodeP condition = ParseExpr(false, false);
                if (!condition) ErrTok(12416, msg::ParseExpressionExpected);
                parts.push_back(std::move(condition));
                Expect(IsRW(rwTHEN), 12418, "THEN");
                if (!Next()) ErrArg(12419, "CASE");
                NodeP result = ParseExpr(false, false);
                if (!result) ErrTok(12420, msg::ParseExpressionExpected);
                parts.push_back(std::move(result));
                ++numWhen;
            } else if (IsRW(rwELSE)) {
                if (!Next()) ErrArg(12415, "CASE");
                NodeP result = ParseExpr(false, false);
                if (!result) ErrTok(12416, msg::ParseExpressionExpected);
                parts.push_back(std::move(result));
                hasElse = true;
                // ELSE must be the last branch: a WHEN after it raises 12417. The break leaves END
                // current, as the END branch does, and the Next() after the try block consumes it
                // for both.
                Expect(IsRW(rwEND), 12417, "END");
                break;
            } else if (IsRW(rwEND)) {
                break;
            } else {
                // Doesn't return, so the loop can't spin on a token that no branch consumes.
                ErrExpected(12414, "WHEN");
            }
        }
        // CASE x END is refused, but CASE ELSE 1 END passes with numWhen 0 and the ELSE result as
        // its single part.
        if (numWhen == 0 && !hasElse) ErrLineCol(12411, msg::ParseCaseParamsMissed);
    } catch (const EQVLException& e) {
        if (e.NativeError() == 30405) throw; // too deep: reported as such at every level
        // The specific codes above show up just as text inside this message; callers see 12409, or
        // 30405 for excessive depth.
        throw EQVLException(12409, Format(msg::ParseCaseFailed, {Tok().LineNum, Tok().ColumnNum}) +
                                       "\r\n" + e.Message());
    }
    Next();
    NodeP n = std::make_unique<TQVLExprNodeCase>(&FExpr, simple, numWhen, std::move(parts));
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseStringFunction(TQVLDataOperator Op) {
    const std::string name = FunctionName();
    Next();
    Expect(IsLeftParen(), 30090, "(");
    Next();
    // Tests the same tokens as Arg, but earlier, so that an empty call reports that a string
    // argument was expected.
    if (AtEnd() || IsRightParen() || IsComma())
        throw EQVLException(30092, msg::ParseStringArgumentExpected,
                            {name, Tok().Text, Tok().LineNum, Tok().ColumnNum});
    NodeP value = Arg(30092, name);
    Expect(IsRightParen(), 30091, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, Op, value.release(), nullptr,
                                                           attBoth, true, false);
    Seal(n.get());
    return n;
}

// Parses TRIM(text) and TRIM(LEADING | TRAILING | BOTH chars FROM text). The mode word decides the
// form, and after it both the characters and FROM are required.
NodeP TQVLExprParser::ParseTrim() {
    Next();
    Expect(IsLeftParen(), 30090, "(");
    Next();
    TQVLTrimType mode = attBoth;
    bool modeForm = true;
    if (IsRW(rwLEADING)) mode = attLeading;
    else if (IsRW(rwTRAILING)) mode = attTrailing;
    else if (IsRW(rwBOTH)) mode = attBoth;
    else modeForm = false;
    if (!modeForm) {
        if (AtEnd() || IsRightParen() || IsComma())
            throw EQVLException(30092, msg::ParseStringArgumentExpected,
                                {"TRIM", Tok().Text, Tok().LineNum, Tok().ColumnNum});
        NodeP value = Arg(30092, "TRIM");
        Expect(IsRightParen(), 30091, ")");
        Next();
        // In this form the text is the first child and there is no second; the mode is fixed to
        // both ends.
        NodeP n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, doTRIM, value.release(),
                                                               nullptr, attBoth, true, false);
        Seal(n.get());
        return n;
    }
    Next();
    auto stringExpected = [this](int32_t code) {
        throw EQVLException(code, msg::ParseStringArgumentExpected,
                            {"TRIM", Tok().Text, Tok().LineNum, Tok().ColumnNum});
    };
    // TRIM(BOTH FROM x) stops here with 12453: the characters can't be left out once a mode is
    // given.
    if (AtEnd() || IsRightParen() || IsRW(rwFROM)) stringExpected(12453);
    NodeP chars = Arg(12453, "TRIM");
    Expect(IsRW(rwFROM), 12454, "FROM");
    Next();
    if (AtEnd() || IsRightParen()) stringExpected(12455);
    NodeP source = Arg(12455, "TRIM");
    Expect(IsRightParen(), 12456, ")");
    Next();
    // Here the characters come first and the text second, so the first child has a different
    // meaning than in the short form. The two comparison flags come from the expression, while the
    // short form passes constants.
    NodeP n = std::make_unique<TQVLExprNodeStringFunction>(
        &FExpr, doTRIM, chars.release(), source.release(), mode, FExpr.FCaseInsensitive,
        FExpr.FPartialKey);
    Seal(n.get());
    return n;
}

// Takes exactly two arguments, separated by a comma or FROM. A third one, as in CONCAT(a, b, c),
// fails the check for ")" with 30097.
NodeP TQVLExprParser::ParseConcatOrRepeat(TQVLDataOperator Op) {
    const std::string name = FunctionName();
    Next();
    Expect(IsLeftParen(), 30093, "(");
    Next();
    NodeP a = Arg(30094, name);
    Expect(IsComma() || IsRW(rwFROM), 30095, ",");
    Next();
    NodeP b = Arg(12477, name);
    Expect(IsRightParen(), 30097, ")");
    Next();
    auto n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, Op, a.release(), b.release(),
                                                          attBoth, true, false);
    Seal(n.get());
    // Needs the string function's own type, hence auto instead of NodeP above, and runs after both
    // operands are attached.
    if (Op == doCONCAT) n->DetectConcatResultType(false);
    return n;
}

NodeP TQVLExprParser::ParseToString() {
    const std::string name = FunctionName();
    Next();
    Expect(IsLeftParen(), 30093, "(");
    Next();
    NodeP value = Arg(30094, name);
    Expect(IsComma() || IsRW(rwFROM), 30095, ",");
    Next();
    // The format has to be a quoted literal, because its text is stored in the node at parse time;
    // an expression that yields a format is refused.
    if (Tok().TokenType != tktQuotedString) ErrTok(30096, msg::ParseDateFormatExpected);
    const std::u16string format = Tok().Text;
    Next();
    Expect(IsRightParen(), 30097, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeDateFunction>(&FExpr, doTOString, value.release(),
                                                         format);
    Seal(n.get());
    return n;
}

// Accepts SUBSTRING(s, 2, 3) and SUBSTRING(s FROM 2 FOR 3), and the separators may be mixed. Both
// give the children s, 2 and 3; without a length there are just two.
NodeP TQVLExprParser::ParseSubstring() {
    const std::string name = FunctionName();
    Next();
    Expect(IsLeftParen(), 30098, "(");
    Next();
    NodeP text = Arg(30099, name);
    Expect(IsComma() || IsRW(rwFROM), 30100, ",' or 'from");
    Next();
    NodeP start = Arg(30101, name);
    NodeP length;
    if (IsComma() || IsRW(rwFOR)) {
        Next();
        length = Arg(30101, name);
    } else if (!IsRightParen()) {
        ErrExpected(30103, ")' or ',' or 'FOR");
    }
    Expect(IsRightParen(), 30104, ")");
    Next();
    auto n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, doSUBString, text.release(),
                                                          start.release(), attBoth, true, false);
    // The constructor takes two operands, so the third is added afterwards, and before Seal so
    // that its height counts.
    if (length) n->AddChild(std::move(length));
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseReplace() {
    const std::string name = FunctionName();
    Next();
    Expect(IsLeftParen(), 12478, "(");
    Next();
    NodeP a = Arg(12479, name);
    Expect(IsComma(), 12480, ",");
    Next();
    NodeP b = Arg(12481, name);
    Expect(IsComma(), 12482, ",");
    Next();
    NodeP c = Arg(12483, name);
    Expect(IsRightParen(), 12484, ")");
    Next();
    auto n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, doREPLACE, a.release(),
                                                          b.release(), attBoth, true, false);
    // The third operand is attached separately, as in ParseSubstring, and must be in place before
    // Seal.
    n->AddChild(std::move(c));
    Seal(n.get());
    return n;
}

// The value must be a quoted literal and is passed on as text together with its format. The node
// has no child expressions, so there is nothing to seal.
NodeP TQVLExprParser::ParseToBlob() {
    Next();
    Expect(IsLeftParen(), 11345, "(");
    Next();
    if (Tok().TokenType != tktQuotedString) ErrTok(11346, msg::ParseBLOBValueExpected);
    const std::string text = WideToAnsi(Tok().Text);
    Next();
    // Used when no format is given: TOBLOB('...') is the same as TOBLOB('...', MIME64).
    TQVLBLOBValueFormat format = bvfMIME64;
    if (IsComma()) {
        Next();
        if (IsRW(rwHEX)) format = bvfHEX;
        else if (IsRW(rwMIME64)) format = bvfMIME64;
        else ErrTok(11347, msg::ParseBLOBFormatExpected);
        Next();
    }
    Expect(IsRightParen(), 11348, ")");
    Next();
    return std::make_unique<TQVLExprNodeBLOBFunction>(&FExpr, doTOBLOB, text, format);
}

NodeP TQVLExprParser::ParseToDate() {
    Next();
    Expect(IsLeftParen(), 30105, "(");
    Next();
    NodeP value = Arg(30107, "ToDate");
    // A comma is the one separator accepted here, whereas ParseToString also takes FROM.
    Expect(IsComma(), 30108, ",");
    Next();
    if (Tok().TokenType != tktQuotedString) ErrTok(30109, msg::ParseDateFormatExpected);
    const std::u16string format = Tok().Text;
    Next();
    Expect(IsRightParen(), 30106, ")");
    Next();
    NodeP n =
        std::make_unique<TQVLExprNodeDateFunction>(&FExpr, doTODATE, value.release(), format);
    Seal(n.get());
    return n;
}

// EXTRACT(YEAR FROM d) builds the same node as YEAR(d). An unknown part returns null with the
// position back on EXTRACT, but a missing "(" is an error at once.
NodeP TQVLExprParser::ParseExtract() {
    const int32_t start = Pos();
    Next();
    Expect(IsLeftParen(), 11601, "(");
    Next();
    const TQVLDataOperator op = Lookup(DatePartWords, Tok().ReservedWord);
    if (Tok().TokenType != tktReservedWord || op == doUNDEFINED) {
        Restore(start);
        return nullptr;
    }
    // The current token is the part, so a missing value in EXTRACT(YEAR FROM ) is reported for
    // YEAR, not for EXTRACT.
    const std::string name = FunctionName();
    Next();
    if (!IsRW(rwFROM) && !IsComma()) ErrTok(11602, msg::ParseFromOrCommaExpected);
    Next();
    NodeP value = Arg(11604, name);
    Expect(IsRightParen(), 11605, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeDateFunction>(&FExpr, op, value.release(), u"");
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseDatePartFunction(TQVLDataOperator Op) {
    const std::string name = FunctionName();
    Next();
    Expect(IsLeftParen(), 11603, "(");
    Next();
    NodeP value = Arg(11604, name);
    Expect(IsRightParen(), 11605, ")");
    Next();
    NodeP n = std::make_unique<TQVLExprNodeDateFunction>(&FExpr, Op, value.release(), u"");
    Seal(n.get());
    return n;
}

// Maps the current token to a date part without moving on; the caller has to call Next() itself.
// Function is used just for the error text.
TQVLDatePart TQVLExprParser::ReadDatePart(std::string_view Function) const {
    // A token that is no reserved word is treated as rwNone and so ends in 30406, like a reserved
    // word that names no part, for example DAYOFYEAR.
    switch (Tok().TokenType == tktReservedWord ? Tok().ReservedWord : rwNone) {
    case rwYEAR:
        return dpYEAR;
    case rwQUARTER:
        return dpQUARTER;
    case rwMONTH:
        return dpMONTH;
    // For adding and subtracting dates, a weekday is simply a day.
    case rwDAY:
    case rwDAYOFWEEK:
    case rwWEEKDAY:
        return dpDAY;
    case rwWEEK:
        return dpWEEK;
    case rwHOUR:
        return dpHOUR;
    case rwMINUTE:
        return dpMINUTE;
    case rwSECOND:
        return dpSECOND;
    case rwMILLISECOND:
    case rwMSECOND:
        return dpMILLISECOND;
    default:
        throw EQVLException(30406, msg::ParseUnknownDatePart,
                            {Tok().Text, Function, Tok().LineNum, Tok().ColumnNum});
    }
}

// Syntax is DATEADD(part, number, date). The part is a bare word and goes to the node as a value;
// number and date become its operands, in that order.
NodeP TQVLExprParser::ParseDateAdd() {
    Next();
    if (!IsLeftParen()) ErrTok(12439, msg::ParseLeftParenExpected);
    Next();
    const TQVLDatePart part = ReadDatePart("DATEADD");
    Next();
    Expect(IsComma(), 12435, ",");
    Next();
    if (AtEnd() || IsRightParen() || IsComma())
        throw EQVLException(12436, msg::ParseNumericArgumentExpected,
                            {"DATEADD", Tok().Text, Tok().LineNum, Tok().ColumnNum});
    NodeP number = Arg(12436, "DATEADD");
    Expect(IsComma(), 12437, ",");
    Next();
    NodeP date = Arg(12441, "DATEADD");
    if (!IsRightParen()) ErrTok(12440, msg::ParseParenExpected);
    Next();
    NodeP n = std::make_unique<TQVLExprNodeDateAddFunction>(&FExpr, part, number.release(),
                                                            date.release());
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseDateDiff() {
    Next();
    if (!IsLeftParen()) ErrTok(12443, msg::ParseLeftParenExpected);
    Next();
    const TQVLDatePart part = ReadDatePart("DATEDIFF");
    Next();
    Expect(IsComma(), 12444, ",");
    Next();
    // The start date comes first, as written, and the order is kept in the node; swapping the two
    // would change which date is the start.
    NodeP start = Arg(12448, "DATEDIFF");
    Expect(IsComma(), 12445, ",");
    Next();
    NodeP end = Arg(12446, "DATEDIFF");
    if (!IsRightParen()) ErrTok(12447, msg::ParseParenExpected);
    Next();
    NodeP n = std::make_unique<TQVLExprNodeDateDiffFunction>(&FExpr, part, start.release(),
                                                             end.release());
    Seal(n.get());
    return n;
}

// Parses the numeric functions from NumericWords. The operator decides whether a second argument
// is required, optional or refused.
NodeP TQVLExprParser::ParseNumericFunction(TQVLDataOperator Op) {
    const std::string name = FunctionName();
    Next();
    // RANDOM and PI may stand without parentheses. The token after the word is then already
    // current and the node has no operand.
    if ((Op == doRANDOM || Op == doPI) && !IsLeftParen())
        return std::make_unique<TQVLExprNodeArithmetic>(&FExpr, Op, nullptr);
    if (!IsLeftParen()) ErrTok(11639, msg::ParseLeftParenExpected);
    Next();
    NodeP a = Arg(11640, name);
    NodeP b;
    // MOD, POWER and ATAN2 need two arguments. ROUND, TRUNCATE, HEX and LOG may have a second:
    // ROUND(a) leaves b null, ROUND(a, 2) sets it. For the others a comma fails the check for ")"
    // below, so ABS(a, b) raises 11644.
    if (Op == doMOD || Op == doPOWER || Op == doATAN2) {
        Expect(IsComma(), 11641, ",");
        Next();
        b = Arg(11642, name);
    } else if ((Op == doROUND || Op == doTRUNCATE || Op == doHEX || Op == doLOG) && IsComma()) {
        Next();
        b = Arg(11643, name);
    }
    if (!IsRightParen()) ErrTok(11644, msg::ParseParenExpected);
    Next();
    auto n = std::make_unique<TQVLExprNodeArithmetic>(&FExpr, Op, a.release());
    // Added before Seal, so that a deeply nested second argument counts towards the height limit.
    if (b) n->AddChild(std::move(b));
    Seal(n.get());
    return n;
}

} // namespace qvl
