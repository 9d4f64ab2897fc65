#include "storage/table/transaction.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "platform/exception.h"
#include "platform/ticks.h"
#include "storage/page/page_manager.h"
#include "storage/session/base_session.h"
#include "storage/table/advanced_table_data.h"
#include "storage/table/database_data.h"

namespace qvl {

std::string SessionClassName(const TQVLBaseSession* Session) {
    if (Session == nullptr) return "nil";
    const char* raw = typeid(*Session).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled != nullptr ? demangled.get() : raw;
    // Without the namespace, as the system names its classes.
    const size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

TQVLTransaction::TQVLTransaction(TQVLBaseSession* aSession, TQVLDatabaseData* aDatabaseData)
    : FSession(aSession), FSessionID(aSession != nullptr ? aSession->GetSessionID() : -1),
      FDatabaseData(aDatabaseData) {
    if (FSession != nullptr) FSession->FStatementMarkTarget = this;
}

TQVLTransaction::~TQVLTransaction() {
    if (FIsFinished) return;
    try {
        Rollback();
    } catch (...) {
    }
}

bool TQVLTransaction::AddTableData(TQVLTableData* TableData) {
    if (TableData == nullptr) throw EQVLException(11908, msg::TableDataNilPointer);
    auto* table = TableData->AsAdvanced();
    if (table == nullptr) return false;
    return AddLockableTable(table);
}

bool TQVLTransaction::AddLockableTable(TQVLAdvancedTableData* table) {
    if (table == nullptr) throw EQVLException(11908, msg::TableDataNilPointer);
    if (std::find(FTableDataList.begin(), FTableDataList.end(), table) != FTableDataList.end())
        return false;
    FTableDataList.push_back(table);
    // Held until the transaction's end: no drop or free of the table object may come first.
    if (TQVLDatabaseData* database = table->GetDatabaseData()) database->PinTableData(table);
    return true;
}

void TQVLTransaction::AddEndHook(const void* Owner, std::function<void()> Hook) {
    for (auto& entry : FEndHooks)
        if (entry.first == Owner) {
            entry.second = std::move(Hook);
            return;
        }
    FEndHooks.emplace_back(Owner, std::move(Hook));
}

void TQVLTransaction::RemoveEndHook(const void* Owner) noexcept {
    for (auto it = FEndHooks.begin(); it != FEndHooks.end(); ++it)
        if (it->first == Owner) {
            FEndHooks.erase(it);
            return;
        }
}

void TQVLTransaction::Finish() noexcept {
    if (FIsFinished) return;
    FIsFinished = true;
    if (FSession != nullptr && FSession->FStatementMarkTarget == this)
        FSession->FStatementMarkTarget = nullptr;
    // What was kept open for the transaction closes while the tables are still pinned. The
    // list is taken out first: a hook may remove itself or others.
    std::vector<std::pair<const void*, std::function<void()>>> hooks;
    hooks.swap(FEndHooks);
    for (auto& entry : hooks) {
        try {
            entry.second();
        } catch (...) {
        }
    }
    for (TQVLAdvancedTableData* table : FTableDataList) {
        TQVLDatabaseData* database = table->GetDatabaseData();
        if (database == nullptr) continue;
        // Unpinned and, when nothing else keeps it, freed in one hold of the database's creation
        // lock: another session's end of its transaction cannot free the table in between. The
        // table may be gone afterwards; it is not touched again.
        database->UnpinAndFreeIfUnused(table);
    }
}

namespace {

// The session's innermost open mark once Mark has ended (0 for none).
uint64_t MarkBelow(const TQVLBaseSession* Session) noexcept {
    if (Session == nullptr || Session->GetStatementMarks().empty()) return 0;
    return Session->GetStatementMarks().back();
}

} // namespace

void TQVLTransaction::ReleaseStatementMark(uint64_t Mark) noexcept {
    if (FIsFinished) return;
    const uint64_t below = MarkBelow(FSession);
    for (TQVLAdvancedTableData* table : FTableDataList)
        table->ReleaseStatementMark(FSessionID, Mark, below);
}

void TQVLTransaction::RollbackStatementMark(uint64_t Mark) noexcept {
    if (FIsFinished) return;
    const uint64_t below = MarkBelow(FSession);
    for (TQVLAdvancedTableData* table : FTableDataList)
        if (!table->RollbackStatementMark(FSessionID, Mark, below)) FSpoiled = true;
}

bool TQVLTransaction::LockTablesForCommit() {
    try {
        std::vector<TQVLAdvancedTableData*> pending;
        uint32_t waitTime = 0;
        for (TQVLAdvancedTableData* table : FTableDataList) {
            // The tables this session writes; the others hold no changes of it.
            if (!table->IsTransactionWriter(FSessionID)) continue;
            pending.push_back(table);
            if (waitTime == 0) waitTime = table->GetMaxWaitLockTime();
        }
        const uint32_t start = GetTicks();
        while (true) {
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [this](TQVLAdvancedTableData* table) {
                                             return table->TryToLockRWForCommit(FSessionID);
                                         }),
                          pending.end());
            if (pending.empty()) return true;
            const uint32_t elapsed = GetTickDiff(GetTicks(), start);
            if (elapsed > waitTime) return false;
            // The first table left: its lock is handed over when its holders let it go, and
            // the others are asked again once it is granted. No other commit can hold them
            // (each table has one transaction writer), so this wait ends with its readers.
            if (pending.front()->WaitForRWForCommit(FSessionID, waitTime - elapsed + 1)) {
                pending.erase(pending.begin());
                if (pending.empty()) return true;
                continue;
            }
            // Refused for now (the lock file, or a failure): a short pause before asking again.
            Sleep(1);
        }
    } catch (...) {
        return false;
    }
}

void TQVLTransaction::Commit(bool FlushFileBuffers) {
    if (FIsFinished) throw EQVLException(50960, msg::TransactionCommitAfterFailure, {FSessionID});
    if (FSpoiled) {
        Rollback();
        throw EQVLException(50305, msg::TransactionStatementUndoFailed, {FSessionID});
    }
    if (!LockTablesForCommit()) {
        Rollback();
        throw EQVLException(10826, msg::TransactionCommitLocked);
    }
    TQVLPageManager* pages = FDatabaseData != nullptr ? FDatabaseData->GetPageManager() : nullptr;
    if (pages != nullptr && pages->IsDiskPageManager()) {
        CommitInOneStep(*pages, FlushFileBuffers);
        return;
    }
    const size_t count = FTableDataList.size();
    for (size_t k = 0; k < count; ++k) {
        try {
            FTableDataList[k]->Commit(FSessionID);
        } catch (const std::exception& e) {
            // A disk table that nothing has open frees itself at the end of its rollback: its
            // name is taken first.
            const WideString failedTable = FTableDataList[k]->GetTableName();
            // Tables before k are committed and released already: only k..n roll back.
            for (size_t i = k; i < count; ++i) {
                try {
                    FTableDataList[i]->Rollback(FSessionID);
                } catch (...) {
                }
            }
            Finish();
            if (k == 0) throw;
            throw EQVLException(10827, msg::TransactionCommitPartial,
                                {failedTable, static_cast<int32_t>(k), static_cast<int32_t>(count),
                                 std::string(e.what())});
        }
    }
    if (FlushFileBuffers) {
        try {
            FlushDatabaseFileBuffers();
        } catch (const std::exception& e) {
            Finish();
            throw EQVLException(10828, msg::TransactionCommitNotFlushed, {std::string(e.what())});
        }
    }
    Finish();
}

void TQVLTransaction::CommitInOneStep(TQVLPageManager& Pages, bool FlushFileBuffers) {
    try {
        TQVLWriteStep step(&Pages);
        for (TQVLAdvancedTableData* table : FTableDataList)
            table->CommitChanges(FSessionID);
        step.Commit(FlushFileBuffers);
    } catch (...) {
        // The store kept nothing of the step: every table goes back to what it holds and rolls
        // back, and the failure raises as it was.
        for (TQVLAdvancedTableData* table : FTableDataList)
            table->UndoCommitChanges(FSessionID);
        for (TQVLAdvancedTableData* table : FTableDataList) {
            try {
                table->Rollback(FSessionID);
            } catch (...) {
            }
        }
        Finish();
        throw;
    }
    // The changes are in the store (durable when asked): the tables publish their records and
    // let their locks go, every one even when one fails.
    std::exception_ptr first;
    for (TQVLAdvancedTableData* table : FTableDataList) {
        try {
            table->FinishCommit(FSessionID);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    Finish();
    if (first) std::rethrow_exception(first);
}

void TQVLTransaction::Rollback() {
    // A failed commit has rolled back and finished already; the tables it let go may be freed.
    if (FIsFinished) return;
    std::exception_ptr first;
    for (TQVLAdvancedTableData* table : FTableDataList) {
        try {
            table->Rollback(FSessionID);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    Finish();
    if (first) std::rethrow_exception(first);
}

void TQVLTransaction::FlushDatabaseFileBuffers() {
    if (FDatabaseData != nullptr) FDatabaseData->FlushFileBuffers();
}

} // namespace qvl
