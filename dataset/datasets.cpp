/*
 * Brings the dataset layer up with engines first, then session objects, then expression table
 * services, and takes it down in reverse order.
 */
#include "dataset/datasets.h"

#include "dataset/components/expr_tables.h"

#include "dataset/components/session.h"
#include "engines/engines.h"
#include "sqlexpr/expr_table_services.h"

namespace qvl {

void StartDatasets() {
    StartEngines();
    CreateSessionObjects();
    InstallExprTableServices();
}

void StopDatasets() noexcept {
    SetExprTableServices(nullptr, nullptr);
    FreeSessionObjects();
    StopEngines();
}

} // namespace qvl
