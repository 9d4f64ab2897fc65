/*
 * Turns the tokens of an expression into a tree of nodes by precedence climbing. ParseExpr reads
 * an operand through ReadOperand, ParseRHS then gathers operators by their level, and Build joins
 * the operands into nodes. ParseOperand deals with signs, NOT and primaries, and ParsePostfix with
 * tests such as IN, BETWEEN and LIKE. The routines share the lexer's position and FExpr.Token, so
 * one that finds nothing must put the position back before another reads on. Sub-queries,
 * variables and stored-function calls come from the installed maker. Depth is limited twice:
 * TNestingGuard counts the recursion, Seal and Grow the height of the tree.
 */
#include "sqlexpr/expr_parser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/type_conversion.h"
#include "platform/format.h"
#include "sqlexpr/expr_aggregate_nodes.h"
#include "sqlexpr/expr_arithmetic_nodes.h"
#include "sqlexpr/expr_comparison_nodes.h"
#include "sqlexpr/expr_function_nodes.h"
#include "sqlexpr/expr_leaf_nodes.h"
#include "sqlexpr/expr_logic_nodes.h"
#include "sqlexpr/expr_node_maker.h"
#include "sqlexpr/expr_string_nodes.h"

namespace qvl {

namespace {

using NodeP = std::unique_ptr<TQVLExprNode>;

// Node constructors take raw pointers: the operands are released into the constructor call and the
// finished node gets an owner again here.
template <typename T> NodeP Own(T* Node) {
    return NodeP(Node);
}

bool IsComparison(TQVLDataOperator Op) {
    // Holds only while the comparison operators stand together in the enumeration, from doEQ to
    // doLE; a new operator placed between them would count as a comparison.
    return Op >= doEQ && Op <= doLE;
}

// A text constant: the wide text narrowed, which gives fixed-kind ANSI text (bftChar) when every
// character fits and keeps the wide text (bftWideVarchar) otherwise; the terminator is kept, so
// the empty text is a value and not NULL.
void SetTextConstant(TQVLVariant& Value, const std::u16string& Text) {
    const bool ansi = std::all_of(Text.begin(), Text.end(), [](char16_t c) { return c < 256; });
    if (ansi) {
        std::string bytes(Text.begin(), Text.end());
        // The size is in bytes and counts the terminator: "ab" takes 3 bytes here and would take
        // (2 + 1) * 2 = 6 as wide text.
        Value.SetData(bytes.c_str(), static_cast<int32_t>(bytes.size() + 1), bftChar);
    } else {
        Value.SetData(Text.c_str(), static_cast<int32_t>((Text.size() + 1) * 2), bftWideVarchar);
    }
}

// A string-function node whose result is text (LENGTH, POS and ASCII give numbers).
bool IsTextFunction(TQVLExprNode* Node) {
    auto* f = dynamic_cast<TQVLExprNodeStringFunction*>(Node);
    return f && f->Operator != doLENGTH && f->Operator != doPOS && f->Operator != doASCII;
}

bool IsStringAdvancedType(TQVLAdvancedFieldType T) {
    return T == aftChar || T == aftString || T == aftWideChar || T == aftWideString;
}

} // namespace

// Keeps references and hands the expression's address to the nodes, so the expression and its
// lexer must exist before the parser does and outlast its use.
TQVLExprParser::TQVLExprParser(TQVLExpression& Expression)
    : FExpr(Expression), FLex(*Expression.LLex) {}

TQVLExprParser::TNestingGuard::TNestingGuard(TQVLExprParser& Parser) : FParser(Parser) {
    // Each nesting level passes through at most two parser routines.
    if (++FParser.FNesting > 2 * MaxExpressionNesting + 8) {
        // No destructor runs for an object whose constructor throws, so the level just counted is
        // taken back here.
        --FParser.FNesting;
        FParser.ErrLineCol(30405, msg::ParseNestingTooDeep);
    }
}

// ---- Tokens ------------------------------------------------------------------------------------

bool TQVLExprParser::Next() {
    return FLex.GetNextToken(FExpr.Token);
}

int32_t TQVLExprParser::Pos() const {
    return FLex.GetCurrentTokenNo();
}

void TQVLExprParser::Restore(int32_t P) {
    FLex.SetCurrentTokenNo(P, FExpr.Token);
}

// ---- Errors ------------------------------------------------------------------------------------

void TQVLExprParser::ErrTok(int32_t Code, std::string_view Message) const {
    throw EQVLException(Code, Message, {Tok().Text, Tok().LineNum, Tok().ColumnNum});
}

void TQVLExprParser::ErrExpected(int32_t Code, std::string_view Expected) const {
    throw EQVLException(Code, msg::ParseTokenExpected,
                        {Expected, Tok().Text, Tok().LineNum, Tok().ColumnNum});
}

void TQVLExprParser::ErrArg(int32_t Code, std::string_view Function) const {
    throw EQVLException(Code, msg::ParseArgumentExpected,
                        {Function, Tok().LineNum, Tok().ColumnNum});
}

void TQVLExprParser::ErrLineCol(int32_t Code, std::string_view Message) const {
    // The message for this code names the nesting limit before the line and column; the others
    // take the position alone.
    if (Code == 30405)
        throw EQVLException(Code, Message, {MaxExpressionNesting, Tok().LineNum, Tok().ColumnNum});
    throw EQVLException(Code, Message, {Tok().LineNum, Tok().ColumnNum});
}

// L or R may be null: Build calls this just when an operand is missing or one too many was read.
void TQVLExprParser::ErrOperands(int32_t Code, TQVLDataOperator Op, const TQVLExprNode* L,
                                 const TQVLExprNode* R) const {
    throw EQVLException(Code, msg::ParseOperandsNotParsed,
                        {ExprNodeToText(L), ExprNodeToText(R), GetOperatorName(Op), Tok().Text,
                         Tok().LineNum, Tok().ColumnNum});
}

void TQVLExprParser::ErrNoMaker(std::string_view What) const {
    throw EQVLException(30409, msg::ParseNoSQLProcessor, {What});
}

// ---- Heights -----------------------------------------------------------------------------------

void TQVLExprParser::Seal(TQVLExprNode* Node) const {
    // A node without children has height 1, otherwise it is one higher than its highest child:
    // children of heights 1 and 3 give 4. Call it once the children are in place, since one added
    // later is not counted.
    int32_t height = 1;
    for (const auto& c : Node->Children)
        if (c) height = std::max(height, c->FTreeHeight + 1);
    Node->FTreeHeight = height;
    if (height > MaxExpressionNesting) ErrLineCol(30405, msg::ParseNestingTooDeep);
}

// Raises the height for one more child without going through the others again, which keeps long
// flat chains cheap. Callers run it before they move the child into the node, because afterwards
// their own pointer is null.
void TQVLExprParser::Grow(TQVLExprNode* Node, const TQVLExprNode* Child) const {
    if (Child) Node->FTreeHeight = std::max(Node->FTreeHeight, Child->FTreeHeight + 1);
    if (Node->FTreeHeight > MaxExpressionNesting) ErrLineCol(30405, msg::ParseNestingTooDeep);
}

// ---- Expression mode ---------------------------------------------------------------------------

std::unique_ptr<TQVLExprNode> TQVLExprParser::ParseExpression(bool Required) {
    return ParseExpr(Required, false);
}

// Parses one whole expression up to a token that cannot continue it, such as a comma, a closing
// parenthesis of the caller or the end. Each call has its own frame, so parentheses are balanced
// per expression.
NodeP TQVLExprParser::ParseExpr(bool Required, bool ConcatOnly) {
    TNestingGuard guard(*this);
    if (IsRightParen()) return nullptr;
    const int32_t start = Pos();
    TFrame frame;
    NodeP a = ReadOperand(frame, 12524);
    if (!a) {
        // Puts the lexer back where the expression began, so a caller for whom it is optional can
        // try something else from the same token.
        Restore(start);
        if (Required) ErrTok(12525, msg::ParseExpressionExpected);
        return nullptr;
    }
    a = ParseRHS(frame, 0, std::move(a), ConcatOnly);
    // ReadOperand counts an opened parenthesis and SkipClosers its closer. In "(a + b" Opened is 1
    // and Closed still 0 at the end, which is reported here.
    if (frame.Closed < frame.Opened) ErrTok(12518, msg::ParseParenExpected);
    if (frame.Closed > frame.Opened) ErrLineCol(12519, msg::ParseUnexpectedParen);
    if (!a && Required) ErrTok(12525, msg::ParseExpressionExpected);
    return a;
}

NodeP TQVLExprParser::ReadOperand(TFrame& Frame, int32_t ParenCode) {
    if (IsLeftParen()) {
        // A parenthesis is a nesting level of its own: it passes through two guarded routines,
        // as every other level does.
        TNestingGuard guard(*this);
        const int32_t save = Pos();
        if (!Next()) ErrTok(ParenCode, msg::ParseExpressionExpected);
        NodeP n;
        {
            // Within parentheses IN is an ordinary test again, even where the surrounding
            // construct uses it as a separator.
            TSeparatorScope scope(*this, false);
            n = ParseExpr(false, false);
        }
        if (!n) {
            // Nothing stood between the parentheses, as in "()". The lexer goes back to the
            // opening one, and the frame has not counted it yet.
            Restore(save);
            return nullptr;
        }
        ++Frame.Opened;
        SkipClosers(Frame);
        return n;
    }
    NodeP n = ParseOperand(false);
    if (n) SkipClosers(Frame);
    return n;
}

// Takes only closers that this frame has opened; a further one belongs to an enclosing call. In
// "((a))" the innermost frame has opened none and leaves both, the middle one takes the first and
// the outer one the second.
void TQVLExprParser::SkipClosers(TFrame& Frame) {
    while (IsRightParen() && Frame.Closed < Frame.Opened) {
        ++Frame.Closed;
        Next();
    }
}

bool TQVLExprParser::StopsAt(const TOp& Op, bool ConcatOnly) const {
    if (Op.Op == doUNDEFINED) return true;
    // With ConcatOnly just "+" and "||" carry the expression on. ParseLike asks for this, so in "x
    // LIKE 'a' + b AND c" the pattern ends before AND.
    if (ConcatOnly && !Op.Plus && !Op.BarBar) return true;
    // While FInSeparates is set, a plain IN belongs to the construct being parsed and ends the
    // expression; NOT IN is still read as an operator.
    return FInSeparates && Op.Op == doIN;
}

// Extends Lhs with operators of level MinLevel or higher. In "a + b * c" the "*" (3) binds tighter
// than "+" (2), so b * c is built first and becomes the right operand. In "a - b - c" the second
// "-" is not higher than the first, so a - b is built first and the loop goes on with that as Lhs.
NodeP TQVLExprParser::ParseRHS(TFrame& Frame, int32_t MinLevel, NodeP Lhs, bool ConcatOnly) {
    for (;;) {
        const int32_t save = Pos();
        const TOp op = ReadOperator();
        if (StopsAt(op, ConcatOnly) || OpLevel(op) < MinLevel) {
            // ReadOperator may have passed several words, as in IS NOT NULL. An operator that is
            // not taken must be given back whole to the caller, which reads it again.
            Restore(save);
            return Lhs;
        }
        const int32_t level = OpLevel(op);
        // The text ends after the operator. That is right for a test such as "(a) IS NULL"; for an
        // operator with two operands Build raises the error.
        if (!Next()) return Build(op, std::move(Lhs), nullptr);
        const int32_t operandPos = Pos();
        NodeP rhs = ReadOperand(Frame, MinLevel == 0 ? 12535 : 12536);
        // In "(a) IS NULL AND b" no operand starts at AND, so the test is built from Lhs alone and
        // the loop goes on with AND. For an operator that needs two operands, the null right side
        // makes Build raise the error.
        if (!rhs) {
            Restore(operandPos);
            Lhs = Build(op, std::move(Lhs), nullptr);
            continue;
        }
        for (;;) {
            const int32_t save2 = Pos();
            const TOp op2 = ReadOperator();
            // This was only a look ahead: the inner ParseRHS, or the next round of the outer loop,
            // reads the same operator itself.
            Restore(save2);
            if (StopsAt(op2, ConcatOnly) || OpLevel(op2) <= level) break;
            // Passing level + 1 keeps an operator of the current level out of the right operand,
            // which is what makes equal levels group from the left.
            rhs = ParseRHS(Frame, level + 1, std::move(rhs), ConcatOnly);
        }
        Lhs = Build(op, std::move(Lhs), std::move(rhs));
    }
}

// In "a = b || c" the "||" therefore has level 2 against 1 for "=", and a is compared with the
// result of b || c.
int32_t TQVLExprParser::OpLevel(const TOp& Op) {
    // "||" binds as concatenation, whichever node it becomes.
    return Op.BarBar ? Level(doCONCAT) : Level(Op.Op);
}

// A higher number binds tighter. An operator without a case gets 0, the loosest level, so a new
// one needs an entry here.
int32_t TQVLExprParser::Level(TQVLDataOperator Op) {
    switch (Op) {
    case doNOT:
        return 4;
    case doMUL:
    case doDIV:
    case doMOD:
    case doBitwiseNOT:
    case doBitwiseAND:
    case doSHL:
    case doSHR:
        return 3;
    case doADD:
    case doSUB:
    case doCONCAT:
    case doBitwiseOR:
    case doXOR:
        return 2;
    case doEQ:
    case doNE:
    case doGT:
    case doLT:
    case doGE:
    case doLE:
    case doIN:
    case doNOTIN:
    case doBETWEEN:
    case doNOTBETWEEN:
    case doLIKE:
    case doNOTLIKE:
    case doISNULL:
    case doISNOTNULL:
    case doTRUE:
    case doFALSE:
        return 1;
    default:
        return 0;
    }
}

// Reads the operator at the current token and leaves the lexer on its last token, so the caller
// moves on once whether it had one word or three. When there is none, Op stays doUNDEFINED and the
// position is as before.
TQVLExprParser::TOp TQVLExprParser::ReadOperator() {
    TOp r;
    if (AtEnd() || IsRightParen()) return r;
    const int32_t save = Pos();
    auto is = [this](std::u16string_view s) { return IsText(s); };
    if (is(u"<")) r.Op = doLT;
    else if (is(u">")) r.Op = doGT;
    else if (is(u"=") || is(u"==")) r.Op = doEQ;
    else if (is(u"<>") || is(u"!=")) r.Op = doNE;
    else if (is(u"<=")) r.Op = doLE;
    else if (is(u">=")) r.Op = doGE;
    else if (IsRW(rwAND) || is(u"&&")) r.Op = doAND;
    else if (IsRW(rwOR)) r.Op = doOR;
    else if (is(u"||")) {
        r.Op = doOR;
        // The operator is entered as doOR but marked, since only Build knows the operand types
        // that decide between a logical OR and joined text.
        r.BarBar = true;
    } else if (is(u"~")) r.Op = doBitwiseNOT;
    else if (is(u"&")) r.Op = doBitwiseAND;
    else if (is(u"|")) r.Op = doBitwiseOR;
    else if (IsRW(rwSHL) || is(u"<<")) r.Op = doSHL;
    else if (IsRW(rwSHR) || is(u">>")) r.Op = doSHR;
    else if (IsRW(rwXOR) || is(u"^")) r.Op = doXOR;
    else if (is(u"+")) {
        r.Op = doADD;
        r.Plus = true;
    } else if (is(u"-")) r.Op = doSUB;
    else if (is(u"*")) r.Op = doMUL;
    else if (is(u"%") || IsRW(rwMOD)) r.Op = doMOD;
    else if (is(u"/") || IsRW(rwDIV)) r.Op = doDIV;
    else if (IsRW(rwNOT)) {
        // NOT is an operator only together with BETWEEN, IN or LIKE. Before any other word Op
        // stays undefined and the restore below gives NOT back.
        if (Next()) {
            if (IsRW(rwBETWEEN)) r.Op = doNOTBETWEEN;
            else if (IsRW(rwIN)) r.Op = doNOTIN;
            else if (IsRW(rwLIKE)) r.Op = doNOTLIKE;
        }
    } else if (IsRW(rwIS)) {
        if (Next()) {
            if (IsRW(rwNULL) || IsRW(rwUNKNOWN)) r.Op = doISNULL;
            else if (IsRW(rwTRUE)) r.Op = doTRUE;
            else if (IsRW(rwFALSE)) r.Op = doFALSE;
            else if (IsRW(rwNOT) && Next()) {
                if (IsRW(rwNULL) || IsRW(rwUNKNOWN)) r.Op = doISNOTNULL;
                else if (IsRW(rwTRUE)) r.Op = doFALSE;
                else if (IsRW(rwFALSE)) r.Op = doTRUE;
            }
        }
    } else if (IsRW(rwLIKE)) r.Op = doLIKE;
    else if (IsRW(rwIN)) r.Op = doIN;
    else if (IsRW(rwBETWEEN)) r.Op = doBETWEEN;
    if (r.Op == doUNDEFINED) {
        Restore(save);
        return r;
    }
    // A comparison with NULL or an empty quoted string becomes a null test: "a = NULL" reads as IS
    // NULL and "a <> NULL" as IS NOT NULL. Next moves onto the literal, which makes it the
    // operator's last token, so it is not parsed as a right operand.
    if (r.Op == doEQ || r.Op == doNE) {
        TToken next;
        if (FLex.LookNextToken(next) &&
            (IsReservedWord(next, rwNULL) || IsEmptyQuotedString(next))) {
            Next();
            r.Op = r.Op == doEQ ? doISNULL : doISNOTNULL;
        }
    }
    return r;
}

TQVLAdvancedFieldType TQVLExprParser::TypeOf(TQVLExprNode* Node) {
    // The type of the latest sum is remembered, so a long chain such as a + b + c + d need not be
    // asked for its type again at each new term.
    if (Node == FAddChain) return FAddChainType;
    return Node->GetDataType();
}

bool TQVLExprParser::IsStringOperand(TQVLExprNode* Node) {
    return IsStringAdvancedType(TypeOf(Node)) || IsTextFunction(Node);
}

NodeP TQVLExprParser::Concat(NodeP L, NodeP R) {
    auto* existing = dynamic_cast<TQVLExprNodeStringFunction*>(L.get());
    // Joins flatten: 'a' + 'b' + 'c' gives one node with three children instead of two nested
    // ones, so a long join does not use up the height limit. The result type is detected again
    // after each child, since the new one may change it.
    if (existing && existing->Operator == doCONCAT) {
        Grow(existing, R.get());
        existing->AddChild(std::move(R));
        existing->DetectConcatResultType(false);
        return L;
    }
    auto n = std::make_unique<TQVLExprNodeStringFunction>(&FExpr, doCONCAT, nullptr, nullptr,
                                                          attBoth, FExpr.FCaseInsensitive,
                                                          FExpr.FPartialKey);
    n->AddChild(std::move(L));
    n->AddChild(std::move(R));
    Seal(n.get());
    n->DetectConcatResultType(false);
    return n;
}

// Makes the node for an operator and takes over both operands. R must be null for the one-operand
// tests and present for the others; a mismatch raises an error that shows both sides.
NodeP TQVLExprParser::Build(const TOp& Op, NodeP L, NodeP R) {
    const bool ci = FExpr.FCaseInsensitive, pk = FExpr.FPartialKey;
    NodeP result;
    switch (Op.Op) {
    case doEQ:
    case doNE:
    case doGT:
    case doLT:
    case doGE:
    case doLE:
        if (!L || !R) ErrOperands(12528, Op.Op, L.get(), R.get());
        result = Own(new TQVLExprNodeComparison(&FExpr, Op.Op, L.release(), R.release(),
                                                FExpr.F3ValueLogic, ci, pk));
        break;
    case doNOT:
    case doFALSE:
        if (!L || R) ErrOperands(12529, Op.Op, L.get(), R.get());
        result = Own(new TQVLExprNodeBoolean(&FExpr, doNOT, L.release(), ci, pk));
        break;
    case doTRUE:
        if (!L || R) ErrOperands(12529, Op.Op, L.get(), R.get());
        // IS TRUE needs no node of its own: the operand itself is the result.
        return L;
    case doAND:
    case doOR: {
        if (!L || !R) ErrOperands(12530, Op.Op, L.get(), R.get());
        if (Op.Op == doOR) {
            // OR and "||" both arrive here as doOR. Text on either side, by type or as the result
            // of a string function, turns the operation into a concatenation.
            const TQVLAdvancedFieldType tl = TypeOf(L.get()), tr = TypeOf(R.get());
            bool logical = !IsStringAdvancedType(tl) && !IsStringAdvancedType(tr) &&
                           !IsTextFunction(L.get()) && !IsTextFunction(R.get());
            // The "||" token joins text unless both operands are known not to be text.
            if (Op.BarBar && (tl == aftUnknown || tr == aftUnknown)) logical = false;
            if (!logical) return Concat(std::move(L), std::move(R));
        }
        auto* existing = dynamic_cast<TQVLExprNodeBoolean*>(L.get());
        // A chain of the same logical operator stays one node: "a AND b AND c" has three children
        // and grows wider, not higher.
        if (existing && existing->Operator == Op.Op) {
            Grow(existing, R.get());
            existing->AddChild(std::move(R));
            return L;
        }
        result = Own(new TQVLExprNodeBoolean(&FExpr, Op.Op, L.release(), R.release(), ci, pk));
        break;
    }
    case doADD: {
        if (!L || !R) ErrOperands(12530, Op.Op, L.get(), R.get());
        // Text on one side is enough: a number + 'x' becomes a concatenation, not a sum.
        if (IsStringOperand(L.get()) || IsStringOperand(R.get()))
            return Concat(std::move(L), std::move(R));
        // Worked out before the operands are moved, because L and R are empty afterwards. The left
        // type is the remembered one when L is the latest sum.
        const TQVLAdvancedFieldType type =
            PromoteAdvancedFieldTypes(TypeOf(L.get()), R->GetDataType());
        auto* existing = dynamic_cast<TQVLExprNodeArithmetic*>(L.get());
        if (existing && existing->Operator == doADD && existing->GetChildrenCount() > 1) {
            Grow(existing, R.get());
            existing->AddChild(std::move(R));
            FAddChain = existing;
            FAddChainType = type;
            return L;
        }
        auto n = std::make_unique<TQVLExprNodeArithmetic>(&FExpr, doADD, L.release());
        n->AddChild(std::move(R));
        n->FCaseInsensitive = ci;
        n->FPartialKey = pk;
        Seal(n.get());
        FAddChain = n.get();
        FAddChainType = type;
        return n;
    }
    case doSUB:
    case doMUL:
    case doDIV:
    case doMOD:
    case doBitwiseAND:
    case doBitwiseOR:
    case doSHL:
    case doSHR:
    case doXOR: {
        const bool bitwise = Op.Op != doSUB && Op.Op != doMUL && Op.Op != doDIV && Op.Op != doMOD;
        if (!L || !R) ErrOperands(bitwise ? 12546 : 12530, Op.Op, L.get(), R.get());
        // These operators are not flattened: "a - b - c" nests as (a - b) - c, so each further one
        // adds a level towards the height limit.
        auto n = std::make_unique<TQVLExprNodeArithmetic>(&FExpr, Op.Op, L.release());
        n->AddChild(std::move(R));
        n->FCaseInsensitive = ci;
        n->FPartialKey = pk;
        result = std::move(n);
        break;
    }
    case doISNULL:
    case doISNOTNULL:
        if (!L || R) ErrOperands(12532, Op.Op, L.get(), R.get());
        result = Own(new TQVLExprNodeBoolean(&FExpr, Op.Op, L.release(), ci, pk));
        break;
    case doBitwiseNOT: {
        if (!L || R) ErrOperands(12545, Op.Op, L.get(), R.get());
        auto n = std::make_unique<TQVLExprNodeArithmetic>(&FExpr, doBitwiseNOT, L.release());
        n->FCaseInsensitive = ci;
        n->FPartialKey = pk;
        result = std::move(n);
        break;
    }
    default:
        // IN, BETWEEN and LIKE exist only as postfix forms of an operand.
        return nullptr;
    }
    // The cases that returned above have set the height already through Seal or Grow, or have made
    // no new node.
    Seal(result.get());
    return result;
}

// ---- Operand mode ------------------------------------------------------------------------------

NodeP TQVLExprParser::ParseOperand(bool Required, bool Postfix) {
    TNestingGuard guard(*this);
    if (AtEnd() || IsRightParen()) {
        if (Required && AtEnd()) ErrTok(12527, msg::ParseExpressionExpected);
        return nullptr;
    }
    const int32_t start = Pos();
    const bool ci = FExpr.FCaseInsensitive, pk = FExpr.FPartialKey;
    NodeP n;
    if (IsRW(rwNOT) || IsText(u"!")) {
        if (!Next()) ErrTok(12520, msg::ParseExpressionExpected);
        if (IsRW(rwEXISTS)) {
            // Goes back so that ParseExists reads the NOT itself; the negation then becomes a flag
            // of the sub-query node instead of a node around it.
            Restore(start);
            n = ParseExists();
        } else {
            NodeP operand = ParseExpr(true, false);
            n = Own(new TQVLExprNodeBoolean(&FExpr, doNOT, operand.release(), ci, pk));
            Seal(n.get());
        }
    } else if (IsText(u"~")) {
        if (!Next()) ErrTok(12521, msg::ParseExpressionExpected);
        NodeP operand = ParseExpr(true, false);
        auto a = std::make_unique<TQVLExprNodeArithmetic>(&FExpr, doBitwiseNOT, operand.release());
        a->FCaseInsensitive = ci;
        a->FPartialKey = pk;
        Seal(a.get());
        n = std::move(a);
    } else if (IsText(u"+")) {
        // A sign binds to its primary: the postfix tests that follow apply to the signed value.
        if (!Next()) ErrTok(12522, msg::ParseExpressionExpected);
        // A plus sign makes no node; the signed operand is returned as it is.
        n = ParseOperand(true, false);
    } else if (IsText(u"-")) {
        if (!Next()) ErrTok(12523, msg::ParseExpressionExpected);
        NodeP operand;
        // The parenthesis is opened and closed here because ParseOperand has no frame to count it
        // in. In "-(a + b) * c" the minus takes a + b, and the caller then multiplies the negated
        // value.
        if (IsLeftParen()) {
            if (!Next()) ErrTok(12537, msg::ParseExpressionExpected);
            {
                TSeparatorScope scope(*this, false);
                operand = ParseExpr(true, false);
            }
            if (!IsRightParen()) ErrTok(12518, msg::ParseParenExpected);
            Next();
        } else {
            operand = ParseOperand(true, false);
        }
        auto a = std::make_unique<TQVLExprNodeArithmetic>(&FExpr, doSUB, operand.release());
        a->FCaseInsensitive = ci;
        a->FPartialKey = pk;
        Seal(a.get());
        n = std::move(a);
    } else {
        n = ParsePrimary();
    }
    if (!n) {
        Restore(start);
        if (Required) ErrTok(12527, msg::ParseExpressionExpected);
        return nullptr;
    }
    return Postfix ? ParsePostfix(std::move(n)) : std::move(n);
}

NodeP TQVLExprParser::ParsePrimary() {
    if (IsRW(rwNULL)) {
        auto c = std::make_unique<TQVLExprNodeConst>(&FExpr, true, false);
        // NULL has no type of its own, so the constant is given an empty signed 32-bit value.
        c->Value.Clear(bftSignedInt32);
        Next();
        return c;
    }
    if (IsRW(rwTRUE) || IsRW(rwFALSE)) {
        auto c = std::make_unique<TQVLExprNodeConst>(&FExpr, true, false);
        c->Value.SetAsBoolean(IsRW(rwTRUE));
        Next();
        return c;
    }
    if (Tok().TokenType == tktParameter) return ParseParameter();
    if (IsRW(rwEXISTS)) return ParseExists();
    if (Tok().TokenType == tktInt || Tok().TokenType == tktFloat) return ParseNumber();
    if (Tok().TokenType == tktQuotedString) return ParseQuotedString();
    if (IsSubQueryStart()) return ParseSubQuery(doSubQuery, doEQ, nullptr, false);
    if (Tok().TokenType == tktReservedWord) {
        if (NodeP f = ParseFunction()) return f;
    }
    if (Tok().TokenType == tktString && Tok().Text.size() == 12 &&
        FindReservedWord(u"LAST" + Tok().Text.substr(5)) == rwLAST_AUTOINC &&
        (Tok().Text[4] == u'_')) {
        TToken next;
        // Only a following parenthesis makes the word a function call; without one it is read as a
        // variable or field name like any other.
        if (FLex.LookNextToken(next) && next.TokenType == tktLeftParenthesis)
            return ParseLastAutoinc();
    }
    return ParseFieldOrVariable();
}

NodeP TQVLExprParser::ParseParameter() {
    // A routine's text is parsed again without parameter values (first use after a reload):
    // a parameter there would read NULL without a word.
    if (FExpr.LStoredFunction != nullptr)
        throw EQVLException(50892, msg::SFMParamInBody,
                            {WideToUtf8(Tok().Text), Tok().LineNum, Tok().ColumnNum});
    auto c = std::make_unique<TQVLExprNodeConst>(&FExpr, true, false);
    c->SetParamName(Tok().Text);
    c->SetIsParameter(true);
    const TQVLVariant* value = Tok().ParamValue.get();
    if (value == nullptr || value->GetDataType() == bftUnknown) {
        // Scanned without a parameter list (a filter), or a name the list lacks: a NULL
        // placeholder that UpdateExpressionParams fills later.
        c->Value.Clear(bftSignedInt32);
    } else if (value->GetIsNull()) {
        c->Value.Clear(value->GetDataType());
    } else {
        c->Value.Assign(value, true, true);
        // Wide text is put up for narrowing, much as quoted constants are stored narrow when they
        // fit; BLOB types are left in their own form.
        if (IsWideBaseType(c->Value.GetDataType()) && !IsBLOBBaseType(c->Value.GetDataType()))
            c->Value.ConvertWideStringToAnsiStringIfNotUnicode();
    }
    Next();
    return c;
}

NodeP TQVLExprParser::ParseNumber() {
    auto c = std::make_unique<TQVLExprNodeConst>(&FExpr, true, false);
    const std::string text = WideToAnsi(Tok().Text);
    if (Tok().TokenType == tktInt) {
        if (text.empty()) {
            c->Value.Clear(bftSignedInt64);
        } else {
            int64_t v = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // The whole text must be used up and the value must fit: 9223372036854775807 is
            // accepted, while 9223372036854775808 is out of range.
            if (ec != std::errc() || end != text.data() + text.size())
                ErrTok(30408, msg::ParseNumberOutOfRange);
            c->Value.SetAsInt64(v);
        }
    } else {
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would make a good number fail. A text such as "1e999" is then refused.
        errno = 0;
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) ||
            errno == ERANGE)
            ErrTok(30408, msg::ParseNumberOutOfRange);
        c->Value.SetAsDouble(v);
    }
    Next();
    return c;
}

NodeP TQVLExprParser::ParseQuotedString() {
    auto c = std::make_unique<TQVLExprNodeConst>(&FExpr, true, false);
    SetTextConstant(c->Value, Tok().Text);
    Next();
    return c;
}

// Tries a stored-function call first, then a variable, then a field, so a variable hides a field
// of the same name. Bracketed and back-quoted names skip the first two and can still reach that
// field.
NodeP TQVLExprParser::ParseFieldOrVariable() {
    const TTokenType kind = Tok().TokenType;
    if (kind != tktString && kind != tktBracketedString && kind != tktBackQuotedString &&
        kind != tktReservedWord)
        return nullptr;
    // Operator symbols are words of the lexer too, but never names.
    if (kind == tktString && !Tok().Text.empty()) {
        const char16_t c = Tok().Text[0];
        // Characters from 128 up are accepted, so names may begin with a letter outside ASCII; a
        // symbol such as "*" is turned away.
        const bool nameStart = c >= 128 || c == u'_' || c == u'@' || c == u'#' || c == u'$' ||
                               (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                               (c >= u'A' && c <= u'Z');
        if (!nameStart) return nullptr;
    }
    std::shared_ptr<TQVLExprNodeMaker> maker = GetExprNodeMaker();
    if (kind == tktString || (kind == tktReservedWord && IsRW(rwRESULT))) {
        if (maker) {
            if (NodeP call = maker->MakeStoredFunctionCall(FExpr)) {
                // The maker has moved the lexer past the call on its own, so the expression's
                // current token must be fetched again.
                FLex.GetCurrentToken(FExpr.Token);
                return call;
            }
        }
        const WideString name = Tok().Text;
        if (maker) {
            if (NodeP v = maker->MakeVariable(FExpr, name)) {
                Next();
                return v;
            }
        } else if (!name.empty() && name[0] == u'@') {
            // Without a maker only a leading '@' shows for certain that a variable is meant; other
            // names go on and are taken as fields.
            ErrNoMaker("variables are");
        }
    }
    const int32_t start = Pos();
    WideString table, field = Tok().Text;
    bool reserved = kind == tktReservedWord;
    Next();
    if (Tok().TokenType == tktDot) {
        table = field;
        Next();
        field = Tok().Text;
        // Only the last part decides: a reserved word may stand before the dot as the table name,
        // but is refused as the field.
        reserved = Tok().TokenType == tktReservedWord;
        if (AtEnd() || IsLeftParen() || IsRightParen() || IsComma()) {
            Restore(start);
            return nullptr;
        }
        Next();
    }
    // A name followed by "(" would be a call, and no function has claimed it, so it must not turn
    // into a field. The caller gets null with the lexer back on the name.
    if (reserved || IsLeftParen()) {
        Restore(start);
        return nullptr;
    }
    return std::make_unique<TQVLExprNodeField>(&FExpr, FExpr.LCursor, field, table);
}

// Only looks ahead and leaves the lexer in place. It accepts SELECT itself or one parenthesis
// directly before it.
bool TQVLExprParser::IsSubQueryStart() const {
    if (IsRW(rwSELECT)) return true;
    if (!IsLeftParen()) return false;
    TToken next;
    return FLex.LookNextToken(next) && IsReservedWord(next, rwSELECT);
}

NodeP TQVLExprParser::ParseSubQuery(TQVLDataOperator SubQueryOp, TQVLDataOperator CompareOp,
                                    NodeP Source, bool NotFlag) {
    std::shared_ptr<TQVLExprNodeMaker> maker = GetExprNodeMaker();
    if (!maker) ErrNoMaker("sub-queries are");
    // A parenthesis passed here is also closed here. When ReadOperand has already passed it, the
    // current token is SELECT and the closer is left for that frame.
    const bool paren = IsLeftParen();
    if (paren) Next();
    NodeP n = maker->MakeSubQuery(FExpr, SubQueryOp, CompareOp, std::move(Source), NotFlag);
    FLex.GetCurrentToken(FExpr.Token);
    if (!n) ErrTok(12527, msg::ParseExpressionExpected);
    // The query ends where its parenthesis closes: anything else is a fault of the command, not
    // the start of the next operand.
    if (paren) {
        if (!IsRightParen()) ErrExpected(50791, ")");
        Next();
    }
    return n;
}

// Accepts the position on NOT or on EXISTS, since ParseOperand and ParsePrimary call it from
// either one.
NodeP TQVLExprParser::ParseExists() {
    bool notFlag = false;
    if (IsRW(rwNOT) || IsText(u"!")) {
        notFlag = true;
        Next();
    }
    if (!IsRW(rwEXISTS)) ErrTok(12527, msg::ParseExpressionExpected);
    if (!Next() || !IsSubQueryStart()) ErrTok(12527, msg::ParseExpressionExpected);
    return ParseSubQuery(doSubQueryEXISTS, doEQ, nullptr, notFlag);
}

NodeP TQVLExprParser::ParsePostfix(NodeP Operand) {
    const int32_t save = Pos();
    const TOp op = ReadOperator();
    if (FInSeparates && op.Op == doIN) {
        Restore(save);
        return Operand;
    }
    switch (op.Op) {
    case doISNULL:
    case doISNOTNULL:
    case doTRUE:
    case doFALSE: {
        // The lexer still stands on the last word of the test, such as NULL, so one more step is
        // needed to leave it.
        NodeP n = Build(op, std::move(Operand), nullptr);
        Next();
        return n;
    }
    case doIN:
    case doNOTIN:
        return ParseInList(op.Op, std::move(Operand));
    case doBETWEEN:
    case doNOTBETWEEN:
        return ParseBetween(op.Op, std::move(Operand));
    case doLIKE:
    case doNOTLIKE:
        return ParseLike(op.Op, std::move(Operand));
    default:
        break;
    }
    // A comparison is taken here only before ANY, SOME or ALL, where the right side is a sub-query
    // and not an operand. For a plain "a = b" the lexer goes back to the operator and ParseRHS
    // handles it.
    if (IsComparison(op.Op) && Next()) {
        bool notFlag = false;
        if (IsRW(rwNOT)) {
            notFlag = true;
            Next();
        }
        TQVLDataOperator sub = doUNDEFINED;
        if (IsRW(rwANY) || IsRW(rwSOME)) sub = doSubQueryANY;
        else if (IsRW(rwALL)) sub = doSubQueryALL;
        if (sub != doUNDEFINED) {
            Next();
            if (!IsSubQueryStart()) ErrTok(12527, msg::ParseExpressionExpected);
            return ParseSubQuery(sub, op.Op, std::move(Operand), notFlag);
        }
    }
    Restore(save);
    return Operand;
}

NodeP TQVLExprParser::ParseInList(TQVLDataOperator Op, NodeP Operand) {
    if (!Next()) ErrTok(12538, msg::ParseExpressionExpected);
    if (IsSubQueryStart())
        return ParseSubQuery(doSubQueryIN, doEQ, std::move(Operand), Op == doNOTIN);
    if (!IsLeftParen()) ErrTok(12538, msg::ParseExpressionExpected);
    Next();
    auto n = std::make_unique<TQVLExprNodeBoolean>(&FExpr, Op, true, false);
    // The tested operand goes in first and the list values follow: "x IN (1, 2)" has the children
    // x, 1 and 2.
    n->AddChild(std::move(Operand));
    {
        TSeparatorScope scope(*this, false);
        for (;;) {
            // Refuses both "()" and a comma before the closer. ParseExpr returns null at a closing
            // parenthesis even when an expression is required, so the test has to come first.
            if (IsRightParen() || AtEnd()) ErrTok(12538, msg::ParseExpressionExpected);
            n->AddChild(ParseExpr(true, false));
            if (IsComma()) {
                Next();
            } else if (IsRightParen()) {
                break;
            } else {
                ErrTok(12538, msg::ParseExpressionExpected);
            }
        }
    }
    Next();
    Seal(n.get());
    return n;
}

// Without parentheses a bound is a single operand. ParseExpr would take the AND of "BETWEEN 1 AND
// 5" for the logical operator, so a computed bound has to be written as (1 + 2).
NodeP TQVLExprParser::ParseBetweenBound(int32_t ParenCode) {
    if (IsLeftParen()) {
        if (!Next()) ErrTok(ParenCode, msg::ParseExpressionExpected);
        NodeP n;
        {
            TSeparatorScope scope(*this, false);
            n = ParseExpr(true, false);
        }
        if (IsRightParen()) Next();
        return n;
    }
    return ParseOperand(false);
}

NodeP TQVLExprParser::ParseBetween(TQVLDataOperator Op, NodeP Operand) {
    if (!Next()) ErrTok(12539, msg::ParseExpressionExpected);
    NodeP low = ParseBetweenBound(12533);
    if (!low || !IsRW(rwAND)) ErrTok(12539, msg::ParseExpressionExpected);
    if (!Next()) ErrTok(12539, msg::ParseExpressionExpected);
    NodeP high = ParseBetweenBound(12534);
    if (!high) ErrTok(12539, msg::ParseExpressionExpected);
    // The order of the operands is fixed: tested value, low bound, high bound.
    NodeP n = Own(new TQVLExprNodeBoolean(&FExpr, Op, Operand.release(), low.release(),
                                          high.release(), FExpr.FCaseInsensitive,
                                          FExpr.FPartialKey));
    Seal(n.get());
    return n;
}

NodeP TQVLExprParser::ParseLike(TQVLDataOperator Op, NodeP Operand) {
    if (!Next()) ErrTok(12540, msg::ParseExpressionExpected);
    NodeP pattern;
    if (IsLeftParen()) {
        if (!Next()) ErrTok(12544, msg::ParseExpressionExpected);
        TSeparatorScope scope(*this, false);
        // In parentheses the pattern may use every operator, because the closer marks its end.
        pattern = ParseExpr(false, false);
        if (IsRightParen()) Next();
    } else {
        // Without parentheses only joins belong to the pattern, so a following AND or OR is left
        // for the surrounding expression.
        pattern = ParseExpr(false, true);
    }
    if (!pattern) ErrTok(12540, msg::ParseExpressionExpected);
    NodeP n = Own(new TQVLExprNodeBoolean(&FExpr, Op, Operand.release(), pattern.release(),
                                          FExpr.FCaseInsensitive, FExpr.FPartialKey));
    if (IsRW(rwESCAPE)) {
        if (!Next()) ErrTok(12540, msg::ParseExpressionExpected);
        NodeP escape = ParseOperand(false);
        if (!escape) ErrTok(12540, msg::ParseExpressionExpected);
        n->AddChild(std::move(escape));
    }
    // Sealed only now, so that the height takes in the escape operand when there is one.
    Seal(n.get());
    return n;
}

} // namespace qvl
