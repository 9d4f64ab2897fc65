// The statements that manage and run routines:
//   CREATE FUNCTION | PROCEDURE ...                       (TQVLCreateStoredFunction)
//   DROP FUNCTION | PROCEDURE name                        (TQVLDropStoredFunction)
//   ALTER FUNCTION | PROCEDURE name [MODIFY] 'text' | RENAME TO newname
//                                                         (TQVLAlterStoredFunction)
//   EXECUTE FUNCTION | PROCEDURE name [( arguments )]     (TQVLExecuteStoredFunction)
// FUNCTION and PROCEDURE are interchangeable. The dispatcher has read both keywords; each
// statement parses the rest and refuses tokens after its last clause.
#pragma once

#include <memory>
#include <string_view>

#include "sql/routines/stored_function.h"
#include "core/shared_types.h"
#include "sql/statements/sql_command.h"

namespace qvl {

class TQVLExpressions;

class TQVLCreateStoredFunction : public TQVLSQLCommand {
public:
    TQVLCreateStoredFunction(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                             void* aStoredFunction);
    // Frees a routine not handed over and wipes the text.
    ~TQVLCreateStoredFunction() override;

    // 12102 without a session, 12106 for one that is not in-process; the definition's parse
    // failures as 12103 / 12112.
    void Parse() override;
    // Hands the parsed routine to the catalogue (12175 when the name exists; the statement
    // keeps it then). A statement that runs again, or a copy, parses its kept text anew, so
    // that a routine always has one owner.
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    // The text only: the copy parses its own routine when it runs.
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLCreateStoredFunction"; }

    std::unique_ptr<TQVLStoredFunction> LCreateStoredFunction;
    WideString FSQLScript;
};

class TQVLDropStoredFunction : public TQVLSQLCommand {
public:
    using TQVLSQLCommand::TQVLSQLCommand;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLDropStoredFunction"; }

    WideString FFunctionName;
};

class TQVLAlterStoredFunction : public TQVLSQLCommand {
public:
    TQVLAlterStoredFunction(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                            void* aStoredFunction);
    ~TQVLAlterStoredFunction() override;
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLAlterStoredFunction"; }

    WideString FFunctionName;
    WideString FNewScript;
    WideString FNewFunctionName;
    TAlterType FAlterType = atAdd;
    int32_t FErrLine = 0;
    int32_t FErrColumn = 0;
};

class TQVLExecuteStoredFunction : public TQVLSQLCommand {
public:
    TQVLExecuteStoredFunction(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                              void* aStoredFunction);
    ~TQVLExecuteStoredFunction() override;
    // Checks that the routine exists and parses the arguments against it (12180 when it does
    // not, 12181 without an in-process session). The statement keeps the name it was called by.
    void Parse() override;
    // Looks the routine up again and pins it for the run (12182 when no routine has the name
    // now); the arguments are checked against the routine as it is now (12119, 12097).
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLExecuteStoredFunction"; }

    WideString FFunctionName;
    std::unique_ptr<TQVLExpressions> FParams; // nil when the call has none
    int32_t FLine = 0;
    int32_t FColumn = 0;
};

// Installs the factories of the four statements and of the procedural statements.
void RegisterRoutineStatements();

} // namespace qvl
