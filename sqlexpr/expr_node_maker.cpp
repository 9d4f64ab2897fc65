/*
 * Holds the one installed node maker behind a mutex; callers share ownership of it, so a maker
 * replaced meanwhile lives on until its last user lets go.
 */
#include "sqlexpr/expr_node_maker.h"

#include <mutex>
#include <utility>

namespace qvl {

namespace {

std::mutex MakerLock;
std::shared_ptr<TQVLExprNodeMaker> InstalledMaker;

} // namespace

std::shared_ptr<TQVLExprNodeMaker> SetExprNodeMaker(std::shared_ptr<TQVLExprNodeMaker> Maker) {
    std::lock_guard<std::mutex> guard(MakerLock);
    std::swap(InstalledMaker, Maker);
    return Maker;
}

std::shared_ptr<TQVLExprNodeMaker> GetExprNodeMaker() {
    std::lock_guard<std::mutex> guard(MakerLock);
    return InstalledMaker;
}

} // namespace qvl
