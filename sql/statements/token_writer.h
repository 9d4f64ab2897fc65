// Writes tokens back as SQL text that the lexer reads as the same tokens: the text of a FROM
// sub-query and of a view's query are rebuilt this way from the tokens of the statement that
// holds them.
#pragma once

#include <string>

#include "sqlexpr/sql_lexer.h"

namespace qvl {

// Appends Token as text of its own kind: a quoted string in single quotes (single quotes inside
// doubled), a bracketed name in "[" "]" (a "]" inside doubled), a back-quoted name in back-quotes
// (back-quotes inside doubled), a parameter as ":" and its name back-quoted, anything else
// (words, keywords, numbers as written, symbols) as its text.
void AppendTokenText(std::u16string& Out, const TToken& Token);

// The tokens [First, Last) of the lexer's current command, one blank between two.
std::u16string WriteTokens(const TQVLLexer& Lexer, int32_t First, int32_t Last);

} // namespace qvl
