/*
 * Runs a function on a thread that owns itself and leaves the caller a shared control object for
 * asking it to stop and waiting for its end. StartTransportThread raises the counter and gives the
 * runner its own references; the runner records its ids, runs the body, then lowers the counter
 * and marks the control ended. Stopping is cooperative: the body notices a request only by asking
 * its control.
 */
#include "net/transport/transport_thread.h"

#include <chrono>
#include <exception>

#include "platform/thread.h"

namespace qvl {

void TQVLThreadCounter::Inc() {
    std::lock_guard<std::mutex> lock(FLock);
    ++FCount;
    FChanged.notify_all();
}

void TQVLThreadCounter::Dec() {
    std::lock_guard<std::mutex> lock(FLock);
    --FCount;
    FChanged.notify_all();
}

int32_t TQVLThreadCounter::Count() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCount;
}

void TQVLThreadCounter::Set(int32_t Value) {
    std::lock_guard<std::mutex> lock(FLock);
    FCount = Value;
    FChanged.notify_all();
}

// The bound is strict: a caller waiting until no thread is left passes 1. A count already below
// Limit returns at once, without sleeping.
bool TQVLThreadCounter::WaitBelow(int32_t Limit, uint32_t Milliseconds) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                             [&] { return FCount < Limit; });
}

void TQVLThreadControl::Terminate() {
    std::lock_guard<std::mutex> lock(FLock);
    // The flag is atomic, yet it is set under FLock: otherwise store and notice could both fall
    // between a sleeper's test and its going to sleep, and it would sleep out its full time.
    FTerminated = true;
    FChanged.notify_all();
}

bool TQVLThreadControl::Terminated() const {
    return FTerminated.load();
}

bool TQVLThreadControl::SleepUnlessTerminated(uint32_t Milliseconds) {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds),
                      [&] { return FTerminated.load(); });
    return !FTerminated.load();
}

bool TQVLThreadControl::WaitEnded(uint32_t Milliseconds) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, std::chrono::milliseconds(Milliseconds), [&] { return FEnded; });
}

bool TQVLThreadControl::Ended() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FEnded;
}

uint32_t TQVLThreadControl::ThreadID() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FThreadID;
}

std::string TQVLThreadControl::Name() const {
    std::lock_guard<std::mutex> lock(FLock);
    // Until MarkStarted has run both numbers are 0, so a prefix "Server" reads "Server0/0".
    return FName + std::to_string(FThreadID) + "/" + std::to_string(FHandle);
}

void TQVLThreadControl::MarkStarted(uint32_t ThreadID, uint64_t Handle) {
    std::lock_guard<std::mutex> lock(FLock);
    FThreadID = ThreadID;
    FHandle = Handle;
}

void TQVLThreadControl::MarkEnded() {
    std::lock_guard<std::mutex> lock(FLock);
    FEnded = true;
    FChanged.notify_all();
}

class TQVLTransportThreadRunner : public TThread {
public:
    TQVLTransportThreadRunner(std::shared_ptr<TQVLThreadCounter> Counter, TQVLThreadRef Control,
                              std::function<void(TQVLThreadControl&)> Body,
                              std::function<void(const std::string&)> OnError)
        : FCounter(std::move(Counter)), FControl(std::move(Control)), FBody(std::move(Body)),
          FOnError(std::move(OnError)) {}

protected:
    void Execute() override {
        FControl->MarkStarted(ThreadID(), static_cast<uint64_t>(pthread_self()));
        try {
            FBody(*FControl);
        } catch (const std::exception& e) {
            // Only a std::exception is reported, as it carries a text. Whatever the handler itself
            // throws is swallowed, so nothing leaves Execute and the clean-up below still runs.
            if (FOnError) {
                try {
                    FOnError(e.what());
                } catch (...) {
                }
            }
        } catch (...) {
        }
        // What the body holds goes before the thread counts itself out.
        FBody = nullptr;
        FOnError = nullptr;
    }
    void ThreadEnding() noexcept override {
        // Counted down before it reads as ended, so a closer sees both at once.
        if (FCounter) FCounter->Dec();
        FControl->MarkEnded();
    }

private:
    // The runner's own shares of both objects, so ThreadEnding still reaches live ones after the
    // starter has dropped its references.
    std::shared_ptr<TQVLThreadCounter> FCounter;
    TQVLThreadRef FControl;
    std::function<void(TQVLThreadControl&)> FBody;
    std::function<void(const std::string&)> FOnError;
};

TQVLThreadRef StartTransportThread(std::shared_ptr<TQVLThreadCounter> Counter, std::string Name,
                                   std::function<void(TQVLThreadControl&)> Body,
                                   std::function<void(const std::string&)> OnError) {
    auto control = std::make_shared<TQVLThreadControl>(std::move(Name));
    // Raised before the start: a quick thread could otherwise count itself down first, and
    // WaitBelow could miss one that is just starting.
    if (Counter) Counter->Inc();
    try {
        // Counter and control are copied, not moved, because the catch block and the return still
        // need them.
        TThread::StartFreeOnTerminate(std::make_unique<TQVLTransportThreadRunner>(
            Counter, control, std::move(Body), std::move(OnError)));
    } catch (...) {
        if (Counter) Counter->Dec();
        throw;
    }
    return control;
}

} // namespace qvl
