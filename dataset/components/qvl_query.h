// The query component: holds SQL text and its parameters, prepares a statement of the SQL
// processor through the process-wide factory, hands it the parameter values, and either runs
// the script (ExecSQL) or opens the cursor of its last statement as the dataset's records. It
// raises the database component's before- and after-execute events, counts affected rows and can
// take its parameter values from a master dataset.
//
// Statement life: an explicitly prepared query keeps its statement until it is unprepared; a
// query prepared only for an open loses it when it closes (and then reads unprepared), and a
// query with parameters keeps its statement while it stays prepared.
#pragma once

#include <cstdint>
#include <memory>

#include "core/wide_string_list.h"
#include "dataset/components/qvl_dataset.h"
#include "dataset/components/sql_processor.h"
#include "dataset/framework/data_links.h"
#include "dataset/framework/params.h"

namespace qvl {

class TQVLQuery;

class TQVLQueryDataLink : public TDetailDataLink {
public:
    explicit TQVLQueryDataLink(TQVLQuery* AQuery) : FQuery(AQuery) {}

protected:
    void ActiveChanged() override;
    void CheckBrowseMode() override;
    void RecordChanged(TField* Field) override;
    TDataSet* GetDetailDataSet() const override;

private:
    TQVLQuery* FQuery;
};

class TQVLQuery : public TQVLDataSet {
public:
    explicit TQVLQuery(TComponent* AOwner);
    ~TQVLQuery() override;
    std::string ClassName() const override { return "TQVLQuery"; }

    TQVLWideStringList& SQL() noexcept { return *FSQL; }
    // Replaces the lines when the text differs (closing and unpreparing first).
    void SetSQL(const WideString& Text);
    const WideString& Text() const noexcept { return FText; }
    TParams& Params() noexcept { return *FParams; }
    // Copies the values of same-named parameters.
    void SetParams(const TParams& Value) { FParams->AssignValues(Value); }
    uint16_t ParamCount() const noexcept { return static_cast<uint16_t>(FParams->Count()); }
    TParam* ParamByName(const WideString& Value) const { return FParams->ParamByName(Value); }
    bool GetParamCheck() const noexcept { return FParamCheck; }
    void SetParamCheck(bool Value) noexcept { FParamCheck = Value; }
    bool GetRequestLive() const noexcept { return FRequestLive; }
    void SetRequestLive(bool Value) noexcept { FRequestLive = Value; }
    bool GetPrepared() const noexcept { return FPrepared; }
    void SetPrepared(bool Value) {
        if (Value)
            Prepare();
        else
            UnPrepare();
    }
    TQVLSQLProcessor* StmtHandle() const noexcept { return FStmtHandle.get(); }
    // While prepared, the statement's count (50601 beyond 32 bits); otherwise the count kept
    // from the last statement without cursor, -1 before one ran.
    int32_t RowsAffected() const;

    void Prepare();
    void UnPrepare();
    void PrepareSQL(const WideString& Value);
    void ExecSQL();

    // ---- Provider support (provider_support.cpp) -----------------------------------------
    // The one table the SQL text names (TableNameOfStatement).
    WideString PSGetTableName() override;
    // A non-empty text becomes the SQL text.
    void PSSetCommandText(const WideString& CommandText) override;
    void PSExecute() override { ExecSQL(); }
    // The index the SQL text's ORDER BY describes (OrderByIndexOfStatement), nil when none.
    std::unique_ptr<TIndexDef> PSGetDefaultOrder() override;
    TParams* PSGetParams() override { return &Params(); }
    // A non-empty list is assigned to Params; the query closes.
    void PSSetParams(TParams* Params) override;

    TDataSource* GetDataSource() const override { return FDataLink->DataSource(); }
    // "Circular datalinks are not allowed" for a source leading back to the query.
    void SetDataSource(TDataSource* Value);
    void GetDetailLinkFields(std::vector<TField*>& MasterFields,
                             std::vector<TField*>& DetailFields);

    void CloseAndDetach() override;
    void SetUseFlag(int32_t Flag, bool Value) override;

    // How the run being started got its parameter values: the query component writes them
    // into the statement's slots of the last run and compares each as it writes, so the
    // statement needs no image of its own to learn whether they changed. Read once by the
    // statement at the start of its run (TakeParamsBinding gives pbNone after that).
    enum TParamsBinding : uint8_t { pbNone, pbUnchanged, pbChanged };
    TParamsBinding TakeParamsBinding() noexcept {
        const TParamsBinding b = FParamsBinding;
        FParamsBinding = pbNone;
        return b;
    }
    // The statement did not take the values of this run: the next run passes them again.
    void ForgetBoundParams() noexcept { FParamsForgotten = true; }

protected:
    TQVLCursor* ObtainCursor() override;
    void ReleaseCursor() override;

private:
    friend class TQVLQueryDataLink;
    void SQLChanged();
    void FixPositionalParams();
    void CreateStatement(const WideString& Value);
    void SwitchPrepared(bool Value);
    TQVLCursor* RunStatement(bool WithCursor);
    TQVLCursor* ExecuteStatement(bool WithCursor);
    void TakeMasterParams();
    void ReopenForMaster();

    std::unique_ptr<TQVLSQLProcessor> FStmtHandle;
    std::unique_ptr<TQVLWideStringList> FSQL;
    bool FPrepared = false;
    std::unique_ptr<TParams> FParams;
    WideString FText;
    std::unique_ptr<TQVLQueryDataLink> FDataLink;
    int32_t FRowsAffected = -1;
    bool FRequestLive = false;
    bool FParamCheck = true;
    bool FExecSQL = false;
    bool FCheckRowsAffected = false;
    bool FDoNotCallFixParam = false;
    // Prepared by Prepare (kept over a close), not only for an open.
    bool FExplicitPrepare = false;
    TParamsBinding FParamsBinding = pbNone;
    bool FParamsForgotten = false;
    // Writes the parameters into the statement's slots; True when any slot changed.
    bool BindParamSlots(TQVLSQLProcessor& Stmt);
};

} // namespace qvl
