/*
 * Gives a dataset neutral answers to a provider's questions: empty text, nil, False or no action,
 * and an error where SQL or a command would have to run. The two-argument statement call forwards
 * to the three-argument one, so overriding the longer form also changes what the shorter one does.
 */
#include "dataset/framework/provider_support.h"

#include "dataset/framework/dataset.h"
#include "dataset/framework/db_common.h"

namespace qvl {

int32_t TProviderSupport::PSExecuteStatement(const WideString& SQL, TParams* Params) {
    return PSExecuteStatement(SQL, Params, nullptr);
}

int32_t TProviderSupport::PSExecuteStatement(const WideString&, TParams*,
                                             std::unique_ptr<TDataSet>*) {
    DatabaseError("SQL not supported");
}

WideString TProviderSupport::PSGetKeyFields() { return {}; }
WideString TProviderSupport::PSGetQuoteChar() { return {}; }
WideString TProviderSupport::PSGetTableName() { return {}; }
void TProviderSupport::PSSetCommandText(const WideString&) {}
void TProviderSupport::PSStartTransaction() {}
void TProviderSupport::PSEndTransaction(bool) {}
bool TProviderSupport::PSInTransaction() { return false; }
void TProviderSupport::PSExecute() { DatabaseError("Execute not supported"); }
void TProviderSupport::PSReset() {}
std::unique_ptr<TIndexDef> TProviderSupport::PSGetDefaultOrder() { return nullptr; }
TParams* TProviderSupport::PSGetParams() { return nullptr; }
void TProviderSupport::PSSetParams(TParams*) {}
std::unique_ptr<TIndexDefs> TProviderSupport::PSGetIndexDefs(TIndexOptions) { return nullptr; }
bool TProviderSupport::PSIsSQLBased() { return false; }
bool TProviderSupport::PSIsSQLSupported() { return false; }
bool TProviderSupport::PSUpdateRecord(TUpdateKind, TDataSet*) { return false; }

// The caller owns the new list, which keeps the order of Source and is empty, not nil, when
// nothing matches.
std::unique_ptr<TIndexDefs> CopyIndexDefs(const TIndexDefs& Source, TIndexOptions IndexTypes) {
    auto out = std::make_unique<TIndexDefs>();
    for (int32_t i = 0; i < Source.Count(); ++i) {
        const TIndexDef* def = Source.Items(i);
        // A definition with options 5 passes mask 4 (5 & 4 = 4) and fails mask 2 (5 & 2 = 0). Mask
        // 0 would fail every definition, so it is tested first.
        if (IndexTypes != 0 && (def->Options & IndexTypes) == 0) continue;
        out->AddIndexDef()->Assign(def);
    }
    return out;
}

} // namespace qvl
