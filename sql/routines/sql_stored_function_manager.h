// The SQL layer's stored-function manager: the catalogue of one database's routines (stored
// functions and procedures) over the storage layer's TQVLStoredFunctionManager. For each routine
// it keeps the name, the defining CREATE text, a 24-byte header (creation and modification
// dates, name and text hashes) and the parsed routine, which is built from the text on first use
// and survives reloads while both hashes stay the same.
//
// Entry i of the four arrays describes one routine; all hold FHeader.Count entries, in the order
// of creation. Lookups compare the case-insensitive name hash and then the upper-cased names.
//
// The stored-function stream (little-endian): [Count Int32, State UInt32], Count headers of 24
// bytes, the name array and the text array (each TotalSize Int32, ItemCount Int32, then per item
// a byte length and UTF-16LE text). The disk engine keeps the 8-byte head itself and stores the
// rest; the memory database stream carries all of it.
//
// The definition grammar (CREATE FUNCTION / PROCEDURE texts) is in function_grammar.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/memory_stream.h"
#include "core/object_name_array.h"
#include "platform/datetime.h"
#include "sql/routines/stored_function.h"
#include "storage/table/stored_function_manager.h"

namespace qvl {

class TQVLLexer;
struct TToken;

#pragma pack(push, 1)
// One routine's header, the same in memory and in the stream.
struct TQVLStoredFunctionHeader {
    double CreationDate;         // TDateTime, local time of the create
    double LastModificationDate; // TDateTime of the last create or alter
    uint32_t NameCRC;            // name hash, case-insensitive
    uint32_t SQLCRC;             // text hash: case-sensitive by create, insensitive by alter
};
#pragma pack(pop)
static_assert(sizeof(TQVLStoredFunctionHeader) == 24);
inline constexpr int32_t StoredFunctionHeaderSize = 24;

// The clock of the catalogue's dates (Now by default); tests install a fixed one. Returns the
// clock it replaces; an empty function restores Now.
using TQVLStoredFunctionClock = std::function<TDateTime()>;
TQVLStoredFunctionClock SetStoredFunctionClock(TQVLStoredFunctionClock Clock);

class TQVLSQLStoredFunctionManager : public TQVLStoredFunctionManager {
public:
    explicit TQVLSQLStoredFunctionManager(TQVLDatabaseData* DatabaseData);
    // ClearCatalogue; routines still in use are freed by their last user.
    ~TQVLSQLStoredFunctionManager() override;

    // ---- Internal changes (the caller holds the write lock) --------------------------------
    void InternalCreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                      const WideString& SQLScript) override;
    void InternalDropStoredFunction(TQVLBaseSession* Session,
                                    const WideString& FunctionName) override;
    void InternalAlterStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                                     const WideString& NewSQLScript) override;
    void InternalAlterStoredFunctionRename(TQVLBaseSession* Session,
                                           const WideString& FunctionName,
                                           const WideString& NewFunctionName) override;

    // ---- Public operations -----------------------------------------------------------------
    // Parses the text for the session (12012 with the parser's message) and adds the routine;
    // a failed insertion frees it.
    void CreateStoredFunction(TQVLBaseSession* Session, const WideString& SQLScript) override;
    using TQVLStoredFunctionManager::CreateStoredFunction;
    // The definition at the lexer's token (FUNCTION or PROCEDURE of a statement whose capture
    // the caller started): 12103 with the parser's message and the captured text, 12112 for an
    // empty capture. The caller owns the routine.
    void ParseStoredFunction(TQVLBaseSession* Session, TQVLLexer* Lexer, TToken& Token,
                             TQVLStoredFunction*& StoredFunction, WideString& SQLScript) override;
    // Finds and pins the routine, binds the entries of Params to its parameters by position
    // (more than it declares: 12119; those left out keep their defaults) and runs it; a
    // function's RESULT goes to ResultValue. False when no routine has the name.
    bool ExecuteStoredFunction(TQVLBaseSession* Session, const WideString& FunctionName,
                               TQVLVariant& ResultValue, TQVLSQLParams* Params) override;
    WideString FindStoredFunction(const WideString& FunctionName) override;
    TQVLStoredFunction* GetStoredFunctionByName(const WideString& FunctionName,
                                                TQVLBaseSession* Session) override;
    // Nil for a name that is no routine (the lexer unmoved). Otherwise the call's arguments are
    // parsed (ParseCallArguments) into Params, which the caller owns, and the routine is
    // returned as a sign that the name is one: it is pinned only while the arguments are
    // parsed, so callers keep the name and look the routine up again to run it. A routine that
    // this thread's parse is building (a body calling itself, or routines calling each other)
    // is found first.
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

    // ---- Calls -------------------------------------------------------------------------------
    // The routine of that name pinned: lookup (with its first-use parse) and the raised use
    // count are one step under the read lock. Empty when no routine has the name.
    virtual TQVLStoredFunctionPin AcquireStoredFunction(const WideString& FunctionName,
                                                        TQVLBaseSession* Session);
    // The argument list of a call of Routine; the lexer stands on the routine's name and is
    // left on the token after the call. Nil when the call has none. Arguments are parsed as
    // value expressions for Session inside ParentFunction (nil outside a body). 12091, 12096,
    // 12098 for a malformed list; 12119 for more arguments than Routine declares; 12097 for a
    // parameter without default left out.
    static std::unique_ptr<TQVLExpressions> ParseCallArguments(TQVLBaseSession* Session,
                                                               TQVLLexer* Lexer,
                                                               TQVLStoredFunction* Routine,
                                                               TToken& Token,
                                                               TQVLStoredFunction* ParentFunction);
    // The routine of that name that this thread's parse is building, nil when none.
    static TQVLStoredFunction* RoutineUnderConstruction(const WideString& Name);

    // ---- Stream (no lock: the caller holds the write lock or has the manager alone) -------
    // The stream with its head at the stream's position.
    void Save(TQVLStream& Stream) override;
    // The whole memory stream from position 0, sized once; without the head when
    // bSkipSFMHeader.
    void Save(TQVLMemoryStream& Stream, bool bSkipSFMHeader);
    // Replaces the catalogue from the stream's position. With SkipSFMHeader the caller has put
    // the head into FHeader. Parsed routines whose name and text hashes reappear are kept.
    // Every count is checked before anything is sized; a failure leaves the catalogue empty
    // (Count 0, State as read) and the manager usable.
    void Load(TQVLStream& Stream, bool SkipSFMHeader) override;

    // ---- Catalogue ---------------------------------------------------------------------------
    // The index of the routine of that name, -1 when none.
    int32_t IndexOfFunction(const WideString& Name) const;
    // The parsed routine, parsed for the session on first use (12086 when the text does not
    // parse); nil when none. Two sessions parsing at once install one object.
    TQVLStoredFunction* GetParsedFunction(const WideString& Name, TQVLBaseSession* Session);
    // Frees the routine when nobody uses it, else marks it for its last user; nil afterwards.
    static void ReleaseFunction(TQVLStoredFunction*& Routine) noexcept;
    // Empties the four arrays, releasing every parsed routine. FHeader stays.
    void ClearCatalogue() noexcept;
    void FillFunctionLists(TQVLWideStringList& FunctionNames,
                           TQVLWideStringList* FunctionSQLScripts, bool SortNamesByAlphabet);
    void BuildExportScript(WideString& Text);

    // ---- Definition grammar (function_grammar.cpp) ----------------------------------------
    // Nil on any failure, with the failure's message (native code included) in ErrorText.
    // Started: the lexer stands on FUNCTION / PROCEDURE and the caller started the capture,
    // which is stopped and returned in SQLScript on every path.
    std::unique_ptr<TQVLStoredFunction> ParseFunctionDefinition(bool Started,
                                                                TQVLBaseSession* Session,
                                                                WideString& ErrorText,
                                                                WideString& SQLScript,
                                                                TToken& Token, TQVLLexer& Lexer);
    // A whole definition text, with a lexer of its own.
    std::unique_ptr<TQVLStoredFunction> ParseFunctionText(TQVLBaseSession* Session,
                                                          const WideString& SQLText,
                                                          WideString& ErrorText);

    // ---- Inspection --------------------------------------------------------------------------
    int32_t FunctionCount() const noexcept { return FHeader.Count; }
    WideString FunctionName(int32_t Index) const { return FFunctionNames->GetString(Index); }
    WideString FunctionSQL(int32_t Index) const { return FFunctionSQL->GetString(Index); }
    const TQVLStoredFunctionHeader& FunctionHeader(int32_t Index) const {
        return FFunctionHeaders.at(static_cast<size_t>(Index));
    }
    // The parsed routine of an index (nil while unparsed).
    TQVLStoredFunction* ParsedFunction(int32_t Index) const;
    // How many texts this manager has parsed (first uses, creates from text and alters).
    int64_t ParseCount() const noexcept { return FParseCount.load(std::memory_order_relaxed); }

protected:
    // Takes the routine out of the catalogue without releasing it (the caller keeps it); for a
    // change whose write-back failed after the routine went in.
    void ForgetFunction(TQVLStoredFunction* Routine) noexcept;

private:
    // Raises Code with the count that differs from FHeader.Count (names, texts, routines,
    // headers, in this order).
    void CheckConsistency(int32_t FirstCode) const;
    void ReleaseWorkList() noexcept;
    // FNameIndex from the headers.
    void RebuildNameIndex();

    std::unique_ptr<TQVLObjectNameArray> FFunctionNames;
    std::unique_ptr<TQVLObjectNameArray> FFunctionSQL;
    std::vector<TQVLStoredFunction*> FFunctions; // owned; nil while unparsed
    std::vector<TQVLStoredFunctionHeader> FFunctionHeaders;
    // Name hash -> catalogue index, so that a name that is no routine costs one hash lookup.
    std::unordered_multimap<uint32_t, int32_t> FNameIndex;
    // Work list of a reload: the previous catalogue's parsed routines and their hashes.
    std::vector<TQVLStoredFunction*> FTempFunctions;
    std::vector<uint32_t> FTempNamesCRC;
    std::vector<uint32_t> FTempSQLCRC;
    // Guards the entries of FFunctions that readers install under the read lock.
    mutable std::mutex FInstallLock;
    // Serialises first-use parses (re-entrant: a body may name another unparsed routine).
    std::recursive_mutex FParseLock;
    std::atomic<int64_t> FParseCount{0};
};

} // namespace qvl
