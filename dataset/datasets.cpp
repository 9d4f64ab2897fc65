#include "dataset/datasets.h"

#include "dataset/components/session.h"
#include "engines/engines.h"

namespace qvl {

void StartDatasets() {
    StartEngines();
    CreateSessionObjects();
}

void StopDatasets() noexcept {
    FreeSessionObjects();
    StopEngines();
}

} // namespace qvl
