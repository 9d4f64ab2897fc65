// The second process of the database file tests. It reads one command per line on its standard
// input and answers each with one line on its standard output, so the test runs every step in a
// known order through the pipes:
//   open <file> <exclusive 0|1>   opens the file          -> "ok" or "err <code>"
//   lock <offset> | unlock <offset> | probe <offset>      -> "1" or "0"
//   dbopen <file>                 opens the database shared -> "ok" or "err <code>"
//   alloc <count> <id>            allocates count pages one at a time and writes the 4-byte id
//                                 at the start of each page's data -> "ok" or "err <code>"
//   slot <start page>             opens the session slot file of the database opened with dbopen
//                                 and connects one session -> its id or "err <code>"
//   tlopen <start page> <table id>  opens a table lock file of that database without cache
//                                 -> "ok" or "err <code>"
//   tl <lock|unlock|clear> <IS|S|IRW|RW|U|X> <session> <IS held> <S held> <IRW held> <U held>
//      <record page> <record item>  one request to it (waiting time 0 at tick 0)
//                                 -> "1" or "0" ("ok" for clear) or "err <code>"
//   ledger <file> <exclusive 0|1> opens a ledger database (tests/engines/file/ledger_kit.h)
//                                 -> "ok" or "err <code>"
//   commit <owner> <version> <flush 0|1>  commits one ledger version -> "ok" or "err <code>"
//   run <owner> <from> <flush 0|1>        commits from, from + 1, ... until killed, answering
//                                 each version's number once it is committed
//   pauseat <k>                   the k-th write to a file from now is the last: the helper
//                                 answers "paused" and waits to be killed
//   check <owner>                 the ledger version of the owner -> number or "err <problem>"
//   quit
// Syncs do not reach the disk: what a killed process leaves does not depend on them.
// QVL_JOURNAL_ONLY=1 makes exclusive opens commit through the journal; QVL_CHECKPOINT_LIMIT sets
// the log's checkpoint limit in bytes (1: a checkpoint after every commit), copied by the
// commit that passes it.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/qvl_exception.h"
#include "engines/file/database_file.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/system_directory.h"
#include "engines/file/table_lock_file.h"
#include "platform/endian.h"
#include "tests/engines/file/fault_file_io.h"
#include "tests/engines/file/ledger_kit.h"

using namespace qvl;

int main() {
    if (const char* only = std::getenv("QVL_JOURNAL_ONLY"); only != nullptr && only[0] == '1')
        TQVLDiskPageManager::SetExclusiveLog(false);
    // Those tests kill it after a given write of a commit or of its checkpoint: the commit that
    // passes the limit copies the log itself.
    if (const char* limit = std::getenv("QVL_CHECKPOINT_LIMIT"); limit != nullptr && std::atoll(limit) > 0) {
        TQVLDiskPageManager::SetDefaultCheckpointLimit(std::atoll(limit));
        TQVLDiskPageManager::SetDefaultBackgroundCheckpoints(false);
    }
    auto io = std::make_shared<testkit::TFaultFileIO>();
    SetFileIO(io);
    io->OnStop = [](TQVLFileRole) {
        std::cout << "paused" << std::endl;
        for (;;)
            ::pause();
    };
    std::unique_ptr<TQVLDatabaseFile> file;
    std::unique_ptr<TQVLDiskPageManager> store;
    std::unique_ptr<TQVLActiveSessionFile> slots;
    std::unique_ptr<TQVLTableLockFile> locks;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string reply;
        try {
            if (cmd == "open") {
                std::string name;
                int exclusive = 0;
                in >> name >> exclusive;
                file = std::make_unique<TQVLDatabaseFile>();
                TQVLAccessMode access = amReadWrite;
                TQVLShareMode share = exclusive ? smExclusive : smShared;
                file->OpenFile(name, u"", access, share, false);
                reply = "ok";
            } else if (cmd == "lock" || cmd == "unlock" || cmd == "probe") {
                int64_t offset = 0;
                in >> offset;
                const bool r = cmd == "lock"     ? file->LockByte(offset, 1)
                               : cmd == "unlock" ? file->UnlockByte(offset, 1)
                                                 : file->IsByteLocked(offset);
                reply = r ? "1" : "0";
            } else if (cmd == "dbopen") {
                std::string name;
                in >> name;
                store = std::make_unique<TQVLDiskPageManager>(TQVLLockParams{100000, 1});
                bool readOnly = false;
                store->OpenDatabase(name, u"", readOnly, false, true);
                store->SettleFileSize();
                reply = "ok";
            } else if (cmd == "alloc") {
                int32_t count = 0;
                int32_t id = 0;
                in >> count >> id;
                uint8_t bytes[4];
                StoreLE<int32_t>(bytes, id);
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t page = store->DirectAddPage();
                    store->DirectWritePagePart(bytes, page, 21, 4, true);
                }
                reply = "ok";
            } else if (cmd == "slot") {
                int32_t page = 0;
                in >> page;
                slots = std::make_unique<TQVLActiveSessionFile>(store.get(), TQVLLockParams{1, 1});
                slots->OpenFile(page);
                reply = std::to_string(slots->Connect());
            } else if (cmd == "tlopen") {
                int32_t page = 0;
                int32_t table = 0;
                in >> page >> table;
                locks = std::make_unique<TQVLTableLockFile>(store.get(), nullptr, table, 1000);
                locks->SetTickSource([] { return 0u; });
                locks->OpenFile(page);
                reply = "ok";
            } else if (cmd == "tl") {
                std::string op;
                std::string mode;
                TQVLSessionLockInfo info{};
                uint32_t is = 0, s = 0, irw = 0, u = 0;
                int32_t recordPage = 0;
                uint32_t recordItem = 0;
                in >> op >> mode >> info.SessionID >> is >> s >> irw >> u >> recordPage >>
                    recordItem;
                info.NumLocksIS = is;
                info.NumLocksS = s;
                info.NumLocksIRW = irw;
                info.LockU = u != 0;
                info.LockedRecordID = TQVLRecordID{recordPage, uint16_t(recordItem)};
                info.WaitLockType = TQVLLockType(0xFF); // an unknown mode name
                const char* names[] = {"IS", "S", "IRW", "RW", "U", "X"};
                for (uint8_t m = 0; m < 6; ++m)
                    if (mode == names[m]) info.WaitLockType = TQVLLockType(m);
                if (op == "clear") {
                    locks->ClearWaitLevel(&info);
                    reply = "ok";
                } else {
                    const bool r =
                        op == "lock" ? locks->LockTable(&info) : locks->UnlockTable(&info);
                    reply = r ? "1" : "0";
                }
            } else if (cmd == "ledger") {
                std::string name;
                int exclusive = 0;
                in >> name >> exclusive;
                store = std::make_unique<TQVLDiskPageManager>(TQVLLockParams{100000, 1});
                bool readOnly = false;
                store->OpenDatabase(name, u"", readOnly, exclusive != 0, true);
                store->SettleFileSize();
                reply = "ok";
            } else if (cmd == "commit" || cmd == "run") {
                int32_t owner = 0;
                uint32_t version = 0;
                int flush = 0;
                in >> owner >> version >> flush;
                if (cmd == "commit") {
                    testkit::CommitLedger(*store, owner, version, flush != 0);
                    reply = "ok";
                } else {
                    for (;; ++version) {
                        testkit::CommitLedger(*store, owner, version, flush != 0);
                        std::cout << version << std::endl;
                    }
                }
            } else if (cmd == "pauseat") {
                int64_t k = 0;
                in >> k;
                io->StopAfterWrite(k, false);
                reply = "ok";
            } else if (cmd == "check") {
                int32_t owner = 0;
                in >> owner;
                std::string problem;
                const int64_t version = testkit::CheckLedger(*store, owner, problem);
                reply = version >= 0 ? std::to_string(version) : "err " + problem;
            } else if (cmd == "quit") {
                break;
            } else {
                reply = "err 0";
            }
        } catch (const EQVLException& e) {
            reply = "err " + std::to_string(e.NativeError());
        } catch (const std::exception&) {
            reply = "err -1";
        }
        std::cout << reply << std::endl;
    }
    locks.reset();
    slots.reset();
    store.reset();
    file.reset();
    return 0;
}
