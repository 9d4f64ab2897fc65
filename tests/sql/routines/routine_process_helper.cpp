// The second process of the stored-function tests on a disk database. It reads one command per
// line on its standard input and answers each with one line:
//   connect <file>     connects a shared session -> "ok" or "err <code>"
//   list               the routines' names, comma-separated (may be empty)
//   get <name>         looks the routine up -> "<found 0|1> <texts parsed so far> <parameters>"
//   call <name> <int>  runs the function with one argument -> "<result> <texts parsed so far>"
//   quit
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/qvl_exception.h"
#include "core/sql_params.h"
#include "core/variant.h"
#include "dataset/datasets.h"
#include "engines/local/local_session.h"
#include "platform/text.h"
#include "sql/routines/sql_stored_function_manager.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"
#include "storage/table/database_data.h"

using namespace qvl;

int main() {
    InstallExpressionServices();
    StartDatasets();
    StartSQL();
    std::unique_ptr<TQVLLocalSession> session;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        std::string reply;
        try {
            if (cmd == "quit") break;
            if (cmd == "connect") {
                session = std::make_unique<TQVLLocalSession>();
                session->FDatabaseFileName = arg;
                session->FLockParams = {100000, 1};
                session->SetConnected(true);
                reply = "ok";
            } else if (cmd == "list") {
                std::vector<WideString> names, texts;
                session->GetDatabaseData()->GetStoredFunctions(names, texts, false);
                for (size_t i = 0; i < names.size(); ++i)
                    reply += (i > 0 ? "," : "") + WideToUtf8(names[i]);
            } else if (cmd == "get") {
                TQVLDatabaseData* db = session->GetDatabaseData();
                TQVLStoredFunction* f = db->GetStoredFunctionByName(Utf8ToWide(arg), session.get());
                auto* m = dynamic_cast<TQVLSQLStoredFunctionManager*>(db->GetStoredFunctionsManager());
                reply = std::string(f != nullptr ? "1 " : "0 ") +
                        std::to_string(m != nullptr ? m->ParseCount() : -1) + " " +
                        std::to_string(f != nullptr ? f->FParamCount : -1);
            } else if (cmd == "call") {
                int64_t n = 0;
                in >> n;
                TQVLDatabaseData* db = session->GetDatabaseData();
                TQVLSQLParams params;
                params.AddCreated()->SetAsInt64(n);
                TQVLVariant result;
                db->ExecuteStoredFunction(session.get(), Utf8ToWide(arg), result, &params);
                auto* m = dynamic_cast<TQVLSQLStoredFunctionManager*>(db->GetStoredFunctionsManager());
                reply = WideToUtf8(result.GetAsWideString()) + " " +
                        std::to_string(m != nullptr ? m->ParseCount() : -1);
            } else {
                reply = "unknown";
            }
        } catch (const EQVLException& e) {
            reply = "err " + std::to_string(e.NativeError());
        }
        std::cout << reply << std::endl;
    }
    session.reset();
    StopDatasets();
    return 0;
}
