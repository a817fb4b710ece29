// A write to a batch device's "Command" runs a shell batch file: through
// the protocol it is a signal write (command 0), which the firewall keeps
// from untrusted peers while it is on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zel4/Dev/Engines/batchdevice.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "tests/Zel4/DevTables/listed.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

// Each case sends a write of signal 4 ("Command") of FwBatch through the dispatcher, once by index
// and once by names; only the trusted peer's write may start a batch.
TEST(BatchFirewall, UntrustedPeersCannotStartABatch) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path.empty());
  devtables::Listed<BatchDevice> batch(dstr("FwBatch"), (dir.path + "/fw$$.bat").c_str());
  QalZelPriCmd::Install();
  QalZelDevCmd::Install();
  FireWall::SetTrustedHosts(0x0A090901, 0);
  QalCmd::EnableFirewall(true);
  struct Case {
    const char* what;
    const char* peer;
    Req request;
    bool runs;
  } const cases[] = {
      {"by number, untrusted", "10.1.2.3", Req().b(0x05).b(0).b(1).s("FwBatch").b(4).x({0x0E}), false},
      {"by names, untrusted", "10.1.2.3", Req().b(0x05).b(0).b(4).s("FwBatch").s("Command").x({0x0E}), false},
      {"by number, trusted host", "10.9.9.1", Req().b(0x05).b(0).b(1).s("FwBatch").b(4).x({0x0E}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSender ep(c.peer);
    // The message wraps these bytes, so it reads from this copy while it lives.
    Bytes bytes = c.request.bytes;
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    qal_cmd const cmd = m.pop_qalcmd();
    QalCmd::HandleIncoming(2, static_cast<int>(cmd), ep, m);
    std::vector<Bytes> sent = ep.Sent();
    ASSERT_EQ(sent.size(), 1u);
    // Each case gets exactly one reply, and the reply {0x85, 0x01} marks a refused write.
    EXPECT_EQ(sent[0] == (Bytes{0x85, 0x01}), !c.runs);
    double command = 0.0;
    ASSERT_TRUE(batch.Read(BatchDevice::kSigCommand, &command));
    // Command stays -1 unless a batch was started.
    EXPECT_EQ(command != -1.0, c.runs) << "a batch was started";
    if (!c.runs) {
      EXPECT_EQ(ep.Logs(), std::vector<std::string>{"signal-write currently blocked"});
    }
  }
  // The firewall and the trusted host are global, so they are put back for later tests.
  QalCmd::EnableFirewall(false);
  FireWall::SetTrustedHosts(0, 0);
  // The trusted case's batch runs on its own, so the test waits for the queue to empty before the
  // device goes out of scope.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return batch.Queued() == 0; }));
}

}  // namespace
