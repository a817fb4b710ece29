// Reloads the parameters after a node of the cabinet restarted: when a node
// has gone offline and a node comes back online, a timed job waits until
// every node in the node tree has completed its start-up successfully and
// then runs "!call param check" through the shell. A node whose start-up
// failed cancels the reload (event 3270); a node still starting makes the
// job try again 15 s later.
//
// Threads: endpoint events arrive on the delegate workers (ReceiveEvt only
// arms and disarms the job, it never waits for it); the job runs on the
// level-2 alarm-job thread and makes the remote queries there.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/alarm.h"
#include "Zel4/Qal/qallogmcast.h"

class ParameterUpdate : public AlarmJob, public QalLogMcastReceiver {
 public:
  static constexpr uint32_t kDelayMs = 15000;

  // Starts the node tree too.
  ParameterUpdate();
  ~ParameterUpdate() override;

  // Made once (the second program's start-up); later calls return it.
  static ParameterUpdate* Start();

  void StartJob() override;
  void ReceiveLog(const QalPath& path, const QalLogMcast::Message& message) override;
  void ReceiveEvt(const QalPath& path, int event) override;

  // Sets the job for delay ms from now.
  void KickAlarm(uint32_t delay);
  // A node went offline and the parameters have not been reloaded since.
  bool Pending() const { return offline.load(); }

 private:
  std::atomic<bool> offline{false};
};
