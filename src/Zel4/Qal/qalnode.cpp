/*
 * Keeps the node records in one singly linked list behind one mutex, made on first use through a
 * function-local static. Public calls reach the tree through NodeTreeGet, which runs Self first,
 * so this node's record and the event watch exist before anything else. The Locked helpers expect
 * the mutex held. Remote questions run with the mutex released: a state bit is set first, and
 * afterwards the saved path is compared again, so an answer for a record that was freed or reused
 * meanwhile is dropped.
 */
#include "Zel4/Qal/qalnode.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "OS/locks.h"
#include "Zel4/Qal/qalclntmgr.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/sys/whole.h"

namespace {

// The path of a free record.
const QalPath kNodeFreePath(nullptr, 255);

struct NodeTree {
  Mutex lock;
  QalNode* head = nullptr;
  QalNode* self = nullptr;
};

// Made once: the tree's mutex, the node of this node and the watch that
// feeds the endpoint events in.
NodeTree* NodeTreeMake() {
  // A function-local static, so its first use from any thread is initialised exactly once.
  static NodeTree tree;
  return &tree;
}

NodeTree& NodeTreeGet() {
  // NodeTreeMake alone would skip making the self record and the watch.
  QalNode::Self();
  return *NodeTreeMake();
}

}  // namespace

QalNode* QalNode::Self() {
  static std::once_flag once;
  NodeTree* tree = NodeTreeMake();
  std::call_once(once, [tree] {
    {
      // FindOrCreateLocked expects the mutex held; it is released before the watch is made.
      std::lock_guard<Mutex> g(tree->lock);
      tree->self = FindOrCreateLocked(QalPath::Myself);
    }
    // The watch lives as long as the process.
    whole::Make<QalNodeWatch>();
  });
  return tree->self;
}

QalPath QalNode::Path() const {
  std::lock_guard<Mutex> g(NodeTreeGet().lock);
  return path;
}

uint32_t QalNode::State() const {
  std::lock_guard<Mutex> g(NodeTreeGet().lock);
  return state;
}

// A linear walk; since freed records carry kNodeFreePath, passing that path finds the first free
// record.
QalNode* QalNode::FindLocked(const QalPath& p) {
  for (QalNode* n = NodeTreeMake()->head; n != nullptr; n = n->next)
    if (n->path == p) return n;
  return nullptr;
}

// Reuses the first free record before appending a new one at the tail. The reset fields leave no
// data from the record's previous node; next is kept, so the list stays linked.
QalNode* QalNode::FindOrCreateLocked(const QalPath& p) {
  if (QalNode* n = FindLocked(p)) return n;
  NodeTree& t = *NodeTreeMake();
  QalNode* n = FindLocked(kNodeFreePath);
  if (n == nullptr) {
    n = new QalNode();
    QalNode** end = &t.head;
    while (*end != nullptr) end = &(*end)->next;
    *end = n;
  }
  n->path = p;
  n->state = 0;
  n->net[0] = '\0';
  n->address[0] = '\0';
  if (p == QalPath::Myself) n->state = kOnline;
  return n;
}

void QalNode::FreeLocked() {
  path = kNodeFreePath;
  state = 0;
  net[0] = '\0';
  address[0] = '\0';
}

void QalNode::Event(const QalPath& p, int event) {
  // This node's record never changes state here, and the free path never becomes a node.
  if (p == QalPath::Myself || p == kNodeFreePath) return;
  NodeTree& t = NodeTreeGet();
  std::lock_guard<Mutex> g(t.lock);
  // An unknown path gets a record even for an offline or away event.
  QalNode* node = FindOrCreateLocked(p);
  bool const online = event == 1;
  // A change of online state clears every bit, including kQuery (a running start-up answer is then
  // dropped) and kListed (children are listed again). Going offline frees every record whose path
  // starts with this one's bytes.
  if (online != ((node->state & kOnline) != 0)) {
    node->state = 0;
    if (online) {
      node->state = kOnline;
    } else {
      // The nodes behind it are gone with it.
      for (QalNode* n = t.head; n != nullptr; n = n->next)
        if (n != node && n->path != kNodeFreePath && n->path.StartsWith(p.Bytes())) n->FreeLocked();
    }
  }
  // Event 3 on an online node first frees its descendants above, then the node; on an offline node
  // only the node itself is freed.
  if (event == 3) node->FreeLocked();
}

QalNode* QalNode::Next(QalNode* node, bool listChildren) {
  NodeTree& t = NodeTreeGet();
  // find_children takes the mutex itself and releases it during the remote call, so it must run
  // before the lock here.
  if (node != nullptr && listChildren) find_children(node);
  std::lock_guard<Mutex> g(t.lock);
  QalNode* n = node == nullptr ? t.head : node->next;
  while (n != nullptr && n->path == kNodeFreePath) n = n->next;
  return n;
}

QalNode* QalNode::Find(const QalPath& p, bool listChildren) {
  if (!listChildren) {
    NodeTree& t = NodeTreeGet();
    std::lock_guard<Mutex> g(t.lock);
    return FindLocked(p);
  }
  // Records that find_children appends at the tail are visited later in the same walk, so the walk
  // also reaches grandchildren.
  for (QalNode* n = Next(nullptr, true); n != nullptr; n = Next(n, true))
    if (n->Path() == p) return n;
  return nullptr;
}

QalNode* QalNode::Find(const char* name, bool listChildren) {
  if (name == nullptr) return nullptr;
  char full[128];
  for (QalNode* n = Next(nullptr, listChildren); n != nullptr; n = Next(n, listChildren)) {
    // Lists the siblings first, so net and address are filled before the name is built.
    n->get_address();
    if (strcasecmp(n->BuildAddressPath(full, sizeof full), name) == 0) return n;
  }
  return nullptr;
}

void QalNode::get_startup() {
  NodeTree& t = NodeTreeGet();
  QalPath asked;
  {
    std::lock_guard<Mutex> g(t.lock);
    // Example: kOnline|kComplete masked gives a value other than kOnline, so no query is sent.
    if ((state & (kOnline | kComplete | kQuery)) != kOnline) return;
    state |= kQuery;
    asked = path;
  }
  bool done = false;
  bool success = false;
  bool const ok = QalSrvrManager::GetStartupComplete(asked, done, success);
  std::lock_guard<Mutex> g(t.lock);
  // An endpoint event in between cleared the mark: the answer is stale.
  if ((state & kQuery) == 0 || !(path == asked)) return;
  // Cleared even when the call failed, so the next caller asks again.
  state &= ~kQuery;
  if (!ok) return;
  if (done) state |= kComplete;
  if (success) state |= kSuccess;
}

bool QalNode::StartUpComplete() {
  get_startup();
  return (State() & kComplete) != 0;
}

bool QalNode::StartUpSuccess() {
  get_startup();
  return (State() & kSuccess) != 0;
}

void QalNode::find_children(QalNode* node) {
  if (node == nullptr) return;
  NodeTree& t = NodeTreeGet();
  QalPath parent;
  {
    std::lock_guard<Mutex> g(t.lock);
    // Set before the remote call, so a second caller returns at once instead of listing the same
    // node too.
    if ((node->state & kListed) != 0 || node->path == kNodeFreePath) return;
    node->state |= kListed;
    parent = node->path;
  }
  ClntConnList const list = QalClntManager::ListConnections(parent);
  std::lock_guard<Mutex> g(t.lock);
  if (list.error() != nullptr) {
    if (node->path == parent) node->state &= ~kListed;
    return;
  }
  // A parent that went away meanwhile has no children to record.
  if (!(node->path == parent)) return;
  uint32_t pos = 0;
  uint8_t id = 0;
  bool online = false;
  const char* net = nullptr;
  const char* address = nullptr;
  // Children of this node get one-hop paths, so no prefix is added.
  uint8_t const* prefix = parent == QalPath::Myself ? nullptr : parent.Bytes();
  while (list.get_next(pos, id, online, net, address)) {
    if (id == 0) continue;
    QalPath const childPath(id, prefix);
    // Skips entries whose path does not lie exactly one hop below the parent or is longer than
    // MaxHops.
    if (childPath.Hops() != parent.Hops() + 1 || childPath.Hops() > QalPath::MaxHops) continue;
    QalNode* child = FindOrCreateLocked(childPath);
    CopyText(child->net, sizeof child->net, net != nullptr ? net : "");
    CopyText(child->address, sizeof child->address, address != nullptr ? address : "");
    // Only sets kOnline; a child already online is not set offline by a listing.
    if (online) child->state |= kOnline;
  }
}

void QalNode::get_address() {
  QalNode* parent = Find(Path().Parent(), false);
  if (parent != nullptr && parent != this) find_children(parent);
}

// Recurses to the root, with depth limited to MaxHops. Example: for a two-hop node, the parent
// yields "netA/addrA", then "/" and "netB/addrB" are appended. snprintf truncates, so the length
// returned stays below size.
size_t QalNode::BuildLocked(char* buffer, size_t size, unsigned depth) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  if (path == QalPath::Myself || path == kNodeFreePath) return 0;
  size_t len = 0;
  QalPath const up = path.Parent();
  if (!(up == QalPath::Myself)) {
    QalNode* parent = FindLocked(up);
    if (parent == nullptr || depth >= QalPath::MaxHops) {
      snprintf(buffer, size, "?/?/");
    } else {
      len = parent->BuildLocked(buffer, size, depth + 1);
      if (len < size) snprintf(buffer + len, size - len, "/");
    }
    len = strlen(buffer);
  }
  if (len < size) snprintf(buffer + len, size - len, "%s/%s", net, address);
  return strlen(buffer);
}

char* QalNode::BuildAddressPath(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  std::lock_guard<Mutex> g(NodeTreeGet().lock);
  BuildLocked(buffer, size, 0);
  return buffer;
}

void QalNodeWatch::ReceiveEvt(const QalPath& path, int event) { QalNode::Event(path, event); }
