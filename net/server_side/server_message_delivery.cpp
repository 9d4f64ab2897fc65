// Delivery of the clients' messages to their sessions, on delivery threads of each session.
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

void TQVLServerConnectionManager::ScheduleDeliveryLocked(const TQVLSrvrSessionRef& Record) {
    if (!Record->Session) return;
    {
        std::lock_guard<std::mutex> lock(FDeliveryThreads->Lock);
        FDeliveryThreads->PruneEnded();
    }
    // A running delivery takes the next queued message when it is done, so a thread is started
    // only while fewer than MaxMsgThreadCount run; the count changes only under MsgLock.
    while (!Record->MsgQueue.empty() && Record->MsgThreadCount.load() < MaxMsgThreadCount) {
        std::vector<uint8_t> message = std::move(Record->MsgQueue.front());
        const int32_t id = Record->MsgQueueIDs.front();
        Record->MsgQueue.pop_front();
        Record->MsgQueueIDs.pop_front();
        Record->MsgThreadCount.fetch_add(1);
        auto first = std::make_shared<std::vector<uint8_t>>(std::move(message));
        try {
            TQVLSrvrSessionRef rec = Record;
            TQVLManagerLifeRef life = FLife;
            TQVLThreadRef thread =
                StartThread(" Message thread # ", [this, rec, life, first, id](TQVLThreadControl&) {
                    DeliveryLoop(rec, life, std::move(*first), id);
                });
            std::lock_guard<std::mutex> lock(FDeliveryThreads->Lock);
            FDeliveryThreads->Threads.push_back(std::move(thread));
        } catch (...) {
            // No thread now: the message waits for the next one queued or a running delivery.
            Record->MsgQueue.push_front(std::move(*first));
            Record->MsgQueueIDs.push_front(id);
            Record->MsgThreadCount.fetch_sub(1);
            break;
        }
    }
}

void TQVLServerConnectionManager::DeliveryLoop(const TQVLSrvrSessionRef& Record,
                                               const TQVLManagerLifeRef& Life,
                                               std::vector<uint8_t> Message, int32_t ID) {
    // The record and its session are held here; the manager may be gone once Life ends, so it
    // is used only between Enter and Leave. A message acknowledged to the client is delivered
    // even when its session has ended meanwhile.
    for (;;) {
        bool decoded = false;
        if (Life->Enter()) {
            struct TLeave {
                TQVLManagerLife& L;
                ~TLeave() { L.Leave(); }
            } leave{*Life};
            const TQVLConnectParams params = Record->Session->FConnectParams;
            decoded = DecodeBuffer(params, Message, Limits().MaxBufferSize);
            if (!decoded) {
                const int32_t native = 50521;
                ReportWorkerError(Record, ErrProcessMessageThread, " Message session thread # ",
                                  native,
                                  EQVLException(native, msg::MessageEnvelopeInvalid,
                                                {static_cast<int64_t>(Record->ServerSessionID()),
                                                 static_cast<int64_t>(ID)})
                                      .what());
            }
        }
        if (decoded) {
            try {
                Record->Session->ReceiveMessage(std::move(Message));
            } catch (...) {
                // errors of the host program's handlers stay in the delivery
            }
        }
        std::lock_guard<std::mutex> lock(Record->MsgLock);
        if (Record->MsgQueue.empty() || !Life->Alive()) {
            Record->MsgThreadCount.fetch_sub(1);
            return;
        }
        Message = std::move(Record->MsgQueue.front());
        ID = Record->MsgQueueIDs.front();
        Record->MsgQueue.pop_front();
        Record->MsgQueueIDs.pop_front();
    }
}

} // namespace qvl
