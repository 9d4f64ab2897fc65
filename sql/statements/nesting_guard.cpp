/*
 * Counts nesting per thread in two independent counters, each raised by a guard's constructor and
 * lowered by its destructor, so that normal exit and exceptions alike give the level back.
 */
#include "sql/statements/nesting_guard.h"

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/statement_control.h"

namespace qvl {

namespace {
thread_local int32_t gLevel = 0;
thread_local int32_t gSubQueryLevel = 0;
}

TQVLSQLNestingGuard::TQVLSQLNestingGuard() {
    // Every routine call and sub-query run takes a level: a cancelled statement stops here.
    QVLCheckStatement();
    // Tested before the increment: a constructor that throws runs no destructor, so the count must
    // still be untouched. The bound is 256 * 5 = 1280.
    if (gLevel >= QVLMaxSQLGuardLevels)
        throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLGuardLevels});
    ++gLevel;
}

TQVLSQLNestingGuard::~TQVLSQLNestingGuard() { --gLevel; }

int32_t TQVLSQLNestingGuard::CurrentLevel() noexcept { return gLevel; }

TQVLSQLSubQueryLevel::TQVLSQLSubQueryLevel() {
    if (gSubQueryLevel >= QVLMaxSQLNesting)
        throw EQVLException(50620, msg::SQLNestingTooDeep, {QVLMaxSQLNesting});
    ++gSubQueryLevel;
}

TQVLSQLSubQueryLevel::~TQVLSQLSubQueryLevel() { --gSubQueryLevel; }

int32_t TQVLSQLSubQueryLevel::CurrentLevel() noexcept { return gSubQueryLevel; }

} // namespace qvl
