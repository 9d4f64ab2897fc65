// The procedural statements of scripts and routine bodies:
//   target := expression        (TQVLSQLAssign; target '@name', or a parameter, local variable
//                                 or RESULT of the enclosing routine)
//   BEGIN statement; ... END    (TQVLRSQLBeginEndCommandsBlock; a BEGIN ... END inside a block
//                                 adds its statements to the block's list)
//   IF condition THEN statement [ELSE statement]   (TQVLSQLIfThenElse; a NULL condition runs
//                                 ELSE)
// Inside a routine each is parsed once and every run works on a copy bound to the call's list
// (MakeCopy), so each also has its copy form.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sql/statements/sql_command.h"

namespace qvl {

class TQVLExprNodeVariable;
class TQVLExpression;

class TQVLSQLAssign : public TQVLSQLCommand {
public:
    TQVLSQLAssign(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                  void* aStoredFunction);
    ~TQVLSQLAssign() override;

    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLAssign"; }

    // The target; its parent expression is FExpression.
    std::unique_ptr<TQVLExprNodeVariable> FVariable;
    std::unique_ptr<TQVLExpression> FExpression;

private:
    void CollectParamNodes();
};

class TQVLRSQLBeginEndCommandsBlock : public TQVLSQLCommand {
public:
    TQVLRSQLBeginEndCommandsBlock(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                                  void* aStoredFunction);
    ~TQVLRSQLBeginEndCommandsBlock() override;

    void Parse() override;
    // Runs the statements in order; the first failure stops the block.
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    // Passed on to every statement, so that a re-run parameterised script gives the block's
    // statements their new values.
    void UpdateParams(TQVLSQLParams* SQLParams) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override {
        return "TQVLRSQLBeginEndCommandsBlock";
    }

    std::vector<std::unique_ptr<TQVLSQLCommand>> FCommands;
};

class TQVLSQLIfThenElse : public TQVLSQLCommand {
public:
    TQVLSQLIfThenElse(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                      void* aStoredFunction);
    ~TQVLSQLIfThenElse() override;

    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    // The condition's parameter nodes, then the THEN and ELSE statements'.
    void UpdateParams(TQVLSQLParams* SQLParams) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLIfThenElse"; }

    std::unique_ptr<TQVLExpression> FIfCondition;
    std::unique_ptr<TQVLSQLCommand> FThenCommand;
    std::unique_ptr<TQVLSQLCommand> FElseCommand; // nil without ELSE
};

} // namespace qvl
