#include "sql/statements/nesting_guard.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/statement_control.h"

namespace qvl {

namespace {
thread_local int32_t gLevel = 0;
}

TQVLSQLNestingGuard::TQVLSQLNestingGuard() {
    // Every routine call and sub-query run takes a level: a cancelled statement stops here.
    QVLCheckStatement();
    if (gLevel >= QVLMaxSQLNesting)
        throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
    ++gLevel;
}

TQVLSQLNestingGuard::~TQVLSQLNestingGuard() { --gLevel; }

int32_t TQVLSQLNestingGuard::CurrentLevel() noexcept { return gLevel; }

} // namespace qvl
