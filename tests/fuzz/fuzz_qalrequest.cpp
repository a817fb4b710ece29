// Fuzzer of whole request datagrams through the command table: the device
// access commands 0 and 258 and the server manager 257 on two small
// devices, with the firewall on for inputs whose last byte is odd. The
// sender is an untrusted peer, so the node reset and shell lines must be
// refused: a reset handler and the client hold that a shell line needs
// abort if they are ever reached. Every message sent back must be valid
// and carry the request's header byte (or it with bit 7, for errors).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldata.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalsrvmgr.h"
#include "sysutil/USERCMD/reset.h"

namespace {

void Require(bool ok) {
  if (!ok) abort();
}

// Signals 3 and 4, parameter 3 in [0, 10], connections 1 and 2.
class FuzzDevice : public ZelDevice {
 public:
  explicit FuzzDevice(const char* name) : ZelDevice(dstr(name), false, 4, 3) {}
  const char* SignalName(int sig) const override {
    if (sig == 4) return "Level";
    if (sig >= 67 && sig < 70) return "Extra";
    return ZelDevice::SignalName(sig);
  }
  bool Read(int sig, double* v) const override {
    if (sig == 3 || sig == 4) {
      *v = value;
      return true;
    }
    return ZelDevice::Read(sig, v);
  }
  bool Write(int sig, double v, uint32_t) override {
    if (sig != 3) return false;
    value = v;
    return true;
  }
  const char* ParamName(int par) const override {
    return par == 3 ? "Gain" : ZelDevice::ParamName(par);
  }
  bool GetParam(int par, double* v) const override {
    if (par != 3) return ZelDevice::GetParam(par, v);
    *v = gain;
    return true;
  }
  bool DefParam(int par, double* def, double* min, double* max) const override {
    return par == 3 ? PutParamDef(def, min, max, 1.0, 0.0, 10.0) : false;
  }
  bool SetParam(int par, double v) override {
    if (par != 3) return false;
    gain = v;
    return true;
  }
  ZelDevice* GetConnection(int conn, const char** name, int* flags) override {
    if (conn <= 2) {
      *name = conn == 1 ? "Owner" : "Source";
      *flags = 0x81;
      return conn == 1 ? this : nullptr;
    }
    return ZelDevice::GetConnection(conn, name, flags);
  }

  double value = 1.0;
  double gain = 1.0;
};

// An untrusted peer that checks what it is sent.
class Peer : public QalDataSender {
 public:
  const QalName& NetworkPort() const override { return port; }
  const QalName* PeerAddress() const override { return &address; }
  bool SendData(const QalData& m) override {
    Require(m.IsValid() && m.Length() >= 1 && m.Length() <= QalData::LargeSize);
    Require((m.Header() & 0x7F) == (header & 0x7F));
    if (m.Header() & 0x80) Require(m.Length() == 2 || header & 0x80);
    return true;
  }
  void LogEvent(int, const char*, ...) override {}

  uint8_t header = 0;

 private:
  QalName port{"lan1"};
  QalName address{"10.66.0.1"};
};

void NeverReset(int) { abort(); }
bool NeverHold(QalDataSender&) { abort(); }

void Setup() {
  static FuzzDevice a("FzTank");
  static FuzzDevice b("FzValve");
  ZelDevMap::find_or_create(&a);
  ZelDevMap::find_or_create(&b);
  QalZelPriCmd::Install();
  QalZelDevCmd::Install();
  QalSrvrManager::Install();
  QalSrvrManager::SetClientHold(&NeverHold, nullptr);
  ResetHandlerInstall(&NeverReset, 0);
  FireWall::SetTrustedHosts(0, 0);   // only loopback; the peer is not
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size == 0 || size > QalData::LargeSize) return 0;
  // An exact-size copy, so reading one byte too far is caught.
  std::vector<uint8_t> bytes(data, data + size);
  QalDataStatic msg(bytes.data(), static_cast<uint32_t>(size));
  QalCmd::EnableFirewall(bytes.back() & 1);
  Peer peer;
  peer.header = msg.Header();
  // As HandleRequest, but every command runs here (priority 2), so each
  // input is done when the call returns.
  qal_cmd const cmd = msg.Header() & QAL_HDR_PATH ? QAL_CMD_NONE : msg.pop_qalcmd();
  QalCmd::HandleIncoming(2, static_cast<int>(cmd), peer, msg);
  return 0;
}
