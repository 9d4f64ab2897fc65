/*
 * Puts file access around the stored-function catalogue that the base class keeps in memory. The
 * four changing methods pass the base-class work to the store as a callback, so that loading,
 * change and write-back form one unit. The reading methods refresh first and then let the base
 * class answer, since it knows only what is in memory. Listings, searches and the export use the
 * stricter RefreshCatalogue; running, looking up and parsing a call use RefreshIfNotLoaded.
 */
#include "sql/routines/disk_stored_function_manager.h"

#include "engines/disk/disk_stored_function_store.h"

namespace qvl {

// The store receives a reference to this manager. As a member it is built after the base part and
// destroyed before it, so the catalogue outlives the store.
TQVLDiskStoredFunctionManager::TQVLDiskStoredFunctionManager(TQVLDatabaseData* DatabaseData,
                                                             TQVLDiskPageManager* PageManager,
                                                             int32_t StartPageNo)
    : TQVLSQLStoredFunctionManager(DatabaseData),
      FStore(std::make_unique<TQVLDiskStoredFunctionStore>(*this, PageManager, StartPageNo)) {}

// Defined here because the header only forward-declares the store, and unique_ptr needs the
// complete type to delete it.
TQVLDiskStoredFunctionManager::~TQVLDiskStoredFunctionManager() = default;

void TQVLDiskStoredFunctionManager::InternalCreateStoredFunction(
    TQVLStoredFunction* StoredFunction, const WideString& SQLScript) {
    // Tells the two failures apart: if the base-class create throws, it stays false and nothing is
    // taken out; if the write-back throws afterwards, it is true and the entry is removed.
    bool inserted = false;
    try {
        FStore->RunChange(12301, [&] {
            TQVLSQLStoredFunctionManager::InternalCreateStoredFunction(StoredFunction, SQLScript);
            inserted = true;
        });
    } catch (...) {
        // The caller keeps the routine when the create fails: it must not stay listed here.
        if (inserted) ForgetFunction(StoredFunction);
        throw;
    }
}

void TQVLDiskStoredFunctionManager::InternalDropStoredFunction(TQVLBaseSession* Session,
                                                               const WideString& FunctionName) {
    // State is not advanced here as it is for alter and rename, because a drop already advances
    // it.
    FStore->RunChange(12302, [&] {
        TQVLSQLStoredFunctionManager::InternalDropStoredFunction(Session, FunctionName);
    });
}

void TQVLDiskStoredFunctionManager::InternalAlterStoredFunction(TQVLBaseSession* Session,
                                                                const WideString& FunctionName,
                                                                const WideString& NewSQLScript) {
    // State moves only after the base class has succeeded, so a refused alter does not announce a
    // change. It moves inside the callback so that the write-back carries the new value.
    FStore->RunChange(12303, [&] {
        TQVLSQLStoredFunctionManager::InternalAlterStoredFunction(Session, FunctionName,
                                                                  NewSQLScript);
        // The stored State is what tells the other processes to reload.
        ++FHeader.State;
    });
}

void TQVLDiskStoredFunctionManager::InternalAlterStoredFunctionRename(
    TQVLBaseSession* Session, const WideString& FunctionName, const WideString& NewFunctionName) {
    FStore->RunChange(12304, [&] {
        TQVLSQLStoredFunctionManager::InternalAlterStoredFunctionRename(Session, FunctionName,
                                                                        NewFunctionName);
        // Without this step other processes would go on using the old name, as their catalogues
        // would still look current.
        ++FHeader.State;
    });
}

bool TQVLDiskStoredFunctionManager::ExecuteStoredFunction(TQVLBaseSession* Session,
                                                          const WideString& FunctionName,
                                                          TQVLVariant& ResultValue,
                                                          TQVLSQLParams* Params) {
    // A catalogue that is current in memory is used as it stands, which keeps repeated calls free
    // of store access.
    FStore->RefreshIfNotLoaded();
    return TQVLSQLStoredFunctionManager::ExecuteStoredFunction(Session, FunctionName, ResultValue,
                                                               Params);
}

WideString TQVLDiskStoredFunctionManager::FindStoredFunction(const WideString& FunctionName) {
    // Compares with the stored State, so a routine that another process has just created is found.
    FStore->RefreshCatalogue(true, true);
    return TQVLSQLStoredFunctionManager::FindStoredFunction(FunctionName);
}

TQVLStoredFunction* TQVLDiskStoredFunctionManager::GetStoredFunctionByName(
    const WideString& FunctionName, TQVLBaseSession* Session) {
    FStore->RefreshIfNotLoaded();
    return TQVLSQLStoredFunctionManager::GetStoredFunctionByName(FunctionName, Session);
}

TQVLStoredFunction* TQVLDiskStoredFunctionManager::ParseStoredFunctionParams(
    TQVLBaseSession* Session, TQVLLexer* Lexer, TQVLStoredFunction* ParentFunction, TToken& Token,
    TQVLExpressions*& Params) {
    // The refresh must precede parsing, or a routine present only in the file would not be
    // recognised as a call.
    FStore->RefreshIfNotLoaded();
    return TQVLSQLStoredFunctionManager::ParseStoredFunctionParams(Session, Lexer, ParentFunction,
                                                                   Token, Params);
}

TQVLStoredFunctionPin TQVLDiskStoredFunctionManager::AcquireStoredFunction(
    const WideString& FunctionName, TQVLBaseSession* Session) {
    // Refreshes before the pin is taken, so the pin is made on the loaded catalogue.
    FStore->RefreshIfNotLoaded();
    return TQVLSQLStoredFunctionManager::AcquireStoredFunction(FunctionName, Session);
}

// Depends on the base-class version calling the virtual list overload, which lands in the override
// below; if that changed, this one would need a refresh of its own.
void TQVLDiskStoredFunctionManager::GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                                       std::vector<WideString>& FunctionSQLScripts,
                                                       bool SortNamesByAlphabet) {
    // The list overload below refreshes.
    TQVLSQLStoredFunctionManager::GetStoredFunctions(FunctionNames, FunctionSQLScripts,
                                                     SortNamesByAlphabet);
}

void TQVLDiskStoredFunctionManager::GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                                       TQVLWideStringList& FunctionSQLScripts,
                                                       bool SortNamesByAlphabet) {
    FStore->RefreshCatalogue(true, true);
    TQVLSQLStoredFunctionManager::GetStoredFunctions(FunctionNames, FunctionSQLScripts,
                                                     SortNamesByAlphabet);
}

void TQVLDiskStoredFunctionManager::ExportStoredFunctionsToSQL(WideString& SQL) {
    // Without the reload the exported script could lack routines that other processes added.
    FStore->RefreshCatalogue(true, true);
    TQVLSQLStoredFunctionManager::ExportStoredFunctionsToSQL(SQL);
}

} // namespace qvl
