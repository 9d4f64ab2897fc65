// The SQL lexer: cuts a script into commands (at each ';' outside parentheses) and each command
// into tokens, binding ':name' parameters to the statement's parameter list while it scans.
// Also the token predicates every parser shares and the rewriting of '?' placeholders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/reserved_words.h"
#include "core/sql_params.h"
#include "core/variant.h"

namespace qvl {

// Token kinds; parsers test the ordinals as sets.
enum TTokenType : uint8_t {
    tktNone,             // 0: no token (past the last one)
    tktString,           // 1: unquoted word or operator symbol that is not a keyword
    tktQuotedString,     // 2: '...' or "..."
    tktBracketedString,  // 3: [...]
    tktInt,              // 4: integer, also a hexadecimal literal given in decimal
    tktFloat,            // 5: a number holding '.' or E
    tktReservedWord,     // 6: a word of the reserved-word table
    tktParameter,        // 7: ':' followed by a name or a quoted name
    tktLeftParenthesis,  // 8
    tktRightParenthesis, // 9
    tktComma,            // 10
    tktDot,              // 11: '.' outside a number
    tktBackQuotedString, // 12: `...`
    tktAssign            // 13: ':='
};

// One token. Copies share the parameter value.
struct TToken {
    TTokenType TokenType = tktNone;
    uint8_t Parameter = 0; // began with ':' and a name
    TReservedWord ReservedWord = rwNone;
    std::u16string Text;
    std::shared_ptr<TQVLVariant> ParamValue; // tktParameter scanned with a parameter list
    int32_t LineNum = 0;
    int32_t ColumnNum = 0;
};

struct TSQLCommand {
    std::vector<TToken> Tokens;
    int32_t NumTokens = 0;
    int32_t CurrentTokenNo = 0;
};

class TQVLLexer {
public:
    // Keeps the script and the parameter list (may be nullptr, not owned).
    TQVLLexer(const std::u16string& SQLScript, const TQVLSQLParams* SQLParams);
    // Overwrites the script and the token texts with 0xFF before releasing them.
    ~TQVLLexer();
    TQVLLexer(const TQVLLexer&) = delete;
    TQVLLexer& operator=(const TQVLLexer&) = delete;

    // Scans the next command that holds a token, skipping commands of only blanks and comments.
    // False at the end of the script. The previous command's token texts are wiped first.
    // Raises 30059-30063 for a malformed command.
    bool GetNextCommand();

    // The token at CurrentTokenNo (resp. the one after it). Past the end only Token.TokenType
    // is set (to tktNone) and the result is false.
    bool GetCurrentToken(TToken& Token) const;
    bool LookNextToken(TToken& Token) const;
    // LookNextToken, then moves forward in every case.
    bool GetNextToken(TToken& Token);
    int32_t GetCurrentTokenNo() const noexcept { return FCurrentCommand.CurrentTokenNo; }
    bool SetCurrentTokenNo(int32_t TokenNo, TToken& Token);
    // Cuts (or extends) the current command to NewNumTokens tokens and rewinds to token 0.
    void SetNumTokensInCurrentCommand(int32_t NewNumTokens);
    // Replaces Count tokens of the current command from First on by NewTokens (texts of the
    // replaced tokens wiped, their parameter values released) and rewinds to token 0.
    void ReplaceTokensInCurrentCommand(int32_t First, int32_t Count, std::vector<TToken> NewTokens);
    int32_t GetNumTokens() const noexcept { return FCurrentCommand.NumTokens; }
    int32_t GetCurrentCommandNo() const noexcept { return FCurrentCommandNo; }

    // Source-text marks: the raw text of statements from the mark to the scan position.
    void StartSaveScript();
    std::u16string StopSaveScript(bool GetResult);

    // The most queries the current command nests inside one another: the deepest run of open
    // parentheses that each open a query ("(" directly followed by SELECT). One pass over the
    // tokens, so a caller can refuse a command nested too deeply before parsing it.
    int32_t QueryNestingDepth() const;

    // The current token is a comparison, AND, OR, BETWEEN, IN, IS, LIKE or NOT LIKE.
    bool QVLIsBoooleanOperator() const;

private:
    void ClearCurrentCommand();
    bool ScanCommand();
    void StartToken(char16_t c);
    void ReadQuoted(char16_t Close);
    void ContinueToken(char16_t c);
    void EndToken();
    void EndOfCommandChecks();
    void Advance(char16_t c) noexcept;
    [[noreturn]] void InvalidNumericSymbol(char16_t c) const;
    TToken& Current() { return FCurrentCommand.Tokens.back(); }

    std::u16string FSQL;
    const TQVLSQLParams* FSQLParams;
    int32_t FSQLScriptLength;
    int32_t FCurrentPos = 0;
    int32_t FCurrentCommandNo = -1;
    TSQLCommand FCurrentCommand;
    bool FSaveScript = false;
    int32_t FSaveScriptStart = -1;
    int32_t line = 1;
    int32_t token = 0;
    int32_t column = 1;

    // Scanner state of the command being scanned.
    struct TScanState {
        bool InToken = false;
        bool Started = false;
        bool Hex = false;       // the token in progress is a hexadecimal literal
        char16_t HexMarker = 0; // '$' or 'x'
        int32_t HexDigits = 0;  // significant digits read
        char16_t Prev = u' ';
        int32_t Depth = 0;
        int32_t OpenLine = 0, OpenColumn = 0;
        int32_t CloseLine = 0, CloseColumn = 0;
        int32_t QuoteLine = 0, QuoteColumn = 0;
        bool Unterminated = false;
    } FScan;
};

// Tab, CR, LF and space; nothing else is white space.
bool IsBlankChar(char16_t c) noexcept;

// Token predicates.
bool IsReservedWord(const TToken& Token, TReservedWord Word); // rwNone: any keyword
bool IsStringToken(const TToken& Token);
bool IsQuotedToken(const TToken& Token);
bool IsEmptyQuotedString(const TToken& Token);
bool IsUnquotedText(const TToken& Token, std::u16string_view S);

// The keyword whose text equals Word upper-cased, or rwNone.
TReservedWord FindReservedWord(std::u16string_view Word);

// Rewrites '?' placeholders into :QVL_MS_Param0, :QVL_MS_Param1, ...: the result is the script's
// tokens, each followed by a blank, and "; " after each command. A script without '?' comes
// back unchanged.
std::u16string ReplacePositionalParams(const std::u16string& SQL);

} // namespace qvl
