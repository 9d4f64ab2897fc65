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
#include <vector>

#include "dataset/components/database.h"
#include "dataset/components/qvl_query.h"
#include "dataset/datasets.h"
#include "dataset/framework/fields.h"
#include "net/remote/remote_client.h"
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

// True when the statement gives rows: a query (SELECT, GET TABLES, or one in parentheses), in
// any letter case, after white space and comments.
bool ReturnsRows(const std::string& SQL) {
    size_t at = 0;
    while (at < SQL.size()) {
        const unsigned char c = static_cast<unsigned char>(SQL[at]);
        if (std::isspace(c)) {
            ++at;
        } else if (SQL.compare(at, 2, "--") == 0) {
            const size_t end = SQL.find('\n', at);
            at = end == std::string::npos ? SQL.size() : end + 1;
        } else if (SQL.compare(at, 2, "/*") == 0) {
            const size_t end = SQL.find("*/", at + 2);
            at = end == std::string::npos ? SQL.size() : end + 2;
        } else {
            break;
        }
    }
    if (at < SQL.size() && SQL[at] == '(') return true;
    std::string word;
    while (at < SQL.size() && std::isalpha(static_cast<unsigned char>(SQL[at])))
        word += static_cast<char>(std::toupper(static_cast<unsigned char>(SQL[at++])));
    return word == "SELECT" || word == "GET";
}

// The message of a failure, the cause first. A failure that crossed the server wraps the
// statement's own: its text ends with the codes, innermost first (" - Native error: 10797 -
// Native error: 10303 - ..."), and its last line is the cause a user can act on ("Table 'x'
// does not exist ..."). That line comes first, with the innermost code; the whole text follows.
void PrintError(const std::exception& Error) {
    std::string text = Error.what();
    const std::string mark = " - Native error: ";
    std::vector<std::string> codes;
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
        size_t end = at + mark.size();
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == text.size() || text.compare(end, mark.size(), mark) == 0) {
            if (codes.empty()) {
                // The run of codes that ends the text.
                size_t from = at;
                while (from < text.size()) {
                    size_t stop = from + mark.size();
                    while (stop < text.size() &&
                           std::isdigit(static_cast<unsigned char>(text[stop])))
                        ++stop;
                    codes.push_back(text.substr(from + mark.size(), stop - from - mark.size()));
                    from = stop;
                }
                text.erase(at);
                break;
            }
        }
    }
    std::string cause = text;
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r' || cause.back() == ' '))
        cause.pop_back();
    const size_t line = cause.find_last_of('\n');
    if (line != std::string::npos) cause = cause.substr(line + 1);
    std::cerr << cause;
    if (!codes.empty()) std::cerr << " (native error " << codes.front() << ")";
    std::cerr << "\n";
    if (cause != text) {
        std::cerr << text;
        for (const std::string& code : codes) std::cerr << mark << code;
        std::cerr << "\n";
    }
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
            if (!ReturnsRows(sql)) {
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
            PrintError(e);
            rc = 1;
        }
        db.Close();
        StopRemoteClient();
        return rc;
    } catch (const std::exception& e) {
        PrintError(e);
        return 1;
    }
}
