// Identity of the running application: name, version, build stamp and the
// product notice line, kept here alone. The program's start-up adds its
// build stamp and name; the start-up banner, the telnet welcome, the
// version command and the DeviceNet identity read it.
#pragma once

namespace appinfo {

struct Info {
  char name[32];        // application name, for example "ZEL"
  int major;
  int minor;
  int revision;
  int build;            // build number
  char buildDate[16];   // as __DATE__, for example "Jan  5 2025"
  char buildTime[16];   // as __TIME__, for example "13:45:01"
  char notice[96];      // product notice line
  char buildName[32];   // name of the program as built, for example "zelapp-mirt"
};

// Name and version. Texts longer than the fields are cut.
void Set(char const* name, int major, int minor, int revision, int build);
// Build date and time texts (normally __DATE__ and __TIME__ of the program)
// and the program's build name.
void SetBuild(char const* date, char const* time);
void SetBuildName(char const* name);
void SetNotice(char const* notice);

// A copy of the current record. Until Set is called it holds the
// application record of the product ("ZEL" 4.60.4, build 5, the notice
// line "ZEL process control of the painting robot cabinet"), the build
// stamp of this library and the build name "zelapp".
Info Get();

}  // namespace appinfo
