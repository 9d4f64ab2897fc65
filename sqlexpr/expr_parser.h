// The expression parser: turns the tokens of one command, read through the expression's lexer,
// into a tree of expression nodes. Used by TQVLExpression's parse entry points only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sqlexpr/expression.h"

namespace qvl {

class TQVLExprParser {
public:
    explicit TQVLExprParser(TQVLExpression& Expression);

    // One expression in expression mode at the current token; none when nothing can be parsed
    // (12525 instead when Required).
    std::unique_ptr<TQVLExprNode> ParseExpression(bool Required);

private:
    using NodeP = std::unique_ptr<TQVLExprNode>;

    // An operator as read at the current token.
    struct TOp {
        TQVLDataOperator Op = doUNDEFINED;
        bool BarBar = false; // the "||" token
        bool Plus = false;   // the "+" token
    };
    // Parentheses consumed and skipped by one expression-mode call.
    struct TFrame {
        int32_t Opened = 0;
        int32_t Closed = 0;
    };
    // Bounds the recursion of the parser.
    class TNestingGuard {
    public:
        explicit TNestingGuard(TQVLExprParser& Parser);
        ~TNestingGuard() { --FParser.FNesting; }
        TNestingGuard(const TNestingGuard&) = delete;
        TNestingGuard& operator=(const TNestingGuard&) = delete;

    private:
        TQVLExprParser& FParser;
    };

    // Sets whether IN separates arguments for its lifetime and restores the flag afterwards:
    // POSITION's parentheses turn it on; any inner parentheses, CASE ... END and function
    // argument list turn it off.
    class TSeparatorScope {
    public:
        TSeparatorScope(TQVLExprParser& Parser, bool InSeparates)
            : FParser(Parser), FSaved(Parser.FInSeparates) {
            FParser.FInSeparates = InSeparates;
        }
        ~TSeparatorScope() { FParser.FInSeparates = FSaved; }
        TSeparatorScope(const TSeparatorScope&) = delete;
        TSeparatorScope& operator=(const TSeparatorScope&) = delete;

    private:
        TQVLExprParser& FParser;
        bool FSaved;
    };

    // ---- Tokens -------------------------------------------------------------------------------
    bool Next();
    int32_t Pos() const;
    void Restore(int32_t P);
    bool AtEnd() const { return Tok().TokenType == tktNone; }
    bool IsRW(TReservedWord W) const { return IsReservedWord(Tok(), W); }
    bool IsText(std::u16string_view S) const { return IsUnquotedText(Tok(), S); }
    bool IsLeftParen() const { return Tok().TokenType == tktLeftParenthesis; }
    bool IsRightParen() const { return Tok().TokenType == tktRightParenthesis; }
    bool IsComma() const { return Tok().TokenType == tktComma; }
    const TToken& Tok() const { return FExpr.Token; }

    // ---- Errors -------------------------------------------------------------------------------
    [[noreturn]] void ErrTok(int32_t Code, std::string_view Message) const;
    [[noreturn]] void ErrExpected(int32_t Code, std::string_view Expected) const;
    [[noreturn]] void ErrArg(int32_t Code, std::string_view Function) const;
    [[noreturn]] void ErrLineCol(int32_t Code, std::string_view Message) const;
    [[noreturn]] void ErrOperands(int32_t Code, TQVLDataOperator Op, const TQVLExprNode* L,
                                  const TQVLExprNode* R) const;
    [[noreturn]] void ErrNoMaker(std::string_view What) const;
    void Expect(bool Condition, int32_t Code, std::string_view Expected) const {
        if (!Condition) ErrExpected(Code, Expected);
    }

    // ---- Expression mode ----------------------------------------------------------------------
    NodeP ParseExpr(bool Required, bool ConcatOnly);
    NodeP ReadOperand(TFrame& Frame, int32_t ParenCode);
    void SkipClosers(TFrame& Frame);
    NodeP ParseRHS(TFrame& Frame, int32_t MinLevel, NodeP Lhs, bool ConcatOnly);
    TOp ReadOperator();
    // Whether Op ends the expression at this point (concatenation-only mode, IN as a separator).
    bool StopsAt(const TOp& Op, bool ConcatOnly) const;
    static int32_t Level(TQVLDataOperator Op);
    static int32_t OpLevel(const TOp& Op);
    NodeP Build(const TOp& Op, NodeP L, NodeP R);
    NodeP Concat(NodeP L, NodeP R);
    bool IsStringOperand(TQVLExprNode* Node);
    TQVLAdvancedFieldType TypeOf(TQVLExprNode* Node);
    // Sets the node's height from its children; 30405 above the limit.
    void Seal(TQVLExprNode* Node) const;
    void Grow(TQVLExprNode* Node, const TQVLExprNode* Child) const;

    // ---- Operand mode -------------------------------------------------------------------------
    // An operand with its prefixes; Postfix adds the postfix tests that follow it (a sign's
    // operand goes without, so that the tests apply to the signed value).
    NodeP ParseOperand(bool Required, bool Postfix = true);
    NodeP ParsePrimary();
    NodeP ParsePostfix(NodeP Operand);
    NodeP ParseInList(TQVLDataOperator Op, NodeP Operand);
    NodeP ParseBetween(TQVLDataOperator Op, NodeP Operand);
    NodeP ParseLike(TQVLDataOperator Op, NodeP Operand);
    NodeP ParseBetweenBound(int32_t ParenCode);
    NodeP ParseFieldOrVariable();
    NodeP ParseParameter();
    NodeP ParseNumber();
    NodeP ParseQuotedString();
    bool IsSubQueryStart() const;
    NodeP ParseSubQuery(TQVLDataOperator SubQueryOp, TQVLDataOperator CompareOp, NodeP Source,
                        bool NotFlag);
    NodeP ParseExists();

    // ---- Functions and special forms ----------------------------------------------------------
    // A required argument: A (Code) when none stands here. IN is no separator inside it.
    NodeP Arg(int32_t Code, std::string_view Function);
    NodeP ParseFunction();
    NodeP ParseAggregate(TQVLDataOperator Op);
    NodeP ParseCountAll();
    NodeP ParseCast();
    NodeP ParsePosition();
    NodeP ParseLength();
    NodeP ParseLastAutoinc();
    NodeP ParseIsNull();
    NodeP ParseNullIf();
    NodeP ParseCoalesce();
    NodeP ParseCase();
    NodeP ParseStringFunction(TQVLDataOperator Op);
    NodeP ParseTrim();
    NodeP ParseConcatOrRepeat(TQVLDataOperator Op);
    NodeP ParseToString();
    NodeP ParseSubstring();
    NodeP ParseReplace();
    NodeP ParseToBlob();
    NodeP ParseToDate();
    NodeP ParseExtract();
    NodeP ParseDatePartFunction(TQVLDataOperator Op);
    NodeP ParseDateAdd();
    NodeP ParseDateDiff();
    NodeP ParseNumericFunction(TQVLDataOperator Op);
    TQVLDatePart ReadDatePart(std::string_view Function) const;
    std::string FunctionName() const;

    TQVLExpression& FExpr;
    TQVLLexer& FLex;
    int32_t FNesting = 0;
    bool FInSeparates = false; // IN separates POSITION's arguments here
    // The addition chain built last and its result type, so that a long a + b + c ... chain
    // does not ask the types of all its children again for every operand.
    TQVLExprNode* FAddChain = nullptr;
    TQVLAdvancedFieldType FAddChainType = aftUnknown;
};

} // namespace qvl
