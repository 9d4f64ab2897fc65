// Runs one SQL statement on a database of a Quorvanel server and prints the rows it gives.
//
//   remote_query [--host HOST] [--port PORT] [--protocol udp|tcp] [--database NAME] "SQL"
//
// The defaults reach a server started with its default configuration (scripts/run): 127.0.0.1,
// UDP on 12007 (TCP on 12008), the database "DBDemos". Rows go to stdout, one line each, the
// values separated by tabs, after a line of the column names; a statement without rows prints
// the number of rows it changed.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "net/remote_client.h"
#include "platform/text.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

using namespace qvl;

namespace {

int Usage() {
    std::cerr << "usage: remote_query [--host HOST] [--port PORT] [--protocol udp|tcp] "
                 "[--database NAME] \"SQL\"\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1", protocol = "udp", database = "DBDemos", sql;
    long port = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--host" && value)
            host = argv[++i];
        else if (a == "--port" && value)
            port = std::strtol(argv[++i], nullptr, 10);
        else if (a == "--protocol" && value)
            protocol = argv[++i];
        else if (a == "--database" && value)
            database = argv[++i];
        else if (!a.empty() && a[0] != '-' && sql.empty())
            sql = a;
        else
            return Usage();
    }
    if (sql.empty() || (protocol != "udp" && protocol != "tcp") || port > 65535) return Usage();
    try {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        StartRemoteClient();
        TQVLDatabase db(nullptr);
        db.SetDatabaseName("remote");
        db.SetLocalDatabase(false);
        auto& params = db.ConnectionParams();
        params.SetProtocol(protocol == "tcp" ? qvlTCP : qvlUDP);
        params.RemoteHost = host;
        if (port >= 0) params.RemotePort = static_cast<uint32_t>(port);
        params.DatabaseName = database;
        db.Open();
        TQVLQuery q(nullptr);
        q.SetDatabaseName("remote");
        q.SetSQL(Utf8ToWide(sql));
        int rc = 0;
        try {
            size_t at = sql.find_first_not_of(" \t\r\n(");
            std::string head = sql.substr(at == std::string::npos ? 0 : at, 6);
            for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (head != "SELECT") {
                q.ExecSQL();
                std::cout << q.RowsAffected() << " rows affected\n";
                db.Close();
                StopRemoteClient();
                return 0;
            }
            q.Open();
            std::string line;
            for (int32_t i = 0; i < q.FieldCount(); ++i)
                line += (i ? "\t" : "") + WideToUtf8(q.Fields(i)->FieldName);
            std::cout << line << "\n";
            for (q.First(); !q.Eof(); q.Next()) {
                line.clear();
                for (int32_t i = 0; i < q.FieldCount(); ++i)
                    line += (i ? "\t" : "") + WideToUtf8(q.Fields(i)->GetAsWideString());
                std::cout << line << "\n";
            }
            q.Close();
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
            rc = 1;
        }
        db.Close();
        StopRemoteClient();
        return rc;
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
