// The SQL texts of the provider support: the provider's statements rewritten for the SQL
// processor, and what a query's SQL text tells of its table and its order. All three read the
// text with the SQL lexer.
#pragma once

#include <memory>

#include "dataset/framework/index_defs.h"
#include "platform/text.h"

namespace qvl {

// Writes every command of SQL again, token by token, each followed by one blank and the command
// by ";" CR LF: quoted strings in double quotes (inner ones doubled), bracketed and back-quoted
// names in brackets, parameters as ':' and their name (in double quotes when it is no plain
// word), ':=' as it is. The provider's "@" name "@" becomes "[name]".
WideString ConvertProviderStatement(const WideString& SQL);
// The one table a statement reads or changes (after FROM, INTO, UPDATE); empty when it names
// none or several (a list or a join).
WideString TableNameOfStatement(const WideString& SQL);
// The index an ORDER BY of named columns describes (its fields, the descending ones); nil
// without an ORDER BY or when it orders by anything but column names.
std::unique_ptr<TIndexDef> OrderByIndexOfStatement(const WideString& SQL);

} // namespace qvl
