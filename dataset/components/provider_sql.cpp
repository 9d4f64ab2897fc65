/*
 * Rewrites and inspects SQL text token by token, with no parse tree behind it.
 * ConvertProviderStatement walks every command and builds a new text, while the two lookups gather
 * the tokens of the first command with FirstCommand and search them for keywords. Both searches
 * count parentheses and take a keyword only at depth zero, so the FROM or ORDER BY of a subquery
 * does not answer for the outer statement. The functions share no state: each reading makes its
 * own lexer over the text passed in.
 */
#include "dataset/components/provider_sql.h"

#include <vector>

#include "platform/unicode.h"
#include "sqlexpr/sql_lexer.h"

namespace qvl {

namespace {

// Only ASCII letters, digits and the underscore count, and a digit may not come first: "Order_1"
// passes, "1st" and an accented name do not and are quoted by the caller.
bool IsPlainWord(const WideString& Name) {
    if (Name.empty()) return false;
    for (size_t i = 0; i < Name.size(); ++i) {
        const char16_t c = Name[i];
        const bool letter = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
        const bool digit = c >= u'0' && c <= u'9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

// A quote inside is doubled so that it does not end the literal early: a"b becomes "a""b".
WideString DoubleQuoted(const WideString& Text) {
    WideString out = u"\"";
    for (const char16_t c : Text) {
        if (c == u'"') out += u'"';
        out += c;
    }
    return out + u"\"";
}

// The tokens of the first command of SQL.
std::vector<TToken> FirstCommand(const WideString& SQL) {
    std::vector<TToken> tokens;
    TQVLLexer lexer(SQL, nullptr);
    // A text without a command gives an empty list, which both lookups answer with an empty
    // result.
    if (!lexer.GetNextCommand()) return tokens;
    TToken token;
    // After GetNextCommand the lexer already stands on the first token, so the loop starts with
    // GetCurrentToken; starting with GetNextToken would lose the first word.
    for (bool have = lexer.GetCurrentToken(token); have; have = lexer.GetNextToken(token))
        tokens.push_back(token);
    return tokens;
}

// Quoted names and symbols give an empty string, so a column written as "FROM" in quotes is not
// mistaken for the keyword.
WideString Upper(const TToken& Token) {
    return Token.TokenType == tktString || Token.TokenType == tktReservedWord
               ? WideUpperCase(Token.Text)
               : WideString();
}

// A reserved word is no name here unless it is quoted, and neither is a parenthesis, so FROM
// (SELECT ...) yields no table.
bool IsName(const TToken& Token) {
    switch (Token.TokenType) {
    case tktString:
    case tktQuotedString:
    case tktBracketedString:
    case tktBackQuotedString:
        return true;
    default:
        return false;
    }
}

} // namespace

WideString ConvertProviderStatement(const WideString& SQL) {
    WideString out;
    TQVLLexer lexer(SQL, nullptr);
    while (lexer.GetNextCommand()) {
        TToken token;
        bool have = lexer.GetCurrentToken(token);
        while (have) {
            if (token.TokenType == tktString && token.Text == u"@") {
                // "@" name "@": a quoted identifier of the provider.
                // The text ends where the tokens run out.
                out += u"[";
                if (!lexer.GetNextToken(token)) return out;
                out += token.Text;
                if (!lexer.GetNextToken(token)) return out; // the closing "@"
                out += u"] ";
                have = lexer.GetNextToken(token);
                continue;
            }
            switch (token.TokenType) {
            case tktNone:
                break;
            case tktQuotedString:
                out += DoubleQuoted(token.Text);
                break;
            case tktBracketedString:
            case tktBackQuotedString:
                out += u"[" + token.Text + u"]";
                break;
            case tktParameter:
                // Parameter p1 is written as :p1, and one named my param as :"my param".
                out += u":" + (IsPlainWord(token.Text) ? token.Text : DoubleQuoted(token.Text));
                break;
            case tktAssign:
                out += u":=";
                break;
            default:
                out += token.Text;
                break;
            }
            out += u" ";
            have = lexer.GetNextToken(token);
        }
        out += u";\r\n";
    }
    return out;
}

// "SELECT a FROM t WHERE b = 1" gives t, while "SELECT a FROM t, u" gives an empty text.
WideString TableNameOfStatement(const WideString& SQL) {
    const std::vector<TToken> tokens = FirstCommand(SQL);
    int depth = 0;
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].TokenType == tktLeftParenthesis) ++depth;
        if (tokens[i].TokenType == tktRightParenthesis) --depth;
        if (depth != 0) continue;
        const WideString word = Upper(tokens[i]);
        // UPDATE introduces a table only as the very first token; elsewhere in a statement the
        // word has another role.
        const bool update = i == 0 && word == u"UPDATE";
        if (word != u"FROM" && word != u"INTO" && !update) continue;
        if (i + 1 >= tokens.size() || !IsName(tokens[i + 1])) return {};
        // A list or a join names several tables.
        for (size_t j = i + 2; j < tokens.size(); ++j) {
            if (tokens[j].TokenType == tktLeftParenthesis) ++depth;
            if (tokens[j].TokenType == tktRightParenthesis) --depth;
            if (depth != 0) continue;
            const WideString next = Upper(tokens[j]);
            // A comma means a second table only after FROM.
            if (tokens[j].TokenType == tktComma && (word == u"FROM")) return {};
            if (next == u"JOIN") return {};
            // The table list ends at these words. Without the stop, the comma in "FROM t ORDER BY
            // a, b" would pass for a list of tables.
            if (next == u"WHERE" || next == u"ORDER" || next == u"GROUP" || next == u"SET" ||
                next == u"VALUES")
                break;
        }
        return tokens[i + 1].Text;
    }
    return {};
}

// "ORDER BY a, t.b DESC" gives Fields "a;b" and DescFields "b".
std::unique_ptr<TIndexDef> OrderByIndexOfStatement(const WideString& SQL) {
    const std::vector<TToken> tokens = FirstCommand(SQL);
    int depth = 0;
    size_t at = tokens.size();
    for (size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i].TokenType == tktLeftParenthesis) ++depth;
        if (tokens[i].TokenType == tktRightParenthesis) --depth;
        if (depth == 0 && Upper(tokens[i]) == u"ORDER" && Upper(tokens[i + 1]) == u"BY") {
            at = i + 2;
            break;
        }
    }
    // Also covers an ORDER BY with nothing after it, where the start lies just past the last
    // token.
    if (at >= tokens.size()) return nullptr;
    auto index = std::make_unique<TIndexDef>();
    WideString name;
    // Moves the pending name into the index and reports false when no name is pending.
    auto addField = [&](bool Descending) {
        if (name.empty()) return false;
        index->Fields += (index->Fields.empty() ? u"" : u";") + name;
        if (Descending) index->DescFields += (index->DescFields.empty() ? u"" : u";") + name;
        name.clear();
        return true;
    };
    for (size_t i = at; i < tokens.size(); ++i) {
        const TToken& t = tokens[i];
        const WideString word = Upper(t);
        if (t.TokenType == tktComma) {
            // After "a DESC" the comma finds no pending name, which is fine once a field was
            // added; a comma before the first field gives nil.
            if (!addField(false) && index->Fields.empty()) return nullptr;
            continue;
        }
        if (word == u"ASC" || word == u"DESC") {
            if (!addField(word == u"DESC")) return nullptr;
            continue;
        }
        if (t.TokenType == tktDot) continue; // table.column: the column counts
        if (word == u"LIMIT" || word == u"ROWS" || word == u"COLLATE") break;
        if (!IsName(t)) return nullptr; // a position or an expression
        // The name stays pending until a comma, a direction or the end. In t.b the b replaces the
        // t.
        name = t.Text;
    }
    // The last field has no comma behind it and may still be pending.
    addField(false);
    if (index->Fields.empty()) return nullptr;
    return index;
}

} // namespace qvl
