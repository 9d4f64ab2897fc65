// The second process of the disk database tests. It reads one command per line on its standard
// input and answers each with one line on its standard output:
//   connect <file> <count>   connects count shared sessions -> their ids, space-separated
//   locktables               takes the table-list lock for writing -> "1" or "0"
//   sfcreate <text>          creates a stored function -> "ok" or "err <code>"
//   sfdrop <text>            drops it -> "ok" or "err <code>"
//   sflist                   the stored functions, comma-separated (may be empty)
//   quit
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "engines/disk/disk_database_data.h"
#include "engines/engines.h"
#include "engines/local/local_session.h"
#include "platform/text.h"
#include "tests/engines/disk/fake_stored_function_manager.h"

using namespace qvl;

int main() {
    StartEngines();
    testkit::InstallFakeStoredFunctions();
    std::vector<std::unique_ptr<TQVLLocalSession>> sessions;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::string reply;
        try {
            if (cmd == "connect") {
                std::string name;
                int count = 0;
                in >> name >> count;
                for (int i = 0; i < count; ++i) {
                    auto session = std::make_unique<TQVLLocalSession>();
                    session->FDatabaseFileName = name;
                    session->FLockParams = {100000, 1};
                    session->SetConnected(true);
                    reply += (reply.empty() ? "" : " ") + std::to_string(session->FSessionID);
                    sessions.push_back(std::move(session));
                }
            } else if (cmd == "locktables") {
                auto* db = static_cast<TQVLDiskDatabaseData*>(sessions.at(0)->GetDatabaseData());
                reply = db->InternalLockTableList(true) ? "1" : "0";
            } else if (cmd == "sfcreate" || cmd == "sfdrop") {
                std::string text;
                in >> text;
                TQVLDatabaseData* db = sessions.at(0)->GetDatabaseData();
                if (cmd == "sfcreate")
                    db->CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr),
                                             AnsiToWide(text));
                else
                    db->DropStoredFunction(sessions.at(0).get(), AnsiToWide(text));
                reply = "ok";
            } else if (cmd == "sflist") {
                std::vector<WideString> names;
                std::vector<WideString> scripts;
                sessions.at(0)->GetDatabaseData()->GetStoredFunctions(names, scripts, false);
                for (const WideString& n : names)
                    reply += (reply.empty() ? "" : ",") + WideToAnsi(n);
            } else if (cmd == "quit") {
                break;
            }
        } catch (const EQVLException& e) {
            reply = "err " + std::to_string(e.NativeError());
        } catch (...) {
            reply = "err";
        }
        std::cout << reply << std::endl;
    }
    // The engines free every database object; sessions leave first.
    for (auto& session : sessions)
        session->SetConnected(false);
    sessions.clear();
    StopEngines();
    return 0;
}
