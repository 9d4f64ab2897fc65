// The second process of the SQL tests on a disk database: the crash, power-loss and concurrency
// tests drive it through pipes. It reads one command per line on its standard input and answers
// each with one line:
//   create <file>          creates a database file and opens it -> "ok" or "err <code>"
//   open <file>            opens the database file shared through a database component
//                          -> "ok" or "err <code>"
//   close                  closes it -> "ok"
//   sql <script>           runs the rest of the line -> "ok <rows affected>" or
//                          "err <code> <message>"
//   audit <table> <index>  the table's audit (table_audit_kit.h; index "-" for none)
//   ledger <accounts> <balance>
//                          creates the ledger (ledger_sql_kit.h) -> "ok"
//   transfers <from> <flush 0|1|2> <seed> [<m> <d|k>]
//                          ledger transfers numbered from on until killed (or until a storage
//                          failure), answering each number once its COMMIT (flush 1: COMMIT
//                          FLUSH; 2: COMMIT FLUSH for odd numbers) has returned; a storage
//                          failure is answered "err <code> <message>" and ends the run;
//                          from transfer from + m on, the next sync of the database file (d)
//                          or the k-th sync fails
//   check                  the ledger's check -> "ok <transfers>" or "bad <what>"
//   count <lo> <hi>        transfers numbered lo .. hi in the ledger -> number
//   bank <accounts> <seconds> <seed>
//                          balance moves through one prepared UPDATE for that long
//                          -> "ok <commits>" or "err <what>"
//   sums <accounts> <seconds>
//                          reads the balances' total in transactions for that long -> the
//                          distinct totals seen, space-separated
//   pauseat <k> <keep>     the k-th write to a file from now is the last; with keep below 1 the
//                          power is then lost, keeping that share of the unsynced writes; the
//                          helper answers "paused" and waits to be killed
//   failsync <k>           the k-th sync from now fails -> "ok"
//   events                 the writes, syncs, truncations and renames since the last call, each
//                          as its kind (W, S, T, R) and its file (d database, j journal, f folder)
//   quit
// Syncs do not reach the disk (tests/engines/file/fault_file_io.h records them).
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "core/qvl_exception.h"
#include "dataset/components/database.h"
#include "dataset/datasets.h"
#include "engines/file/fault_file_io.h"
#include "platform/text.h"
#include "sql/sql_startup.h"
#include "sql/statements/ledger_sql_kit.h"
#include "sql/statements/table_audit_kit.h"
#include "sqlexpr/expression.h"

using namespace qvl;

int main() {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    auto io = std::make_shared<testkit::TFaultFileIO>();
    SetFileIO(io);
    double keep = 1;
    io->OnStop = [&keep, &io](TQVLFileRole) {
        if (keep < 1) io->LosePower(keep, uint32_t(::getpid()));
        std::cout << "paused" << std::endl;
        for (;;) ::pause();
    };
    std::unique_ptr<TQVLDatabase> db;
    const AnsiString name = "SQLHELPER" + std::to_string(::getpid());
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string reply;
        try {
            if (cmd == "quit") break;
            if (cmd == "open" || cmd == "create") {
                std::string file;
                in >> file;
                db = std::make_unique<TQVLDatabase>(nullptr);
                db->SetDatabaseName(name);
                db->SetDatabaseFileNameAnsi(file);
                if (cmd == "create") db->CreateDatabase();
                db->Open();
                reply = "ok";
            } else if (cmd == "close") {
                db->Close();
                db.reset();
                reply = "ok";
            } else if (cmd == "sql") {
                std::string script;
                std::getline(in, script);
                try {
                    reply = "ok " + std::to_string(sqltest::RunSQL(name, script));
                } catch (const EQVLException& e) {
                    // The message names the failures inside a wrapping one.
                    std::string what = e.what();
                    std::replace(what.begin(), what.end(), '\n', ' ');
                    reply = "err " + std::to_string(e.NativeError()) + " " + what;
                }
            } else if (cmd == "audit") {
                std::string table, index;
                in >> table >> index;
                reply = sqltest::AuditTable(*db->GetHandle(), Utf8ToWide(table),
                                            index == "-" ? WideString() : Utf8ToWide(index));
            } else if (cmd == "ledger") {
                int32_t accounts = 0, balance = 0;
                in >> accounts >> balance;
                sqltest::CreateLedger(name, accounts, balance);
                reply = "ok";
            } else if (cmd == "transfers") {
                int32_t from = 0, flush = 0;
                uint32_t seed = 0;
                int32_t armAt = -1;
                std::string fail;
                in >> from >> flush >> seed >> armAt >> fail;
                sqltest::TLedgerWriter writer(name, seed);
                for (int32_t n = from;; ++n) {
                    if (n - from == armAt && fail == "d") io->FailNextSyncOf(frDatabase);
                    if (n - from == armAt && fail != "d") io->FailSync(std::stoll(fail));
                    const int32_t code =
                        writer.Transfer(n, flush == 1 || (flush == 2 && n % 2 == 1));
                    if (code != 0) {
                        std::string what = writer.LastMessage;
                        std::replace(what.begin(), what.end(), '\n', ' ');
                        reply = "err " + std::to_string(code) + " " + what;
                        break;
                    }
                    std::cout << n << std::endl;
                }
            } else if (cmd == "check") {
                reply = sqltest::CheckLedger(name, *db->GetHandle());
            } else if (cmd == "count") {
                int32_t lo = 0, hi = 0;
                in >> lo >> hi;
                reply = std::to_string(sqltest::CountTransfers(name, lo, hi));
            } else if (cmd == "bank") {
                int32_t accounts = 0, seconds = 0;
                uint32_t seed = 0;
                in >> accounts >> seconds >> seed;
                reply = sqltest::BankMoves(name, accounts, seconds * 1000, seed);
            } else if (cmd == "sums") {
                int32_t accounts = 0, seconds = 0;
                in >> accounts >> seconds;
                reply = sqltest::BankSums(name, seconds * 1000);
            } else if (cmd == "pauseat") {
                int64_t k = 0;
                in >> k >> keep;
                io->StopAfterWrite(k, false);
                reply = "ok";
            } else if (cmd == "failsync") {
                int64_t k = 0;
                in >> k;
                io->FailSync(k);
                reply = "ok";
            } else if (cmd == "events") {
                for (const auto& e : io->Events)
                    reply += std::string(1, e.Kind) + "djfb"[e.Role] + " ";
                io->ResetCounts();
            } else {
                reply = "unknown";
            }
        } catch (const EQVLException& e) {
            reply = "err " + std::to_string(e.NativeError());
        } catch (const std::exception& e) {
            reply = std::string("err -1 ") + e.what();
        }
        std::cout << reply << std::endl;
    }
    if (db) db->Close();
    db.reset();
    StopDatasets();
    return 0;
}
