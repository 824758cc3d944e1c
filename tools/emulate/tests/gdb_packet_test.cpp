// The GDB server's packet reading: framing out of any stream of bytes, and
// a connection that cannot be made to hold more than one packet's worth.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/emulate/gdb_packet.h"
#include "tools/emulate/gdb_remote.h"

namespace pulsetrail::emu {
namespace {

using Kind = GdbFrame::Kind;

std::string Framed(const std::string &Payload) { return GdbPacket(Payload); }

// What a stream comes to, frame by frame ("P:payload", "-", "long").
std::vector<std::string> Frames(const std::string &Stream) {
  GdbPacketReader R;
  std::vector<std::string> Out;
  for (char C : Stream) {
    std::optional<GdbFrame> F = R.Take(uint8_t(C));
    EXPECT_LE(R.Held(), GDB_PACKET_SIZE);
    if (!F) continue;
    Out.push_back(F->What == Kind::Packet        ? "P:" + F->Payload
                  : F->What == Kind::BadChecksum ? "-"
                                                 : "long");
  }
  return Out;
}

TEST(GdbPacketReader, FramesOutOfAnyStream) {
  const std::string Full(GDB_PACKET_SIZE, 'a'), Over(GDB_PACKET_SIZE + 1, 'a');
  const struct {
    const char *Label;
    std::string Stream;
    std::vector<std::string> Want;
  } Rows[] = {
      {"one packet", "$?#3f", {"P:?"}},
      {"acknowledgements and a break before it", "++-\x03$g#67", {"P:g"}},
      {"checksum in capitals", "$m1000,4#8E", {"P:m1000,4"}},
      {"two in a row", "$?#3f$g#67", {"P:?", "P:g"}},
      {"wrong checksum", "$?#00", {"-"}},
      {"checksum that is not hex", "$?#zz", {"-"}},
      {"a '$' inside starts again", "$qSupp$?#3f", {"P:?"}},
      {"empty payload", "$#00", {"P:"}},
      {"cut short: nothing yet", "$?#3", {}},
      {"exactly the advertised size", Framed(Full), {"P:" + Full}},
      {"one byte more: refused, then the next one read", Framed(Over) + "$?#3f", {"long", "P:?"}},
      {"never ended, a new packet after it", "$" + Over + Over + "$g#67", {"long", "P:g"}},
  };
  for (const auto &R : Rows) EXPECT_EQ(Frames(R.Stream), R.Want) << R.Label;
}

struct NoTarget : GdbTarget {
  uint32_t Register(int) override { return 0; }
  void SetRegister(int, uint32_t) override {}
  bool ReadMemory(uint32_t, uint8_t *, uint32_t) override { return false; }
  bool WriteMemory(uint32_t, const uint8_t *, uint32_t) override { return false; }
};

class Client {
 public:
  explicit Client(uint16_t Port) {
    Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(Port);
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Ok = ::connect(Fd, reinterpret_cast<sockaddr *>(&A), sizeof A) == 0;
    // A server that never answers fails the test instead of hanging it.
    timeval Patience{10, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Patience, sizeof Patience);
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Patience, sizeof Patience);
  }
  ~Client() { ::close(Fd); }
  bool Send(const std::string &S) {
    for (size_t Done = 0; Done < S.size();) {
      ssize_t N = ::send(Fd, S.data() + Done, S.size() - Done, MSG_NOSIGNAL);
      if (N <= 0) return false;
      Done += size_t(N);
    }
    return true;
  }
  // Reads until Want has arrived (or the server hangs up).
  std::string Expect(const std::string &Want) {
    std::string Got;
    char B[256];
    while (Got.size() < Want.size()) {
      ssize_t N = ::recv(Fd, B, std::min(sizeof B, Want.size() - Got.size()), 0);
      if (N <= 0) break;
      Got.append(B, size_t(N));
    }
    return Got;
  }
  bool Ok = false;

 private:
  int Fd = -1;
};

// Serves one session in a child process, drives it with Session, and
// gives the child's peak RSS in KiB.
template <typename F>
long ServedSession(F &&Session) {
  GdbServer Server(0);
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    Server.Accept();
    NoTarget T;
    while (Server.Connected() && Server.Stop(T, 5) != GdbResume::Detach) {
    }
    ::_exit(0);
  }
  {
    Client C(Server.Port());
    EXPECT_TRUE(C.Ok);
    Session(C);
    EXPECT_TRUE(C.Send(Framed("D")));
    EXPECT_EQ(C.Expect("+" + Framed("OK")), "+" + Framed("OK"));
  }
  int Status = 0;
  rusage Usage{};
  ::wait4(Pid, &Status, 0, &Usage);
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "the server died";
  return Usage.ru_maxrss;
}

TEST(GdbServer, RefusesOverlongPacketsAndStaysBounded) {
  const std::string Stop = "+" + Framed("S05"), Refused = "+" + Framed("E01");
  const long Baseline = ServedSession([&](Client &C) {
    C.Send(Framed("?"));
    EXPECT_EQ(C.Expect(Stop), Stop);
  });
  const long Flooded = ServedSession([&](Client &C) {
    // 32 MiB that never end, then a packet that does.
    ASSERT_TRUE(C.Send("$"));
    const std::string Chunk(1 << 20, 'a');
    for (int I = 0; I < 32; ++I) ASSERT_TRUE(C.Send(Chunk)) << "the server stopped reading";
    EXPECT_EQ(C.Expect(Refused), Refused);
    C.Send(Framed("?"));
    EXPECT_EQ(C.Expect(Stop), Stop) << "not answering after the unterminated payload";
    // A whole 1 MB packet, checksum and all.
    C.Send(Framed(std::string(1000000, 'm')));
    EXPECT_EQ(C.Expect(Refused), Refused);
    C.Send(Framed("?"));
    EXPECT_EQ(C.Expect(Stop), Stop) << "not answering after the 1 MB packet";
  });
  // Holding the payloads would take 32 MiB and more.
  EXPECT_LT(Flooded - Baseline, 4 * 1024) << "KiB more than a session of one small packet";
}

// Symbol files added while the target runs: the next instruction stops to
// tell of them before it runs; a breakpoint the debugger sets there from
// them is hit at once when it resumes, and a step is taken as asked.
TEST(GdbServer, NewLibrariesStopTheNextInstructionBeforeItRuns) {
  struct AtEntry : NoTarget {
    uint32_t Register(int N) override { return N == GDB_EIP ? 0x1000 : 0; }
  };
  for (const bool SetBreakpoint : {true, false}) {
    GdbServer Server(0);
    const pid_t Pid = ::fork();
    if (Pid == 0) {
      // The bridge's part: stop first, run until the copy is made, then ask
      // at each instruction whether to stop (the exit status counts stops).
      Server.Accept();
      AtEntry T;
      int Stops = 0;
      if (Server.Stop(T, 5) != GdbResume::Continue) ::_exit(100);
      if (Server.ShouldStop(0x1000)) ::_exit(101);
      Server.AddLibraries({{"/build/shadowed.debug", 0x1BFF000}});
      for (uint32_t A : {0x1000u, 0x1001u}) {
        if (!Server.ShouldStop(A)) continue;
        ++Stops;
        if (Server.Stop(T, 5) == GdbResume::Detach) ::_exit(102);
      }
      Server.Exited(0);
      ::_exit(Stops);
    }
    {
      Client C(Server.Port());
      ASSERT_TRUE(C.Ok);
      C.Send(Framed("?"));
      EXPECT_EQ(C.Expect("+" + Framed("S05")), "+" + Framed("S05"));
      C.Send(Framed("c"));
      const std::string Told = "+" + Framed("T05library:;");
      EXPECT_EQ(C.Expect(Told), Told);
      if (SetBreakpoint) {
        C.Send(Framed("Z0,1000,1"));
        EXPECT_EQ(C.Expect("+" + Framed("OK")), "+" + Framed("OK"));
        C.Send(Framed("c"));
        // The breakpoint at the instruction not yet run.
        EXPECT_EQ(C.Expect("+" + Framed("S05")), "+" + Framed("S05"));
        C.Send(Framed("c"));
      } else {
        C.Send(Framed("s"));
        // The step runs 0x1000 and stops at the next.
        EXPECT_EQ(C.Expect("+" + Framed("S05")), "+" + Framed("S05"));
        C.Send(Framed("c"));
      }
      EXPECT_EQ(C.Expect("+" + Framed("W00")), "+" + Framed("W00"));
    }
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    ASSERT_TRUE(WIFEXITED(Status));
    // The breakpoint is served within the stop at 0x1000; the step stops
    // once more, at 0x1001.
    EXPECT_EQ(WEXITSTATUS(Status), SetBreakpoint ? 1 : 2)
        << (SetBreakpoint ? "breakpoint" : "step");
  }
}

}  // namespace
}  // namespace pulsetrail::emu
