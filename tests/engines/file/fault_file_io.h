// A file layer for crash tests (installed with TInstalledFileIO). It passes every call through
// and records each write, truncation and sync of the database file and its journal. It can:
//   - stop the world after write k: write k reaches the file (or only its first half, torn), and
//     every later write, truncation and sync fails, as if the process had died there;
//   - fail one write, one sync or one rename (EIO) and let the rest through, or every write to one file
//     from write k on, or the next sync of one file;
//   - lose power afterwards: every file goes back to what its last sync made durable, then a
//     chosen share of the later writes and truncations comes back, in their order.
// Syncs can be left out of the real file system (they cost milliseconds each and the recorded
// ones are what the power-loss simulation uses).
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engines/file/file_io.h"

namespace qvl::testkit {

class TFaultFileIO : public TQVLFileIO {
public:
    // Calls of one kind, counted from 1 since the counts were last reset.
    int64_t Writes() const { return FWrites; }
    int64_t Syncs() const { return FSyncs; }
    int64_t SyncsOf(TQVLFileRole Role) const { return FSyncsByRole[Role]; }
    void ResetCounts() {
        FWrites = 0;
        FSyncs = 0;
        FRenames = 0;
        for (int64_t& n : FSyncsByRole)
            n = 0;
        Events.clear();
    }
    // Every call since the counts were reset, in order: 'W'rite, 'S'ync, 'T'runcate or 'R'ename, and
    // the file it was for.
    struct TEvent {
        char Kind;
        TQVLFileRole Role;
    };
    std::vector<TEvent> Events;

    // Write k from now is the last one to happen (Torn: only its first half does).
    void StopAfterWrite(int64_t K, bool Torn) {
        FStopAt = FWrites + K;
        FTorn = Torn;
    }
    void FailWrite(int64_t K) { FFailWriteAt = FWrites + K; }
    void FailSync(int64_t K) { FFailSyncAt = FSyncs + K; }
    // Write k from now and every later write to a file of Role fail.
    void FailWritesFrom(int64_t K, TQVLFileRole Role) {
        FFailFromAt = FWrites + K;
        FFailFromRole = Role;
    }
    // The next sync of a file of Role fails.
    void FailNextSyncOf(TQVLFileRole Role) { FFailSyncRole = Role; }
    // The next folder open fails with Error.
    void FailNextFolderOpen(int Error) { FFailFolderOpen = Error; }
    // Rename k from now fails (EIO) and changes nothing.
    void FailRename(int64_t K) { FFailRenameAt = FRenames + K; }
    int64_t Renames() const { return FRenames; }
    int Rename(const std::string& From, const std::string& To, TQVLFileRole Role) override {
        {
            std::lock_guard guard(FLock);
            if (FStopped) return EIO;
            ++FRenames;
            Events.push_back({'R', Role});
            if (FRenames == FFailRenameAt) return EIO;
        }
        return TQVLFileIO::Rename(From, To, Role);
    }
    int OpenFolder(const std::string& Folder) override {
        {
            std::lock_guard guard(FLock);
            if (FFailFolderOpen != 0) {
                errno = FFailFolderOpen;
                FFailFolderOpen = 0;
                return -1;
            }
        }
        return TQVLFileIO::OpenFolder(Folder);
    }
    bool Stopped() const { return FStopped; }
    // Stops the world now.
    void Halt() {
        std::lock_guard guard(FLock);
        FStopped = true;
    }
    // Lets calls through again (the "next process" after a crash).
    void Restart() {
        FStopped = false;
        FStopAt = FFailWriteAt = FFailSyncAt = FFailFromAt = FFailRenameAt = -1;
        FFailSyncRole = -1;
    }
    // Called when the world stops, with the role of the last write (tests that pause a process
    // there instead of failing).
    std::function<void(TQVLFileRole)> OnStop;
    // Called before each sync, outside the layer's lock (tests that hold a sync in the middle).
    std::function<void(TQVLFileRole)> OnSync;
    // Called before each write, outside the layer's lock (tests that hold a write in the middle
    // or act in it).
    std::function<void(TQVLFileRole)> OnWrite;
    // Whether syncs reach the file system.
    bool RealSyncs = false;
    // Whether writes are kept for LosePower (a pread, a stat and a copy of both sides per write).
    // Tests that only count calls or inject failures turn it off.
    bool KeepChanges = true;

    // Puts every file back to its durable state, then brings back each later change with the
    // probability Keep (0: none, 1: all), in order. The record starts afresh.
    void LosePower(double Keep, uint32_t Seed) {
        std::mt19937 random(Seed);
        std::uniform_real_distribution<double> coin(0, 1);
        for (auto& [name, changes] : FUnsynced) {
            const int fd = ::open(name.c_str(), O_RDWR);
            if (fd < 0) continue;
            for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
                if (::ftruncate(fd, it->OldSize) != 0) continue;
                if (!it->Old.empty()) (void)!::pwrite(fd, it->Old.data(), it->Old.size(), it->Pos);
            }
            for (const TChange& change : changes) {
                if (coin(random) >= Keep) continue;
                if (change.Truncate) {
                    (void)!::ftruncate(fd, change.NewSize);
                } else {
                    (void)!::pwrite(fd, change.New.data(), change.New.size(), change.Pos);
                }
            }
            ::close(fd);
        }
        FUnsynced.clear();
    }

    int64_t Write(int Handle, TQVLFileRole Role, const void* Buffer, int64_t Count,
                  int64_t Pos) override {
        if (OnWrite) OnWrite(Role);
        std::lock_guard guard(FLock);
        if (FStopped) return Fail();
        ++FWrites;
        Events.push_back({'W', Role});
        if (FWrites == FFailWriteAt) return Fail();
        if (FFailFromAt >= 0 && FWrites >= FFailFromAt && Role == FFailFromRole) return Fail();
        int64_t n = Count;
        const bool last = FWrites == FStopAt;
        if (last && FTorn) n = Count / 2;
        Record(Handle, Pos, Buffer, n, false, 0);
        const int64_t done = n > 0 ? TQVLFileIO::Write(Handle, Role, Buffer, n, Pos) : 0;
        if (last) {
            FStopped = true;
            if (OnStop) OnStop(Role);
            return n == Count ? done : Fail();
        }
        return done;
    }
    int Sync(int Handle, TQVLFileRole Role) override {
        if (OnSync) OnSync(Role);
        std::lock_guard guard(FLock);
        if (FStopped) return EIO;
        ++FSyncs;
        Events.push_back({'S', Role});
        ++FSyncsByRole[Role];
        if (FSyncs == FFailSyncAt) return EIO;
        if (FFailSyncRole == int(Role)) {
            FFailSyncRole = -1;
            return EIO;
        }
        if (Role != frDirectory && KeepChanges) FUnsynced.erase(NameOf(Handle));
        return RealSyncs ? TQVLFileIO::Sync(Handle, Role) : 0;
    }
    int Truncate(int Handle, TQVLFileRole Role, int64_t Size) override {
        std::lock_guard guard(FLock);
        if (FStopped) return EIO;
        Events.push_back({'T', Role});
        Record(Handle, 0, nullptr, 0, true, Size);
        return TQVLFileIO::Truncate(Handle, Role, Size);
    }

private:
    struct TChange {
        bool Truncate = false;
        int64_t Pos = 0;
        std::vector<uint8_t> Old;
        std::vector<uint8_t> New;
        int64_t OldSize = 0;
        int64_t NewSize = 0;
    };

    int64_t Fail() {
        errno = EIO;
        return -1;
    }
    static std::string NameOf(int Handle) {
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(Handle);
        const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
        return n > 0 ? std::string(path, size_t(n)) : std::string();
    }
    // Keeps what a change replaces, so that a power loss can put it back.
    void Record(int Handle, int64_t Pos, const void* Buffer, int64_t Count, bool Truncate,
                int64_t NewSize) {
        if (!KeepChanges) return;
        struct stat st {};
        if (::fstat(Handle, &st) != 0) return;
        TChange change;
        change.Truncate = Truncate;
        change.OldSize = st.st_size;
        change.NewSize = NewSize;
        const int64_t from = Truncate ? NewSize : Pos;
        const int64_t to =
            Truncate ? int64_t(st.st_size) : std::min<int64_t>(Pos + Count, st.st_size);
        if (to > from) {
            change.Old.resize(size_t(to - from));
            (void)!::pread(Handle, change.Old.data(), change.Old.size(), from);
        }
        change.Pos = from;
        if (!Truncate) {
            const auto* in = static_cast<const uint8_t*>(Buffer);
            change.New.assign(in, in + Count);
        }
        FUnsynced[NameOf(Handle)].push_back(std::move(change));
    }

    std::mutex FLock;
    int64_t FWrites = 0;
    int64_t FSyncs = 0;
    int64_t FSyncsByRole[4] = {0, 0, 0, 0};
    int64_t FRenames = 0;
    int64_t FFailRenameAt = -1;
    int64_t FStopAt = -1;
    int64_t FFailWriteAt = -1;
    int64_t FFailSyncAt = -1;
    int64_t FFailFromAt = -1;
    TQVLFileRole FFailFromRole = frDatabase;
    int FFailSyncRole = -1;
    int FFailFolderOpen = 0;
    bool FTorn = false;
    bool FStopped = false;
    std::map<std::string, std::vector<TChange>> FUnsynced;
};

// Installs a file layer for one scope; files opened in it use it.
class TInstalledFileIO {
public:
    explicit TInstalledFileIO(std::shared_ptr<TQVLFileIO> IO) : FOld(SetFileIO(std::move(IO))) {}
    ~TInstalledFileIO() { SetFileIO(FOld); }
    TInstalledFileIO(const TInstalledFileIO&) = delete;
    TInstalledFileIO& operator=(const TInstalledFileIO&) = delete;

private:
    std::shared_ptr<TQVLFileIO> FOld;
};

} // namespace qvl::testkit
