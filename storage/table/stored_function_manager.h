// The stored-function manager: the catalogue of a database's stored functions and procedures,
// owned by its database data. The SQL layer parses, runs and stores the functions, so it derives
// the real manager; this base holds what the database data and the engines rely on: the
// catalogue header, the manager's reader/writer lock, the public operations and the internal
// change operations behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/read_write_thread_sync.h"
#include "platform/text.h"

namespace qvl {

class TQVLBaseSession;
class TQVLDatabaseData;
class TQVLSQLParams;
class TQVLStream;
class TQVLVariant;
class TQVLWideStringList;
// Objects of the SQL layer that the manager only passes through.
class TQVLLexer;
struct TToken;
class TQVLStoredFunction;
class TQVLExpressions;

#pragma pack(push, 1)
// Head of the stored-function stream: how many functions the catalogue holds and a state that
// the change operations advance.
struct TQVLSFMHeader {
    int32_t Count;
    uint32_t State;
};
#pragma pack(pop)
static_assert(sizeof(TQVLSFMHeader) == 8);

class TQVLStoredFunctionManager {
public:
    // An empty catalogue for the database (not owned).
    explicit TQVLStoredFunctionManager(TQVLDatabaseData* DatabaseData);
    virtual ~TQVLStoredFunctionManager();
    TQVLStoredFunctionManager(const TQVLStoredFunctionManager&) = delete;
    TQVLStoredFunctionManager& operator=(const TQVLStoredFunctionManager&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // 0, 1: the manager's lock, for writing when Exclusive, else for reading. The lock nests:
    // parsing a function body may look up other functions while a change holds it.
    virtual void Lock(bool Exclusive);
    virtual void Unlock();
    // 2 .. 5: change the catalogue and the header; the public operations call them under the
    // lock for writing.
    virtual void InternalCreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                              const WideString& SQLScript) = 0;
    virtual void InternalDropStoredFunction(TQVLBaseSession* Session,
                                            const WideString& FunctionName) = 0;
    virtual void InternalAlterStoredFunction(TQVLBaseSession* Session,
                                             const WideString& FunctionName,
                                             const WideString& NewSQLScript) = 0;
    virtual void InternalAlterStoredFunctionRename(TQVLBaseSession* Session,
                                                   const WideString& FunctionName,
                                                   const WideString& NewFunctionName) = 0;

    // Parses the script and adds the function.
    virtual void CreateStoredFunction(TQVLBaseSession* Session, const WideString& SQLScript) = 0;
    // Adds a parsed function (handed over to the catalogue): the internal create under the lock.
    virtual void CreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                      const WideString& SQLScript);
    // Parses a definition at the lexer's position into a new function object (the caller's)
    // and its script.
    virtual void ParseStoredFunction(TQVLBaseSession* Session, TQVLLexer* Lexer, TToken& Token,
                                     TQVLStoredFunction*& StoredFunction,
                                     WideString& SQLScript) = 0;
    // The internal drop / alter / rename under the lock.
    virtual void DropStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName);
    virtual void AlterStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                                     const WideString& NewSQLScript);
    virtual void AlterStoredFunctionRename(TQVLBaseSession* Session,
                                           const WideString& FunctionName,
                                           const WideString& NewFunctionName);
    // Runs the function; True when it was found.
    virtual bool ExecuteStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                                       TQVLVariant& ResultValue, TQVLSQLParams* Params) = 0;
    // Its script, empty when none.
    virtual WideString FindStoredFunction(const WideString& FunctionName) = 0;
    // The function object (the catalogue's), nil when none.
    virtual TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName,
                                                        TQVLBaseSession* Session) = 0;
    // Looks the token's text up as a function and parses the call's arguments into Params;
    // returns the function, nil when none.
    virtual TQVLStoredFunction* ParseStoredFunctionParams(TQVLBaseSession* Session,
                                                          TQVLLexer* Lexer,
                                                          TQVLStoredFunction* ParentFunction,
                                                          TToken& Token,
                                                          TQVLExpressions*& Params) = 0;
    // Names and scripts, into plain lists or wide string lists.
    virtual void GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                    std::vector<WideString>& FunctionSQLScripts,
                                    bool SortNamesByAlphabet) = 0;
    virtual void GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                    TQVLWideStringList& FunctionSQLScripts,
                                    bool SortNamesByAlphabet) = 0;
    // Appends the functions' statements to SQL.
    virtual void ExportStoredFunctionsToSQL(WideString& SQL) = 0;
    // Writes the stream (the 8-byte header, then the functions) at the stream's position.
    virtual void Save(TQVLStream& Stream) = 0;
    // Replaces the catalogue by a stream written by Save (without its header when
    // SkipSFMHeader), checking its counts.
    virtual void Load(TQVLStream& Stream, bool SkipSFMHeader) = 0;

    TQVLDatabaseData* GetDatabaseData() const noexcept { return LDatabaseData; }

    // ---- State ------------------------------------------------------------------------------
    TQVLSFMHeader FHeader{};
    TQVLDatabaseData* LDatabaseData; // not owned

private:
    std::unique_ptr<TQVLReadWriteThreadSyncByCriticalSections> FThreadSync;
};

} // namespace qvl
