// A stored-function manager for the disk engine's tests: its catalogue is a list of opaque
// byte strings (a "function" is its script), saved as Int32 length + bytes each. It keeps the
// catalogue in the database file through the disk stored-function store, as the SQL layer's
// manager does.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_stream.h"
#include "core/messages.h"
#include "core/qvl_exception.h"
#include "core/wide_string_list.h"
#include "engines/disk/disk_database_data.h"
#include "engines/disk/disk_stored_function_store.h"
#include "storage/table/stored_function_manager.h"

namespace qvl::testkit {

// Keeps a list of scripts in memory and passes every change through the disk store. Create and
// drop hand RunChange a callback that edits FItems and then calls Changed, so list and header move
// together. Lookups and listings ask the store to refresh before they read FItems. Save and Load
// turn the same list into bytes and back, with FHeader.Count telling Load how many items to
// expect.
class FakeStoredFunctionManager : public TQVLStoredFunctionManager {
public:
    // The store receives a reference to an object still being built: FItems exists by then, but
    // FStore is not set until the store's constructor returns.
    FakeStoredFunctionManager(TQVLDatabaseData* Database, TQVLDiskPageManager* Pages,
                              int32_t StartPageNo)
        : TQVLStoredFunctionManager(Database),
          FStore(std::make_unique<TQVLDiskStoredFunctionStore>(*this, Pages, StartPageNo)) {}

    // The function pointer is ignored, so the null passed by CreateStoredFunction below does no
    // harm here. No check for an equal script is made at this point.
    void InternalCreateStoredFunction(TQVLStoredFunction*, const WideString& Script) override {
        FStore->RunChange(12301, [&] {
            FItems.push_back(Script);
            Changed();
        });
    }
    void InternalDropStoredFunction(TQVLBaseSession*, const WideString& Name) override {
        FStore->RunChange(12302, [&] {
            for (size_t i = 0; i < FItems.size(); ++i)
                if (FItems[i] == Name) {
                    FItems.erase(FItems.begin() + static_cast<std::ptrdiff_t>(i));
                    // Only the first match goes: dropping A from {A, B, A} leaves {B, A}.
                    break;
                }
            // Runs even when nothing matched; Count then stays the same while State still rises by
            // one.
            Changed();
        });
    }
    void InternalAlterStoredFunction(TQVLBaseSession*, const WideString&,
                                     const WideString&) override {}
    void InternalAlterStoredFunctionRename(TQVLBaseSession*, const WideString&,
                                           const WideString&) override {}
    void CreateStoredFunction(TQVLBaseSession*, const WideString& Script) override {
        // The cast selects the overload taking a function; a bare nullptr would fit the session
        // overload as well.
        TQVLStoredFunctionManager::CreateStoredFunction(static_cast<TQVLStoredFunction*>(nullptr),
                                                        Script);
    }
    using TQVLStoredFunctionManager::CreateStoredFunction;
    void ParseStoredFunction(TQVLBaseSession*, TQVLLexer*, TToken&, TQVLStoredFunction*&,
                             WideString&) override {}
    // Runs no script and leaves the result variant untouched; the return value only tells whether
    // the script is listed.
    bool ExecuteStoredFunction(TQVLBaseSession*, const WideString& Name, TQVLVariant&,
                               TQVLSQLParams*) override {
        FStore->RefreshIfNotLoaded();
        return Has(Name);
    }
    WideString FindStoredFunction(const WideString& Name) override {
        FStore->RefreshCatalogue(true, true);
        return Has(Name) ? Name : WideString();
    }
    TQVLStoredFunction* GetStoredFunctionByName(const WideString&, TQVLBaseSession*) override {
        FStore->RefreshIfNotLoaded();
        return nullptr;
    }
    TQVLStoredFunction* ParseStoredFunctionParams(TQVLBaseSession*, TQVLLexer*, TQVLStoredFunction*,
                                                  TToken&, TQVLExpressions*&) override {
        FStore->RefreshIfNotLoaded();
        return nullptr;
    }
    void GetStoredFunctions(std::vector<WideString>& Names, std::vector<WideString>& Scripts,
                            bool) override {
        FStore->RefreshCatalogue(true, true);
        Names = FItems;
        Scripts = FItems;
    }
    // Adds to the lists without clearing them, whereas the vector overload replaces what its
    // arguments held.
    void GetStoredFunctions(TQVLWideStringList& Names, TQVLWideStringList& Scripts, bool) override {
        FStore->RefreshCatalogue(true, true);
        for (const WideString& item : FItems) {
            Names.Add(item);
            Scripts.Add(item);
        }
    }
    void ExportStoredFunctionsToSQL(WideString& SQL) override {
        FStore->RefreshCatalogue(true, true);
        for (const WideString& item : FItems)
            SQL += item;
    }
    void Save(TQVLStream& Stream) override {
        // Thrown before the first Put, so a forced failure leaves the stream unwritten.
        if (FailSave) throw EQVLException(1, msg::NilPointerOccured);
        Put(Stream, &FHeader.Count, 4);
        Put(Stream, &FHeader.State, 4);
        for (const WideString& item : FItems) {
            // Length in bytes, two per character: "ab" is stored as 4, followed by 4 bytes.
            const int32_t size = static_cast<int32_t>(item.size() * 2);
            Put(Stream, &size, 4);
            Put(Stream, item.data(), size);
        }
    }
    void Load(TQVLStream& Stream, bool SkipSFMHeader) override {
        ++LoadCount;
        // When the header is skipped, FHeader.Count must already hold the number of items in the
        // stream.
        if (!SkipSFMHeader) {
            Get(Stream, &FHeader.Count, 4);
            Get(Stream, &FHeader.State, 4);
        }
        std::vector<WideString> items;
        for (int32_t i = 0; i < FHeader.Count; ++i) {
            int32_t size = 0;
            Get(Stream, &size, 4);
            // Checked before the string is allocated. An odd size such as 5 would split a
            // character; a size within the stream but beyond its remaining bytes is caught by Get.
            if (size < 0 || size % 2 != 0 || size > Stream.GetSize())
                throw EQVLException(2, msg::NilPointerOccured);
            WideString item(static_cast<size_t>(size / 2), u'\0');
            Get(Stream, item.data(), size);
            items.push_back(std::move(item));
        }
        // Replaced only once every item has been read, so a throw above leaves the old list in
        // place.
        FItems = std::move(items);
    }

    TQVLDiskStoredFunctionStore& Store() { return *FStore; }
    const std::vector<WideString>& Items() const { return FItems; }
    bool FailSave = false;
    int32_t LoadCount = 0;

private:
    bool Has(const WideString& Name) const {
        for (const WideString& item : FItems)
            if (item == Name) return true;
        return false;
    }
    // Must follow the edit of FItems, since Count is taken from it: adding to two items at State 5
    // gives Count 3, State 6.
    void Changed() {
        FHeader.Count = static_cast<int32_t>(FItems.size());
        ++FHeader.State;
    }
    static void Put(TQVLStream& Stream, const void* Data, int32_t Size) {
        if (Stream.Write(Data, Size) != Size) throw EQVLException(3, msg::NilPointerOccured);
    }
    // A short read counts as failure. The first exception argument tells the throwing places
    // apart: 1 forced save failure, 2 bad size, 3 short write, 4 short read.
    static void Get(TQVLStream& Stream, void* Data, int32_t Size) {
        if (Stream.Read(Data, Size) != Size) throw EQVLException(4, msg::NilPointerOccured);
    }

    // Declared before FStore, so the list is built before the store and destroyed after it.
    std::vector<WideString> FItems;
    std::unique_ptr<TQVLDiskStoredFunctionStore> FStore;
};

// Installs the fake as the disk databases' stored-function manager.
inline void InstallFakeStoredFunctions() {
    SetDiskStoredFunctionManagerFactory(
        [](TQVLDiskDatabaseData& Database, TQVLDiskPageManager* Pages, int32_t StartPageNo) {
            return std::make_unique<FakeStoredFunctionManager>(&Database, Pages, StartPageNo);
        });
}

} // namespace qvl::testkit
