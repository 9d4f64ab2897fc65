// The fuzz targets: one per reader of untrusted bytes (stored or received), each with the seed
// inputs that the system's own writers make for it.
//
// Run reads one input the way the system reads such bytes and exercises what it read. A clean
// EQVLException is a right answer and is caught inside; anything else that escapes, a sanitizer
// report, an allocation past 2 GB or a run past 10 s is a finding. The same targets serve the
// libFuzzer programs of the fuzz build (fuzz/fuzz_main.cpp) and the regression tests of the
// normal build, which replay the inputs under tests/data/fuzz/<target>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/qvl_exception.h"

namespace qvl::fuzz {

using Bytes = std::vector<uint8_t>;

struct TFuzzTarget {
    const char* Name;
    // True when the input read through; false for a clean EQVLException.
    bool (*Run)(const uint8_t* Data, size_t Size);
    std::vector<Bytes> (*Seeds)();
};

const std::vector<TFuzzTarget>& FuzzTargets();

// Runs a target's reading: True when it read through, False for a clean EQVLException.
template <class TBody> bool Guarded(TBody&& Body) {
    try {
        Body();
        return true;
    } catch (const EQVLException&) {
        return false;
    }
}

// Targets whose readers live in a file of their own, since their headers cannot share one
// translation unit with the others (fuzz/temporary_table_reader.cpp).
bool RunTemporaryTableStream(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedTemporaryTableStream();
// The saved memory table and memory database streams (fuzz/memory_stream_reader.cpp).
bool RunMemoryTableStream(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedMemoryTableStream();
bool RunMemoryDatabaseStream(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedMemoryDatabaseStream();
// The disk table target (fuzz/disk_table_reader.cpp).
bool RunDiskTable(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedDiskTable();
// The connection parameters image and the server's configuration file
// (fuzz/server_settings_reader.cpp).
bool RunConnectParamsImage(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedConnectParamsImage();
bool RunServerConfigFile(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedServerConfigFile();
// The messages a server sends to a remote database component
// (fuzz/database_message_reader.cpp).
bool RunDatabaseMessage(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedDatabaseMessage();
// The messages a client sends to the server (fuzz/server_message_reader.cpp).
bool RunServerMessage(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedServerMessage();
// The command buffers a client sends to its server session (fuzz/server_request_reader.cpp).
bool RunServerRequest(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedServerRequest();
// The TCP frame reader over a stream cut into chunks (fuzz/tcp_frame_reader.cpp).
bool RunTCPFrameStream(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedTCPFrameStream();
// The UDP socket's reader of its error queue (fuzz/tcp_frame_reader.cpp).
bool RunErrorQueueMessage(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedErrorQueueMessage();
bool RunConnectRequest(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedConnectRequest();
bool RunServerDispatcher(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedServerDispatcher();
// A database file read through dataset components (fuzz/dataset_table_reader.cpp).
bool RunDatasetTable(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedDatasetTable();
bool RunConnectAnswer(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedConnectAnswer();
bool RunClientPacketReader(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedClientPacketReader();
// The record block a client receives (fuzz/record_block_reader.cpp).
bool RunRecordBlock(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedRecordBlock();
// The cursor description and the ExecSQL reply a client reads (fuzz/client_reply_reader.cpp).
bool RunCursorDescription(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedCursorDescription();
bool RunExecSQLReply(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedExecSQLReply();
// The answers a client session's operations and BLOB fetch read (fuzz/command_reply_reader.cpp).
bool RunCommandReply(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedCommandReply();
// A table set stream loaded through the database component (fuzz/table_set_reader.cpp).
bool RunTableSetStream(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedTableSetStream();
// A backup file read and restored by the database component (fuzz/backup_file_reader.cpp).
bool RunBackupFile(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedBackupFile();
// An SQL script run by the local processor on a small memory database made for the input
// (fuzz/sql_script.cpp).
bool RunSQLScript(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedSQLScript();
// The stored-function catalogue stream, with or without its head, loaded, used and saved again
// (fuzz/stored_function_catalogue_reader.cpp).
bool RunStoredFunctionCatalogue(const uint8_t* Data, size_t Size);
std::vector<Bytes> SeedStoredFunctionCatalogue();
// The database file the database targets read: one per process, removed at its end. The input
// is written there; IsFuzzDatabaseSizeAcceptable is False when opening it would lengthen the file
// beyond what a fuzzer's disk should hold.
std::string FuzzDatabaseFileName();
void WriteFuzzDatabase(const uint8_t* Data, size_t Size);
bool IsFuzzDatabaseSizeAcceptable(const std::string& Name);
// nullptr when no target has that name.
const TFuzzTarget* FindFuzzTarget(std::string_view Name);

} // namespace qvl::fuzz
