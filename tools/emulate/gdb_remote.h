// The GDB remote serial protocol for the emulated IA-32 platform: packets
// over one TCP connection on localhost, answered at each stop of the code
// (the first instruction, a breakpoint, a single step) from the machine's
// registers and memory. Software breakpoints are kept here and checked by
// address; the image itself is never patched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/emulate/gdb_packet.h"

namespace pulsetrail::emu {

// GDB's i386 register numbers for the 'g' packet.
enum GdbRegister : int {
  GDB_EAX,
  GDB_ECX,
  GDB_EDX,
  GDB_EBX,
  GDB_ESP,
  GDB_EBP,
  GDB_ESI,
  GDB_EDI,
  GDB_EIP,
  GDB_EFLAGS,
  GDB_CS,
  GDB_SS,
  GDB_DS,
  GDB_ES,
  GDB_FS,
  GDB_GS,
  GDB_REGISTER_COUNT
};

// What a stop exposes of the machine.
class GdbTarget {
 public:
  virtual ~GdbTarget() = default;
  virtual uint32_t Register(int Number) = 0;
  virtual void SetRegister(int Number, uint32_t Value) = 0;
  virtual bool ReadMemory(uint32_t Address, uint8_t *Out, uint32_t Size) = 0;
  virtual bool WriteMemory(uint32_t Address, const uint8_t *Data, uint32_t Size) = 0;
  // The text GDB's `monitor COMMAND` shows (the emulator's own view, read
  // without the debugger's register numbering).
  virtual std::string Monitor(const std::string &Command) {
    return "unknown monitor command: " + Command + "\n";
  }
};

enum class GdbResume : uint8_t { Continue, Step, Kill, Detach };

// A symbol file the debugger is to load while the run goes on (the symbols
// of a module copied to where it runs again), moved by Offset: where the
// code runs less where the file puts it.
struct GdbLibrary {
  std::string Path;  // absolute
  int64_t Offset = 0;
};

// The packets' meaning, without the transport: one payload in, one reply
// out. Resume is set when the payload resumes the target (no reply is sent
// then until the next stop).
class GdbProtocol {
 public:
  std::string Handle(const std::string &Payload, GdbTarget &Target,
                     std::optional<GdbResume> &Resume);
  // "S05", "S0B", ...; "T05library:;" for a stop that tells of new
  // libraries (the debugger reads the list again and resumes by itself).
  std::string StopReply() const;
  void SetStop(int Signal, bool Libraries = false) {
    StopSignal = Signal;
    LibraryStop = Libraries;
    if (Libraries) NewLibraries = false;
  }
  bool Breakpoint(uint32_t Address) const { return Breakpoints.count(Address) != 0; }
  bool HasBreakpoints() const { return !Breakpoints.empty(); }
  // Libraries join the list the debugger reads (qXfer:libraries-svr4),
  // which it is told of at the next stop.
  void AddLibraries(const std::vector<GdbLibrary> &Added);
  bool LibrariesChanged() const { return NewLibraries; }
  // The most libraries the list holds: one run copies each module once.
  static constexpr size_t LIBRARY_LIMIT = 1024;

 private:
  std::set<uint32_t> Breakpoints;
  std::vector<GdbLibrary> Libraries;
  std::string LibraryXml;  // the list as the debugger reads it
  int StopSignal = 5;      // SIGTRAP
  bool LibraryStop = false, NewLibraries = false;
};

// Framing: "$payload#checksum", acknowledged with '+'.
std::string GdbPacket(const std::string &Payload);
uint8_t GdbChecksum(const std::string &Payload);

// The server: listens on 127.0.0.1:Port, one client.
class GdbServer {
 public:
  // Throws Error when the port cannot be bound.
  explicit GdbServer(uint16_t Port);
  ~GdbServer();
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  uint16_t Port() const { return BoundPort; }
  bool Connected() const { return IsConnected; }
  // Waits for the client to connect.
  void Accept();
  // True when the code at Address must stop: a breakpoint, or a step asked.
  bool ShouldStop(uint32_t Address) const {
    return IsConnected && (Stepping || Protocol.LibrariesChanged() || Protocol.Breakpoint(Address));
  }
  // Reports a stop with Signal and serves the client until it resumes.
  // Returns Kill or Detach when the client ends the session (Detach also
  // when it hangs up). With new libraries, the stop tells of them first.
  GdbResume Stop(GdbTarget &Target, int Signal);
  // Symbol files for the debugger to load: the run stops for it at the next
  // instruction, before that instruction runs.
  void AddLibraries(const std::vector<GdbLibrary> &Added) { Protocol.AddLibraries(Added); }
  // The run ended: "W" with the code, or "X" with a signal for a fault.
  void Exited(uint8_t Code);
  void Killed(int Signal);

 private:
  // The next packet with the right checksum, read through a fixed buffer:
  // a connection holds at most the buffer and one packet's payload.
  std::optional<std::string> ReadPacket();
  GdbResume Serve(GdbTarget &Target, int Signal, bool Libraries);
  void Send(const std::string &Payload);
  GdbPacketReader Reader;
  std::array<uint8_t, 4096> In{};
  size_t InAt = 0, InEnd = 0;
  int Listener = -1, Client = -1;
  uint16_t BoundPort = 0;
  bool IsConnected = false;
  bool Stepping = false;
  bool Pending = false;  // a resume is waiting for its stop reply
  GdbProtocol Protocol;
};

}  // namespace pulsetrail::emu
