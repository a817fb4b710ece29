// QAL client calls: sending a request on a server connection and waiting
// for its reply (QalCmd::Execute, SyncReceiver), relaying the replies of
// requests this node forwards for others (AsyncReceiver, the forward hook of
// the command table), and running a call on this node (LocalCallback).
//
// Threads: Execute runs in any thread but the transports' receiving
// threads, and blocks it until the reply or the time-out. Replies are given
// to the receivers by the transport threads under the receiver mutex
// (qalendpoint.h). The relay records are pooled under one mutex; their
// expiry pass (AsyncReceiver::monitor) runs on every allocation and from
// the transports' periodic passes, so a reply that never comes frees its
// record and transaction id once its deadline has passed.
#pragma once

#include <cstdint>

#include "Zel4/Qal/qalendpoint.h"

class Semaphore;

// Reply time-out of a call from a thread of this priority: above 30 200 ms,
// 21..30 4000 ms, below 21 16000 ms.
uint32_t QalReplyTimeout(int priority);
// The same for the calling thread.
uint32_t QalReplyTimeout();

// Where a call's outcome goes. A holder with neither place wants no reply.
struct response_holder {
  qal_err result;
  QalData** reply = nullptr;   // receives a locked reply
  QalNum* number = nullptr;

  bool WantsReply() const { return reply != nullptr || number != nullptr; }
  // An error reply gives the text of its code ("unspecified error" above
  // 4); else the number is decoded or the reply locked into its place.
  qal_err put_on_callstack(const QalData& message);
  // Nothing after the header succeeds and leaves number; else one number
  // ("invalid reply value", "excessive reply data").
  static qal_err decode_value(QalNum& number, const QalData& message);
};

// The wait of one call: a pooled semaphore bound to its holder.
class response_signal {
 public:
  // A signal bound to holder when it wants a reply, else null.
  static response_signal* begin(response_holder& holder);
  // Frees the signal (null is fine) and clears ref.
  static void terminate(response_signal*& ref);
  // Puts reply on the holder and wakes the waiter. Without signal, holder
  // or reply: "unexpected response (internal error #2)", which is also
  // stored and signalled when there is a holder.
  static qal_err release_response(response_signal* signal, const QalData* reply);
  // Waits at most timeoutMs: the holder's result, "response timeout", or
  // "unexpected response (internal error #3)" when it lost its holder.
  qal_err wait_rsp(uint32_t timeoutMs);

 private:
  response_signal();
  response_holder* m_holder = nullptr;
  Semaphore* m_sem;
  response_signal* m_next = nullptr;
};

// A receiver that sends a request and subscribes for its reply.
class DataReceiver : public QalDataReceiver {
 public:
  // On the server connection path[0]: with wantReply a transaction id
  // becomes the header byte, else 0x80; | 0x40 when hops follow. Errors
  // "server not found", "txid allocation failed", "cmd transmission
  // failed" (the subscription is then dropped).
  qal_err SendRequest(const QalPath& path, QalData& request, bool wantReply);
  QalServerConnection* Server() const { return m_server; }

 protected:
  QalServerConnection* m_server = nullptr;
};

// Waits for one reply through a response_signal.
class SyncReceiver : public DataReceiver {
 public:
  explicit SyncReceiver(response_holder& holder);
  ~SyncReceiver() override;   // unsubscribes, then frees the signal
  // Sends and, when a reply is wanted, waits for it (QalReplyTimeout of the
  // calling thread).
  qal_err Invoke(const QalPath& path, QalData& request);
  void ReceiveData(const QalServerConnection& connection, const QalData& reply) override;
  void ConnectionLost(const QalServerConnection& connection) override;

 private:
  response_holder& m_holder;
  response_signal* m_signal;
};

// Relay record of a forwarded request: the requester, its header byte and
// a deadline. Pooled ("qal/cmd:async-rsp"); free when it has no endpoint.
class AsyncReceiver : public DataReceiver {
 public:
  // A record waits at most this long for its reply (the longest time-out
  // of QalReplyTimeout).
  static constexpr uint32_t RelayTimeoutMs = 16000;

  // A record for requester (deadline now + 16000 ms); runs the expiry pass
  // first. A client connection requester is held by a reference.
  static AsyncReceiver* Allocate(QalDataSender& requester, uint8_t header);
  // Sends the request on path; a request that wants a reply keeps the
  // record (deadline now + RelayTimeoutMs), otherwise it is freed. On error
  // the record is freed.
  qal_err StartInvoke(const QalPath& path, QalData& request);
  // Relays the reply with the requester's transaction id, then frees.
  void ReceiveData(const QalServerConnection& connection, const QalData& reply) override;
  // Tells the requester {header | 0x80, 4}, then frees.
  void ConnectionLost(const QalServerConnection& connection) override;

  // Frees records whose deadline lies before now ("async timeout .. ").
  static void check_timeout(uint32_t nowMs);
  static void monitor();   // check_timeout(now)
  // Records made and in use.
  static void Usage(uint32_t& total, uint32_t& inuse);

  // The forward hook of the command table.
  static qal_err Forward(QalDataSender& requester, uint8_t header, const QalPath& path, QalData& view);

 private:
  AsyncReceiver() = default;
  void Free();   // under the pool mutex

  QalDataSender* m_endpoint = nullptr;
  QalClientConnection* m_client = nullptr;   // the reference held
  uint8_t m_header = 0;
  uint32_t m_deadline = 0;
  AsyncReceiver* m_poolNext = nullptr;
};

// Reply target of a call on this node: stores the reply into the holder.
class LocalCallback : public QalDataSender {
 public:
  explicit LocalCallback(response_holder& holder) : m_holder(holder) {}
  const QalName& NetworkPort() const override;   // "local"
  // put_on_callstack; an error is logged under "qal/cmd" and gives false.
  bool SendData(const QalData& reply) override;

 private:
  response_holder& m_holder;
};
