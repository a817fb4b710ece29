// Signal subscriptions of the data multicast and the records of other
// nodes' devices behind the handle table (ZelDevMap).
//
// ClientSubscription: per client (a client connection of a server, or a
// local user such as a proxy device) the signals it subscribed, as records
// {device handle, 32-bit signal mask}. The first subscriber of a signal
// subscribes it at its source (a local device's signal link, or the remote
// server through the RemoteSubscribe hook), the last one to leave ends that.
// Client records are never deleted (a record without client is reused);
// signal records whose mask becomes 0 go to one free list.
//
// RemoteDev: one record per device of another node that this node refers
// to: node path, handle there, signal count, the wanted and the done
// subscription masks. Records are never deleted; a free record (handle 0)
// is reused first. A background job ("m_subscribe_al", level 2) brings the
// done mask to the wanted one, retrying every 1000 ms while it fails.
//
// Clean-up: a lost client connection (forgotten by its server) has its
// subscriptions dropped on the low delegate worker, one signal record per
// step (a lost-client handler, qalendpoint.h). A subscription that fails
// leaves no record.
//
// Locks: the subscription mutex (held through a subscription, including the
// call to a local signal's source) is taken before the record mutex (masks,
// record list); neither is held while a remote subscription is sent. The
// client records are changed under a third, innermost mutex that the look-ups
// of the data sender (IsSubscribed, from the regulator task) take alone.
// Only signals 0..31 can be subscribed.
#pragma once

#include <cstdint>

#include "Zel4/Qal/qaldevcmd.h"
#include "lib/core/sys/moduleinfo.h"

class QalServer;

class RemoteDev {
 public:
  // The used record of the path and handle; else, with signals nonzero, a
  // free record taken again or a new one. Null when signals is 0 and none
  // matches.
  static RemoteDev* FindOrCreate(const QalPath& path, QalSignalHandle handle, uint16_t signals);
  // This node's handle of the record of a device of another node: the
  // record's kind-0 slot in the handle table (taken on first use); 0 when
  // the table is full or signals is 0 and no record exists. The form of
  // the hook DevCreatData::SetProxyHandle.
  static uint16_t FindOrCreateProxy(const QalPath& path, QalSignalHandle handle, uint8_t signals);
  // Wants the signal subscribed (on) or not at the remote server; the
  // background update sends it 50 ms later.
  static void subscribe(RemoteDev* record, int signal, bool on);
  // One background pass; true when every record is in step after it.
  static bool UpdatePass();
  // Frees a record (server lost); the number of signals it wanted.
  static unsigned Free(RemoteDev* record);
  // Records, records in use.
  static usage Usage();

  const QalPath& Path() const { return m_path; }
  QalSignalHandle Handle() const;
  uint16_t Signals() const;
  uint32_t Wanted() const;
  uint32_t Done() const;

 private:
  RemoteDev() = default;
  QalPath m_path;
  QalSignalHandle m_handle = 0;   // 0: free
  uint16_t m_signals = 0;
  uint32_t m_wanted = 0;
  uint32_t m_done = 0;
  RemoteDev* m_next = nullptr;
};

class ClientSubscription {
 public:
  // True when any client subscribed the signal of the handle.
  static bool IsSubscribed(QalSignalHandle handle, int signal);
  // True when a client of the server did.
  static bool IsSubscribed(const QalServer* server, QalSignalHandle handle, int signal);
  // Subscription of a client connection of server (null: a local user).
  static qal_err Subscribe(const void* client, const QalServer* server, QalSignalHandle handle,
                           int signal, bool on);
  // Client records, records with a client.
  static usage ClientListInfoGet();
  // Signal records in use plus free, records in use.
  static usage SignalListInfoGet();
  // Signals the client has subscribed (all handles).
  static unsigned SignalsOf(const void* client);
};

// Slots of the handle table, slots in use.
usage HandleTableUsage();

// The command 258/5 handler: the client connection behind sender
// subscribes; "invalid client" for a sender that is none (or is removed).
qal_err QalClientSubscribe(QalDataSender& sender, QalSignalHandle handle, int signal, bool on);
