// Shared set-up of the stored-function tests: the layers started, a fixed clock for the
// catalogue's dates, and a catalogue of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/memory_stream.h"
#include "dataset/datasets.h"
#include "sql/routines/sql_stored_function_manager.h"
#include "sql/sql_startup.h"
#include "sqlexpr/expression.h"

namespace qvl::testkit {

inline constexpr double FixedRoutineTime = 46000.5;
// No session: the texts of these tests need none to parse.
inline TQVLBaseSession* const NoSession = nullptr;

class RoutineTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallExpressionServices();
        StartDatasets();
        StartSQL();
        FOldClock = SetStoredFunctionClock([] { return FixedRoutineTime; });
        M = std::make_unique<TQVLSQLStoredFunctionManager>(nullptr);
    }
    void TearDown() override {
        M.reset();
        SetStoredFunctionClock(FOldClock);
        StopDatasets();
    }
    // The catalogue's stream with its head, as bytes.
    std::string Bytes(bool Head = true) {
        TQVLMemoryStream s;
        M->Save(s, !Head);
        return std::string(reinterpret_cast<const char*>(s.GetMemory()),
                           static_cast<size_t>(s.GetSize()));
    }
    // A memory stream holding Data, at position 0.
    static std::unique_ptr<TQVLMemoryStream> StreamOf(const std::string& Data) {
        auto s = std::make_unique<TQVLMemoryStream>();
        if (!Data.empty()) s->Write(Data.data(), static_cast<int32_t>(Data.size()));
        s->SetPosition(0);
        return s;
    }

    std::unique_ptr<TQVLSQLStoredFunctionManager> M;
    TQVLStoredFunctionClock FOldClock;
};

} // namespace qvl::testkit
