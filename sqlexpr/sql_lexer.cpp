/*
 * Cuts a script into commands at semicolons outside parentheses, and each command into typed
 * tokens with line and column. GetNextCommand drives ScanCommand, which passes characters to
 * StartToken, ContinueToken, ReadQuoted and EndToken; these share FScan, the script position and
 * the token list. EndToken settles a token's final type, telling floats, parameters and keywords
 * apart. Each call of GetNextCommand discards the previous command's tokens, so callers must be
 * done with them first. ReplacePositionalParams runs its own lexer over a script to turn ? marks
 * into named parameters.
 */
#include "sqlexpr/sql_lexer.h"

#include <algorithm>
#include <unordered_map>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"

namespace qvl {

namespace {

constexpr char16_t LF = u'\n';
constexpr char16_t CR = u'\r';

bool IsDigit(char16_t c) noexcept {
    return c >= u'0' && c <= u'9';
}

bool IsHexLetter(char16_t c) noexcept {
    return (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// The 0 for other characters is never reached from EndToken, since ContinueToken lets nothing but
// hexadecimal digits into such a number.
int HexValue(char16_t c) noexcept {
    if (IsDigit(c)) return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return 0;
}

bool IsQuoteChar(char16_t c) noexcept {
    return c == u'\'' || c == u'"' || c == u'[' || c == u'`';
}

// The keyword table by text; the first entry wins should a text repeat.
const std::unordered_map<std::u16string_view, TReservedWord>& KeywordsByText() {
    // Built on the first call, once even if several threads arrive together. The keys are views
    // into ReservedWords, so that table's text must outlive the map.
    static const auto map = [] {
        std::unordered_map<std::u16string_view, TReservedWord> m;
        for (int i = 0; i < ReservedWordCount; ++i)
            m.emplace(ReservedWords[i], static_cast<TReservedWord>(i));
        return m;
    }();
    return map;
}

} // namespace

// Other Unicode spaces are not blanks here: they do not end a token and can become part of a word.
bool IsBlankChar(char16_t c) noexcept {
    return c == u'\t' || c == CR || c == LF || c == u' ';
}

TReservedWord FindReservedWord(std::u16string_view Word) {
    if (Word.empty()) return rwNone;
    const auto& map = KeywordsByText();
    // The lookup is by upper-cased text, so select and Select both find SELECT; the table's
    // entries must therefore be in upper case.
    auto it = map.find(WideUpper(Word));
    return it == map.end() ? rwNone : it->second;
}

// ---------------------------------------------------------------------------------------------
// Lexer

TQVLLexer::TQVLLexer(const std::u16string& SQLScript, const TQVLSQLParams* SQLParams)
    : FSQL(SQLScript), FSQLParams(SQLParams),
      // Positions are 32-bit: a script beyond that is scanned up to the limit.
      FSQLScriptLength(static_cast<int32_t>(std::min<size_t>(SQLScript.size(), INT32_MAX))) {}

TQVLLexer::~TQVLLexer() {
    ClearCurrentCommand();
    WipeWideString(FSQL, false);
}

// Texts pass through WipeWideString before the tokens are destroyed. Resetting ParamValue drops
// this token's share of the value; copies of the token handed out earlier keep theirs.
void TQVLLexer::ClearCurrentCommand() {
    for (TToken& t : FCurrentCommand.Tokens) {
        t.ParamValue.reset();
        WipeWideString(t.Text, false);
    }
    FCurrentCommand.Tokens.clear();
    FCurrentCommand.NumTokens = 0;
    FCurrentCommand.CurrentTokenNo = 0;
}

bool TQVLLexer::GetNextCommand() {
    ClearCurrentCommand();
    // Counts calls rather than commands found: empty commands skipped below do not raise it, and
    // the final call that returns false does.
    ++FCurrentCommandNo;
    // A command of only blanks and comments is skipped: only the end of the script stops.
    while (FCurrentPos < FSQLScriptLength) {
        if (ScanCommand()) {
            FCurrentCommand.CurrentTokenNo = 0;
            return true;
        }
    }
    return false;
}

bool TQVLLexer::GetCurrentToken(TToken& Token) const {
    const int32_t no = FCurrentCommand.CurrentTokenNo;
    if (no >= 0 && no < FCurrentCommand.NumTokens) {
        Token = FCurrentCommand.Tokens[static_cast<size_t>(no)];
        return true;
    }
    // Past the end just the type is set; the other members of Token keep what the caller had in
    // them.
    Token.TokenType = tktNone;
    return false;
}

bool TQVLLexer::LookNextToken(TToken& Token) const {
    // Widened to 64 bits because CurrentTokenNo may be INT32_MAX, where adding 1 would overflow.
    const int64_t no = int64_t{FCurrentCommand.CurrentTokenNo} + 1;
    if (no >= 0 && no < FCurrentCommand.NumTokens) {
        Token = FCurrentCommand.Tokens[static_cast<size_t>(no)];
        return true;
    }
    Token.TokenType = tktNone;
    return false;
}

bool TQVLLexer::GetNextToken(TToken& Token) {
    const bool result = LookNextToken(Token);
    // Moves on even when there is no next token, so after the last one the current position lies
    // past the end and GetCurrentToken returns false too.
    if (FCurrentCommand.CurrentTokenNo < INT32_MAX) ++FCurrentCommand.CurrentTokenNo;
    return result;
}

// TokenNo is stored unchecked; an index outside the command simply makes this and later reads
// return false until the position is valid again.
bool TQVLLexer::SetCurrentTokenNo(int32_t TokenNo, TToken& Token) {
    FCurrentCommand.CurrentTokenNo = TokenNo;
    return GetCurrentToken(Token);
}

void TQVLLexer::SetNumTokensInCurrentCommand(int32_t NewNumTokens) {
    if (NewNumTokens < 0) NewNumTokens = 0;
    auto& tokens = FCurrentCommand.Tokens;
    // Surplus tokens are wiped before resize destroys them. A number larger than the present one
    // pads the command with default tokens instead.
    for (size_t i = static_cast<size_t>(NewNumTokens); i < tokens.size(); ++i) {
        tokens[i].ParamValue.reset();
        WipeWideString(tokens[i].Text, false);
    }
    tokens.resize(static_cast<size_t>(NewNumTokens));
    FCurrentCommand.NumTokens = NewNumTokens;
    FCurrentCommand.CurrentTokenNo = 0;
}

void TQVLLexer::ReplaceTokensInCurrentCommand(int32_t First, int32_t Count,
                                               std::vector<TToken> NewTokens) {
    auto& tokens = FCurrentCommand.Tokens;
    tokens.resize(static_cast<size_t>(std::max(FCurrentCommand.NumTokens, 0)));
    // First is clamped before Count because the limit for Count depends on it: with 5 tokens,
    // First 3 and Count 9 become 3 and 2, so the erase stays inside the list.
    First = std::clamp(First, 0, static_cast<int32_t>(tokens.size()));
    Count = std::clamp(Count, 0, static_cast<int32_t>(tokens.size()) - First);
    for (int32_t i = First; i < First + Count; ++i) {
        tokens[static_cast<size_t>(i)].ParamValue.reset();
        WipeWideString(tokens[static_cast<size_t>(i)].Text, false);
    }
    tokens.erase(tokens.begin() + First, tokens.begin() + First + Count);
    tokens.insert(tokens.begin() + First, std::make_move_iterator(NewTokens.begin()),
                  std::make_move_iterator(NewTokens.end()));
    FCurrentCommand.NumTokens = static_cast<int32_t>(tokens.size());
    // Old token numbers may no longer fit after the exchange, so reading starts again at the first
    // token.
    FCurrentCommand.CurrentTokenNo = 0;
}

void TQVLLexer::StartSaveScript() {
    if (FSaveScript) return;
    int32_t mark = FCurrentPos;
    // Skips the separators left from the previous command, so the saved text begins with the next
    // command's own first character or comment.
    while (mark < FSQLScriptLength && (FSQL[mark] == u';' || IsBlankChar(FSQL[mark])))
        ++mark;
    FSaveScriptStart = mark;
    FSaveScript = true;
}

std::u16string TQVLLexer::StopSaveScript(bool GetResult) {
    std::u16string result;
    if (FSaveScript && GetResult) {
        const int64_t mark = FSaveScriptStart;
        // The count includes the character at FCurrentPos itself. With the mark at 0 and the
        // position at 9, n is 10 and characters 0 to 9 are taken, cut back by the min below when
        // the script ends sooner.
        int64_t n = int64_t{FCurrentPos} - mark + 1;
        if (n > 0) {
            const int64_t len = FSQLScriptLength;
            if (mark + n < len && FSQL[mark + n - 1] == u';') ++n;
            if (mark + n < len && FSQL[mark + n - 1] == CR) ++n;
            if (mark < len) result = FSQL.substr(mark, std::min(n, len - mark));
        }
    }
    // The saving state is dropped whether or not the text was asked for, so a later
    // StartSaveScript sets a fresh mark.
    FSaveScript = false;
    FSaveScriptStart = -1;
    return result;
}

// Keeps one flag per open parenthesis, telling whether SELECT came directly after it, and counts
// the flagged ones open at once. (SELECT a FROM (SELECT b)) gives 2, two such queries side by side
// give 1, and plain grouping parentheses add nothing.
int32_t TQVLLexer::QueryNestingDepth() const {
    std::vector<bool> opensQuery; // per open parenthesis
    int32_t open = 0, deepest = 0;
    bool afterLeft = false;
    const int32_t count =
        std::min(FCurrentCommand.NumTokens, static_cast<int32_t>(FCurrentCommand.Tokens.size()));
    for (int32_t i = 0; i < count; ++i) {
        const TToken& t = FCurrentCommand.Tokens[static_cast<size_t>(i)];
        if (t.TokenType == tktRightParenthesis && !opensQuery.empty()) {
            if (opensQuery.back()) --open;
            opensQuery.pop_back();
        } else if (afterLeft && IsReservedWord(t, rwSELECT) && !opensQuery.back()) {
            opensQuery.back() = true;
            deepest = std::max(deepest, ++open);
        }
        afterLeft = t.TokenType == tktLeftParenthesis;
        if (afterLeft) opensQuery.push_back(false);
    }
    return deepest;
}

bool TQVLLexer::QVLIsBoooleanOperator() const {
    TToken t;
    if (!GetCurrentToken(t)) return false;
    // NOT counts as an operator when LIKE follows it; the token position is left where it was, as
    // both reads are look-ups.
    if (IsReservedWord(t, rwNOT)) {
        TToken next;
        if (LookNextToken(next) && IsReservedWord(next, rwLIKE)) return true;
    }
    if (t.TokenType == tktReservedWord) {
        switch (t.ReservedWord) {
        case rwAND:
        case rwBETWEEN:
        case rwIN:
        case rwIS:
        case rwLIKE:
        case rwOR:
            return true;
        default:
            break;
        }
    }
    for (std::u16string_view op : {u">", u"<", u"=", u"==", u"<>", u"!=", u">=", u"<="})
        if (t.Text == op) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Scanning

void TQVLLexer::Advance(char16_t c) noexcept {
    // A CR changes nothing, so a CR LF pair counts as one line break. Both counters stop at
    // INT32_MAX instead of overflowing.
    if (c == LF) {
        if (line < INT32_MAX) ++line;
        column = 1;
    } else if (c != CR) {
        if (column < INT32_MAX) ++column;
    }
}

void TQVLLexer::InvalidNumericSymbol(char16_t c) const {
    throw EQVLException(30062, msg::LexerInvalidNumericSymbol,
                        {std::u16string(1, c), line, column});
}

bool TQVLLexer::ScanCommand() {
    // The scan state starts afresh for each command, while line runs on through the script. The
    // column restarts at 1 here, so it is counted from where this command's scan begins when two
    // share a line.
    FScan = TScanState{};
    column = 1;
    const std::u16string& s = FSQL;
    const int32_t len = FSQLScriptLength;
    while (FCurrentPos < len) {
        const char16_t c = s[FCurrentPos];
        const char16_t next = FCurrentPos + 1 < len ? s[FCurrentPos + 1] : 0;

        if (c == u';') {
            EndToken();
            // A negative depth ends the command as well, so that EndOfCommandChecks can report the
            // stray right parenthesis.
            if (FScan.Depth <= 0) {
                EndOfCommandChecks();
                ++FCurrentPos;
                return FScan.Started;
            }
            // Inside parentheses the ';' only separates tokens.
            FScan.Prev = c;
            ++FCurrentPos;
            continue;
        }
        if ((c == u'-' && next == u'-') || (c == u'/' && next == u'/')) {
            EndToken();
            // The skip loop below does not call Advance, so the line break that ends the comment
            // is counted here in advance.
            if (line < INT32_MAX) ++line;
            column = 1;
            while (FCurrentPos < len && s[FCurrentPos] != LF)
                ++FCurrentPos;
            if (FCurrentPos < len) ++FCurrentPos; // the LF
            FScan.Prev = u' ';
            continue;
        }
        if (c == u'/' && next == u'*') {
            EndToken();
            // Kept for the error, since line and column will have moved to the end of the script
            // by the time a missing end is noticed.
            const int32_t openLine = line, openColumn = column;
            FCurrentPos += 2;
            column += 2;
            for (;;) {
                if (FCurrentPos >= len)
                    throw EQVLException(30063, msg::LexerUnterminatedComment,
                                        {openLine, openColumn});
                const char16_t d = s[FCurrentPos];
                if (d == u'*' && FCurrentPos + 1 < len && s[FCurrentPos + 1] == u'/') {
                    FCurrentPos += 2;
                    column += 2;
                    break;
                }
                Advance(d);
                ++FCurrentPos;
            }
            FScan.Prev = u' ';
            continue;
        }

        const bool blank = IsBlankChar(c);
        // Ending the token first makes InToken false, so a blank comes out below as no delimiter
        // and is merely stepped over.
        if (blank) EndToken();
        bool delimiter;
        if (!FScan.InToken) {
            delimiter = !blank;
        } else {
            const TTokenType type = Current().TokenType;
            // Decides whether c ends the open token and starts another. A point splits a.b but
            // stays inside 1.5, and a point token ends unless a digit follows. A sign splits 1+5
            // but stays in 1E+5, where the previous character is the exponent mark; in hexadecimal
            // E is a digit, so $1E+5 splits.
            delimiter = c == u'>' || c == u'<' || c == u'=' || c == u'(' || c == u')' ||
                        c == u',' || c == u'/' || c == u'*' || c == u':' || c == u'|' ||
                        (c == u'.' && type != tktInt) || (type == tktDot && !IsDigit(c)) ||
                        (type == tktString && (c == u'+' || c == u'-')) ||
                        (type == tktInt && (c == u'+' || c == u'-') &&
                         (FScan.Hex || (FScan.Prev != u'E' && FScan.Prev != u'e')));
        }
        if (delimiter) {
            EndToken();
            StartToken(c); // consumes c and whatever belongs to the token's start
            continue;
        }
        if (!blank) ContinueToken(c);
        Advance(c);
        FScan.Prev = c;
        ++FCurrentPos;
    }
    // The end of the script closes a command the same way a semicolon does, checks included; a
    // script tail without tokens returns false.
    FCurrentPos = len;
    EndToken();
    EndOfCommandChecks();
    return FScan.Started;
}

void TQVLLexer::ContinueToken(char16_t c) {
    TToken& t = Current();
    // A point followed by a digit turns into a number: .5 is collected as tktInt, and EndToken
    // makes it tktFloat because of the point.
    if (t.TokenType == tktDot && IsDigit(c)) {
        t.TokenType = tktInt;
        t.Text += c;
        return;
    }
    if (t.TokenType != tktInt) {
        t.Text += c;
        return;
    }
    if (FScan.Hex) {
        // Hexadecimal: digits only, at most 16 of them after leading zeros.
        if (!IsDigit(c) && !IsHexLetter(c)) InvalidNumericSymbol(c);
        // Leading zeros are kept in the text but not counted, so $000F uses one of the 16 digits.
        // Sixteen is what fits the 64-bit value built in EndToken.
        if (FScan.HexDigits > 0 || c != u'0') {
            if (FScan.HexDigits == 16) InvalidNumericSymbol(c);
            ++FScan.HexDigits;
        }
        t.Text += c;
        return;
    }
    // The prefix is dropped from the text, so 0x1F collects 1F. Clearing the text also means that
    // EndToken can tell a bare 0x from a number.
    if (c == u'x' && t.Text == u"0") {
        t.Text.clear();
        FScan.Hex = true;
        FScan.HexMarker = c;
        FScan.HexDigits = 0;
        return;
    }
    // E passes as a hexadecimal letter, which is how exponents get in. Signs reach this point just
    // after an E, as ScanCommand splits the number at others. A letter such as G in 12G raises
    // 30062.
    if (!IsDigit(c) && !IsHexLetter(c) && c != u'.' && c != u'+' && c != u'-')
        InvalidNumericSymbol(c);
    t.Text += c;
}

void TQVLLexer::StartToken(char16_t c) {
    auto& tokens = FCurrentCommand.Tokens;
    // Started is set by the first token, not by blanks or comments, and is what ScanCommand
    // returns to tell a real command from an empty one.
    if (!FScan.Started) {
        ClearCurrentCommand();
        token = 0;
        FScan.Depth = 0;
        FScan.Started = true;
    }
    TToken t;
    t.Text.assign(1, c);
    t.LineNum = line;
    t.ColumnNum = column;
    tokens.push_back(std::move(t));
    token = static_cast<int32_t>(tokens.size()) - 1;
    FCurrentCommand.NumTokens = static_cast<int32_t>(tokens.size());
    FScan.InToken = true;
    FScan.Hex = false;
    FScan.HexMarker = 0;
    FScan.HexDigits = 0;

    const std::u16string& s = FSQL;
    const int32_t len = FSQLScriptLength;
    // Line, column, previous character and script position must move together, so each character
    // taken here goes through this.
    auto consume = [&](char16_t ch) {
        Advance(ch);
        FScan.Prev = ch;
        ++FCurrentPos;
    };
    auto peek = [&]() -> char16_t { return FCurrentPos < len ? s[FCurrentPos] : 0; };
    // Taken after push_back, which may move the tokens. Nothing below adds another token, so the
    // reference stays valid.
    TToken& cur = Current();

    // Leaves before consume(c) because ReadQuoted steps over the opening quote itself.
    if (IsQuoteChar(c)) {
        cur.Text.clear();
        ReadQuoted(c);
        return;
    }
    consume(c);
    if (c == u':') {
        // Blanks between the colon and the name are passed over, so ": name" reads like ":name".
        while (FCurrentPos < len && IsBlankChar(s[FCurrentPos]))
            consume(s[FCurrentPos]);
        if (FCurrentPos >= len) {
            cur.TokenType = tktString; // a lone ':' at the end is a word
            return;
        }
        const char16_t d = s[FCurrentPos];
        if (d == u'=') {
            consume(d);
            cur.TokenType = tktAssign;
            cur.Text = u":=";
            EndToken();
            return;
        }
        cur.Parameter = 1;
        if (IsQuoteChar(d)) {
            // The colon stays in front of the quoted name because EndToken removes the first
            // character of a parameter's text.
            cur.Text = u":";
            ReadQuoted(d);
            return;
        }
        consume(d);
        cur.Text += d;
        cur.TokenType = IsDigit(d) ? tktInt : tktString;
        if (d == u'-' || d == u'+' || d == u'*' || d == u'/') EndToken();
        return;
    }
    switch (c) {
    case u'$':
        cur.TokenType = tktInt;
        cur.Text.clear();
        // The $ is not kept in the text. If no digit follows, EndToken finds the text empty and
        // raises 30062, naming HexMarker.
        FScan.Hex = true;
        FScan.HexMarker = c;
        return;
    case u'!':
        cur.TokenType = tktString;
        if (peek() == u'=') {
            consume(u'=');
            cur.Text = u"!=";
        }
        EndToken();
        return;
    case u'~':
        cur.TokenType = tktString;
        EndToken();
        return;
    case u'(':
        cur.TokenType = tktLeftParenthesis;
        ++FScan.Depth;
        // Each left parenthesis overwrites this position, so error 30059 points at the last one
        // scanned.
        FScan.OpenLine = cur.LineNum;
        FScan.OpenColumn = cur.ColumnNum;
        EndToken();
        return;
    case u')':
        cur.TokenType = tktRightParenthesis;
        --FScan.Depth;
        FScan.CloseLine = cur.LineNum;
        FScan.CloseColumn = cur.ColumnNum;
        EndToken();
        return;
    case u'.':
        // The token is left open, because the next character decides between a separator, as in
        // t.f, and the start of a number, as in .5.
        cur.TokenType = tktDot;
        return;
    case u',':
        cur.TokenType = tktComma;
        EndToken();
        return;
    default:
        break;
    }
    if (IsDigit(c)) {
        cur.TokenType = tktInt;
        return;
    }
    cur.TokenType = tktString;
    // At the end of the script this is 0, which matches none of the second characters tested
    // below, so a final < stands alone.
    const char16_t n = peek();
    switch (c) {
    case u'-':
    case u'+':
    case u'*':
    case u'/':
        EndToken();
        return;
    case u'=':
        if (n == u'=') {
            consume(n);
            cur.Text += n;
        }
        EndToken();
        return;
    // Two-character operators are taken whole here; otherwise a <= b would reach the parser as <
    // and = apart.
    case u'<':
        if (n == u'<' || n == u'=' || n == u'>') {
            consume(n);
            cur.Text += n;
        }
        EndToken();
        return;
    case u'>':
        if (n == u'>' || n == u'=') {
            consume(n);
            cur.Text += n;
        }
        EndToken();
        return;
    case u'|':
        if (n == u'|') {
            consume(n);
            cur.Text += n;
        }
        EndToken();
        return;
    case u'&':
        if (n == u'&') {
            consume(n);
            cur.Text += n; // stays a word: "&&x" is one token
        }
        return;
    default:
        return;
    }
}

void TQVLLexer::ReadQuoted(char16_t Open) {
    const char16_t close = Open == u'[' ? u']' : Open;
    TToken& cur = Current();
    cur.TokenType = Open == u'['   ? tktBracketedString
                    : Open == u'`' ? tktBackQuotedString
                                   : tktQuotedString;
    // The string counts as unterminated from the start, and finding the closing quote clears that.
    // The opening position is kept because line and column move on through a string of several
    // lines.
    FScan.QuoteLine = line;
    FScan.QuoteColumn = column;
    FScan.Unterminated = true;
    const std::u16string& s = FSQL;
    const int32_t len = FSQLScriptLength;
    Advance(Open);
    ++FCurrentPos;
    while (FCurrentPos < len) {
        const char16_t ch = s[FCurrentPos];
        if (ch == close) {
            // A doubled closing quote stands for one such character: 'it''s' yields it's and
            // [a]]b] yields a]b. Neither character is a line break, so the column can be raised by
            // 2 directly.
            if (FCurrentPos + 1 < len && s[FCurrentPos + 1] == close) {
                cur.Text += close;
                FCurrentPos += 2;
                column += 2;
                continue;
            }
            Advance(ch);
            ++FCurrentPos;
            FScan.Unterminated = false;
            FScan.Prev = ch;
            EndToken();
            return;
        }
        cur.Text += ch;
        Advance(ch);
        ++FCurrentPos;
    }
    // Unterminated: the token stays open to the end, where the checks report it.
}

void TQVLLexer::EndToken() {
    // Callers may end a token without knowing whether one is open; a second call does nothing.
    if (!FScan.InToken) return;
    FScan.InToken = false;
    TToken& t = Current();
    if (t.TokenType == tktInt) {
        // A point or an exponent makes a decimal number tktFloat, as in 1.5 and 2E3, while 15
        // stays tktInt.
        for (char16_t ch : t.Text)
            if (ch == u'.' || ch == u'E' || ch == u'e') {
                t.TokenType = tktFloat;
                break;
            }
        if (FScan.Hex) {
            if (t.Text.empty()) InvalidNumericSymbol(FScan.HexMarker);
            uint64_t value = 0;
            // The digits are replaced by the decimal text of the signed 64-bit value, so later
            // code sees one notation: $FF becomes 255 and $FFFFFFFFFFFFFFFF becomes -1.
            for (char16_t ch : t.Text)
                value = value * 16 + static_cast<uint64_t>(HexValue(ch));
            const std::string digits = std::to_string(static_cast<int64_t>(value));
            t.Text.assign(digits.begin(), digits.end());
            FScan.Hex = false;
        }
    }
    // Runs before the keyword test, so :select is a parameter named select. With a parameter list
    // the token gets a value of its own, which stays bftUnknown when the list has no such name;
    // without a list ParamValue stays unset.
    if (t.Parameter && (t.TokenType == tktString || t.TokenType == tktQuotedString ||
                        t.TokenType == tktBackQuotedString)) {
        t.Text.erase(0, 1);
        t.TokenType = tktParameter;
        if (FSQLParams) {
            t.ParamValue = std::make_shared<TQVLVariant>(bftUnknown);
            if (const TQVLSQLParam* p = FSQLParams->GetParamByName(t.Text))
                t.ParamValue->Assign(p, true, false);
        }
    }
    // Quoted, bracketed and back-quoted tokens have other types by now, so a keyword in quotes
    // remains a name or text.
    if (t.TokenType == tktString) {
        const TReservedWord rw = FindReservedWord(t.Text);
        if (rw != rwNone) {
            t.TokenType = tktReservedWord;
            t.ReservedWord = rw;
        }
    }
}

void TQVLLexer::EndOfCommandChecks() {
    // Parentheses are checked before quotes, so when both are left open, as in (a 'b, error 30059
    // is raised and not 30061.
    if (FScan.Depth > 0)
        throw EQVLException(30059, msg::LexerMissingRightParenthesis,
                            {FScan.OpenLine, FScan.OpenColumn});
    if (FScan.Depth < 0)
        throw EQVLException(30060, msg::LexerUnexpectedRightParenthesis,
                            {FScan.CloseLine, FScan.CloseColumn});
    if (FScan.Unterminated)
        throw EQVLException(30061, msg::LexerUnterminatedString,
                            {FScan.QuoteLine, FScan.QuoteColumn});
}

// ---------------------------------------------------------------------------------------------
// Predicates

bool IsReservedWord(const TToken& Token, TReservedWord Word) {
    // Passing rwNone as Word asks whether the token is a reserved word of whatever kind.
    return Token.TokenType == tktReservedWord && (Token.ReservedWord == Word || Word == rwNone);
}

bool IsStringToken(const TToken& Token) {
    return Token.TokenType == tktString || Token.TokenType == tktQuotedString ||
           Token.TokenType == tktBracketedString || Token.TokenType == tktBackQuotedString;
}

bool IsQuotedToken(const TToken& Token) {
    return Token.TokenType == tktQuotedString || Token.TokenType == tktBackQuotedString;
}

bool IsEmptyQuotedString(const TToken& Token) {
    return Token.TokenType == tktQuotedString && Token.Text.empty();
}

bool IsUnquotedText(const TToken& Token, std::u16string_view S) {
    // The comparison is exact, case included. Excluding the quoted types lets callers test for a
    // symbol such as * without matching the same text inside quotes.
    return Token.Text == S && Token.TokenType != tktQuotedString &&
           Token.TokenType != tktBracketedString && Token.TokenType != tktBackQuotedString;
}

// ---------------------------------------------------------------------------------------------
// Positional parameters

namespace {

// Reverses the undoubling in ReadQuoted: a`b is written as a``b, so scanning the result gives the
// same text again.
void AppendDoubled(std::u16string& Out, const std::u16string& Text, char16_t Quote) {
    for (char16_t ch : Text) {
        Out += ch;
        if (ch == Quote) Out += ch;
    }
}

} // namespace

// Rebuilds the script from its tokens, numbering the ? marks from 0 across all commands: SELECT ?;
// SELECT ? becomes SELECT :QVL_MS_Param0 ; SELECT :QVL_MS_Param1 ; with a final blank. Errors
// raised by the lexer pass through to the caller.
std::u16string ReplacePositionalParams(const std::u16string& SQL) {
    TQVLLexer lexer(SQL, nullptr);
    std::u16string result;
    result.reserve(SQL.size() + SQL.size() / 4 + 16);
    int64_t paramNo = 0;
    TToken t;
    while (lexer.GetNextCommand()) {
        for (int32_t i = 0; i < lexer.GetNumTokens(); ++i) {
            lexer.SetCurrentTokenNo(i, t);
            switch (t.TokenType) {
            case tktString:
                // A ? inside quotes has a quoted token type and is not replaced.
                if (t.Text == u"?") {
                    result += u":QVL_MS_Param";
                    const std::string n = std::to_string(paramNo++);
                    result.append(n.begin(), n.end());
                } else {
                    result += t.Text;
                }
                break;
            case tktParameter:
                // Back quotes let a name with blanks or other special characters be read again as
                // one parameter.
                result += u":`";
                AppendDoubled(result, t.Text, u'`');
                result += u'`';
                break;
            case tktQuotedString:
                // Single- and double-quoted texts share this token type, so both are written with
                // double quotes and scan back to the same type.
                result += u'"';
                AppendDoubled(result, t.Text, u'"');
                result += u'"';
                break;
            case tktBackQuotedString:
                result += u'`';
                AppendDoubled(result, t.Text, u'`');
                result += u'`';
                break;
            case tktBracketedString:
                result += u'[';
                result += t.Text;
                result += u']';
                break;
            default:
                result += t.Text;
                break;
            }
            // The blank keeps neighbouring tokens from running together when the result is scanned
            // again.
            result += u' ';
        }
        result += u"; ";
    }
    // Rebuilding loses comments and spacing, so a script without ? marks is returned exactly as it
    // came.
    if (paramNo == 0) {
        WipeWideString(result, false);
        return SQL;
    }
    return result;
}

} // namespace qvl
