/*
 * Keeps one process-wide cursor factory behind a mutex; the getter returns a copy, so the caller
 * runs it with the lock already released.
 */
#include "storage/session/local_cursor_factory.h"

#include <mutex>
#include <utility>

namespace qvl {

namespace {

std::mutex FactoryLock;
TQVLLocalCursorFactory LocalCursorFactory;

} // namespace

TQVLLocalCursorFactory SetLocalCursorFactory(TQVLLocalCursorFactory Factory) {
    std::lock_guard<std::mutex> guard(FactoryLock);
    // After the swap the parameter holds the former factory.
    std::swap(LocalCursorFactory, Factory);
    return Factory;
}

TQVLLocalCursorFactory GetLocalCursorFactory() {
    std::lock_guard<std::mutex> guard(FactoryLock);
    return LocalCursorFactory;
}

} // namespace qvl
