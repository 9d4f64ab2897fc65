/*
 * Holds the process-wide pointer to the installed expression services; one mutex guards it, so a
 * swap and a concurrent read each see either the old pointer or the new one whole.
 */
#include "storage/table/expression_services.h"

#include <mutex>
#include <utility>

namespace qvl {

namespace {

std::mutex ServicesLock;
std::shared_ptr<TQVLExpressionServices> InstalledServices;

} // namespace

std::shared_ptr<TQVLExpressionServices>
SetExpressionServices(std::shared_ptr<TQVLExpressionServices> Services) {
    std::lock_guard<std::mutex> guard(ServicesLock);
    std::swap(InstalledServices, Services);
    return Services;
}

std::shared_ptr<TQVLExpressionServices> GetExpressionServices() {
    std::lock_guard<std::mutex> guard(ServicesLock);
    return InstalledServices;
}

} // namespace qvl
