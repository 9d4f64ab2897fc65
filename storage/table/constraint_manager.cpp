#include "storage/table/constraint_manager.h"

#include <string>

#include "platform/exception.h"

namespace qvl {

namespace {

[[noreturn]] void NoConstraintChecks(const char* Operation) {
    throw EAssertionFailed(std::string("TQVLBaseConstraintManager::") + Operation +
                           " is not available");
}

} // namespace

void TQVLBaseConstraintManager::LinkObjectIds() {
    NoConstraintChecks("LinkObjectIds");
}

void TQVLBaseConstraintManager::FillConstraintAutoNames() {
    NoConstraintChecks("FillConstraintAutoNames");
}

void TQVLBaseConstraintManager::AddConstraintFromIndex(const TQVLIndexDef&) {
    NoConstraintChecks("AddConstraintFromIndex");
}

void TQVLBaseConstraintManager::DeleteConstraintForIndexID(int32_t) {
    NoConstraintChecks("DeleteConstraintForIndexID");
}

void TQVLBaseConstraintManager::CheckConstraints(TQVLCursor*, int32_t, const uint8_t*,
                                                 const uint8_t*, bool, const TQVLRecordID&, bool) {
    NoConstraintChecks("CheckConstraints");
}

} // namespace qvl
