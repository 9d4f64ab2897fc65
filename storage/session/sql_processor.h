// The abstract runner of an SQL text with parameters. The local engine's processor and the
// remote client's processor implement it. A processor gets its text through PrepareStatement and
// may be opened many times; only a change of the parameter values between two runs calls
// UpdateParams.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/sql_params.h"
#include "platform/text.h"

namespace qvl {

class TQVLCursor;
class TQVLWideStringList;
class TQVLQuery; // the query component that owns a processor

class TQVLSQLProcessor {
public:
    // An empty parameter list; no query component, no cursor, empty text, never opened.
    TQVLSQLProcessor();
    explicit TQVLSQLProcessor(TQVLQuery* Query);
    // Frees the parameter list (not the cursor).
    virtual ~TQVLSQLProcessor();
    TQVLSQLProcessor(const TQVLSQLProcessor&) = delete;
    TQVLSQLProcessor& operator=(const TQVLSQLProcessor&) = delete;

    // ---- Virtual operations, in slot order -------------------------------------------------
    // Base: clears ParamsChanged, calls UpdateParams when the statement has run before and the
    // parameter values differ from those of the last run, sets RowsAffected to 0 and returns
    // nil. An implementation calls the base first, then runs the statement and returns its
    // result cursor or nil; TableNames, when given, receives the names of the tables the
    // statement reads. It clears FNeverOpened when its first run succeeds and sets it again
    // when a run fails.
    virtual TQVLCursor* OpenQuery(TQVLWideStringList* TableNames);
    // Base: ParamsChanged := True. Implementations pass the new values to the prepared
    // statements.
    virtual void UpdateParams();
    // The caller is done with the result of the last run (the query component closed it):
    // what a kept statement holds for its next run may leave the tables. Base: nothing.
    virtual void EndRun() noexcept {}

    // ---- Concrete operations ---------------------------------------------------------------
    // OpenQuery(nil); the result is not used.
    void ExecuteQuery();
    // Stores the text as SQLText.
    void PrepareStatement(const WideString& SQLText);

    TQVLQuery* GetQVLQuery() const noexcept { return FQVLQuery; }
    int64_t GetRowsAffected() const noexcept { return FRowsAffected; }
    const WideString& GetSQLText() const noexcept { return FSqlText; }
    TQVLSQLParams& GetSQLParams() noexcept { return *FSQLParams; }
    bool GetNeverOpened() const noexcept { return FNeverOpened; }
    bool GetParamsChanged() const noexcept { return FParamsChanged; }

    // ---- State, in declaration order --------------------------------------------------------
    TQVLQuery* FQVLQuery = nullptr; // not owned
    bool FReadOnly = false;
    bool FRequestLive = false;
    bool FInMemory = false;
    int64_t FRowsAffected = 0;
    WideString FSqlText;
    std::unique_ptr<TQVLSQLParams> FSQLParams;
    TQVLCursor* FCursor = nullptr; // the result of the last run; not owned
    bool FNeverOpened = true;
    bool FParamsChanged = false;
    bool FCaseInsensitive = false;
    // A statement of a remote server: the query component owns the static cursors it answers;
    // a live one (FLive), and a static one the statement keeps for its next run
    // (FKeepsResult), belong to the statement, which frees them.
    bool FClientStatement = false;
    bool FLive = false;
    bool FKeepsResult = false;

private:
    // The parameter values of the last run (type, NULL flag and bytes of each), to which the
    // next run's values are compared.
    struct TParamImage {
        TQVLBaseFieldType DataType = bftUnknown;
        bool IsNull = true;
        std::vector<uint8_t> Data;
    };
    // Brings the images up to the current values; True when any of them differed.
    bool RememberParams();
    void ForgetParams() noexcept;
    std::vector<TParamImage> FLastParams;
};

} // namespace qvl
