/*
 * Waits, once a node has gone offline, until every other node has finished start-up and then
 * reloads the parameters through the user shell. ReceiveEvt runs on the event threads and only
 * disarms or re-arms the alarm job; event 2 sets the shared atomic flag. StartJob runs on the
 * alarm thread and polls the nodes. It then re-arms itself, gives up, or runs the reload. The flag
 * stays set until the reload succeeds or a node reports a failed start-up.
 */
#include "Zel4/Qal/paramupdate.h"

#include <cstdio>
#include <mutex>

#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Qal/qalnode.h"
#include "sysutil/USERCMD/usercmd.h"
#include "lib/core/sys/whole.h"

namespace {

constexpr const char* kParamSource = "ParameterUpdate";

}  // namespace

ParameterUpdate::ParameterUpdate() : AlarmJob(AlarmJobPriLo, "ParameterUpdate") { QalNode::Self(); }

ParameterUpdate::~ParameterUpdate() { Cancel(0); }

ParameterUpdate* ParameterUpdate::Start() {
  static std::once_flag once;
  static ParameterUpdate* job = nullptr;
  std::call_once(once, [] { job = whole::Make<ParameterUpdate>(); });
  return job;
}

// Set takes an absolute time, so the delay is added to the current clock.
void ParameterUpdate::KickAlarm(uint32_t delay) { Set(linuxHlpClockMs() + delay); }

void ParameterUpdate::ReceiveLog(const QalPath&, const QalLogMcast::Message&) {}

void ParameterUpdate::ReceiveEvt(const QalPath&, int event) {
  // Only disarms: the job may be running a remote query or the reload,
  // which an endpoint event must not wait for.
  Cancel(1);
  if (event == 2) {
    Log::Msg(Log::Debug, kParamSource, "Node offline");
    offline.store(true);
    return;
  }
  if (!offline.load()) return;
  // Any other event with a reload pending arms it again, so that an event
  // of another node never drops the reload for good.
  if (event == 1) Log::Msg(Log::Debug, kParamSource, "Start updating parameters");
  KickAlarm(kDelayMs);
}

void ParameterUpdate::StartJob() {
  QalNode* self = QalNode::Self();
  int count = 0;
  bool complete = true;
  bool success = true;
  // complete and success hold the state of the first node that is not ready, or else of the last
  // node; with no other node both stay true and the reload runs.
  for (QalNode* n = QalNode::Next(nullptr, true); n != nullptr; n = QalNode::Next(n, true)) {
    if (n == self) continue;
    ++count;
    complete = n->StartUpComplete();
    success = n->StartUpSuccess();
    if (!complete || !success) break;
  }
  Log::Msg(Log::Debug, kParamSource, "Check found %d node(s) ready", count);
  if (!complete) {
    Log::Msg(Log::Info, kParamSource, "Node(s) startup incomplete ; will retry ..");
    KickAlarm(kDelayMs);
    return;
  }
  if (!success) {
    // A failed start-up clears the flag, so later events no longer re-arm the job until a node
    // goes offline again.
    offline.store(false);
    ZelElog::Send(ZelElog::Error, ZelElog::ParamReloadFailed, "");
    Log::Msg(Log::Error, kParamSource, "Node(s) startup unsuccessful ; skipping param re-load!");
    return;
  }
  Log::Msg(Log::Info, kParamSource, "Start re-loading parameters ..");
  char line[] = "!call param check";
  // A failed command keeps the flag set, so the next endpoint event arms another attempt.
  if (UserCmd::Do(line, stdin, stdout) != 0) {
    ZelElog::Send(ZelElog::Error, ZelElog::ParamReloadFailed, "");
    Log::Msg(Log::Info, kParamSource, "Done re-loading parameters failed!");
    return;
  }
  offline.store(false);
  ZelElog::Send(ZelElog::Info, ZelElog::ParamReloaded, "");
  Log::Msg(Log::Info, kParamSource, "Done re-loading parameters");
}
