// The database rebuilds: compact, repair, change of settings and copy, all through one worker
// that rebuilds every table into a new database file.
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/shared_routines.h"
#include "core/wide_string_list.h"
#include "dataset/components/adv_field_defs.h"
#include "dataset/components/backup_file.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/db_common.h"
#include "engines/file/database_journal.h"
#include "engines/file/file_io.h"
#include "platform/exception.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"

namespace qvl {

namespace {

const AnsiString CRLF = "\r\n";

AnsiString Line(std::string_view Message, std::initializer_list<FormatArg> Args) {
    return Format(Message, Args);
}

// Puts ReadOnly back when the rebuild ends, however it ends.
class TReadOnlyScope {
public:
    // The old value is read before the new one is set, following the order of the members FDb and
    // FOld. Changing their order would break this.
    TReadOnlyScope(TQVLDatabase& Db) : FDb(Db), FOld(Db.GetReadOnly()) { FDb.SetReadOnly(true); }
    ~TReadOnlyScope() { FDb.SetReadOnly(FOld); }
    TReadOnlyScope(const TReadOnlyScope&) = delete;
    TReadOnlyScope& operator=(const TReadOnlyScope&) = delete;

private:
    TQVLDatabase& FDb;
    bool FOld;
};

// Removes a database together with its journal, since a journal left behind could be taken for
// that of a later file with the same name. An empty name does nothing.
void RemoveDatabaseFile(const std::string& FileName) {
    if (FileName.empty()) return;
    ::unlink(FileName.c_str());
    RemoveJournalOf(FileName);
}

} // namespace

void TQVLDatabase::CompactDatabase() {
    if (FInMemory || FTemporary)
        throw EQVLException(10740, msg::RebuildDiskOnly);
    AnsiString log;
    // With no new name and no editors the worker runs in compact mode. Its false result becomes an
    // exception carrying the log, because this method has no other way to report it.
    if (!RebuildDatabase(false, log, {}, {}, nullptr, nullptr, false))
        throw EQVLException(10739, msg::CompactFailed,
                            {FormatArg(FDatabaseFileName), FormatArg(log)});
}

bool TQVLDatabase::RepairDatabase(AnsiString& Log, bool UseLowLevelTableAccess) {
    if (FInMemory || FTemporary)
        throw EQVLException(10741, msg::RebuildDiskOnly);
    // Low-level table access is offered by repair alone; the other modes pass false.
    return RebuildDatabase(true, Log, {}, {}, nullptr, nullptr, UseLowLevelTableAccess);
}

bool TQVLDatabase::RepairDatabase(bool UseLowLevelTableAccess) {
    AnsiString log;
    return RepairDatabase(log, UseLowLevelTableAccess);
}

bool TQVLDatabase::ChangeDatabaseSettings(TQVLOptionsEditor* Options,
                                          TQVLCryptoParamsEditor* CryptoParams) {
    if (FInMemory || FTemporary)
        throw EQVLException(50029, msg::RebuildDiskOnly);
    AnsiString log;
    // The own editors stand in for a nil one, so that the mode is change-settings.
    return RebuildDatabase(false, log, {}, {},
                           CryptoParams != nullptr ? CryptoParams : FCryptoParamsEditor.get(),
                           Options != nullptr ? Options : FOptionsEditor.get(), false);
}

bool TQVLDatabase::CopyDatabase(AnsiString& Log, const AnsiString& NewDatabaseFileName,
                                const WideString& NewDatabaseFileNameUnicode) {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported);
    // The copy leaves the old file in place, so unlike the other modes it does not ask for
    // exclusive use.
    CheckNotConnected();
    return RebuildDatabase(false, Log, NewDatabaseFileNameUnicode, NewDatabaseFileName, nullptr,
                           nullptr, false);
}

bool TQVLDatabase::CopyDatabase(const AnsiString& NewDatabaseFileName,
                                const WideString& NewDatabaseFileNameUnicode) {
    AnsiString log;
    return CopyDatabase(log, NewDatabaseFileName, NewDatabaseFileNameUnicode);
}

// Builds a new database with the chosen settings, carries over stored functions, tables and then
// foreign keys, and closes both. Except for a copy, it then checks the new file and renames it
// over the old one. Expected failures are written to Log and give false; wrong use and a failed
// folder sync throw. Only a repair goes on after an item is lost.
bool TQVLDatabase::RebuildDatabase(bool Repair, AnsiString& Log,
                                   const WideString& NewDatabaseFileNameUnicode,
                                   const AnsiString& NewDatabaseFileName,
                                   TQVLCryptoParamsEditor* CryptoParams,
                                   TQVLOptionsEditor* Options, bool UseLowLevelTableAccess) {
    Log.clear();
    if (!FLocalDatabase || FInMemory || FTemporary) DatabaseError(msg::OperationNotSupported);
    TReadOnlyScope readOnly(*this);
    CheckInactive();
    const bool copy = !NewDatabaseFileName.empty() || !NewDatabaseFileNameUnicode.empty();
    // A copy wins over changed settings, and those win over Repair. A call with both a new name
    // and an options editor is therefore a copy that keeps the current options.
    const bool settings = !copy && (CryptoParams != nullptr || Options != nullptr);
    const TQVLDatabaseOperation mode = copy       ? dbopCopy
                                       : settings ? dbopChangeDatabaseSettings
                                       : Repair   ? dbopRepair
                                                  : dbopCompact;
    // The old file will be replaced at the end, so nobody else may be using it. A copy only reads
    // it.
    if (!FExclusive && !copy)
        throw EQVLException(10743, msg::RebuildNotExclusive, {FormatArg(FDatabaseName)});
    const std::string oldFile = OSFileName();
    // A rebuilt file is made beside the old one, so that one rename replaces it.
    const std::string newFile =
        copy ? (!NewDatabaseFileName.empty() ? AnsiToOSFileName(NewDatabaseFileName)
                                             : WideToUtf8(NewDatabaseFileNameUnicode))
             : SiblingTempFileName(oldFile, "rebuild");

    TQVLDatabase newDb(nullptr);
    // The unique name lets the table components below find this database within the session
    // without clashing with one already registered.
    newDb.SetDatabaseName(MakeUniqueName("TempDatabase"));
    newDb.SetSessionName(FSessionName);
    if (copy && !NewDatabaseFileName.empty())
        newDb.SetDatabaseFileNameAnsi(NewDatabaseFileName);
    else
        newDb.SetDatabaseFileNameUnicode(copy ? NewDatabaseFileNameUnicode : Utf8ToWide(newFile));
    newDb.Options().Assign(settings && Options != nullptr ? Options : FOptionsEditor.get());
    // Only the group that was passed in for a settings change is replaced; the other is taken from
    // this database.
    newDb.CryptoParams().Assign(settings && CryptoParams != nullptr ? CryptoParams
                                                                    : FCryptoParamsEditor.get());
    newDb.LockParams().Assign(FLockParamsEditor.get());
    newDb.SetExclusive(true);

    // Tells giveUp whether the new file is this call's to delete. It becomes true only after
    // CreateDatabase succeeds, and false again once the file has taken the old name.
    bool created = false;
    // The new file goes and the component is closed; the old file is never touched.
    auto giveUp = [&]() {
        // Closed before the file is removed. Errors from both closes are swallowed, so the reason
        // already in the log remains the result.
        Quietly([&] { newDb.Close(); });
        if (created) RemoveDatabaseFile(newFile);
        Quietly([&] { Close(); });
        return false;
    };
    auto aborted = [&]() {
        Log += CRLF + AnsiString(msg::RebuildAborted);
        return giveUp();
    };
    auto message = [](const std::exception& e) { return std::string(e.what()); };

    try {
        // A copy onto the database's own file would replace what it copies.
        if (copy && IsSameFile(oldFile, newFile))
            throw EQVLException(50707, msg::CopyIsDatabaseFile, {FormatArg(newFile)});
        newDb.CreateDatabase();
        created = true;
    } catch (const std::exception& e) {
        Log += Line(msg::RebuildCannotCreate, {FormatArg(newFile), FormatArg(message(e))});
        // A file the failed create left is ours only when nothing was there before.
        return giveUp();
    }
    TQVLWideStringList tables;
    try {
        Open();
    } catch (const std::exception& e) {
        Log += Line(msg::RebuildCannotOpen, {FormatArg(FDatabaseFileName), FormatArg(message(e))});
        return giveUp();
    }
    try {
        GetTablesList(&tables);
    } catch (const std::exception& e) {
        Log += Line(msg::RebuildCannotListTables,
                    {FormatArg(FDatabaseFileName), FormatArg(message(e))});
        return giveUp();
    }
    // A repair that loses a table, a stored function or a foreign key keeps the old file.
    bool lost = false;
    bool abort = false;
    // A first report at 0 lets the user cancel before any data is moved.
    DoProgress(mode, 0, abort);
    if (abort) return aborted();
    try {
        newDb.Open();
    } catch (const std::exception& e) {
        Log += Line(msg::RebuildCannotOpen, {FormatArg(newFile), FormatArg(message(e))});
        return giveUp();
    }

    // Stored functions: one that cannot be carried over ends the rebuild, except a repair.
    if (IsStoredFunctionManagerExists()) {
        TQVLWideStringList names, scripts;
        try {
            GetStoredFunctions(names, scripts, false);
        } catch (const std::exception& e) {
            Log += Line(msg::RebuildCannotCopyFunction, {FormatArg(std::string("*")),
                                                         FormatArg(message(e))}) + CRLF;
            if (!Repair) return aborted();
            // In a repair the functions may all be missing now. The loop below runs over whatever
            // names and scripts were delivered.
            lost = true;
        }
        // Stops at the shorter list, so a name without its script is never looked up.
        for (int32_t i = 0; i < names.Count() && i < scripts.Count(); ++i) {
            try {
                newDb.CreateStoredFunction(scripts.GetStrings(i));
            } catch (const std::exception& e) {
                Log += Line(msg::RebuildCannotCopyFunction,
                            {FormatArg(WideToUtf8(names.GetStrings(i))), FormatArg(message(e))}) +
                       CRLF;
                if (!Repair) return aborted();
                lost = true;
            }
        }
    }

    const int32_t count = tables.Count();
    // One list for each table, filled while the table is rebuilt and used after the last one. A
    // key may refer to a table that comes later in the order, so it cannot be created right away.
    std::vector<std::unique_ptr<TQVLForeignKeyDefs>> keys;
    for (int32_t i = 0; i < count; ++i) {
        keys.push_back(std::make_unique<TQVLForeignKeyDefs>());
        TQVLTable table(nullptr);
        table.SetSessionName(FSessionName);
        table.SetDatabaseName(FDatabaseName);
        table.SetTableName(tables.GetStrings(i));
        table.SetExclusive(true);
        table.OnProgress = [this](TQVLTable*, double Progress, TQVLTableOperation Operation,
                                  bool& Abort) {
            if (OnTableProgress) OnTableProgress(this, Progress, Operation, Abort);
        };
        bool ok = false;
        try {
            // Rebuilds the table into newDb and collects its foreign keys in the last list. It can
            // fail by returning false or by throwing, and both leave ok false.
            ok = table.RepairTable(Log, Repair && UseLowLevelTableAccess, &newDb, keys.back().get());
        } catch (const std::exception& e) {
            Log += CRLF + AnsiString(e.what());
        }
        if (!ok) {
            if (!Repair) return aborted();
            lost = true;
        }
        // With 4 tables the reports are 25, 50, 75 and 100. An empty database never enters the
        // loop, so count is not 0 in the division.
        DoProgress(mode, double(i + 1) * 100.0 / count, abort);
        if (abort) return aborted();
    }

    // Foreign keys, once every table exists in the new database.
    for (int32_t i = 0; i < count; ++i) {
        TQVLForeignKeyDefs& list = *keys[size_t(i)];
        for (int32_t k = 0; k < list.Count(); ++k) {
            TQVLTable table(nullptr);
            table.SetSessionName(newDb.GetSessionName());
            // These tables are opened in the new database, unlike those of the loop above, which
            // read the old one.
            table.SetDatabaseName(newDb.GetDatabaseName());
            table.SetTableName(tables.GetStrings(i));
            try {
                table.AddForeignKey(*list.GetDef(k));
            } catch (const std::exception& e) {
                Log += Line(msg::RebuildCannotAddForeignKey,
                            {FormatArg(WideToUtf8(list.GetDef(k)->Name)),
                             FormatArg(WideToUtf8(tables.GetStrings(i)))}) +
                       CRLF + message(e) + CRLF;
                if (!Repair) return aborted();
                lost = true;
            }
        }
    }

    try {
        // Both must be closed before the swap: the check opens the new file exclusively, and the
        // hold needs the old one to itself.
        newDb.Close();
        Close();
    } catch (const std::exception& e) {
        Log += Line(msg::RebuildCannotClose, {FormatArg(newFile), FormatArg(message(e))});
        return giveUp();
    }

    if (!copy) {
        // The old file is held from here to the swap: no process opens it in between.
        auto fail = [&](const std::string& Why) {
            Log += Line(msg::RebuildCannotReplace, {FormatArg(oldFile), FormatArg(Why)});
            return giveUp();
        };
        try {
            // Uses the new database's own parameters, since a change of settings may have given it
            // another key than the old file.
            CheckDatabaseFile(newFile, newDb.CryptoParams(), newDb.LockParams());
        } catch (const std::exception& e) {
            return fail(message(e));
        }
        std::unique_ptr<TQVLLayerFileStream> hold =
            TQVLLayerFileStream::Open(oldFile, frDatabase, fmOpenRead | fmShareExclusive);
        if (hold == nullptr) return fail(std::strerror(errno));
        if (!RemoveJournalOf(oldFile)) return fail("the journal cannot be removed");
        if (lost) {
            // What the repair could not carry over stays readable in the old file.
            const std::string kept = SiblingTempFileName(oldFile, "before-repair");
            // A hard link gives the old content a second name. The rename then replaces only the
            // first one, so the data is kept without being copied, and a failed link stops the
            // swap.
            if (::link(oldFile.c_str(), kept.c_str()) != 0) return fail(std::strerror(errno));
            Log += CRLF + Line(msg::RebuildOldFileKept, {FormatArg(kept)});
        }
        // The single step that makes the rebuild visible. Until it succeeds, a failure leaves the
        // old database under its name and removes the new file.
        if (const int error = GetFileIO()->Rename(newFile, oldFile, frDatabase); error != 0)
            return fail(std::strerror(error));
        // The new file now is the database. Leaving the flag set would make a later giveUp delete
        // by a name that is no longer in use.
        created = false;
        hold.reset();
        RemoveJournalOf(newFile);
        // The swap has already happened at this point, so the exception reports doubtful
        // durability and not an unchanged database.
        if (const int error = SyncFolderOf(oldFile); error != 0)
            throw EQVLException(50702, msg::BackupFileStepFailed,
                                {FormatArg(std::string("sync the folder of")), FormatArg(oldFile),
                                 FormatArg(std::string(std::strerror(error)))});
    }
    abort = false;
    // The work is complete, so a request to abort at this last report has no effect.
    DoProgress(mode, 100, abort);
    return true;
}

} // namespace qvl
