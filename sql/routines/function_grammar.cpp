// The definition grammar of stored functions and procedures:
//
//   CREATE FUNCTION|PROCEDURE name [( declaration ... )] [: type [(size)]] ;
//   [VAR declaration ... ]            (only after a parameter list or a result type)
//   BEGIN statement ; ... END ;
//
// where a declaration is one or more names, then ': type [(size)] [= default]'. Every failure
// becomes the error text of ParseFunctionDefinition; the catalogue operation that asked raises
// its own code with it.
#include <charconv>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/field_types.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "platform/exception.h"
#include "sql/processor/sql_processors.h"
#include "sql/routines/sql_stored_function_manager.h"
#include "sql/statements/nesting_guard.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/schema/field_def.h"

namespace qvl {

namespace {

// Indexed by the numeric value of the token type, so the names must stand in the order of the
// TTokenType values. TokenTypeName gives the plain number for a type beyond tktAssign, which has
// no entry here.
const char* const TokenTypeNames[] = {
    "tktNone",          "tktString",           "tktQuotedString", "tktBracketedString",
    "tktInt",           "tktFloat",            "tktReservedWord", "tktParameter",
    "tktLeftParenthesis", "tktRightParenthesis", "tktComma",      "tktDot",
    "tktBackQuotedString", "tktAssign"};

std::string TokenTypeName(TTokenType Type) {
    return Type <= tktAssign ? TokenTypeNames[Type] : std::to_string(Type);
}

std::string Text(const TToken& Token) { return WideToUtf8(Token.Text); }

[[noreturn]] void RaiseAt(int32_t Code, std::string_view Message, const TToken& Token) {
    throw EQVLException(Code, Message, {Text(Token), Token.LineNum, Token.ColumnNum});
}
[[noreturn]] void RaiseEndAt(int32_t Code, std::string_view Message, const TToken& Token) {
    throw EQVLException(Code, Message, {Token.LineNum, Token.ColumnNum});
}
[[noreturn]] void RaiseExpected(int32_t Code, std::string_view Expected, const TToken& Token) {
    throw EQVLException(Code, msg::ParseTokenExpected,
                        {std::string(Expected), Text(Token), Token.LineNum, Token.ColumnNum});
}

// A colon standing alone arrives as a tktString, the same type as a word, so IsWord is true for it
// too. Code that accepts words has to test for the colon first, as ParseVariables does.
bool IsLoneColon(const TToken& Token) {
    return Token.TokenType == tktString && Token.Text == u":";
}
bool IsParameter(const TToken& Token) { return Token.TokenType == tktParameter; }
bool IsWord(const TToken& Token) { return Token.TokenType == tktString; }
bool IsKeyword(const TToken& Token, TReservedWord Word) {
    return Token.TokenType == tktReservedWord && Token.ReservedWord == Word;
}

// A declared size: a decimal integer from 0 to the largest field size.
int32_t ReadSize(const TToken& Token) {
    const std::string text = Text(Token);
    int64_t value = 0;
    // The whole text must be used up: "12" gives 12, while "12x", an empty text or a number too
    // large for 64 bits is refused. The range is checked on the 64-bit value, before it is
    // narrowed.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 ||
        value > MaxFieldSize)
        throw EQVLException(50843, msg::SFMInvalidSize,
                            {text, Token.LineNum, Token.ColumnNum, MaxFieldSize});
    return static_cast<int32_t>(value);
}

// The whole message of a failure; the message of an EQVLException ends with its native code.
WideString FailureText(const std::exception& E) { return Utf8ToWide(E.what()); }

// Works on the caller's lexer, token and collection by reference. When a method returns, Token
// shows how far the parse has come, and the next step goes on from there.
struct TDeclarationParser {
    TQVLLexer& Lexer;
    TToken& Token;
    TQVLSQLParams& Params;

    // Moves to the next token; at the end of a command to the first token of the next one.
    // False when no command is left.
    bool Advance() {
        if (Lexer.GetNextToken(Token)) return true;
        while (Lexer.GetNextCommand())
            if (Lexer.GetCurrentToken(Token)) return true;
        return false;
    }

    int32_t ParseTypeSize() {
        TToken next;
        // Only a look ahead, so a type without a size leaves Token on the type name and yields 0.
        // With "(10)" the method returns 10 and leaves Token on the closing parenthesis.
        if (!Lexer.LookNextToken(next) || next.TokenType != tktLeftParenthesis) return 0;
        Lexer.GetNextToken(Token);
        // A copy, so that a text ending here is reported at the parenthesis, whatever the failed
        // read leaves in Token.
        const TToken paren = Token;
        if (!Lexer.GetNextToken(Token)) RaiseAt(12033, msg::SFMSizeExpected, paren);
        if (Token.TokenType != tktInt) RaiseAt(12034, msg::SFMSizeExpected, Token);
        const int32_t size = ReadSize(Token);
        const TToken number = Token;
        if (!Lexer.GetNextToken(Token)) RaiseAt(12035, msg::ParseParenExpected, number);
        if (Token.TokenType != tktRightParenthesis) RaiseAt(12036, msg::ParseParenExpected, Token);
        return size;
    }

    std::unique_ptr<TQVLVariant> ParseDefaultValue() {
        TToken next;
        if (!Lexer.LookNextToken(next) || next.Text != u"=") return nullptr;
        Lexer.GetNextToken(Token);
        const TToken equals = Token;
        if (!Lexer.GetNextToken(Token)) RaiseAt(12038, msg::SFMDefaultExpected, equals);
        if (Token.TokenType != tktQuotedString && Token.TokenType != tktInt &&
            Token.TokenType != tktFloat)
            RaiseAt(12039, msg::SFMDefaultExpected, Token);
        // The literal is kept as text whatever its kind, so "= 5" is first the text 5.
        // DeclareVariables converts it, because only there is the declared type at hand.
        auto value = std::make_unique<TQVLVariant>(bftWideChar);
        value->SetAsWideString(Token.Text);
        return value;
    }

    void DeclareVariables(std::vector<WideString>& Names, TQVLBaseFieldType Type,
                          const TQVLVariant* Default, int32_t Size) {
        for (const WideString& name : Names) {
            // Parameters and VAR variables share one collection, so a VAR name equal to a
            // parameter's is refused as well. Each name is added before the next is checked, which
            // also catches "a, a: INTEGER".
            if (Params.FindByNameCRC(GetWideStringCRC(name, true)) != -1)
                throw EQVLException(12054, msg::SFMRedeclared, {name});
            TQVLSQLParam* param = Params.AddCreated();
            param->SetName(name);
            if (Default != nullptr) {
                param->Assign(Default, true, false);
                if (Type != bftUnknown && Type != param->GetDataType() &&
                    !IsStringOrClobBaseType(Type))
                    param->Cast(Type);
            } else {
                param->Clear(bftUnknown);
            }
            // A size of 0 sets no limit. A positive one is the declared size that an assignment to
            // the variable later reads back to cut its value.
            if (Size > 0) param->SetMaxStrLen(Size);
        }
        Names.clear();
    }

    // A parameter list (ListMode) or a VAR section.
    void ParseVariables(bool ListMode) {
        // Counts of the parentheses seen; the list ends when they are equal. Those of a size are
        // not counted, because ParseTypeSize consumes both.
        int32_t left = 0, right = 0;
        if (ListMode) {
            if (IsLoneColon(Token) || IsParameter(Token)) return; // the result declaration
            if (Token.TokenType != tktLeftParenthesis)
                RaiseAt(12028, msg::ParseLeftParenExpected, Token);
            left = 1;
        } else {
            if (IsKeyword(Token, rwBEGIN)) return;
            if (!IsKeyword(Token, rwVAR)) RaiseExpected(12044, "VAR", Token);
        }
        std::vector<WideString> pending;
        bool expectType = false;
        // For "(a, b: INTEGER = 5; c: CHAR(10))" the loop collects a and b, notes the colon,
        // declares both with 5 at INTEGER, crosses the semicolon through Advance, declares c with
        // size 10 and stops at the last parenthesis with left and right both 1.
        while (ListMode ? left != right : !IsKeyword(Token, rwBEGIN)) {
            if (!Advance()) break;
            // Advance has just moved on, so BEGIN has to be caught here, before the branches below
            // take it for a name or a type.
            if (!ListMode && IsKeyword(Token, rwBEGIN)) break;
            if (Token.TokenType == tktLeftParenthesis) {
                ++left;
                continue;
            }
            if (Token.TokenType == tktRightParenthesis) {
                ++right;
                continue;
            }
            if (Token.TokenType == tktComma) continue;
            if (IsLoneColon(Token)) {
                expectType = true;
                continue;
            }
            // A parameter token carries the type in its own text, so it counts as a type even when
            // no lone colon came before it.
            if (!expectType && !IsParameter(Token)) {
                if (!IsWord(Token)) {
                    throw EQVLException(12030, msg::SFMInvalidTokenType,
                                        {TokenTypeName(Token.TokenType), Text(Token),
                                         Token.LineNum, Token.ColumnNum});
                }
                pending.push_back(Token.Text);
                continue;
            }
            if (!IsWord(Token) && !IsParameter(Token) && Token.TokenType != tktReservedWord)
                RaiseAt(12031, msg::SFMTypeExpected, Token);
            const TQVLBaseFieldType type = SqlNameToBaseFieldType(Text(Token));
            const int32_t size = ParseTypeSize();
            const std::unique_ptr<TQVLVariant> value = ParseDefaultValue();
            DeclareVariables(pending, type, value.get(), size);
            expectType = false;
        }
        if (ListMode && left != right) {
            if (!expectType) RaiseExpected(12032, ":", Token);
            throw EQVLException(12029, msg::SFMRightParenNotFound,
                                {Text(Token), Token.LineNum, Token.ColumnNum, left, right});
        }
        // A colon with no type after it, as in "(a:)", leaves the names waiting; they are declared
        // here with an unknown type, no default and no size.
        if (expectType) DeclareVariables(pending, bftUnknown, nullptr, 0);
    }

    // The result declaration at the current token.
    void ParseResultType(TQVLBaseFieldType& Type, int32_t& Size) {
        Type = bftUnknown;
        Size = 0;
        if (!IsLoneColon(Token) && !IsParameter(Token))
            RaiseAt(12061, msg::SQLUnexpectedToken, Token); // RETURNS and other lone words
        // The type either follows a lone colon as a token of its own or is the text of the
        // parameter token itself. After this step Token holds the type name in both cases.
        if (IsLoneColon(Token)) {
            const TToken colon = Token;
            if (!Lexer.GetNextToken(Token)) RaiseEndAt(12040, msg::ExpressionUnexpectedEnd, colon);
        }
        const WideString typeName = Token.Text;
        if (WideUpper(typeName) == u"GUID") {
            // A GUID is returned in its text form: 32 hexadecimal digits, 4 hyphens and 2 braces
            // make 38 characters.
            Type = bftChar;
            Size = 38;
            Lexer.GetNextToken(Token);
            return;
        }
        Type = SqlNameToBaseFieldType(WideToUtf8(typeName));
        if (Type == bftUnknown) RaiseAt(12041, msg::SFMResultTypeExpected, Token);
        if (Lexer.GetNextToken(Token)) {
            if (Token.TokenType != tktLeftParenthesis)
                RaiseAt(12064, msg::ParseLeftParenExpected, Token);
            const TToken paren = Token;
            if (!Lexer.GetNextToken(Token)) RaiseAt(12042, msg::SFMResultSizeExpected, paren);
            if (Token.TokenType != tktInt) RaiseAt(12042, msg::SFMResultSizeExpected, Token);
            Size = ReadSize(Token);
            const TToken number = Token;
            if (!Lexer.GetNextToken(Token)) RaiseAt(12065, msg::ParseParenExpected, number);
            if (Token.TokenType != tktRightParenthesis)
                RaiseAt(12065, msg::ParseParenExpected, Token);
            if (Lexer.GetNextToken(Token)) RaiseAt(12043, msg::SQLUnexpectedToken, Token);
        }
        // A text result without a size, or with "(0)", which ReadSize lets through, gets 1024. For
        // other types the size stays as read.
        if (IsStringOrClobBaseType(Type) && Size <= 0) Size = 1024;
    }
};

// The routines this thread's parses are building, innermost last: a body that calls its own
// routine, or a routine that is being built further out, finds it here.
thread_local std::vector<TQVLStoredFunction*> tUnderConstruction;

// Keeps the routine listed for the lifetime of the object, also when an exception ends the scope.
// The destructor pops whatever is last, so objects must end in reverse order of creation, and a
// copy would pop a second time.
class TUnderConstruction {
public:
    explicit TUnderConstruction(TQVLStoredFunction* Routine) { tUnderConstruction.push_back(Routine); }
    ~TUnderConstruction() { tUnderConstruction.pop_back(); }
    TUnderConstruction(const TUnderConstruction&) = delete;
    TUnderConstruction& operator=(const TUnderConstruction&) = delete;
};

// Expects Token on BEGIN and a routine that already holds its parameters, since assignments in the
// body look their names up in it. Returns null for an empty body, otherwise the commands in their
// written order.
std::unique_ptr<TQVLSQLCommandList> ParseFunctionBody(TQVLBaseSession* Session, TQVLLexer& Lexer,
                                                      TQVLStoredFunction* Routine, TToken& Token) {
    if (!IsKeyword(Token, rwBEGIN)) RaiseExpected(12048, "BEGIN", Token);
    const TToken begin = Token;
    if (!Lexer.GetNextToken(Token)) RaiseEndAt(12049, msg::SFMBodyExpected, begin);
    if (IsKeyword(Token, rwEND)) return nullptr;
    auto commands = std::make_unique<TQVLSQLCommandList>();
    TQVLBaseSQLProcessor processor(Routine, Session);
    // A first-use parse may start while an IF parses its THEN statement: a body is on its own.
    TQVLElseMayFollow noElse(false);
    while (!IsKeyword(Token, rwEND)) {
        if (IsKeyword(Token, rwCREATE)) {
            TToken next;
            if (Lexer.LookNextToken(next) &&
                (IsKeyword(next, rwFUNCTION) || IsKeyword(next, rwPROCEDURE)))
                throw EQVLException(12113, msg::SFMCreateInsideBody);
        }
        std::unique_ptr<TQVLSQLCommand> command = processor.ParseSQLCommand(Lexer, Token);
        if (command == nullptr) RaiseAt(12238, msg::SFMCannotParseCommand, Token);
        commands->push_back(std::move(command));
        // END is looked for as the first token of a command, so the statement before it has to be
        // closed by a semicolon. If the text runs out first, this copy gives the position of the
        // error.
        const TToken last = Token;
        if (!Lexer.GetNextCommand()) RaiseEndAt(12052, msg::SFMMissingEnd, last);
        if (!Lexer.GetCurrentToken(Token)) RaiseEndAt(12053, msg::SFMMissingEnd, last);
    }
    return commands;
}

} // namespace

// With Started the caller has already read CREATE, Token stands on the keyword after it and the
// lexer is recording the script; otherwise the definition is read from the lexer's next command.
// Failures inside the try block come back as a null routine with ErrorText filled.
std::unique_ptr<TQVLStoredFunction> TQVLSQLStoredFunctionManager::ParseFunctionDefinition(
    bool Started, TQVLBaseSession* Session, WideString& ErrorText, WideString& SQLScript,
    TToken& Token, TQVLLexer& Lexer) {
    SQLScript.clear();
    ErrorText.clear();
    std::unique_ptr<TQVLStoredFunction> routine;
    try {
        TQVLSQLNestingGuard level;
        if (!Started) {
            if (!Lexer.GetNextCommand()) throw EQVLException(12021, msg::ExpressionBlankCommand);
            if (!Lexer.GetCurrentToken(Token))
                throw EQVLException(12022, msg::ExpressionBlankCommand);
            if (!IsKeyword(Token, rwCREATE)) RaiseExpected(12023, "CREATE", Token);
            const TToken create = Token;
            if (!Lexer.GetNextToken(Token))
                RaiseEndAt(12024, msg::ExpressionUnexpectedEnd, create);
            if (!IsKeyword(Token, rwFUNCTION) && !IsKeyword(Token, rwPROCEDURE))
                RaiseExpected(12025, "FUNCTION", Token);
        }
        const TToken keyword = Token;
        if (!Lexer.GetNextToken(Token)) RaiseEndAt(12026, msg::SFMNameExpected, keyword);
        if (!IsStringToken(Token))
            throw EQVLException(12027, msg::SFMInvalidTokenType,
                                {TokenTypeName(Token.TokenType), Text(Token), Token.LineNum,
                                 Token.ColumnNum});
        const WideString name = Token.Text;
        auto params = std::make_unique<TQVLSQLParams>();
        TDeclarationParser declarations{Lexer, Token, *params};
        TQVLBaseFieldType resultType = bftUnknown;
        int32_t resultSize = 0;
        int32_t paramCount = 0;
        const TToken nameToken = Token;
        if (Lexer.GetNextToken(Token)) {
            declarations.ParseVariables(true);
            // Taken before the VAR section adds to the same collection: with "(a, b: INTEGER)" and
            // one VAR variable the count stays 2 while the collection grows to 3. The parameters
            // are its first entries.
            paramCount = params->GetCount();
            bool more = true;
            // After a list, a failed read means that the header has no result type, which then
            // stays unknown. Without a list Token is already on the result declaration and more
            // stays true.
            if (Token.TokenType == tktRightParenthesis) more = Lexer.GetNextToken(Token);
            if (more) declarations.ParseResultType(resultType, resultSize);
            const TToken last = Token;
            if (!Lexer.GetNextCommand()) RaiseEndAt(12063, msg::ExpressionUnexpectedEnd, last);
            if (!Lexer.GetCurrentToken(Token))
                RaiseEndAt(12066, msg::ExpressionUnexpectedEnd, last);
            declarations.ParseVariables(false);
        } else {
            if (!Lexer.GetNextCommand()) RaiseEndAt(12062, msg::SFMBodyExpected, nameToken);
            if (!Lexer.GetCurrentToken(Token)) RaiseEndAt(12062, msg::SFMBodyExpected, nameToken);
        }
        // A routine without parameters and variables carries a null collection, which users of
        // FParams have to check for. The declaration parser still refers to the collection and
        // must not be used from here on.
        if (params->GetCount() == 0) params.reset();
        routine = std::make_unique<TQVLStoredFunction>(name, nullptr, resultSize, resultType,
                                                       paramCount, std::move(params));
        // Registered before the body is parsed, so that a call of the routine within its own body
        // can find it. Unwinding removes the entry before the catch block destroys the routine.
        TUnderConstruction building(routine.get());
        routine->FCommands = ParseFunctionBody(Session, Lexer, routine.get(), Token);
    } catch (const std::exception& e) {
        routine.reset();
        ErrorText = FailureText(e);
    }
    // Runs after a failure too, so the recording is stopped on both paths.
    if (Started) {
        // The statement ends with its END and ';': the line break the capture takes along is
        // not part of it.
        SQLScript = Lexer.StopSaveScript(true);
        while (!SQLScript.empty() && IsBlankChar(SQLScript.back())) SQLScript.pop_back();
    }
    return routine;
}

// Compares without regard to case and from the back, so of two routines with equal names the
// innermost is returned. The caller does not own the result, which is listed only while its body
// is being parsed.
TQVLStoredFunction* TQVLSQLStoredFunctionManager::RoutineUnderConstruction(
    const WideString& Name) {
    if (tUnderConstruction.empty()) return nullptr;
    const WideString upper = WideUpper(Name);
    for (size_t i = tUnderConstruction.size(); i-- > 0;)
        if (WideUpper(tUnderConstruction[i]->FFunctionName) == upper) return tUnderConstruction[i];
    return nullptr;
}

std::unique_ptr<TQVLStoredFunction> TQVLSQLStoredFunctionManager::ParseFunctionText(
    TQVLBaseSession* Session, const WideString& SQLText, WideString& ErrorText) {
    FParseCount.fetch_add(1, std::memory_order_relaxed);
    WideString script;
    TToken token;
    // ParseFunctionDefinition turns its own failures into text; this handler also covers the
    // construction of the lexer.
    try {
        TQVLLexer lexer(SQLText, nullptr);
        return ParseFunctionDefinition(false, Session, ErrorText, script, token, lexer);
    } catch (const std::exception& e) {
        ErrorText = FailureText(e);
        return nullptr;
    }
}

} // namespace qvl
