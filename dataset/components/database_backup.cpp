// Backup, restore and the backup file probes of the database component.
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/crypto_buffer.h"
#include "codec/envelopes.h"
#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/stream_helpers.h"
#include "core/wide_string_list.h"
#include "dataset/components/database.h"
#include "dataset/components/qvl_table.h"
#include "dataset/framework/db_common.h"
#include "dataset/framework/fields.h"
#include "engines/file/database_journal.h"
#include "engines/file/database_log.h"
#include "platform/datetime.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/text.h"
#include "storage/session/compression_algorithm.h"
#include "storage/session/database_path_policy.h"
#include "storage/table/database_data.h"

namespace qvl {

namespace {

// The ANSI name wins when both are given; the Unicode name is used only when the ANSI one is
// empty, and two empty names yield an empty result.
std::string BackupOSName(const AnsiString& Name, const WideString& NameUnicode) {
    return !Name.empty() ? AnsiToOSFileName(Name) : WideToUtf8(NameUnicode);
}

// Error is an errno value, taken by the caller right after the failing step, because a later
// library call may overwrite errno. Step is a verb phrase that the message places before the file
// name.
[[noreturn]] void StepFailed(const char* Step, const std::string& File, int Error) {
    throw EQVLException(50702, msg::BackupFileStepFailed,
                        {FormatArg(std::string(Step)), FormatArg(File),
                         FormatArg(std::string(std::strerror(Error)))});
}

// Removes a new file when the scope ends before Keep.
class TNewFileGuard {
public:
    // Build the guard only after the file was created by this code. A guard made earlier would
    // also remove a file that was there before.
    explicit TNewFileGuard(std::string Name) : FName(std::move(Name)) {}
    ~TNewFileGuard() {
        // An empty name means the file was kept or moved away. The result of unlink is ignored,
        // since a destructor that runs during an exception must not raise another.
        if (!FName.empty()) ::unlink(FName.c_str());
    }
    // A copy would still hold the name after Keep was called on the other guard, and would delete
    // the file at the end of its own scope.
    TNewFileGuard(const TNewFileGuard&) = delete;
    TNewFileGuard& operator=(const TNewFileGuard&) = delete;
    void Keep() noexcept { FName.clear(); }

private:
    std::string FName;
};

// True when the write-ahead log or the rollback journal beside the file may still hold work. The
// log is looked at first, and an absent or empty log leaves the decision to the journal.
bool IsJournalHot(const std::string& DatabaseFile) {
    // A write-ahead log holds commits the file does not: an exclusive open copies them in.
    const std::string log = LogFileNameOf(DatabaseFile);
    if (FileExists(log)) {
        const int h = FileOpenShared(log, fmOpenRead | fmShareDenyNone);
        // A log that exists but cannot be opened counts as hot: its content is unknown, so the
        // database file alone must not be taken as complete.
        if (h < 0) return true;
        const int64_t size = FileGetSize(h);
        FileClose(h);
        if (size != 0) return true;
    }
    const std::string journal = JournalFileNameOf(DatabaseFile);
    if (!FileExists(journal)) return false;
    const int h = FileOpenShared(journal, fmOpenRead | fmShareDenyNone);
    // The same cautious answer as for the log: present but unreadable means hot, while an emptied
    // journal of size 0 does not.
    if (h < 0) return true;
    const int64_t size = FileGetSize(h);
    FileClose(h);
    return size != 0;
}

// The first 306 bytes, or false when the file cannot be opened or is shorter.
bool ReadRawHeader(const std::string& FileName, TQVLBackupHeader& Header) {
    // The probes report a missing file as a plain false, so the name is tested before the open and
    // nothing is thrown here.
    if (FileName.empty() || !FileExists(FileName)) return false;
    std::unique_ptr<TQVLLayerFileStream> in =
        TQVLLayerFileStream::Open(FileName, frBackup, fmOpenRead | fmShareDenyNone);
    // The size test comes before the read, so that Header is filled either completely or not at
    // all on a short file. A file of 305 bytes fails here and one of 306 bytes passes.
    if (in == nullptr || in->GetSize() < BackupHeaderSize) return false;
    return in->Read(&Header, BackupHeaderSize) == BackupHeaderSize;
}

bool HasSignature(const TQVLBackupHeader& Header) {
    // Compares the full array length as raw bytes, so the signature needs no terminating zero.
    return std::memcmp(Header.Signature, BackupSignature, sizeof BackupSignature) == 0;
}

} // namespace

// Backup and restore share the OnProgress event and are told apart by the operation code. Without
// a handler Abort keeps the value the caller gave it.
void TQVLDatabase::DoBackupProgress(double Progress, bool& Abort) {
    if (OnProgress) OnProgress(this, Progress, dbopBackup, Abort);
}

void TQVLDatabase::DoRestoreProgress(double Progress, bool& Abort) {
    if (OnProgress) OnProgress(this, Progress, dbopRestore, Abort);
}

// Reads the header, checks it and decrypts its private part. The clear fields are checked first
// because they select how the rest is decrypted. On success the stream stands right behind the
// header, where ReadBackupHeader and Restore expect the extension. Returns false only when
// RequireKey is false and the key does not fit; bad files throw in either case.
bool TQVLDatabase::LoadBackupHeader(TStream& Stream, TQVLBackupHeader& Header,
                                    TQVLCryptoInfo& Crypto, bool RequireKey) {
    const int64_t fileSize = Stream.GetSize();
    if (fileSize < BackupHeaderSize) DatabaseError(msg::BackupFileInvalid);
    // Rewinds first, so a stream that was already read can be passed again, as GetBackupInfo does.
    SetStreamPosition(Stream, 11356, 0);
    LoadDataFromStream(&Header, BackupHeaderSize, Stream, 11356);
    if (!HasSignature(Header)) DatabaseError(msg::BackupFileInvalid);
    CheckBackupHeaderClear(Header);
    // The key material comes from this component's backup parameters, but the algorithm and mode
    // come from the file. A backup can thus be read without setting the editor to the algorithm it
    // was written with.
    FBackupParams->GetCryptoParams().GetCryptoParams(Crypto);
    Crypto.CryptoAlgorithm = Header.CryptoHeader.CryptoAlgorithm;
    Crypto.CryptoMode = Header.CryptoHeader.CryptoMode;
    if (Crypto.CryptoAlgorithm != 0) {
        if (!IsCryptoHeaderValid(Header.CryptoHeader, Crypto)) {
            // On this return Header holds readable clear fields only; everything from Date on is
            // still encrypted and must not be used.
            if (!RequireKey) return false;
            DatabaseError(msg::BackupCryptoParamsInvalid);
        }
        // Mirrors the encryption in Backup: the same start at Date and the same length. The body
        // checks below need the decrypted values, so they cannot run earlier.
        DecryptBuffer(Crypto, &Header.Date, BackupEncryptedPartSize);
    }
    CheckBackupHeaderBody(Header, fileSize);
    return true;
}

// Reads the header and then the extension, which holds the description followed by the table
// names. Tables may be null when the caller does not want the names. Without an extension,
// Description and Tables are left as they were.
void TQVLDatabase::ReadBackupHeader(TStream& Stream, TQVLBackupHeader& Header,
                                    TQVLWideStringList* Tables, WideString& Description) {
    TQVLCryptoInfo crypto;
    LoadBackupHeader(Stream, Header, crypto, true);
    if (Header.ExtensionSize <= 0) return;
    // The size was checked against the bytes the file holds.
    std::vector<uint8_t> extension(static_cast<size_t>(Header.ExtensionSize));
    LoadDataFromStream(extension.data(), Header.ExtensionSize, Stream, 11357);
    // The extension was encrypted as one buffer of its own, separate from the header, so it is
    // decrypted whole before it is parsed.
    if (crypto.CryptoAlgorithm != 0) DecryptBuffer(crypto, extension.data(), Header.ExtensionSize);
    // A stream of its own: a memory stream given a buffer would take it over.
    TQVLMemoryStream block;
    SaveDataToStream(extension.data(), Header.ExtensionSize, block, 11357);
    block.SetPosition(0);
    // The order must match the writes in Backup: description first, then the list. Neither part
    // can be found without reading what stands before it.
    LoadWideStringFromStream(Description, block, 11357);
    if (Tables != nullptr) LoadWideStringListFromStream(*Tables, block, 11357);
}

// ---- Backup -------------------------------------------------------------------------------

void TQVLDatabase::Backup(const AnsiString& BackupFileName,
                          const WideString& BackupFileNameUnicode) {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported);
    CheckInactive();
    if (BackupFileName.empty() && BackupFileNameUnicode.empty())
        throw EQVLException(11745, msg::BackupFileNameEmpty);
    if (FInMemory || FTemporary) DatabaseError(msg::OperationNotSupported);
    const std::string target = BackupOSName(BackupFileName, BackupFileNameUnicode);
    const std::string dbFile = OSFileName();
    // Both paths go through the path policy, the database that is read and the file that is
    // written, before either is opened.
    CheckDatabasePath(dpoBackup, dbFile, nullptr);
    CheckDatabasePath(dpoBackup, target, nullptr);

    TQVLCryptoInfo crypto;
    // The crypto settings are copied once into a local record, so the header, the extension and
    // the body are all written with the same ones.
    FBackupParams->GetCryptoParams().GetCryptoParams(crypto);
    TQVLBackupHeader header{};
    std::memcpy(header.Signature, BackupSignature, sizeof BackupSignature);
    header.BlockSize = FBackupParams->FBlockSize;
    header.CompressionAlgorithm = static_cast<uint8_t>(FBackupParams->FCompressionAlgorithm);
    header.CompressionMode = FBackupParams->FCompressionMode;
    // A backup that its own reader would refuse is not written.
    header.CryptoHeader.CryptoAlgorithm = crypto.CryptoAlgorithm;
    header.CryptoHeader.CryptoMode = crypto.CryptoMode;
    CheckBackupHeaderClear(header);

    if (!FileExists(dbFile))
        throw EQVLException(11351, msg::DBFileDoesNotExist, {FormatArg(dbFile)});
    // Renaming the backup over its own database would leave only the backup.
    if (IsSameFile(dbFile, target))
        throw EQVLException(50706, msg::BackupIsDatabaseFile, {FormatArg(target)});
    // Commits or undo data outside the database file would be missing from a plain copy of it, so
    // they are brought into the file first.
    if (IsJournalHot(dbFile)) PlayBackJournal();
    TQVLWideStringList tables;
    GetTablesList(&tables);

    // From here on no writer reaches the file; one that holds it now makes the open fail.
    std::unique_ptr<TQVLLayerFileStream> source =
        TQVLLayerFileStream::Open(dbFile, frDatabase, fmOpenRead | fmShareDenyWrite);
    // The second look at the journal catches a process that wrote between the playback and this
    // open. With writers now shut out, the answer stays valid for the whole copy.
    if (source == nullptr || IsJournalHot(dbFile))
        throw EQVLException(50701, msg::BackupDatabaseInUse, {FormatArg(dbFile)});

    // Written while the header is still plain, because LoadBackupHeader checks this part against
    // the key before it decrypts anything.
    MakeCryptoHeader(crypto, header.CryptoHeader);
    const WideString& description = FBackupParams->FDescription;
    header.Date = Now();
    // Taken while writers are locked out. Restore compares its output with this size, so it must
    // be the exact length of the file copied below.
    header.DatabaseSize = source->GetSize();
    header.TableCount = tables.Count();
    // Counted in bytes at two per character: a description of 10 characters is stored as 20.
    header.DescriptionSize = static_cast<int32_t>(description.size() * 2);
    TQVLMemoryStream extension;
    // The sequence is part of the file format; ReadBackupHeader loads the description and then the
    // table names.
    SaveWideStringToStream(description, extension, 50704);
    SaveWideStringListToStream(&tables, extension, 50704);
    const int32_t extensionSize = static_cast<int32_t>(extension.GetSize());
    header.ExtensionSize = extensionSize;
    // This and the extension size are kept in locals because the encryption below overwrites the
    // header in place from Date on.
    const int32_t blockSize = header.BlockSize;
    if (crypto.CryptoAlgorithm != 0) {
        EncryptBuffer(crypto, &header.Date, BackupEncryptedPartSize);
        EncryptBuffer(crypto, extension.GetMemory(), extensionSize);
    }

    // All output goes to a temporary file beside the target. An earlier backup of the same name
    // stays whole until the finished file is renamed over it.
    const std::string temp = SiblingTempFileName(target, "backup");
    std::unique_ptr<TQVLLayerFileStream> out =
        TQVLLayerFileStream::Open(temp, frBackup, fmCreate | fmShareExclusive);
    if (out == nullptr) StepFailed("create", temp, errno);
    // From here each exit before Keep, by exception or by an abort, removes the unfinished file.
    TNewFileGuard guard(temp);
    // File layout: header, extension, body. Restore finds the body by adding the first two sizes,
    // so nothing may be written in between.
    SaveDataToStream(&header, BackupHeaderSize, *out, 50704);
    SaveDataToStream(extension.GetMemory(), extensionSize, *out, 50704);
    TQVLProgressEvent progress;
    bool aborted = false;
    if (OnProgress)
        progress = [&](TQVLStream*, double Done, bool& Abort) {
            DoBackupProgress(Done, Abort);
            // Once set, the flag stays set even if a later progress call hands back false. It is
            // what tells this method that the copy is incomplete.
            aborted = aborted || Abort;
        };
    CompressAndEncryptStream(crypto,
                             CompressionAlgorithmToQVL(FBackupParams->FCompressionAlgorithm),
                             header.CompressionMode, progress, *out, *source, blockSize);
    if (aborted) return; // the target stays as it was
    // The data must reach the disk before the rename. Otherwise a crash could leave the target
    // name on a file whose content was never written.
    if (const int error = out->Sync(); error != 0) StepFailed("sync", temp, error);
    out->Close();
    source->Close();
    if (const int error = GetFileIO()->Rename(temp, target, frBackup); error != 0)
        StepFailed("rename", temp, error);
    // The temporary name no longer exists after the rename, so the guard has nothing left to
    // remove.
    guard.Keep();
    // The rename itself is durable only once the folder is synced. An error here is thrown
    // although the new backup already stands under its final name.
    if (const int error = SyncFolderOf(target); error != 0) StepFailed("sync the folder of", target, error);
}

// ---- Restore ------------------------------------------------------------------------------

void TQVLDatabase::CheckDatabaseFile(const std::string& FileName,
                                     const TQVLCryptoParamsEditor& CryptoParams,
                                     const TQVLLockParamsEditor& LockParams) {
    try {
        TQVLDatabase check(nullptr);
        check.SetDatabaseFileNameUnicode(Utf8ToWide(FileName));
        // The check opens the file with the settings given by the caller, so a file whose key
        // differs from them fails here and not after the swap.
        check.CryptoParams().Assign(&CryptoParams);
        check.LockParams().Assign(&LockParams);
        check.SetExclusive(true);
        check.Open();
        try {
            TQVLWideStringList tables;
            check.GetTablesList(&tables);
            for (int32_t i = 0; i < tables.Count(); ++i) {
                TQVLTable table(nullptr);
                table.SetDatabaseName(check.GetDatabaseName());
                table.SetTableName(tables.GetStrings(i));
                table.SetReadOnly(true);
                table.Open();
                table.First();
                while (!table.Eof()) {
                    for (int32_t f = 0; f < table.FieldCount(); ++f)
                        (void)table.Fields(f)->GetAsVariant();
                    table.Next();
                }
                table.Close();
            }
        } catch (...) {
            // Closing may fail as well on a damaged file. That second error is swallowed so that
            // the first one reaches the caller.
            Quietly([&] { check.Close(); });
            throw;
        }
        check.Close();
    } catch (const std::exception& e) {
        throw EQVLException(50703, msg::RestoredDatabaseInvalid,
                            {FormatArg(FileName), FormatArg(std::string(e.what()))});
    }
    // Opening the file may have left a journal beside its temporary name, which would be orphaned
    // once the file is renamed.
    RemoveJournalOf(FileName);
}

void TQVLDatabase::Restore(const AnsiString& BackupFileName,
                           const WideString& BackupFileNameUnicode) {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported);
    CheckInactive();
    if (BackupFileName.empty() && BackupFileNameUnicode.empty())
        throw EQVLException(11746, msg::BackupFileNameEmpty);
    const std::string source = BackupOSName(BackupFileName, BackupFileNameUnicode);
    if (!FileExists(source)) DatabaseError(msg::BackupFileNotExists);
    if (FInMemory || FTemporary) DatabaseError(msg::OperationNotSupported);
    const std::string dbFile = OSFileName();
    // Restoring a file onto itself would end by renaming the result over the backup, which would
    // then be gone.
    if (IsSameFile(dbFile, source))
        throw EQVLException(50706, msg::BackupIsDatabaseFile, {FormatArg(source)});
    CheckDatabasePath(dpoRestore, source, nullptr);
    CheckDatabasePath(dpoRestore, dbFile, nullptr);

    // Header and key first: nothing is touched for a backup that does not open.
    std::unique_ptr<TQVLLayerFileStream> in =
        TQVLLayerFileStream::Open(source, frBackup, fmOpenRead | fmShareDenyWrite);
    if (in == nullptr) StepFailed("open", source, errno);
    TQVLBackupHeader header{};
    TQVLCryptoInfo crypto;
    LoadBackupHeader(*in, header, crypto, true);
    const int64_t body = in->GetSize() - BackupHeaderSize - header.ExtensionSize;
    // Without compression the body is as long as the database, so a cut or padded file is found
    // before anything is written. A file of 10000 bytes with a 306-byte header and an extension of
    // 94 has a body of 9600, and DatabaseSize must be 9600 too.
    if (header.CompressionAlgorithm == 0 && body != header.DatabaseSize)
        throw EQVLException(50705, msg::BackupBodySizeMismatch,
                            {FormatArg(body), FormatArg(header.DatabaseSize)});
    // Skips the extension, which a restore does not need. With an extension of 94 bytes the body
    // starts at 400.
    SetStreamPosition(*in, 11356, BackupHeaderSize + int64_t(header.ExtensionSize));

    // The old database: not open here, not held by another process, no journal of its own.
    {
        TQVLDatabaseDataListLock lock;
        // Looks for the database among those this process already has open. The list lock is held
        // only for the lookup and is released at the end of the block.
        if (FindDatabaseData(false, false, FDatabaseFileName, FDatabaseFileNameUnicode) != nullptr)
            throw EQVLException(50701, msg::BackupDatabaseInUse, {FormatArg(dbFile)});
    }
    // Stays null when there is no old file, and the restore then simply creates the database.
    // Otherwise it keeps other processes out of the old file until the rename is done.
    std::unique_ptr<TQVLLayerFileStream> hold;
    if (FileExists(dbFile)) {
        if (IsJournalHot(dbFile)) PlayBackJournal();
        hold = TQVLLayerFileStream::Open(dbFile, frDatabase, fmOpenRead | fmShareExclusive);
        // Tested again under the exclusive hold, because another process could have written
        // between the playback and the open.
        if (hold == nullptr || IsJournalHot(dbFile))
            throw EQVLException(50701, msg::BackupDatabaseInUse, {FormatArg(dbFile)});
    }

    const std::string temp = SiblingTempFileName(dbFile, "restore");
    std::unique_ptr<TQVLLayerFileStream> out =
        TQVLLayerFileStream::Open(temp, frDatabase, fmCreate | fmShareExclusive);
    if (out == nullptr) StepFailed("create", temp, errno);
    TNewFileGuard guard(temp);
    // A body that decodes to more than the header states stops at that size.
    out->SetLimit(header.DatabaseSize);
    TQVLProgressEvent progress;
    bool aborted = false;
    if (OnProgress)
        progress = [&](TQVLStream*, double Done, bool& Abort) {
            DoRestoreProgress(Done, Abort);
            aborted = aborted || Abort;
        };
    // The reverse of the call in Backup, with algorithm, mode and block size taken from the header
    // and not from the current backup parameters.
    DecryptAndDecompressStream(crypto,
                               CompressionAlgorithmToQVL(
                                   static_cast<TCompressionAlgorithm>(header.CompressionAlgorithm)),
                               header.CompressionMode, progress, *out, *in, header.BlockSize);
    if (aborted) return; // the old file stays as it was
    // Catches a compressed body that ends early, which the size test before the decoding cannot
    // see.
    if (out->GetSize() != header.DatabaseSize)
        throw EQVLException(50705, msg::BackupBodySizeMismatch,
                            {FormatArg(out->GetSize()), FormatArg(header.DatabaseSize)});
    if (const int error = out->Sync(); error != 0) StepFailed("sync", temp, error);
    out->Close();
    in->Close();
    // The last step that can reject the backup while the old database is still untouched. It uses
    // this component's own crypto and lock settings, as those will open the restored file later.
    CheckDatabaseFile(temp, *FCryptoParamsEditor, *FLockParamsEditor);
    // The old file's journal, emptied by the playback, must not stay beside the new file.
    if (!RemoveJournalOf(dbFile)) StepFailed("remove the journal of", dbFile, errno);
    if (const int error = GetFileIO()->Rename(temp, dbFile, frDatabase); error != 0)
        StepFailed("rename", temp, error);
    guard.Keep();
    // Released only after the rename, so no process could open the old file while it was being
    // replaced.
    hold.reset();
    if (const int error = SyncFolderOf(dbFile); error != 0)
        StepFailed("sync the folder of", dbFile, error);
}

// ---- Backup information and probes ------------------------------------------------------------

TQVLBackupInfo TQVLDatabase::GetBackupInfo(const AnsiString& BackupFileName,
                                           TQVLWideStringList* Tables,
                                           const WideString& BackupFileNameUnicode) {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported);
    const std::string name = BackupOSName(BackupFileName, BackupFileNameUnicode);
    if (name.empty() || !FileExists(name)) DatabaseError(msg::BackupFileNotExists);
    std::unique_ptr<TQVLLayerFileStream> in =
        TQVLLayerFileStream::Open(name, frBackup, fmOpenRead | fmShareDenyNone);
    if (in == nullptr) StepFailed("open", name, errno);
    TQVLBackupInfo info;
    TQVLBackupHeader header{};
    TQVLCryptoInfo crypto;
    if (in->GetSize() < BackupHeaderSize) DatabaseError(msg::BackupFileInvalid);
    LoadDataFromStream(&header, BackupHeaderSize, *in, 11356);
    if (!HasSignature(header)) DatabaseError(msg::BackupFileInvalid);
    // The encryption flags come from the clear part of the header and are set before the key is
    // tried. A caller without the right password still learns that one is needed.
    info.Encrypted = header.CryptoHeader.CryptoAlgorithm != 0;
    info.EncryptedByPassword = header.CryptoHeader.CryptoAskPassword != 0;
    // A key that does not fit is no error here: the result then carries the two flags alone, with
    // the other fields at their defaults.
    if (!LoadBackupHeader(*in, header, crypto, false)) return info;
    ReadBackupHeader(*in, header, Tables, info.Description);
    info.TableCount = header.TableCount;
    info.Date = header.Date;
    // This is the size of the database inside the backup, not the length of the backup file.
    info.FileSize = header.DatabaseSize;
    return info;
}

bool TQVLDatabase::IsQuorvanelBackupFile(const AnsiString& BackupFileName,
                                         const WideString& BackupFileNameUnicode) {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported);
    TQVLBackupHeader header{};
    // Looks at length and signature only, so a damaged or encrypted backup still counts as one.
    // Missing and short files give false.
    return ReadRawHeader(BackupOSName(BackupFileName, BackupFileNameUnicode), header) &&
           HasSignature(header);
}

bool TQVLDatabase::IsQuorvanelBackupFileCryptoParamsValid(
    const AnsiString& BackupFileName, const WideString& BackupFileNameUnicode) {
    if (!FLocalDatabase) DatabaseError(msg::OperationNotSupported);
    TQVLBackupHeader header{};
    if (!ReadRawHeader(BackupOSName(BackupFileName, BackupFileNameUnicode), header) ||
        !HasSignature(header))
        return false;
    const TQVLCryptoHeader& cryptoHeader = header.CryptoHeader;
    // An unencrypted backup needs no key, so whatever parameters are set count as valid.
    if (cryptoHeader.CryptoAlgorithm == 0) return true;
    // Values outside the known ranges are refused before they are used to select a cipher for the
    // key check.
    if (cryptoHeader.CryptoAlgorithm > MaxCryptoAlgorithm || cryptoHeader.CryptoMode > MaxCryptoMode)
        return false;
    TQVLCryptoInfo crypto;
    FBackupParams->GetCryptoParams().GetCryptoParams(crypto);
    crypto.CryptoAlgorithm = cryptoHeader.CryptoAlgorithm;
    crypto.CryptoMode = cryptoHeader.CryptoMode;
    return IsCryptoHeaderValid(cryptoHeader, crypto);
}

} // namespace qvl
