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
//   quit
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/qvl_exception.h"
#include "engines/file/database_file.h"
#include "engines/file/disk_page_manager.h"
#include "engines/file/system_directory.h"
#include "engines/file/table_lock_file.h"
#include "platform/endian.h"

using namespace qvl;

int main() {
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
