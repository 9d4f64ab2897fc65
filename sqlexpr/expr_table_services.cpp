/*
 * Keeps the two table factories in one process-wide record guarded by a mutex. Installing replaces
 * both under the lock; making a table copies the factory under the lock and calls it after the
 * lock is released, so a factory may itself call back in here without a deadlock.
 */
#include "sqlexpr/expr_table_services.h"

#include <mutex>

#include "core/messages.h"
#include "core/qvl_exception.h"

namespace qvl {

namespace {

struct TServices {
    std::mutex Lock;
    TQVLExprValueTableFactory ValueTables;
    TQVLExprTableReaderFactory TableReaders;
};

TServices& Services() {
    // Built on first use, so it is ready even for a call made during static initialization.
    static TServices services;
    return services;
}

} // namespace

void SetExprTableServices(TQVLExprValueTableFactory ValueTables,
                          TQVLExprTableReaderFactory TableReaders) {
    TServices& s = Services();
    std::lock_guard lock(s.Lock);
    s.ValueTables = std::move(ValueTables);
    s.TableReaders = std::move(TableReaders);
}

std::unique_ptr<TQVLExprValueTable> MakeExprValueTable() {
    TQVLExprValueTableFactory factory;
    {
        TServices& s = Services();
        std::lock_guard lock(s.Lock);
        factory = s.ValueTables;
    }
    // A factory that returns null is treated like one that is not installed.
    std::unique_ptr<TQVLExprValueTable> table = factory ? factory() : nullptr;
    if (table == nullptr) throw EQVLException(50602, msg::ExprTableServiceMissing, {"value tables"});
    return table;
}

std::unique_ptr<TQVLExprTableReader> MakeExprTableReader() {
    TQVLExprTableReaderFactory factory;
    {
        TServices& s = Services();
        std::lock_guard lock(s.Lock);
        factory = s.TableReaders;
    }
    std::unique_ptr<TQVLExprTableReader> reader = factory ? factory() : nullptr;
    if (reader == nullptr)
        throw EQVLException(50602, msg::ExprTableServiceMissing, {"table readers"});
    return reader;
}

} // namespace qvl
