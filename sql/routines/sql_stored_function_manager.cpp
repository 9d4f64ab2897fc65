/*
 * Keeps a database's routine catalogue in four parallel arrays plus a hash index, and carries out
 * create, drop, alter, rename, lookup, call, listing and stream transfer on it. Public operations
 * take the manager's lock through TManagerLock; the Internal methods, Save and Load rely on the
 * caller holding it. A name goes through IndexOfFunction to an index, and GetParsedFunction turns
 * the stored text at that index into a routine on first use. AcquireStoredFunction pins that
 * routine, so it can run after the read lock is gone. Load sets the parsed routines aside in a
 * work list and puts back those whose name and text hashes match the new headers.
 */
#include "sql/routines/sql_stored_function_manager.h"

#include <algorithm>
#include <cstring>

#include "core/constants.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "platform/endian.h"
#include "platform/exception.h"
#include "sqlexpr/sql_lexer.h"
#include "sql/statements/nesting_guard.h"
#include "sqlexpr/expression.h"
#include "storage/session/base_session.h"

namespace qvl {

namespace {

// The mutex and the clock it guards are function-local statics: they are built on first use, so
// code that runs during static initialisation can already call them.
std::mutex& ClockLock() {
    static std::mutex lock;
    return lock;
}

TQVLStoredFunctionClock& ClockSlot() {
    static TQVLStoredFunctionClock clock;
    return clock;
}

// The clock is copied under the lock and called after the lock is released, so a clock that itself
// calls SetStoredFunctionClock does not deadlock on the non-recursive mutex.
TDateTime CurrentTime() {
    TQVLStoredFunctionClock clock;
    {
        std::lock_guard<std::mutex> guard(ClockLock());
        clock = ClockSlot();
    }
    return clock ? clock() : Now();
}

// Holds the manager's lock for one operation.
class TManagerLock {
public:
    // If Lock throws, the object was never constructed and its destructor does not run, so Unlock
    // is not called for a lock that was not obtained.
    TManagerLock(TQVLStoredFunctionManager& Manager, bool Exclusive) : FManager(Manager) {
        FManager.Lock(Exclusive);
    }
    ~TManagerLock() { FManager.Unlock(); }
    // A copy would call Unlock a second time for one Lock.
    TManagerLock(const TManagerLock&) = delete;
    TManagerLock& operator=(const TManagerLock&) = delete;

private:
    TQVLStoredFunctionManager& FManager;
};

// The catalogue entries this thread is parsing on first use: a body that names its own
// routine must not start the same parse again.
thread_local std::vector<const void*> tParsing;

// Marks nest with the scopes that create them, so pop_back removes the mark of the scope that
// ends, also when the parse leaves by an exception. The entry is identified by the address of its
// header, which stays valid while the header array is not resized.
class TParsingMark {
public:
    explicit TParsingMark(const void* Entry) { tParsing.push_back(Entry); }
    ~TParsingMark() { tParsing.pop_back(); }
    TParsingMark(const TParsingMark&) = delete;
    TParsingMark& operator=(const TParsingMark&) = delete;
    static bool Active(const void* Entry) {
        return std::find(tParsing.begin(), tParsing.end(), Entry) != tParsing.end();
    }
};

// Fields go out one by one in little-endian order at offsets 0, 8, 16 and 20, whatever the byte
// order of the machine. All headers are gathered first and written in one call: three routines
// make one write of 72 bytes. Load reads the same offsets, so the two must change together.
void WriteHeaders(const std::vector<TQVLStoredFunctionHeader>& Headers, TQVLStream& Stream,
                  int32_t Code) {
    std::vector<uint8_t> bytes(Headers.size() * StoredFunctionHeaderSize);
    uint8_t* p = bytes.data();
    for (const TQVLStoredFunctionHeader& h : Headers) {
        StoreLE<double>(p, h.CreationDate);
        StoreLE<double>(p + 8, h.LastModificationDate);
        StoreLE<uint32_t>(p + 16, h.NameCRC);
        StoreLE<uint32_t>(p + 20, h.SQLCRC);
        p += StoredFunctionHeaderSize;
    }
    SaveDataToStream(bytes.data(), static_cast<int32_t>(bytes.size()), Stream, Code);
}

// Runs Step; an EQVLException it raises comes back as Code with the wrapping message.
template <typename TStep> void Wrapped(int32_t Code, TStep Step) {
    // The code of the inner exception is replaced by Code, while its text survives as the argument
    // of the new message. Exceptions of types other than these two pass through unchanged.
    try {
        Step();
    } catch (const EQVLException& e) {
        throw EQVLException(Code, msg::SFMLoadError, {std::string(e.what())});
    } catch (const Exception& e) {
        throw EQVLException(Code, msg::SFMLoadError, {e.Message()});
    }
}

} // namespace

TQVLStoredFunctionClock SetStoredFunctionClock(TQVLStoredFunctionClock Clock) {
    std::lock_guard<std::mutex> guard(ClockLock());
    TQVLStoredFunctionClock old = std::move(ClockSlot());
    ClockSlot() = std::move(Clock);
    return old;
}

TQVLSQLStoredFunctionManager::TQVLSQLStoredFunctionManager(TQVLDatabaseData* DatabaseData)
    : TQVLStoredFunctionManager(DatabaseData),
      FFunctionNames(std::make_unique<TQVLObjectNameArray>()),
      FFunctionSQL(std::make_unique<TQVLObjectNameArray>()) {}

TQVLSQLStoredFunctionManager::~TQVLSQLStoredFunctionManager() {
    ClearCatalogue();
    ReleaseWorkList();
    FHeader = TQVLSFMHeader{0, 0};
}

// ---- Catalogue ---------------------------------------------------------------------------------

void TQVLSQLStoredFunctionManager::CheckConsistency(int32_t FirstCode) const {
    // The position in this array picks the error code. With FirstCode 12077, a wrong name count
    // raises 12077, texts 12078, routines 12079 and headers 12080. Callers therefore reserve four
    // consecutive codes, and reordering the entries would change what the codes mean.
    const int32_t counts[4] = {FFunctionNames->Count(), FFunctionSQL->Count(),
                               static_cast<int32_t>(FFunctions.size()),
                               static_cast<int32_t>(FFunctionHeaders.size())};
    for (int32_t i = 0; i < 4; ++i)
        if (counts[i] != FHeader.Count)
            throw EQVLException(FirstCode + i, msg::SFMInvalidCount, {FHeader.Count, counts[i]});
}

int32_t TQVLSQLStoredFunctionManager::IndexOfFunction(const WideString& Name) const {
    const uint32_t crc = GetWideStringCRC(Name, true);
    // The hash narrows the search to a few candidates, and a hash that is absent ends it before
    // any string is upper-cased.
    const auto [first, last] = FNameIndex.equal_range(crc);
    if (first == last) return -1;
    const int32_t count = std::min<int32_t>(FHeader.Count,
                                            static_cast<int32_t>(FFunctionHeaders.size()));
    // Two names with one hash are two routines; the first in catalogue order wins.
    const WideString upper = WideUpper(Name);
    // The multimap gives no useful order among entries with equal hashes, so the smallest matching
    // index is tracked explicitly. The test against count comes before GetString, which keeps a
    // stale index from reaching the name array.
    int32_t found = -1;
    for (auto it = first; it != last; ++it) {
        const int32_t i = it->second;
        if (i < count && (found == -1 || i < found) &&
            WideUpper(FFunctionNames->GetString(i)) == upper)
            found = i;
    }
    return found;
}

// Must run after any change that shifts positions or alters a name hash, because the index stores
// plain array positions. Appending at the end is the exception: InternalCreateStoredFunction just
// adds one entry.
void TQVLSQLStoredFunctionManager::RebuildNameIndex() {
    FNameIndex.clear();
    for (size_t i = 0; i < FFunctionHeaders.size(); ++i)
        FNameIndex.emplace(FFunctionHeaders[i].NameCRC, static_cast<int32_t>(i));
}

// Takes FInstallLock because readers holding just the read lock may be storing a freshly parsed
// routine in the same slot. An index out of range gives nil.
TQVLStoredFunction* TQVLSQLStoredFunctionManager::ParsedFunction(int32_t Index) const {
    std::lock_guard<std::mutex> guard(FInstallLock);
    if (Index < 0 || static_cast<size_t>(Index) >= FFunctions.size()) return nullptr;
    return FFunctions[static_cast<size_t>(Index)];
}

// The caller must hold the manager's lock, since the index and the header address are used across
// the whole parse. The slot is checked before waiting for FParseLock, again after getting it, and
// once more when installing. FInstallLock is held only for these short checks, not during the
// parse, because a body naming another routine comes back into this method on the same thread.
TQVLStoredFunction* TQVLSQLStoredFunctionManager::GetParsedFunction(const WideString& Name,
                                                                    TQVLBaseSession* Session) {
    const int32_t i = IndexOfFunction(Name);
    if (i < 0) return nullptr;
    const size_t at = static_cast<size_t>(i);
    {
        std::lock_guard<std::mutex> guard(FInstallLock);
        if (at >= FFunctions.size()) return nullptr;
        if (FFunctions[at] != nullptr) return FFunctions[at];
    }
    // A first-use parse that meets its own routine again would parse without end.
    const void* entry = &FFunctionHeaders[at];
    // This test has to come before FParseLock: that mutex is recursive, so it would let the same
    // thread in again instead of stopping it.
    if (TParsingMark::Active(entry))
        throw EQVLException(50840, msg::SFMSelfReference, {FFunctionNames->GetString(i)});
    // One first-use parse at a time: readers asking for the same routine at once wait for the
    // one that parses it and share its object.
    std::lock_guard<std::recursive_mutex> parsing(FParseLock);
    {
        std::lock_guard<std::mutex> guard(FInstallLock);
        // Another thread may have finished this parse while we waited for FParseLock; its object
        // is then shared.
        if (FFunctions[at] != nullptr) return FFunctions[at];
    }
    const WideString text = FFunctionSQL->GetString(i);
    WideString errorText;
    std::unique_ptr<TQVLStoredFunction> parsed;
    {
        TParsingMark mark(entry);
        parsed = ParseFunctionText(Session, text, errorText);
    }
    if (parsed == nullptr) throw EQVLException(12086, msg::SFMParseError, {errorText, text});
    std::lock_guard<std::mutex> guard(FInstallLock);
    // Ownership passes to the catalogue only if the slot is still empty; otherwise the unique_ptr
    // frees the surplus object and the installed one is returned.
    if (FFunctions[at] == nullptr) FFunctions[at] = parsed.release();
    return FFunctions[at];
}

void TQVLSQLStoredFunctionManager::ReleaseFunction(TQVLStoredFunction*& Routine) noexcept {
    TQVLStoredFunction::Release(Routine);
}

void TQVLSQLStoredFunctionManager::ClearCatalogue() noexcept {
    // Routines without users are all cleared before the first one is released. Those with a use
    // count above zero are left intact, since a pin may still be running them; the release below
    // leaves them to their last user.
    for (TQVLStoredFunction* routine : FFunctions)
        if (routine != nullptr && routine->GetUseCount() <= 0) routine->Clear();
    for (TQVLStoredFunction*& routine : FFunctions)
        ReleaseFunction(routine);
    FFunctions.clear();
    FFunctionNames->Clear();
    FFunctionSQL->Clear();
    FFunctionHeaders.clear();
    FNameIndex.clear();
}

// The three lists are parallel, entry j of each describing one routine, so they are emptied
// together. Slots already set to nil were moved back into the catalogue by Load.
void TQVLSQLStoredFunctionManager::ReleaseWorkList() noexcept {
    for (TQVLStoredFunction*& routine : FTempFunctions)
        ReleaseFunction(routine);
    FTempFunctions.clear();
    FTempNamesCRC.clear();
    FTempSQLCRC.clear();
}

// Finds the routine by pointer, not by name, and leaves the object itself alone. A pointer that is
// not in the catalogue changes nothing.
void TQVLSQLStoredFunctionManager::ForgetFunction(TQVLStoredFunction* Routine) noexcept {
    for (size_t i = 0; i < FFunctions.size(); ++i) {
        if (FFunctions[i] != Routine) continue;
        const int32_t index = static_cast<int32_t>(i);
        FFunctions.erase(FFunctions.begin() + static_cast<std::ptrdiff_t>(i));
        Quietly([&] { FFunctionNames->Delete(index); });
        Quietly([&] { FFunctionSQL->Delete(index); });
        if (i < FFunctionHeaders.size())
            FFunctionHeaders.erase(FFunctionHeaders.begin() + static_cast<std::ptrdiff_t>(i));
        // Taken from the array's length rather than decremented, so it agrees with FFunctions
        // after the erase.
        FHeader.Count = static_cast<int32_t>(FFunctions.size());
        Quietly([&] { RebuildNameIndex(); });
        return;
    }
}

// ---- Internal changes --------------------------------------------------------------------------

void TQVLSQLStoredFunctionManager::InternalCreateStoredFunction(TQVLStoredFunction* StoredFunction,
                                                                const WideString& SQLScript) {
    CheckConsistency(12077);
    // Also 12077, the code CheckConsistency uses for the name count.
    if (StoredFunction == nullptr) throw EQVLException(12077, msg::NilPointerOccured);
    const WideString& name = StoredFunction->FFunctionName;
    if (IndexOfFunction(name) != -1) throw EQVLException(12175, msg::SFMAlreadyExists, {name});
    const TDateTime now = CurrentTime();
    // One clock reading serves both dates, so a routine that was never altered has equal creation
    // and modification dates.
    const TQVLStoredFunctionHeader header{now, now, GetWideStringCRC(name, true),
                                          GetWideStringCRC(SQLScript, false)};
    // Room first, so that nothing below fails half-way.
    FFunctions.reserve(FFunctions.size() + 1);
    FFunctionHeaders.reserve(FFunctionHeaders.size() + 1);
    FFunctionNames->Add(name);
    try {
        FFunctionSQL->Add(SQLScript);
    } catch (...) {
        // The name is already in its array when adding the text fails. Removing it keeps both
        // arrays at the same length, and the caller still owns the routine.
        FFunctionNames->Delete(FFunctionNames->Count() - 1);
        throw;
    }
    // The catalogue takes the caller's pointer from here on, so a caller gives up its own
    // ownership only after this method has returned.
    FFunctions.push_back(StoredFunction);
    FFunctionHeaders.push_back(header);
    FNameIndex.emplace(header.NameCRC, static_cast<int32_t>(FFunctionHeaders.size() - 1));
    ++FHeader.Count;
    ++FHeader.State; // wraps from 4294967295 to 0
}

void TQVLSQLStoredFunctionManager::InternalDropStoredFunction(TQVLBaseSession*,
                                                              const WideString& FunctionName) {
    CheckConsistency(12081);
    const int32_t i = IndexOfFunction(FunctionName);
    if (i == -1) throw EQVLException(12085, msg::SFMCannotFind, {FunctionName});
    const size_t at = static_cast<size_t>(i);
    // A pinned routine is not freed here but marked for its last user, so a running call finishes
    // on the old object although the name is already gone.
    ReleaseFunction(FFunctions[at]);
    FFunctionNames->Delete(i);
    FFunctionSQL->Delete(i);
    FFunctions.erase(FFunctions.begin() + i);
    FFunctionHeaders.erase(FFunctionHeaders.begin() + i);
    // Every later routine moved down one place: dropping index 1 of four turns indexes 2 and 3
    // into 1 and 2, and the old index entries would point at the wrong routines.
    RebuildNameIndex();
    --FHeader.Count;
    ++FHeader.State;
}

void TQVLSQLStoredFunctionManager::InternalAlterStoredFunction(TQVLBaseSession* Session,
                                                               const WideString& FunctionName,
                                                               const WideString& NewSQLScript) {
    CheckConsistency(12202);
    const int32_t i = IndexOfFunction(FunctionName);
    if (i == -1) throw EQVLException(12206, msg::SFMCannotFind, {FunctionName});
    WideString errorText;
    // Parsed before anything is changed, so a text that does not parse leaves the existing
    // routine, its text and its header as they were.
    std::unique_ptr<TQVLStoredFunction> parsed = ParseFunctionText(Session, NewSQLScript, errorText);
    if (parsed == nullptr)
        throw EQVLException(12207, msg::SFMParseError, {errorText, NewSQLScript});
    const size_t at = static_cast<size_t>(i);
    // The text is replaced before the old routine is released: if storing the string throws, the
    // catalogue still has its old routine in place.
    FFunctionSQL->SetString(i, NewSQLScript);
    ReleaseFunction(FFunctions[at]);
    FFunctions[at] = parsed.release();
    FFunctionHeaders[at].LastModificationDate = CurrentTime();
    FFunctionHeaders[at].SQLCRC = GetWideStringCRC(NewSQLScript, true);
}

void TQVLSQLStoredFunctionManager::InternalAlterStoredFunctionRename(
    TQVLBaseSession*, const WideString& FunctionName, const WideString& NewFunctionName) {
    CheckConsistency(12218);
    const int32_t i = IndexOfFunction(FunctionName);
    if (i == -1) throw EQVLException(12222, msg::SFMCannotFind, {FunctionName});
    // Another routine of the new name would hide one of the two from every lookup.
    const int32_t other = IndexOfFunction(NewFunctionName);
    // Finding the routine itself is allowed, because lookups ignore case: renaming "calc" to
    // "Calc" finds the same index and only changes the spelling.
    if (other != -1 && other != i)
        throw EQVLException(50844, msg::SFMAlreadyExists, {NewFunctionName});
    FFunctionNames->SetString(i, NewFunctionName);
    FFunctionHeaders[static_cast<size_t>(i)].NameCRC = GetWideStringCRC(NewFunctionName, true);
    RebuildNameIndex();
}

// ---- Public operations -------------------------------------------------------------------------

void TQVLSQLStoredFunctionManager::CreateStoredFunction(TQVLBaseSession* Session,
                                                        const WideString& SQLScript) {
    WideString errorText;
    // Parsed before the write lock is taken: a body may call other routines, and looking those up
    // takes the read lock. The check for an existing name happens later, under the lock, in
    // InternalCreateStoredFunction.
    std::unique_ptr<TQVLStoredFunction> parsed = ParseFunctionText(Session, SQLScript, errorText);
    if (parsed == nullptr) throw EQVLException(12012, msg::SFMParseError, {errorText, SQLScript});
    TManagerLock lock(*this, true);
    InternalCreateStoredFunction(parsed.get(), SQLScript);
    (void)parsed.release(); // the catalogue's now
}

void TQVLSQLStoredFunctionManager::ParseStoredFunction(TQVLBaseSession* Session, TQVLLexer* Lexer,
                                                       TToken& Token,
                                                       TQVLStoredFunction*& StoredFunction,
                                                       WideString& SQLScript) {
    // Set to nil first, so that the caller has no pointer to free when an exception leaves this
    // method.
    StoredFunction = nullptr;
    if (Lexer == nullptr) throw EQVLException(12103, msg::NilPointerOccured);
    WideString errorText;
    std::unique_ptr<TQVLStoredFunction> parsed =
        ParseFunctionDefinition(true, Session, errorText, SQLScript, Token, *Lexer);
    if (parsed == nullptr) throw EQVLException(12103, msg::SFMParseError, {errorText, SQLScript});
    // The routine is still held by the unique_ptr here, so raising 12112 frees it.
    if (SQLScript.empty())
        throw EQVLException(12112, msg::SFMEmptyScript,
                            {parsed->FFunctionName, Token.Text, Token.LineNum, Token.ColumnNum});
    StoredFunction = parsed.release();
}

bool TQVLSQLStoredFunctionManager::ExecuteStoredFunction(TQVLBaseSession* Session,
                                                         const WideString& FunctionName,
                                                         TQVLVariant& ResultValue,
                                                         TQVLSQLParams* Params) {
    // The pin lasts until the method returns, while the read lock was released inside
    // AcquireStoredFunction. The routine therefore runs without the manager's lock, and a drop or
    // alter during the run cannot free it.
    TQVLStoredFunctionPin routine = AcquireStoredFunction(FunctionName, Session);
    if (!routine) return false;
    const int32_t count = Params == nullptr ? 0 : Params->GetCount();
    // These are pointers to the values inside Params, not copies, so Params must stay unchanged
    // while the call reads them. A null Params counts as no arguments.
    std::vector<const TQVLVariant*> args(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) args[static_cast<size_t>(i)] = Params->GetValue(i);
    routine->Call(Session, args.data(), count, &ResultValue, false);
    return true;
}

TQVLStoredFunctionPin TQVLSQLStoredFunctionManager::AcquireStoredFunction(
    const WideString& FunctionName, TQVLBaseSession* Session) {
    TManagerLock lock(*this, false);
    TQVLStoredFunction* routine = GetParsedFunction(FunctionName, Session);
    if (routine == nullptr) return TQVLStoredFunctionPin();
    // Raised while the read lock is still held. Were it done after unlocking, a drop could free
    // the routine between the lookup and the pin.
    routine->IncUseCount();
    return TQVLStoredFunctionPin(routine);
}

std::unique_ptr<TQVLExpressions> TQVLSQLStoredFunctionManager::ParseCallArguments(
    TQVLBaseSession* Session, TQVLLexer* Lexer, TQVLStoredFunction* Routine, TToken& Token,
    TQVLStoredFunction* ParentFunction) {
    if (Lexer == nullptr || Routine == nullptr) throw EQVLException(12090, msg::NilPointerOccured);
    // Calls nest in their arguments: each takes a level of the SQL nesting guard.
    TQVLSQLNestingGuard level;
    std::unique_ptr<TQVLExpressions> args;
    // Kept because Token moves on while the list is parsed, and CheckArgumentCount needs the
    // position of the routine's name for its errors.
    const TToken name = Token;
    // For f(1, 2) the loop starts on the left parenthesis, steps to 1, parses it and finds the
    // comma, then steps to 2 and finds the right parenthesis, which ends it. Without a left
    // parenthesis the token after the name has already been read, and nothing more is consumed.
    if (Lexer->GetNextToken(Token) && Token.TokenType == tktLeftParenthesis) {
        TToken next;
        // Looks ahead without moving, so that f() takes this branch and returns nil arguments
        // rather than an empty list.
        if (Lexer->LookNextToken(next) && next.TokenType == tktRightParenthesis) {
            Lexer->GetNextToken(Token);
        } else {
            args = std::make_unique<TQVLExpressions>();
            while (Token.TokenType != tktRightParenthesis) {
                // Saved because the failed read leaves no usable token; the error then points at
                // the parenthesis or comma after which the argument is missing.
                const TToken before = Token;
                if (!Lexer->GetNextToken(Token))
                    throw EQVLException(12091, msg::SFMArgumentExpected,
                                        {before.LineNum, before.ColumnNum});
                TQVLExpression* e = args->AddCreated(Session, nullptr);
                // Set before the expression is parsed, so that names in the argument can be
                // resolved inside the enclosing routine.
                e->LStoredFunction = ParentFunction;
                e->ParseForValueExpression(Lexer);
                const TToken last = Token;
                // The expression parser has moved the lexer, so Token is refreshed with the token
                // it stopped on; that one decides whether another argument follows.
                if (!Lexer->GetCurrentToken(Token))
                    throw EQVLException(12096, msg::SFMArgumentExpected,
                                        {last.LineNum, last.ColumnNum});
                if (Token.TokenType != tktRightParenthesis && Token.TokenType != tktComma)
                    throw EQVLException(12098, msg::SFMCommaOrParenExpected,
                                        {WideToUtf8(Token.Text), Token.LineNum, Token.ColumnNum});
            }
        }
        // Steps over the right parenthesis and leaves Token on what follows the call.
        Lexer->GetNextToken(Token);
    }
    Routine->CheckArgumentCount(args == nullptr ? 0 : args->Count(), name.LineNum,
                                name.ColumnNum);
    return args;
}

WideString TQVLSQLStoredFunctionManager::FindStoredFunction(const WideString& FunctionName) {
    TManagerLock lock(*this, false);
    CheckConsistency(12073);
    const int32_t i = IndexOfFunction(FunctionName);
    // An unknown name gives an empty text, not an exception.
    return i < 0 ? WideString() : FFunctionSQL->GetString(i);
}

// Raises no use count, unlike AcquireStoredFunction. A caller that wants to run the routine, or
// keep it past a possible drop or alter, needs the pinned form.
TQVLStoredFunction* TQVLSQLStoredFunctionManager::GetStoredFunctionByName(
    const WideString& FunctionName, TQVLBaseSession* Session) {
    TManagerLock lock(*this, false);
    return GetParsedFunction(FunctionName, Session);
}

TQVLStoredFunction* TQVLSQLStoredFunctionManager::ParseStoredFunctionParams(
    TQVLBaseSession* Session, TQVLLexer* Lexer, TQVLStoredFunction* ParentFunction, TToken& Token,
    TQVLExpressions*& Params) {
    Params = nullptr;
    // Declared outside the branch so that it holds the routine until the arguments have been
    // parsed and checked against it.
    TQVLStoredFunctionPin pin;
    // Asked first because a routine still being parsed is not ready in the catalogue: looking up a
    // body's own name there would miss it or raise 50840.
    TQVLStoredFunction* routine = RoutineUnderConstruction(Token.Text);
    if (routine == nullptr) {
        pin = AcquireStoredFunction(Token.Text, Session);
        routine = pin.Get();
    }
    if (routine == nullptr) return nullptr;
    Params = ParseCallArguments(Session, Lexer, routine, Token, ParentFunction).release();
    return routine;
}

void TQVLSQLStoredFunctionManager::GetStoredFunctions(std::vector<WideString>& FunctionNames,
                                                      std::vector<WideString>& FunctionSQLScripts,
                                                      bool SortNamesByAlphabet) {
    TQVLWideStringList names, scripts;
    // The lists are filled into temporaries under the lock of the other overload. The caller's
    // vectors are cleared only after that has succeeded.
    GetStoredFunctions(names, scripts, SortNamesByAlphabet);
    FunctionNames.clear();
    FunctionSQLScripts.clear();
    for (int32_t i = 0; i < names.Count(); ++i) FunctionNames.push_back(names.GetStrings(i));
    for (int32_t i = 0; i < scripts.Count(); ++i) FunctionSQLScripts.push_back(scripts.GetStrings(i));
}

void TQVLSQLStoredFunctionManager::GetStoredFunctions(TQVLWideStringList& FunctionNames,
                                                      TQVLWideStringList& FunctionSQLScripts,
                                                      bool SortNamesByAlphabet) {
    TManagerLock lock(*this, false);
    FillFunctionLists(FunctionNames, &FunctionSQLScripts, SortNamesByAlphabet);
}

void TQVLSQLStoredFunctionManager::ExportStoredFunctionsToSQL(WideString& SQL) {
    TManagerLock lock(*this, false);
    BuildExportScript(SQL);
}

// Takes no lock itself; GetStoredFunctions already holds it. In sorted order the names are sorted
// alone and each text is then looked up by name, so entry i of both lists still belongs to one
// routine.
void TQVLSQLStoredFunctionManager::FillFunctionLists(TQVLWideStringList& FunctionNames,
                                                     TQVLWideStringList* FunctionSQLScripts,
                                                     bool SortNamesByAlphabet) {
    CheckConsistency(12069);
    FunctionNames.Clear();
    if (FunctionSQLScripts != nullptr) FunctionSQLScripts->Clear();
    for (int32_t i = 0; i < FHeader.Count; ++i) {
        FunctionNames.Add(FFunctionNames->GetString(i));
        if (!SortNamesByAlphabet && FunctionSQLScripts != nullptr)
            FunctionSQLScripts->Add(FFunctionSQL->GetString(i));
    }
    if (!SortNamesByAlphabet) return;
    FunctionNames.Sort();
    if (FunctionSQLScripts == nullptr) return;
    for (int32_t i = 0; i < FunctionNames.Count(); ++i) {
        const WideString name = FunctionNames.GetStrings(i);
        const int32_t at = IndexOfFunction(name);
        if (at == -1) throw EQVLException(12068, msg::SFMCannotFind, {name});
        FunctionSQLScripts->Add(FFunctionSQL->GetString(at));
    }
}

// Appends to whatever Text already holds, with a line break between two scripts and none after the
// last: A and B give A, CR LF, B.
void TQVLSQLStoredFunctionManager::BuildExportScript(WideString& Text) {
    CheckConsistency(12134);
    for (int32_t i = 0; i < FHeader.Count; ++i) {
        if (Text.empty())
            Text = FFunctionSQL->GetString(i);
        else
            Text += u"\r\n" + FFunctionSQL->GetString(i);
    }
}

// ---- Stream ------------------------------------------------------------------------------------

void TQVLSQLStoredFunctionManager::Save(TQVLMemoryStream& Stream, bool bSkipSFMHeader) {
    // Computed in 64 bits, because the headers alone can exceed 32: 100,000,000 of them take
    // 2,400,000,000 bytes, above the limit of 2,147,483,647. The range check then raises before
    // the stream is touched.
    const int64_t size = (bSkipSFMHeader ? 0 : 8) +
                         int64_t{StoredFunctionHeaderSize} * FHeader.Count +
                         FFunctionNames->UsedSize() + FFunctionSQL->UsedSize();
    if (FHeader.Count < 0 || size > INT32_MAX) throw ERangeError();
    Stream.SetSize(static_cast<int32_t>(size));
    Stream.SetPosition(0);
    // Without the head the stream begins with the first routine header, and whoever loads it must
    // supply Count and State separately.
    if (!bSkipSFMHeader) {
        SaveValueToStream<int32_t>(FHeader.Count, Stream, 11991);
        SaveValueToStream<uint32_t>(FHeader.State, Stream, 11991);
    }
    if (FHeader.Count > 0) WriteHeaders(FFunctionHeaders, Stream, 11992);
    Wrapped(11994, [&] { FFunctionNames->SaveToStream(Stream); });
    Wrapped(11995, [&] { FFunctionSQL->SaveToStream(Stream); });
}

// Writes from the current position without sizing the stream beforehand. The order of head,
// headers, names and texts is the one Load expects.
void TQVLSQLStoredFunctionManager::Save(TQVLStream& Stream) {
    SaveValueToStream<int32_t>(FHeader.Count, Stream, 12017);
    SaveValueToStream<uint32_t>(FHeader.State, Stream, 12017);
    if (FHeader.Count > 0) WriteHeaders(FFunctionHeaders, Stream, 12018);
    Wrapped(12019, [&] { FFunctionNames->SaveToStream(Stream); });
    Wrapped(12020, [&] { FFunctionSQL->SaveToStream(Stream); });
}

void TQVLSQLStoredFunctionManager::Load(TQVLStream& Stream, bool SkipSFMHeader) {
    // The parsed routines wait in the work list: those whose name and text come back are kept.
    ReleaseWorkList();
    // The pointers are moved out before ClearCatalogue runs, which would otherwise release the
    // routines that may be reused. Unparsed entries have nothing to keep.
    for (size_t i = 0; i < FFunctions.size(); ++i) {
        if (FFunctions[i] == nullptr) continue;
        FTempFunctions.push_back(FFunctions[i]);
        FTempNamesCRC.push_back(i < FFunctionHeaders.size() ? FFunctionHeaders[i].NameCRC : 0);
        FTempSQLCRC.push_back(i < FFunctionHeaders.size() ? FFunctionHeaders[i].SQLCRC : 0);
        FFunctions[i] = nullptr;
    }
    FFunctions.clear();
    ClearCatalogue();
    try {
        if (!SkipSFMHeader) {
            uint8_t head[8];
            LoadDataFromStream(head, 8, Stream, 12013);
            // Goes straight into FHeader, so that both ways of calling continue from the same
            // field and State stays as read even when a later step fails.
            FHeader.Count = LoadLE<int32_t>(head);
            FHeader.State = LoadLE<uint32_t>(head + 4);
        }
        const int32_t count = FHeader.Count;
        if (count < 0) throw EQVLException(50842, msg::SFMNegativeCount, {count});
        const int64_t headerSize = int64_t{StoredFunctionHeaderSize} * count;
        // Tested before the header vector is sized. At position 8 of a 500-byte stream, a count of
        // 1000 asks for 24,000 bytes, and 24,008 exceeds 500, so 12471 is raised without a large
        // allocation.
        if (Stream.GetPosition() + headerSize > Stream.GetSize())
            throw EQVLException(12471, msg::SFMStreamTooSmall,
                                {Stream.GetPosition(), Stream.GetSize(), headerSize, count});
        if (count == 0 && Stream.GetPosition() >= Stream.GetSize()) {
            // An empty catalogue whose arrays were never stored (the disk engine's empty file).
            ReleaseWorkList();
            return;
        }
        std::vector<TQVLStoredFunctionHeader> headers(static_cast<size_t>(count));
        if (count > 0) {
            std::vector<uint8_t> bytes(static_cast<size_t>(headerSize));
            LoadDataFromStream(bytes.data(), static_cast<int32_t>(headerSize), Stream, 12014);
            const uint8_t* p = bytes.data();
            for (TQVLStoredFunctionHeader& h : headers) {
                h.CreationDate = LoadLE<double>(p);
                h.LastModificationDate = LoadLE<double>(p + 8);
                h.NameCRC = LoadLE<uint32_t>(p + 16);
                h.SQLCRC = LoadLE<uint32_t>(p + 20);
                p += StoredFunctionHeaderSize;
            }
        }
        // Each array must hold one item per routine, or the arrays and the header disagree.
        Wrapped(12015, [&] { FFunctionNames->LoadFromStream(Stream); });
        // This is thrown outside Wrapped, so the count message is not wrapped again, although both
        // failures carry code 12015.
        if (FFunctionNames->Count() != count)
            throw EQVLException(12015, msg::SFMInvalidCount, {count, FFunctionNames->Count()});
        Wrapped(12016, [&] { FFunctionSQL->LoadFromStream(Stream); });
        if (FFunctionSQL->Count() != count)
            throw EQVLException(12016, msg::SFMInvalidCount, {count, FFunctionSQL->Count()});
        // The headers are adopted only after both arrays have matched the count; the index is then
        // built from them, and all routines start out unparsed.
        FFunctionHeaders = std::move(headers);
        RebuildNameIndex();
        FFunctions.assign(static_cast<size_t>(count), nullptr);
        for (size_t i = 0; i < FFunctions.size(); ++i) {
            // Suppose A had text hash 5 and B had 7, and the stream brings A with 5, B with 9 and
            // a new C. A's parsed routine moves back, B's is released because its text changed,
            // and B and C stay nil until first use.
            for (size_t j = 0; j < FTempFunctions.size(); ++j) {
                if (FTempFunctions[j] == nullptr || FTempNamesCRC[j] != FFunctionHeaders[i].NameCRC)
                    continue;
                if (FFunctions[i] == nullptr && FTempSQLCRC[j] == FFunctionHeaders[i].SQLCRC) {
                    FFunctions[i] = FTempFunctions[j];
                    // Set to nil so that the routine has one owner: ReleaseWorkList would
                    // otherwise release an object the catalogue now holds.
                    FTempFunctions[j] = nullptr;
                } else {
                    ReleaseFunction(FTempFunctions[j]);
                }
            }
        }
        // What is still left had a name hash that no new header carries, so those routines are
        // gone from the catalogue.
        ReleaseWorkList();
    } catch (...) {
        // Releases the routines not yet moved back; ClearCatalogue then releases those already
        // reinstalled, so each is released once.
        ReleaseWorkList();
        ClearCatalogue();
        // The arrays are empty: so is the catalogue, and the manager stays usable.
        FHeader.Count = 0;
        throw;
    }
}

} // namespace qvl
