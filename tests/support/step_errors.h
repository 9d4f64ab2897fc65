// Runs one step of a test and reports how it failed, for tests that expect either outcome.
#pragma once

#include <string>

#include "dataset/framework/db_common.h"
#include "tests/support/code_of.h"

namespace qvl::testkit {

// The text of the database error the step raised, or "no error".
template <typename TStep> std::string DbErrorOf(TStep&& Step) {
    try {
        Step();
    } catch (const EDatabaseError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace qvl::testkit
