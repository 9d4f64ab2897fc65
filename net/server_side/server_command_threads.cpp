// Command threads: the start of a session's command, its hand-over to the thread of the last
// one, the run of one command and the connect steps.
#include "net/server_side/server_connection_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/messages.h"
#include "core/qvl_exception.h"
#include "net/server_side/connect_handshake.h"
#include "net/server_side/server_manager_internal.h"

namespace qvl {

using namespace server_detail;

namespace {

// The command's work is done: a command that completes now waits for this thread.
void FinishHandOver(TQVLSrvrSession& Record) {
    std::lock_guard<std::mutex> lock(Record.FCSect);
    if (Record.HandOver.load() == TQVLCommandHandOver::Running)
        Record.HandOver.store(TQVLCommandHandOver::Finishing);
}

// The command thread ends.
void EndHandOver(TQVLSrvrSession& Record) {
    std::lock_guard<std::mutex> lock(Record.FCSect);
    Record.HandOver.store(TQVLCommandHandOver::NoThread);
}

} // namespace

void TQVLServerConnectionManager::StartCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                               int32_t RequestID) {
    const int8_t code = WithoutLastFlag(Code);
    if (code != pccConnect) {
        // A new request: the answer kept for the last one is no longer asked for.
        std::lock_guard<std::mutex> lock(Record->KeptLock);
        if (RequestID > Record->KeptRequestID) {
            Record->KeptAnswer.reset();
            Record->KeptRequestID = -1;
        }
    }
    bool closeOld = false;
    bool pending = false;
    bool handed = false;
    TQVLThreadRef old;
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->ReceiveStatus.store(RecvStatusComplete);
        int8_t idle = SessionIdle;
        Record->ControlCode.compare_exchange_strong(idle, SessionBusy);
        if (Record->CommandRunning()) {
            // The listener never waits on a session: the command starts when the old thread
            // has ended. An old thread that is not handing over is asked to stop, and a closer
            // reports it when it runs past WaitForTimeOut; nothing is killed.
            Record->PendingStart = code;
            Record->HasPendingStart = true;
            pending = true;
            closeOld = Record->HandOver.load() != TQVLCommandHandOver::Finishing &&
                       Record->Thread != nullptr;
            if (closeOld) {
                old = Record->Thread;
                Record->ClosedThread = old.get(); // never reused for the next command
            }
        } else {
            if (Record->HandOver.load() == TQVLCommandHandOver::Lingering) {
                // The last command's thread waits for this one.
                Record->PendingStart = code;
                Record->HasPendingStart = true;
                Record->HandOver.store(TQVLCommandHandOver::Handed);
                handed = true;
            } else {
                Record->HandOver.store(TQVLCommandHandOver::Running);
            }
        }
    }
    if (handed) {
        Record->Wake();
        return;
    }
    if (closeOld) {
        TQVLSrvrSessionRef rec = Record;
        try {
            StartThread(" Command session thread # ", [this, rec, old](TQVLThreadControl&) {
                TQVLManagerLifeRef life = FLife;
                if (!life->Enter()) return;
                struct TLeave {
                    TQVLManagerLife& L;
                    ~TLeave() { L.Leave(); }
                } leave{*life};
                // Only the thread that was running: a command started since is not touched.
                TQVLThreadRef held = old;
                CloseThread(held, ErrProcessCommandSession, " Command session thread # ",
                            static_cast<uint32_t>(std::max(rec->WaitForTimeOut, 0)));
            });
        } catch (...) {
        }
        return;
    }
    if (pending) return;
    if (FOptions.RunCommandsInline) {
        RunCommand(Record, code, nullptr);
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Thread =
            StartThread(" Command session thread # ", [this, Record, code,
                                                       life = FLife](TQVLThreadControl& c) {
                // A command that completes while this one ends runs next on this thread: no
                // thread is started per command of a busy session. A command blocked past the
                // manager's end returns to a manager that is gone: nothing of it is touched
                // then, only the life token taken here.
                int8_t next = code;
                for (int32_t i = 0; i < 0x7FFFFFFF; ++i) {
                    const int8_t ran = next;
                    if (RunCommand(Record, next, &c, &next, life)) continue;
                    if (ran == pccConnect || !life->Enter()) break;
                    bool again = false;
                    try {
                        again = AwaitNextCommand(Record, c, next);
                    } catch (...) {
                        EndHandOver(*Record);
                    }
                    life->Leave();
                    if (!again) break;
                }
            });
    } catch (const std::exception& e) {
        EndHandOver(*Record);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ", -1,
                          std::string(" - Error in Create method: ") + e.what());
    }
}

std::vector<uint8_t> TQVLServerConnectionManager::ReceiveBuffer(TQVLSrvrSession& Record) {
    int8_t idle = SessionIdle;
    Record.ControlCode.compare_exchange_strong(idle, SessionBusy);
    std::vector<std::vector<uint8_t>> slots;
    {
        std::lock_guard<std::mutex> lock(Record.PacketsLock);
        if (Record.PacketsEnd == 1 && Record.Packets.size() == 1) {
            // A command of one packet (most are) is its own buffer: its header goes, and no
            // joined copy is made.
            auto it = Record.Packets.find(0);
            if (it != Record.Packets.end() &&
                it->second.size() >= static_cast<size_t>(PacketHeaderSize)) {
                std::vector<uint8_t> buffer = std::move(it->second);
                FReceiveBytes.fetch_sub(static_cast<int64_t>(Record.PacketBytes));
                Record.Packets.clear();
                Record.PacketsEnd = 0;
                Record.PacketBytes = 0;
                buffer.erase(buffer.begin(), buffer.begin() + PacketHeaderSize);
                return buffer;
            }
        }
        for (int32_t i = 0; i < Record.PacketsEnd; ++i) {
            auto it = Record.Packets.find(i);
            if (it == Record.Packets.end())
                throw EQVLException(40025, msg::CannotReceiveAllPackets,
                                    {Record.ServerSessionID(), Record.ServerReceiveTimeOut});
            slots.push_back(std::move(it->second));
        }
        FReceiveBytes.fetch_sub(static_cast<int64_t>(Record.PacketBytes));
        Record.Packets.clear();
        Record.PacketsEnd = 0;
        Record.PacketBytes = 0;
    }
    return JoinPackets(slots);
}

void TQVLServerConnectionManager::AdvanceRequest(TQVLSrvrSession& Record) {
    {
        std::lock_guard<std::mutex> lock(Record.ResendLock);
        Record.PacketIDsToResend.clear();
    }
    Record.CurrentRequestID.fetch_add(1);
    int8_t busy = SessionBusy;
    Record.ControlCode.compare_exchange_strong(busy, SessionIdle);
    Notify();
}

void TQVLServerConnectionManager::AcknowledgeAndAdvance(TQVLSrvrSession& Record,
                                                        int32_t RequestID) {
    try {
        SendReceived(Record, false, RequestID);
    } catch (const std::exception&) {
        // The client repeats its last packet and the dispatcher acknowledges the repeat.
    }
    AdvanceRequest(Record);
}

void TQVLServerConnectionManager::ReportThreadError(const TQVLSrvrSessionRef& Record,
                                                    int32_t ErrorCode, const std::string& Kind,
                                                    int32_t NativeError, const std::string& Text) {
    std::string name = Kind;
    if (Record) {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->Thread) name += std::to_string(Record->Thread->ThreadID());
    }
    ReportWorkerError(Record, ErrorCode, name, NativeError, Text);
}

void TQVLServerConnectionManager::FinishCommand(const TQVLSrvrSessionRef& Record,
                                                int32_t Expected) {
    // The request counter moves once per request: through the answer's send when one went
    // out, else here, after the command's acknowledgement (no answer stood for it).
    if (Record->ControlCode.load() != SessionEnding &&
        Record->CurrentRequestID.load() == Expected)
        AcknowledgeAndAdvance(*Record, Expected);
}

bool TQVLServerConnectionManager::RunCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                             TQVLThreadControl* Control, int8_t* Next,
                                             TQVLManagerLifeRef Life) {
    TQVLManagerLifeRef life = Life ? std::move(Life) : FLife;
    if (!life->Enter()) {
        EndHandOver(*Record);
        return false;
    }
    bool inside = true;
    bool again = false;
    struct TEnd {
        TQVLServerConnectionManager* Manager;
        TQVLSrvrSessionRef Record;
        TQVLManagerLifeRef Life;
        bool& Inside;
        TQVLThreadControl* Control;
        int8_t* Next;
        bool& Again;
        ~TEnd() {
            if (!Inside && !Life->Enter()) {
                EndHandOver(*Record);
                return;
            }
            bool pending = false;
            int8_t code = 0;
            {
                std::lock_guard<std::mutex> lock(Record->FCSect);
                pending = Record->HasPendingStart && Record->ControlCode.load() != SessionEnding;
                code = Record->PendingStart;
                Record->HasPendingStart = false;
                // The next command stays on this thread unless the thread was asked to stop
                // (by a closer, the session's end or the stop).
                Again = pending && Next != nullptr && Control != nullptr &&
                        !Control->Terminated() && Record->Thread.get() == Control &&
                        Record->ClosedThread != Control && Manager->Active();
                if (Again) {
                    Record->HandOver.store(TQVLCommandHandOver::Running);
                    Record->ReceiveStatus.store(RecvStatusComplete);
                    int8_t idle = SessionIdle;
                    Record->ControlCode.compare_exchange_strong(idle, SessionBusy);
                } else {
                    Record->HandOver.store(TQVLCommandHandOver::NoThread);
                }
            }
            Manager->Notify();
            if (Again) {
                *Next = code;
                if (code != pccConnect) {
                    std::lock_guard<std::mutex> lock(Record->KeptLock);
                    if (Record->CurrentRequestID.load() > Record->KeptRequestID) {
                        Record->KeptAnswer.reset();
                        Record->KeptRequestID = -1;
                    }
                }
            } else if (pending) {
                try {
                    Manager->StartCommand(Record, code, Record->CurrentRequestID.load());
                } catch (...) {
                }
            }
            Life->Leave();
        }
    };
    {
        TEnd end{this, Record, life, inside, Control, Next, again};
        RunOneCommand(Record, Code, Control, life, inside);
    }
    return again;
}

bool TQVLServerConnectionManager::AwaitNextCommand(const TQVLSrvrSessionRef& Record,
                                                   TQVLThreadControl& Control, int8_t& Next) {
    // A client sends its next command as soon as it has the answer: the thread waits up to a
    // second for it rather than ending and leaving the next command to a new thread.
    constexpr uint32_t Linger = 1000;
    auto stopping = [&] {
        return Control.Terminated() || Record->ControlCode.load() == SessionEnding ||
               !FActive.load();
    };
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (stopping() || Record->HandOver.load() != TQVLCommandHandOver::NoThread ||
            Record->Thread.get() != &Control || Record->ClosedThread == &Control)
            return false;
        Record->HandOver.store(TQVLCommandHandOver::Lingering);
    }
    {
        std::unique_lock<std::mutex> lock(Record->WaitLock);
        FClock->WaitFor(Record->WaitChanged, lock, Linger,
                        [&] {
                            return Record->HandOver.load() == TQVLCommandHandOver::Handed ||
                                   stopping();
                        });
    }
    {
        std::lock_guard<std::mutex> lock(Record->FCSect);
        if (Record->HandOver.load() != TQVLCommandHandOver::Handed) {
            // Nothing was handed over. Only this thread's own mark goes: a state someone else
            // set meanwhile belongs to that one.
            if (Record->HandOver.load() == TQVLCommandHandOver::Lingering)
                Record->HandOver.store(TQVLCommandHandOver::NoThread);
            return false;
        }
        Next = Record->PendingStart;
        Record->HasPendingStart = false;
        if (!stopping()) {
            Record->HandOver.store(TQVLCommandHandOver::Running);
            return true;
        }
        Record->HandOver.store(TQVLCommandHandOver::NoThread);
    }
    Notify();
    return false;
}

thread_local const TQVLSrvrSessionRef* TQVLServerConnectionManager::FCommandRecord = nullptr;
thread_local std::vector<TQVLSrvrSessionRef>* TQVLServerConnectionManager::FEndpointHeld = nullptr;
thread_local bool TQVLServerConnectionManager::FOnEndpoint = false;

void TQVLServerConnectionManager::RunOneCommand(const TQVLSrvrSessionRef& Record, int8_t Code,
                                                TQVLThreadControl* Control,
                                                const TQVLManagerLifeRef& life, bool& inside) {
    if ((Control && Control->Terminated()) || Record->ControlCode.load() == SessionEnding) return;
    // Records of other sessions this thread dispatched to while it waited on the endpoint: let
    // go here, after the command has left its session.
    std::vector<TQVLSrvrSessionRef> held;
    struct TOwnRecord {
        const TQVLSrvrSessionRef* Saved;
        std::vector<TQVLSrvrSessionRef>* SavedHeld;
        TOwnRecord(const TQVLSrvrSessionRef& R, std::vector<TQVLSrvrSessionRef>& Held)
            : Saved(FCommandRecord), SavedHeld(FEndpointHeld) {
            FCommandRecord = &R;
            FEndpointHeld = &Held;
        }
        ~TOwnRecord() {
            FCommandRecord = Saved;
            FEndpointHeld = SavedHeld;
        }
    } own(Record, held);
    const int32_t request = Record->CurrentRequestID.load();
    Record->RunningRequestID.store(request);
    int32_t expected = request;
    try {
        // No acknowledgement goes ahead of the work: the answer acknowledges the command (one
        // datagram instead of two). A command without an answer is acknowledged when it ends,
        // and one that runs past the client's resend delay when the client repeats its last
        // packet (the dispatcher acknowledges the repeat).
        std::vector<uint8_t> buffer;
        try {
            buffer = ReceiveBuffer(*Record);
            Record->ReceiveStatus.store(RecvStatusIdle);
        } catch (const std::exception& e) {
            Record->ReceiveStatus.store(RecvStatusIdle);
            if (Code != pccConnect) AcknowledgeAndAdvance(*Record, request);
            throw EQVLException(40506, std::string(msg::CannotReceiveBuffer) + " " + e.what());
        }
        // Changed only by a connect, which runs on this thread: read in place.
        const TQVLConnectParams& params = Record->Session->FConnectParams;
        const int32_t maxSize = Limits().MaxBufferSize;
        auto undecoded = [&] {
            // Reported, never passed on: the session answers the failure itself.
            const int32_t native = 50520;
            const std::string text =
                EQVLException(native, msg::CommandEnvelopeInvalid,
                              {static_cast<int64_t>(Record->ServerSessionID()),
                               static_cast<int64_t>(request)})
                    .what();
            ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ",
                              native, text);
            FinishHandOver(*Record);
            inside = false;
            life->Leave();
            try {
                Record->Session->CommandFailed(native);
            } catch (...) {
            }
            inside = life->Enter();
        };
        const bool oversized = Code != pccConnect && Record->Oversized.exchange(false);
        if (oversized) {
            const std::string text =
                EQVLException(50502, msg::ServerLimitReached,
                              {std::string("MaxBufferSize"), static_cast<int64_t>(maxSize),
                               std::string("session ") +
                                   std::to_string(Record->ServerSessionID())})
                    .what();
            FinishHandOver(*Record);
            inside = false;
            life->Leave();
            try {
                Record->Session->CommandRefused(50502, text);
            } catch (...) {
            }
            inside = life->Enter();
            if (!inside) return;
        }
        if (!oversized) switch (Code) {
        case pccConnect:
            ConnectSteps(Record, std::move(buffer));
            break;
        case pccTestResult:
            if (DecodeBuffer(params, buffer, maxSize) && buffer.size() >= 4)
                Record->AnswerTime.store(static_cast<uint32_t>(buffer[0]) |
                                         static_cast<uint32_t>(buffer[1]) << 8 |
                                         static_cast<uint32_t>(buffer[2]) << 16 |
                                         static_cast<uint32_t>(buffer[3]) << 24);
            AcknowledgeAndAdvance(*Record, request);
            break;
        case pccTestBuffer:
        case pccTestBufferPlain:
            if (Code == pccTestBuffer && !DecodeBuffer(params, buffer, maxSize)) {
                undecoded();
                break;
            }
            try {
                SendBuffer(*Record->Session, buffer, pccAnswer);
            } catch (const std::exception& e) {
                throw EQVLException(40505, std::string(msg::EchoSection) + std::to_string(Code) +
                                               " - " + std::string(msg::EchoCannotSend) +
                                               e.what());
            }
            break;
        default: // 10, 31, 32
            if (!DecodeBuffer(params, buffer, maxSize)) {
                undecoded();
                break;
            }
            if (Control && Control->Terminated()) break;
            if (Code == pccCommandReset) {
                AcknowledgeAndAdvance(*Record, request);
                expected = request + 1;
                FinishHandOver(*Record);
            }
            // The session's work may outlast the manager: it runs outside the manager's life.
            inside = false;
            life->Leave();
            std::string failure;
            try {
                Record->Session->ReceiveData(std::move(buffer));
            } catch (const std::exception& e) {
                failure = e.what();
                if (failure.empty()) failure = "?";
            }
            FinishHandOver(*Record);
            inside = life->Enter();
            if (!inside) return;
            if (!failure.empty())
                throw EQVLException(40513, std::string(msg::CommandSectionError) + failure);
            break;
        }
        if (Code != pccConnect && inside) FinishCommand(Record, expected);
    } catch (const EQVLException& e) {
        Record->ReceiveStatus.store(RecvStatusIdle);
        if (!inside) return;
        if (Code != pccConnect) FinishCommand(Record, expected);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ",
                          e.NativeError(), e.what());
    } catch (const std::exception& e) {
        Record->ReceiveStatus.store(RecvStatusIdle);
        if (!inside) return;
        if (Code != pccConnect) FinishCommand(Record, expected);
        ReportThreadError(Record, ErrProcessCommandThread, " Command session thread # ", -1,
                          e.what());
    }
}

bool TQVLServerConnectionManager::CheckConnectChallenge(const TQVLCryptoInfo& Info,
                                                        const uint8_t* Data, size_t N) {
    return FCrypto.CryptoAlgorithm == Info.CryptoAlgorithm &&
           VerifyConnectChallenge(Info, Data, N);
}

void TQVLServerConnectionManager::ConnectSteps(const TQVLSrvrSessionRef& Record,
                                               std::vector<uint8_t> Request) {
    TQVLTransportSession& session = *Record->Session;
    bool accepted = false;
    TQVLConnectRequest request;
    try {
        request = ParseConnectRequest(Request.data(), Request.size());
        accepted = CheckConnectChallenge(session.FConnectParams.CryptoInfo,
                                         request.Challenge.data(), request.Challenge.size());
    } catch (const EQVLException&) {
        accepted = false; // a malformed request is refused as a bad challenge is
    }
    std::fill(Request.begin(), Request.end(), 0);
    if (!accepted) {
        std::string host;
        {
            std::lock_guard<std::mutex> lock(Record->FCSect);
            host = Record->RemoteHostAtConnect;
        }
        const bool verified = Record->ConnectVerified.load();
        NoteRefused(host, verified);
        if (verified && FHost != nullptr) FHost->NoteRefusedConnect(host);
        try {
            EndSession(&session, true);
        } catch (const std::exception& e) {
            throw EQVLException(40509, std::string(msg::ConnectDisconnectError) + e.what());
        }
        return;
    }
    try {
        TQVLConnectParams& p = session.FConnectParams;
        p.Protocol = Record->TCP ? qvlTCP : qvlUDP; // the arrival endpoint's, not the claim
        p.PacketSize = ClampSessionPacketSize(request.PacketSize, p.Protocol);
        p.CompressionAlgorithm = request.CompressionAlgorithm;
        p.CompressionMode = request.CompressionMode;
        p.UseServerSettings = request.UseServerSettings;
        Record->PacketSize.store(p.PacketSize);
        std::lock_guard<std::mutex> lock(Record->FCSect);
        Record->Application = request.Application;
    } catch (const std::exception& e) {
        throw EQVLException(40510, std::string(msg::ConnectParametersError) + e.what());
    }
    // The client's own socket opens before the answer leaves: the client's first command
    // then reaches it (until then its datagrams come to the endpoint, served as before).
    AttachPeer(*Record);
    try {
        {
            // The answer leaves and the session counts as connected in one step that the stop
            // and the sweep of pending connects also take: either the stop tells this client,
            // or no answer reaches it; a session the sweep (or anything else) ended meanwhile
            // sends no answer either.
            std::lock_guard<std::mutex> gate(Record->ConnectGate);
            if (FStopping.load()) {
                EndSession(&session, true);
                return;
            }
            if (Record->ControlCode.load() == SessionEnding) return;
            SendConnectAnswer(*Record, -1);
            if (FOptions.OnStep) FOptions.OnStep(TQVLServerStep::ConnectAnswerSent);
            Record->Connected.store(true);
        }
        // The ping thread sleeps without a deadline while no session is connected.
        {
            std::lock_guard<std::mutex> lock(FPauseLock);
            FSessionsConnected.fetch_add(1);
        }
        FPauseChanged.notify_all();
        FinishHandOver(*Record);
        if (Record->TCP && Record->Network != nullptr) {
            std::string host;
            int32_t port = 0;
            {
                std::lock_guard<std::mutex> lock(Record->FCSect);
                host = Record->RemoteHost;
                port = Record->RemotePort;
            }
            Record->Network->MarkEstablished(host, port);
        }
    } catch (const std::exception& e) {
        throw EQVLException(40511, std::string(msg::ConnectAnswerError) + e.what());
    }
}

void TQVLServerConnectionManager::SendConnectAnswer(TQVLSrvrSession& Record, int32_t RequestID) {
    if (!FActive.load() && !FOptions.RunCommandsInline) return;
    const TQVLConnectParams params = Record.Session->FConnectParams;
    std::vector<uint8_t> answer =
        BuildConnectAnswer(params, FSettings->NetworkSettings(), Record.ServerSessionID());
    std::vector<uint8_t> encoded = EncodeBuffer(params, answer);
    if (RequestID >= 0) {
        const int32_t saved = Record.CurrentRequestID.exchange(RequestID);
        try {
            WritePackets(Record, std::move(encoded), pccConnectAnswer);
        } catch (...) {
            Record.CurrentRequestID.store(saved);
            throw;
        }
        Record.CurrentRequestID.store(saved);
    } else {
        WritePackets(Record, std::move(encoded), pccConnectAnswer);
    }
    Record.ReceiveStatus.store(RecvStatusIdle);
}

} // namespace qvl
