// One limit on how deeply SQL may nest, for the whole SQL layer: statements under construction,
// parenthesised query expressions, table references, sub-query texts run by nested processors
// and operator trees each take a level while they are being built or run. The count is per
// thread, so a nested processor on the same thread shares it with its caller.
#pragma once

#include <cstdint>

namespace qvl {

// The deepest nesting of sub-queries a statement may have: 256 levels of nested IN, EXISTS,
// scalar or FROM sub-queries run, one more is refused with 50620, which names this limit.
inline constexpr int32_t QVLMaxSQLNesting = 256;
// The levels of the guard below that one sub-query level may take while it is built and run
// (its statement, query expression, select, table references and operator tree): the guard's
// own bound is QVLMaxSQLNesting of them, so that the sub-query limit is the one users meet.
// Every level costs at most a few kilobytes of stack in the SQL layer plus what the expression
// parser spends (bounded by its own limit), so the deepest statement stays inside the 64 MiB
// stack of the system's threads.
inline constexpr int32_t QVLNestingLevelsPerQuery = 5;
inline constexpr int32_t QVLMaxSQLGuardLevels = QVLMaxSQLNesting * QVLNestingLevelsPerQuery;

// Takes one level for its lifetime; 50620 when the level would pass QVLMaxSQLGuardLevels
// (naming that bound): it keeps chains and nesting of every kind off the stack's end.
class TQVLSQLNestingGuard {
public:
    TQVLSQLNestingGuard();
    ~TQVLSQLNestingGuard();
    TQVLSQLNestingGuard(const TQVLSQLNestingGuard&) = delete;
    TQVLSQLNestingGuard& operator=(const TQVLSQLNestingGuard&) = delete;

    // The levels the calling thread holds now.
    static int32_t CurrentLevel() noexcept;
};

// Takes one sub-query level for its lifetime, while a sub-query of an expression is parsed or a
// sub-query of a FROM clause is opened; 50620 naming QVLMaxSQLNesting when the thread already
// holds QVLMaxSQLNesting of them.
class TQVLSQLSubQueryLevel {
public:
    TQVLSQLSubQueryLevel();
    ~TQVLSQLSubQueryLevel();
    TQVLSQLSubQueryLevel(const TQVLSQLSubQueryLevel&) = delete;
    TQVLSQLSubQueryLevel& operator=(const TQVLSQLSubQueryLevel&) = delete;

    static int32_t CurrentLevel() noexcept;
};

} // namespace qvl
