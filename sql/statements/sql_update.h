// UPDATE [MEMORY] [database.]table [[AS] alias] SET field = expression {, field = expression}
// [WHERE condition] and DELETE FROM table-reference [WHERE condition]. Both rewrite their
// command into the query select * from table [WHERE condition], run it with a live result under
// write locks and change or delete the rows it shows through the dataset component: all at once
// when they can, row by row when the database component has record events or a new value
// depends on the row.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "sql/statements/sql_command.h"

namespace qvl {

class TField;
class TQVLVariant;
class TQVLDataSet;
class TQVLExpressions;
class TQVLSQLSelect;
class TQVLWideStringList;

// What UPDATE and DELETE share: the internal query, its parameters and the run that yields
// the live rows of the target.
class TQVLSQLRowChange : public TQVLSQLCommand {
public:
    TQVLSQLRowChange(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                     void* aStoredFunction);
    ~TQVLSQLRowChange() override;

    // The statement's own parameter nodes, then those of the internal query's tree.
    void UpdateParams(TQVLSQLParams* SQLParams) override;

    std::unique_ptr<TQVLSQLSelect> InternalSelecter;

protected:
    // Parses the rewritten command (now a query at token 0) into the internal query and
    // refuses a token left after its last clause.
    void ParseInternalQuery();
    // Runs the internal query live with write locks and answers its result, which must be a
    // live cursor on the target table: ReadOnlyCode otherwise, naming Statement.
    TQVLDataSet* RunInternalQuery(bool IsRoot, bool& ReadOnly, int32_t ReadOnlyCode,
                                  const char* Statement);
    // After a run: keeps the internal query's tree for the next run when Keep (the run
    // succeeded) and its sources can leave their tables until then; otherwise frees it, and
    // the live result, its table and its lock go with it.
    void ReleaseResult(bool Keep) noexcept;
    // The parameter nodes of the parsed statement: own expressions and the internal query's
    // conditions (a re-run builds its tree from them).
    virtual void CollectParamNodes();
    void CopyInternalQuery(const TQVLSQLRowChange& Source);
};

class TQVLSQLUpdate : public TQVLSQLRowChange {
public:
    TQVLSQLUpdate(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                  void* aStoredFunction);
    ~TQVLSQLUpdate() override;

    void Clear();
    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    void UpdateExpressionParams() override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLUpdate"; }

    std::unique_ptr<TQVLWideStringList> FieldNames;
    std::unique_ptr<TQVLExpressions> FieldValues;

protected:
    void CollectParamNodes() override;

private:
    void Change(bool IsRoot, bool& ReadOnly);
    void UpdateAllAtOnce(TQVLDataSet& Rows);
    void UpdateRowByRow(TQVLDataSet& Rows);
    // The names of FieldNames, copied once for every run (a kept statement's runs took a copy
    // of each name twice); made again after a parse or an assignment.
    const std::vector<WideString>& SetNames();
    std::vector<WideString> FSetNames;
    // The result's field of each value, found by this run (all at once only).
    std::vector<TField*> FSetFields;
    // The value cells of a change all at once, kept from run to run as new cells (Reset).
    std::vector<std::unique_ptr<TQVLVariant>> FSetValues;
    std::vector<TQVLVariant*> FSetValuePointers;
};

class TQVLSQLDelete : public TQVLSQLRowChange {
public:
    TQVLSQLDelete(TQVLLexer* Lexer, const TQVLSQLDatabaseParams& aDatabaseParams,
                  void* aStoredFunction);
    ~TQVLSQLDelete() override;

    void Parse() override;
    void ExecSQL(bool IsRoot, bool RequestLive, bool& ReadOnly) override;
    std::unique_ptr<TQVLSQLCommand> CreateCopy() override;
    void Assign(const TQVLSQLCommand* Source) override;
    std::string_view ClassName() const noexcept override { return "TQVLSQLDelete"; }

    bool FullDelete = false;

private:
    void Change(bool IsRoot, bool& ReadOnly);
};

} // namespace qvl
