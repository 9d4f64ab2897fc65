// The base of every SQL statement: how it is built (it reads itself from the lexer once it is
// made), run, run again with new parameter values and copied, with the token-level helpers that
// all statement parsers share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "sqlexpr/sql_lexer.h"
#include "storage/session/base_session.h"
#include "storage/session/cursor.h"

namespace qvl {

class TQVLCursor;
class TQVLDataSet;
class TQVLExprNodeConst;
class TQVLSQLCursorCommand;
class TQVLSQLParam;
class TQVLSQLParams;
class TQVLTable;
class TQVLWideStringList;

// A set of token types, one bit per type.
using TTokenTypes = uint32_t;
constexpr TTokenTypes TokenSet(std::initializer_list<TTokenType> Types) {
    TTokenTypes set = 0;
    for (TTokenType t : Types) set |= TTokenTypes{1} << t;
    return set;
}
// The sets the statement parsers use.
inline constexpr TTokenTypes tsNames =
    TokenSet({tktString, tktQuotedString, tktBracketedString, tktBackQuotedString});
inline constexpr TTokenTypes tsNamesOrKeyword = tsNames | TokenSet({tktReservedWord});
inline constexpr TTokenTypes tsNamesIntOrKeyword = tsNamesOrKeyword | TokenSet({tktInt});
inline constexpr TTokenTypes tsNamesKeywordOrParen = tsNamesOrKeyword | TokenSet({tktLeftParenthesis});
inline constexpr TTokenTypes tsDot = TokenSet({tktDot});
inline constexpr TTokenTypes tsRightParenOrComma = TokenSet({tktRightParenthesis, tktComma});
inline constexpr TTokenTypes tsLeftParen = TokenSet({tktLeftParenthesis});
inline constexpr TTokenTypes tsKeyword = TokenSet({tktReservedWord});

// While an IF parses its THEN statement, that statement may end before an ELSE of the same
// command: CheckNoTokenLeft leaves an ELSE to the IF. A block's statements and the ELSE
// statement are parsed with the setting of the IF further out.
class TQVLElseMayFollow {
public:
    explicit TQVLElseMayFollow(bool Allowed) noexcept;
    ~TQVLElseMayFollow();
    TQVLElseMayFollow(const TQVLElseMayFollow&) = delete;
    TQVLElseMayFollow& operator=(const TQVLElseMayFollow&) = delete;
    static bool Allowed() noexcept;

private:
    bool FPrevious;
};

class TQVLSQLCommand {
public:
    // Copies aDatabaseParams; the lexer and the stored function are not owned. The statement is
    // empty until Build (with a lexer) or Assign (without one) fills it.
    TQVLSQLCommand(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                   void* aStoredFunction);
    virtual ~TQVLSQLCommand();
    TQVLSQLCommand(const TQVLSQLCommand&) = delete;
    TQVLSQLCommand& operator=(const TQVLSQLCommand&) = delete;

    // Parses a statement just made with a lexer (every factory makes its statement through
    // here, so that a statement handed out is fully parsed) and holds one nesting level while
    // it does.
    static std::unique_ptr<TQVLSQLCommand> Build(std::unique_ptr<TQVLSQLCommand> Statement);

    // ---- Virtual operations, in slot order -------------------------------------------------
    // Runs ExecSQL(True, ...) marked as a re-run.
    virtual void ReExecSQL(bool RequestLive, bool& ReadOnly);
    // Gives the parameter nodes the values of SQLParams with their names; a missing
    // parameter leaves its node as it is.
    virtual void UpdateParams(TQVLSQLParams* SQLParams);
    // A new, unopened table component for the statement's table.
    virtual std::unique_ptr<TQVLTable> CreateTableDataset();
    // Reads the statement from LLex. Base: nothing.
    virtual void Parse() {}
    virtual void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) = 0;
    virtual TQVLCursor* GetResultCursor() { return nullptr; }
    virtual TQVLDataSet* GetResultDataset() { return nullptr; }
    virtual void UpdateExpressionParams() {}
    // A new, empty statement of the same class; base: none.
    virtual std::unique_ptr<TQVLSQLCommand> CreateCopy() { return nullptr; }
    // 12184 without a source, 12185 from another class; copies the target names.
    virtual void Assign(const TQVLSQLCommand* Source);
    // The names of the tables the statement reads, added to TableNames (a query's tree knows
    // them). Base: nothing.
    virtual void GetTableNames(TQVLBaseSession* /*Session*/, TQVLWideStringList* /*TableNames*/) {}
    // Hands the result cursor over to the caller, so that it outlives the statement; none
    // when the statement keeps no cursor it can give away. Base: none.
    virtual std::unique_ptr<TQVLCursor> TakeResultCursor() { return nullptr; }
    // The class name Assign compares.
    virtual std::string_view ClassName() const noexcept { return "TQVLSQLCommand"; }
    // The caller is done with the result of the last run of a kept statement: what the
    // statement keeps for its next run leaves the tables meanwhile. Base: nothing.
    virtual void EndRun() noexcept {}
    // The statement as a query (a SELECT's command), or nullptr: asked at every run, where a
    // failed dynamic_cast of each UPDATE or DELETE walked the class tree.
    virtual TQVLSQLCursorCommand* AsCursorCommand() noexcept { return nullptr; }

    // ---- Concrete operations ---------------------------------------------------------------
    // Gives a parameter constant the value of its parameter (a copy, as SetDataValue takes it).
    static void PassParamValue(TQVLExprNodeConst& Node, const TQVLSQLParam& Param);
    // CreateCopy, the copy's LParams, the session's database parameters when a session is
    // given, Assign and UpdateExpressionParams.
    std::unique_ptr<TQVLSQLCommand> MakeCopy(TQVLBaseSession* aSession, TQVLSQLParams* LocalParams);

    bool GetInMemory() const noexcept;
    AnsiString GetDatabaseName() const;
    AnsiString GetSessionName() const;

    const TQVLSQLDatabaseParams& DatabaseParams() const noexcept { return FDatabaseParams; }
    void* StoredFunction() const noexcept { return LStoredFunction; }
    TQVLSQLParams* Params() const noexcept { return LParams; }

    // ---- Parsing helpers ---------------------------------------------------------------------
    bool GetCurrentToken();
    bool GetNextToken();
    // Advances; at the end of the command: NativeCode -1 gives False, another code 30161. With
    // a token: an empty set or a token of the set gives True; otherwise -1 gives False and
    // another code raises NativeCode with Message (token text, line, column).
    bool ExpectNextToken(TTokenTypes AllowedTypes, int32_t NativeCode, std::string_view Message);
    // [MEMORY] [database.]table [[AS] alias] from the current token.
    void ParseTableName();
    // name {, name} from the current token into List (made when empty).
    void ParseFieldNameList(std::unique_ptr<TQVLWideStringList>& List);
    // Every statement parser calls this after its last clause: a token left in the command
    // raises 50621 naming it (an ELSE is left to the IF whose THEN statement this is).
    void CheckNoTokenLeft();

    // ---- State, in declaration order --------------------------------------------------------
    TQVLLexer* LLex = nullptr; // not owned; none for a copy
    TToken Token;
    int32_t RowsAffected = 0;
    bool FReopen = false;
    // The constants standing for the statement's :name parameters; they belong to the
    // statement's expressions (or to a query's operator tree).
    std::vector<TQVLExprNodeConst*> LParamExprNodes;
    // Where UpdateParams found each node's parameter at the last run: the node and the index
    // in the parameter list. A run with the same list finds its values there without a search.
    struct TParamSlot {
        const TQVLExprNodeConst* Node = nullptr;
        int32_t Index = -1;
    };
    struct TParamSlots {
        std::vector<TParamSlot> Slots;
        const TQVLSQLParams* List = nullptr; // the list Slots index; not owned
        int32_t Count = -1;
    };
    TParamSlots LParamSlots;
    // Gives each of Nodes the value of the parameter of its name in SQLParams (a missing one
    // leaves its node as it is), found where Where found it at the last call while the list
    // is the same one with as many parameters and that parameter still has the node's name.
    static void PassParams(const std::vector<TQVLExprNodeConst*>& Nodes, TParamSlots& Where,
                           TQVLSQLParams& SQLParams);
    void* LStoredFunction = nullptr;  // not owned
    TQVLSQLParams* LParams = nullptr; // not owned
    bool IntoMemory = false;
    AnsiString IntoDatabase;
    WideString IntoTable;
    AnsiString DatabaseName;
    WideString TableName;
    WideString TableAlias;
    TQVLSQLDatabaseParams FDatabaseParams;

protected:
    [[noreturn]] void RaiseAtToken(int32_t NativeCode, std::string_view Message) const;
    [[noreturn]] void RaiseEndOfCommand(int32_t NativeCode) const;
};

} // namespace qvl
