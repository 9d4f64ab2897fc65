// What a data provider of the framework (a multi-tier resolver) asks a dataset: its table name,
// key fields, default order, parameters and transactions, and SQL run against it. Every dataset
// has this group; the answers here are the framework's own (nothing, empty, nil, or the errors
// "SQL not supported" and "Execute not supported"), which the dataset components override.
#pragma once

#include <cstdint>
#include <memory>

#include "dataset/framework/db_common.h"
#include "dataset/framework/index_defs.h"
#include "platform/text.h"

namespace qvl {

class TDataSet;
class TParams;

enum TUpdateAction : uint8_t { uaFail, uaAbort, uaSkip, uaRetry, uaApplied };

class TProviderSupport {
public:
    virtual ~TProviderSupport() = default;

    // Runs SQL with Params: the rows affected. The framework runs it as the three-argument form
    // with no result dataset.
    virtual int32_t PSExecuteStatement(const WideString& SQL, TParams* Params);
    // The same, handing the dataset that ran it to ResultSet when given. "SQL not supported".
    virtual int32_t PSExecuteStatement(const WideString& SQL, TParams* Params,
                                       std::unique_ptr<TDataSet>* ResultSet);
    // ';'-separated key field names; empty.
    virtual WideString PSGetKeyFields();
    // The text the provider puts around an identifier; empty.
    virtual WideString PSGetQuoteChar();
    virtual WideString PSGetTableName();
    virtual void PSSetCommandText(const WideString& CommandText);
    virtual void PSStartTransaction();
    virtual void PSEndTransaction(bool Commit);
    virtual bool PSInTransaction();
    // "Execute not supported".
    virtual void PSExecute();
    virtual void PSReset();
    // A new index definition of the default order; nil.
    virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder();
    virtual TParams* PSGetParams();
    virtual void PSSetParams(TParams* Params);
    // The index definitions with any of IndexTypes (every one for 0); nil.
    virtual std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions IndexTypes);
    virtual bool PSIsSQLBased();
    virtual bool PSIsSQLSupported();
    // True when the dataset applied the change itself; False.
    virtual bool PSUpdateRecord(TUpdateKind UpdateKind, TDataSet* Delta);
};

// The framework's answer over a list of index definitions: a copy of those with any of
// IndexTypes (every one for 0).
std::unique_ptr<TIndexDefs> CopyIndexDefs(const TIndexDefs& Source, TIndexOptions IndexTypes);

} // namespace qvl
