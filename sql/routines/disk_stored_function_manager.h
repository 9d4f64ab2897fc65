// The stored-function manager of a disk database: the SQL catalogue kept in the database file
// through TQVLDiskStoredFunctionStore, in step with the other processes that use the file.
//
// - Each change (create, drop, alter, rename) runs inside the manager's write lock as one store
//   change: lock byte +2 of the file, a reload when another process changed the catalogue, the
//   change, the write-back. A failure leaves the catalogue not current, so the next use reloads.
// - Listings, FindStoredFunction and the export reload first whenever the stored State moved;
//   execution, lookups and call parsing only while the catalogue is not current, so a name that
//   is no routine costs no store access.
// - Alter and rename advance the stored State as create and drop do: it is the only sign by
//   which the other processes learn that the catalogue changed.
// - A create whose write-back fails takes its routine out of the catalogue again before the
//   error goes on: the CREATE statement that handed it over is then its only owner.
#pragma once

#include <memory>

#include "sql/routines/sql_stored_function_manager.h"

namespace qvl {

class TQVLDiskPageManager;
class TQVLDiskStoredFunctionStore;

class TQVLDiskStoredFunctionManager : public TQVLSQLStoredFunctionManager {
public:
    TQVLDiskStoredFunctionManager(TQVLDatabaseData* DatabaseData, TQVLDiskPageManager* PageManager,
                                  int32_t StartPageNo);
    ~TQVLDiskStoredFunctionManager() override;

    void InternalCreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                      const WideString& SQLScript) override;
    void InternalDropStoredFunction(TQVLBaseSession* Session,
                                    const WideString& FunctionName) override;
    void InternalAlterStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                                     const WideString& NewSQLScript) override;
    void InternalAlterStoredFunctionRename(TQVLBaseSession* Session,
                                           const WideString& FunctionName,
                                           const WideString& NewFunctionName) override;
    bool ExecuteStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                               TQVLVariant& ResultValue, TQVLSQLParams* Params) override;
    WideString FindStoredFunction(const WideString& FunctionName) override;
    TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName,
                                                TQVLBaseSession* Session) override;
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLBaseSession* Session, TQVLLexer* Lexer,
                                                  TQVLStoredFunction* ParentFunction,
                                                  TToken& Token,
                                                  TQVLExpressions*& Params) override;
    void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                            std::vector<WideString>& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                            TQVLWideStringList& FunctionSQLScripts,
                            bool SortNamesByAlphabet) override;
    void ExportStoredFunctionsToSQL(WideString& SQL) override;
    TQVLStoredFunctionPin AcquireStoredFunction(const WideString& FunctionName,
                                                TQVLBaseSession* Session) override;

    TQVLDiskStoredFunctionStore& Store() noexcept { return *FStore; }

private:
    std::unique_ptr<TQVLDiskStoredFunctionStore> FStore;
};

} // namespace qvl
