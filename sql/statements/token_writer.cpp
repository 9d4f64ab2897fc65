/*
 * Turns lexer tokens back into SQL text by restoring the delimiters of each token kind, and joins
 * a range of them by moving the lexer's own position from token to token.
 */
#include "sql/statements/token_writer.h"

namespace qvl {

namespace {

void AppendEnclosed(std::u16string& Out, const std::u16string& Text, char16_t Open,
                    char16_t Close) {
    Out += Open;
    for (char16_t c : Text) {
        Out += c;
        // Only the closing character is doubled: it's becomes 'it''s', and a[b]c becomes [a[b]]c].
        if (c == Close) Out += c;
    }
    Out += Close;
}

} // namespace

void AppendTokenText(std::u16string& Out, const TToken& Token) {
    switch (Token.TokenType) {
    case tktQuotedString: AppendEnclosed(Out, Token.Text, u'\'', u'\''); break;
    case tktBracketedString: AppendEnclosed(Out, Token.Text, u'[', u']'); break;
    case tktBackQuotedString: AppendEnclosed(Out, Token.Text, u'`', u'`'); break;
    case tktParameter:
        Out += u':';
        AppendEnclosed(Out, Token.Text, u'`', u'`');
        break;
    default: Out += Token.Text; break;
    }
}

std::u16string WriteTokens(const TQVLLexer& Lexer, int32_t First, int32_t Last) {
    std::u16string out;
    TToken t;
    auto& lexer = const_cast<TQVLLexer&>(Lexer);
    // The const lexer is moved while reading, so its position is saved here and restored after the
    // loop, even when that stops early.
    const int32_t at = lexer.GetCurrentTokenNo();
    for (int32_t i = First; i < Last; ++i) {
        if (!lexer.SetCurrentTokenNo(i, t)) break;
        if (i > First) out += u' ';
        AppendTokenText(out, t);
    }
    lexer.SetCurrentTokenNo(at, t);
    return out;
}

} // namespace qvl
