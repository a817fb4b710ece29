// The SPI I/O-module loops of the simulated boards (sim_spiloop.cpp): one
// model of the loop logic, set up per board with where its loops lie and
// which nodes they carry. The Mirt boards have one loop, the Stov board two.
//
// The loop block's four 16-bit registers: 0 node-table offset, 1 enable
// mask, 2 control, 3 node count. Writing bit 0 of control starts the loop:
// at once the node table is written, register 0 gets its offset, register 3
// the node count and control reads bit 8 (running). Each start clears the
// nodes' error counters. Writing 0 stops it: bit 8 clear, table offset 0.
// A node's data area is 0x80 bytes; its input words start 16 words in.
// Every read of a node's communication counter (entry word 3) moves it on.
//
// Control verbs (numbers decimal or 0x hex). On a board with more than one
// loop each verb takes the loop number (from 1) first, "<loop>" below; on a
// board with one loop it is left out:
//   spierr [<loop>] <addr> <master> <node>  error counters of a node's
//                                           entry                 -> "ok"
//   spiin [<loop>] <addr> <word> <value>    a node's input word   -> "ok"
//   spiout [<loop>] <addr> <word>           a node's data word (outputs)
//                                                                 -> "ok <value>"
//   spimove [<loop>] <addr> <byteoffset>    the node's data area from the
//                                           next start (0: the default) -> "ok"
//   spiadd [<loop>] <addr> <type> [<ver>]   a node (type code 1..7, version
//                                           major << 8 | minor) from the next
//                                           start                 -> "ok"
//   spidel [<loop>] <addr>                  takes the node away from the next
//                                           start                 -> "ok"
//   spistate [<loop>]                       "ok <control> <table> <count> <enable>"
// Faults (ZEL_SIM_FAULT or SimSetFault), looked at on each start: "<f>"
// no node answers (bit 8 never rises), "<f>:N" the node with address N is
// missing from the table, where <f> is the loop's fault word ("spinode" on
// the Mirt boards, "spi1node" and "spi2node" on the Stov board).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelplat {

struct SimSpiNode {
  unsigned address;
  unsigned type;
  unsigned version;      // major << 8 | minor
  uint32_t dataOffset;   // 0: the default place
};

struct SimSpiLoopSetup {
  uint64_t base;         // window's physical base
  uint32_t block;        // loop block byte offset
  uint32_t table;        // where the node table is written
  uint32_t data;         // data area of the i-th node: data + 0x80 x i
  bool gated;            // runs only with the I/O board's FPGA loaded
  const char* fault;     // fault word of the loop
  std::vector<SimSpiNode> nodes;
};

// Installs the board's loops (none: the verbs answer that there is no
// loop), their registers, hooks and verbs. Node data areas are cleared;
// Fenk modules read about 25 degrees.
void SimSpiLoopsInstall(std::vector<SimSpiLoopSetup> loops);

// Node table and data area: the data area's byte offset of the node with
// that address on loop n (from 1), 0 when there is none.
uint32_t SimSpiNodeData(unsigned loop, unsigned address);

}  // namespace zelplat
