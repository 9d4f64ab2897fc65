// One limit on how deeply SQL may nest, for the whole SQL layer: statements under construction,
// parenthesised query expressions, table references, sub-query texts run by nested processors
// and operator trees each take a level while they are being built or run. The count is per
// thread, so a nested processor on the same thread shares it with its caller.
#pragma once

#include <cstdint>

namespace qvl {

// The deepest nesting allowed. Every level costs at most a few kilobytes of stack in the SQL
// layer plus what the expression parser spends (bounded by its own limit), so 256 levels stay
// far inside the 64 MiB stack of the engine's own threads and inside the 8 MiB of a program's
// main thread.
inline constexpr int32_t QVLMaxSQLNesting = 256;

// Takes one level for its lifetime; 50620 when the level would pass QVLMaxSQLNesting.
class TQVLSQLNestingGuard {
public:
    TQVLSQLNestingGuard();
    ~TQVLSQLNestingGuard();
    TQVLSQLNestingGuard(const TQVLSQLNestingGuard&) = delete;
    TQVLSQLNestingGuard& operator=(const TQVLSQLNestingGuard&) = delete;

    // The levels the calling thread holds now.
    static int32_t CurrentLevel() noexcept;
};

} // namespace qvl
