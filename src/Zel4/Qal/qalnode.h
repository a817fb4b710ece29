// The tree of the QAL nodes this node can reach: itself, the nodes behind its
// server connections and the nodes behind those. It is fed by the endpoint
// events of the log multicast (a node going online, offline or away) and by
// asking a node for its connections (256/2); the start-up state of a node is
// asked for (257/1) until the node reports its start-up as done.
//
// Records are never deleted: a node that goes away frees its record (its
// path becomes the free path, first hop 255), and the next new node takes a
// free record before a new one is made. A pointer to a record therefore stays
// valid for the life of the process, though it may name another node later.
//
// Threads: endpoint events arrive on the delegate workers; the queries and
// listings run on the calling thread with the tree's mutex released during
// the remote call. The query mark and the listed mark keep two threads from
// asking the same node at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qallogmcast.h"

class QalNode {
 public:
  // State bits.
  static constexpr uint32_t kOnline = 1u << 0;
  static constexpr uint32_t kComplete = 1u << 1;   // start-up done
  static constexpr uint32_t kSuccess = 1u << 2;    // start-up successful
  static constexpr uint32_t kQuery = 1u << 3;      // start-up query running
  static constexpr uint32_t kListed = 1u << 4;     // children listed (or being listed)

  static constexpr size_t kNetSize = 9;       // network name, at most 8 characters
  static constexpr size_t kAddressSize = 17;  // address, at most 16 characters

  // The node after node (the first for null), skipping free records; with
  // listChildren and a node given, that node's children are listed first.
  static QalNode* Next(QalNode* node, bool listChildren);
  // The node with that path, or null.
  static QalNode* Find(const QalPath& path, bool listChildren);
  // The node whose full address (BuildAddressPath) equals name, case
  // ignored; null when none.
  static QalNode* Find(const char* name, bool listChildren);
  // The node of this node (made with the tree).
  static QalNode* Self();

  // Refresh the start-up state (get_startup) and answer its bit.
  bool StartUpComplete();
  bool StartUpSuccess();
  // Makes sure the parent's children, and so this node's network name and
  // address, are listed.
  void get_address();
  // The full address: empty for this node, else the parent's full address
  // and "/" (when the parent is not this node; "?/?/" when the parent is
  // not in the tree), then "<network>/<address>". Returns buffer.
  char* BuildAddressPath(char* buffer, size_t size);
  // Asks the node for its start-up state when it is online, not yet
  // complete and no query runs.
  void get_startup();
  // Lists the connections of node (256/2) unless they are listed already;
  // each becomes (or updates) a child node. A failed question is asked
  // again next time.
  static void find_children(QalNode* node);

  QalPath Path() const;
  uint32_t State() const;

  // Endpoint event of the node at path (QalNodeWatch).
  static void Event(const QalPath& path, int event);

 private:
  QalNode() = default;
  static QalNode* FindLocked(const QalPath& path);
  static QalNode* FindOrCreateLocked(const QalPath& path);
  void FreeLocked();
  size_t BuildLocked(char* buffer, size_t size, unsigned depth);

  QalPath path;
  uint32_t state = 0;
  char net[kNetSize] = "";
  char address[kAddressSize] = "";
  QalNode* next = nullptr;
};

// Feeds the endpoint events of the log multicast into the node tree. Made
// once, with the node of this node, on the first use of the tree.
class QalNodeWatch : public QalLogMcastReceiver {
 public:
  void ReceiveEvt(const QalPath& path, int event) override;
};
