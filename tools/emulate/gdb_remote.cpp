#include "tools/emulate/gdb_remote.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "tools/common/error.h"

namespace pulsetrail::emu {

namespace {

constexpr uint32_t MAX_MEMORY_PACKET = 0x800;  // bytes per m/M packet
// The qSupported reply gives the packet size in hex, as "PacketSize=1000".
static_assert(GDB_PACKET_SIZE == 0x1000);
static_assert(2 * MAX_MEMORY_PACKET <= GDB_PACKET_SIZE, "an m reply fits in a packet");

std::string Hex(const uint8_t *P, size_t N) {
  std::string Out;
  for (size_t I = 0; I < N; ++I) Out += fmt::format("{:02x}", P[I]);
  return Out;
}

std::string Hex32(uint32_t V) {
  uint8_t B[4] = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  return Hex(B, 4);
}

int Nibble(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> Unhex(const std::string &S) {
  if (S.size() % 2) return std::nullopt;
  std::vector<uint8_t> Out;
  for (size_t I = 0; I < S.size(); I += 2) {
    int H = Nibble(S[I]), L = Nibble(S[I + 1]);
    if (H < 0 || L < 0) return std::nullopt;
    Out.push_back(uint8_t(H << 4 | L));
  }
  return Out;
}

std::optional<uint32_t> Number(const std::string &S) {
  if (S.empty() || S.size() > 8) return std::nullopt;
  uint32_t V = 0;
  for (char C : S) {
    int N = Nibble(C);
    if (N < 0) return std::nullopt;
    V = V << 4 | uint32_t(N);
  }
  return V;
}

// "addr,len" (and what follows a ':' when Rest is given).
bool AddressLength(const std::string &S, uint32_t &Address, uint32_t &Length) {
  size_t Comma = S.find(',');
  if (Comma == std::string::npos) return false;
  auto A = Number(S.substr(0, Comma)), L = Number(S.substr(Comma + 1));
  if (!A || !L) return false;
  Address = *A;
  Length = *L;
  return true;
}

uint32_t Little32(const uint8_t *P) { return P[0] | P[1] << 8 | P[2] << 16 | uint32_t(P[3]) << 24; }

// The target description the debugger asks for when it connects: the
// architecture alone, so it takes its own 32-bit register layout (the 'g'
// packet gives the first 16 of it, x87 and SSE are reported unavailable)
// without being told "set architecture i386" first.
constexpr std::string_view TARGET_XML =
    "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
    "<target version=\"1.0\"><architecture>i386</architecture></target>";
constexpr std::string_view TARGET_XML_READ = "qXfer:features:read:target.xml:";

constexpr std::string_view LIBRARIES_READ = "qXfer:libraries-svr4:read::";

// An object the debugger reads in pieces ("...:OFFSET,LENGTH"): the piece
// asked for, "m" when more follows and "l" for the last, its '$', '#', '}'
// and '*' escaped as the framing needs; E00 for a bad range.
std::string XferPiece(std::string_view Object, const std::string &Range) {
  uint32_t Offset, Length;
  if (!AddressLength(Range, Offset, Length)) return "E00";
  if (Offset > Object.size()) return "E00";
  std::string_view Piece = Object.substr(Offset, Length);
  std::string Out = Offset + Piece.size() >= Object.size() ? "l" : "m";
  for (char C : Piece) {
    if (C == '$' || C == '#' || C == '}' || C == '*') {
      Out += '}';
      C = char(C ^ 0x20);
    }
    Out += C;
  }
  return Out;
}

// A file name as an XML attribute value.
std::string XmlAttribute(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&apos;"; break;
      default: Out += C;
    }
  }
  return Out;
}

}  // namespace

uint8_t GdbChecksum(const std::string &Payload) {
  uint8_t Sum = 0;
  for (char C : Payload) Sum = uint8_t(Sum + uint8_t(C));
  return Sum;
}

std::string GdbPacket(const std::string &Payload) {
  // '$', '#', '}' and '*' in a reply would break the framing; the replies
  // built here are hex and fixed words, and the objects read in pieces
  // (where file names may hold them) are escaped as they are cut.
  return fmt::format("${}#{:02x}", Payload, GdbChecksum(Payload));
}

std::string GdbProtocol::StopReply() const {
  return LibraryStop ? fmt::format("T{:02x}library:;", StopSignal)
                     : fmt::format("S{:02x}", StopSignal);
}

void GdbProtocol::AddLibraries(const std::vector<GdbLibrary> &Added) {
  for (const GdbLibrary &L : Added) {
    if (Libraries.size() == LIBRARY_LIMIT) break;
    Libraries.push_back(L);
  }
  // The list as the dynamic loader of a System V target gives it: each
  // library with its load offset (l_addr, two's complement for one below
  // the file's addresses); lm tells the entries apart, l_ld is not used.
  LibraryXml = "<library-list-svr4 version=\"1.0\">";
  for (size_t I = 0; I < Libraries.size(); ++I) {
    LibraryXml += fmt::format(
        "<library name=\"{}\" lm=\"0x{:x}\" l_addr=\"0x{:x}\" l_ld=\"0x0\" lmid=\"0x0\"/>",
        XmlAttribute(Libraries[I].Path), I + 1, uint64_t(Libraries[I].Offset));
  }
  LibraryXml += "</library-list-svr4>";
  NewLibraries = !Added.empty();
}

std::string GdbProtocol::Handle(const std::string &P, GdbTarget &T,
                                std::optional<GdbResume> &Resume) {
  if (P.empty()) return "";
  switch (P[0]) {
    case '?': return StopReply();
    case 'g': {
      std::string Out;
      for (int R = 0; R < GDB_REGISTER_COUNT; ++R) Out += Hex32(T.Register(R));
      return Out;
    }
    case 'G': {
      auto B = Unhex(P.substr(1));
      if (!B || B->size() < 4 * GDB_REGISTER_COUNT) return "E01";
      for (int R = 0; R < GDB_REGISTER_COUNT; ++R) T.SetRegister(R, Little32(B->data() + 4 * R));
      return "OK";
    }
    case 'p': {
      auto N = Number(P.substr(1));
      if (!N) return "E01";
      // Registers past the general ones (x87, SSE) are not there.
      if (*N >= GDB_REGISTER_COUNT) return "E00";
      return Hex32(T.Register(int(*N)));
    }
    case 'P': {
      size_t Eq = P.find('=');
      auto N = Number(P.substr(1, Eq == std::string::npos ? 0 : Eq - 1));
      auto B = Eq == std::string::npos ? std::nullopt : Unhex(P.substr(Eq + 1));
      if (!N || !B || B->size() != 4 || *N >= GDB_REGISTER_COUNT) return "E01";
      T.SetRegister(int(*N), Little32(B->data()));
      return "OK";
    }
    case 'm': {
      uint32_t A, L;
      if (!AddressLength(P.substr(1), A, L)) return "E01";
      L = std::min(L, MAX_MEMORY_PACKET);
      std::vector<uint8_t> B(L);
      // A read that runs into unmapped memory gives what could be read.
      uint32_t Got = 0;
      while (Got < L && T.ReadMemory(A + Got, &B[Got], 1)) ++Got;
      if (Got == 0 && L != 0) return "E14";
      return Hex(B.data(), Got);
    }
    case 'M': {
      size_t Colon = P.find(':');
      uint32_t A, L;
      if (Colon == std::string::npos || !AddressLength(P.substr(1, Colon - 1), A, L)) return "E01";
      auto B = Unhex(P.substr(Colon + 1));
      if (!B || B->size() != L) return "E01";
      return T.WriteMemory(A, B->data(), L) ? "OK" : "E14";
    }
    case 'Z':
    case 'z': {
      // Z0 software, Z1 hardware: both are an address to stop at.
      if (P.size() < 3 || (P[1] != '0' && P[1] != '1') || P[2] != ',') return "";
      size_t Comma = P.find(',', 3);
      auto A = Number(P.substr(3, Comma == std::string::npos ? std::string::npos : Comma - 3));
      if (!A) return "E01";
      if (P[0] == 'Z')
        Breakpoints.insert(*A);
      else
        Breakpoints.erase(*A);
      return "OK";
    }
    case 'c':
    case 's': {
      if (P.size() > 1) {
        auto A = Number(P.substr(1));
        if (!A) return "E01";
        T.SetRegister(GDB_EIP, *A);
      }
      Resume = P[0] == 'c' ? GdbResume::Continue : GdbResume::Step;
      return "";
    }
    case 'k': Resume = GdbResume::Kill; return "";
    case 'D': Resume = GdbResume::Detach; return "OK";
    case 'H': return "OK";  // one thread
    case 'T': return "OK";  // it is alive
    case 'q':
      if (P.rfind("qSupported", 0) == 0)
        return "PacketSize=1000;qXfer:features:read+;qXfer:libraries-svr4:read+";
      if (P.rfind(TARGET_XML_READ, 0) == 0)
        return XferPiece(TARGET_XML, P.substr(TARGET_XML_READ.size()));
      if (P.rfind(LIBRARIES_READ, 0) == 0) {
        return XferPiece(Libraries.empty() ? "<library-list-svr4 version=\"1.0\"/>" : LibraryXml,
                         P.substr(LIBRARIES_READ.size()));
      }
      if (P.rfind("qXfer:libraries-svr4:read:", 0) == 0) return "E00";
      if (P.rfind("qXfer:features:read:", 0) == 0) return "E00";
      if (P == "qAttached") return "1";
      if (P == "qC") return "QC1";
      if (P == "qfThreadInfo") return "m1";
      if (P == "qsThreadInfo") return "l";
      if (P == "qOffsets") return "Text=0;Data=0;Bss=0";
      if (P.rfind("qSymbol", 0) == 0) return "OK";
      if (P.rfind("qRcmd,", 0) == 0) {
        auto Command = Unhex(P.substr(6));
        if (!Command) return "E01";
        std::string Text = T.Monitor(std::string(Command->begin(), Command->end()));
        return Text.empty() ? "OK"
                            : Hex(reinterpret_cast<const uint8_t *>(Text.data()), Text.size());
      }
      return "";
    default: return "";  // not supported: the empty reply
  }
}

GdbServer::GdbServer(uint16_t Port) {
  Listener = ::socket(AF_INET, SOCK_STREAM, 0);
  if (Listener < 0) throw Error(fmt::format("cannot open a socket: {}", std::strerror(errno)));
  int One = 1;
  ::setsockopt(Listener, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(Port);
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(Listener, reinterpret_cast<sockaddr *>(&A), sizeof A) != 0 ||
      ::listen(Listener, 1) != 0) {
    int E = errno;
    ::close(Listener);
    throw Error(fmt::format("cannot listen on 127.0.0.1:{}: {}", Port, std::strerror(E)));
  }
  socklen_t Len = sizeof A;
  ::getsockname(Listener, reinterpret_cast<sockaddr *>(&A), &Len);
  BoundPort = ntohs(A.sin_port);
}

GdbServer::~GdbServer() {
  if (Client >= 0) ::close(Client);
  if (Listener >= 0) ::close(Listener);
}

void GdbServer::Accept() {
  Client = ::accept(Listener, nullptr, nullptr);
  if (Client < 0)
    throw Error(fmt::format("accepting the debugger failed: {}", std::strerror(errno)));
  int One = 1;
  ::setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
  IsConnected = true;
}

std::optional<std::string> GdbServer::ReadPacket() {
  while (true) {
    if (InAt == InEnd) {
      ssize_t N;
      do N = ::recv(Client, In.data(), In.size(), 0);
      while (N < 0 && errno == EINTR);
      if (N <= 0) return std::nullopt;
      InAt = 0;
      InEnd = size_t(N);
    }
    // A break (0x03) while running is not looked for: the target only
    // listens at a stop, where it is stopped already.
    while (InAt < InEnd) {
      std::optional<GdbFrame> F = Reader.Take(In[InAt++]);
      if (!F) continue;
      switch (F->What) {
        case GdbFrame::Kind::Packet: ::send(Client, "+", 1, MSG_NOSIGNAL); return F->Payload;
        case GdbFrame::Kind::BadChecksum: ::send(Client, "-", 1, MSG_NOSIGNAL); break;
        case GdbFrame::Kind::TooLong: {
          // Taken, and answered with an error: asked again, the client would
          // only send the same packet.
          const std::string Refusal = "+" + GdbPacket("E01");
          ::send(Client, Refusal.data(), Refusal.size(), MSG_NOSIGNAL);
          break;
        }
      }
    }
  }
}

void GdbServer::Send(const std::string &Payload) {
  std::string Packet = GdbPacket(Payload);
  ::send(Client, Packet.data(), Packet.size(), MSG_NOSIGNAL);
  // The acknowledgement is read with the next packet: everything before a
  // '$' is skipped there.
}

GdbResume GdbServer::Stop(GdbTarget &Target, int Signal) {
  const bool Libraries = Protocol.LibrariesChanged();
  GdbResume R = Serve(Target, Signal, Libraries);
  // A stop that told of new libraries comes before the instruction at it
  // has run: a breakpoint the debugger set there from their symbols is hit
  // now, as it would have been had they been known before.
  if (Libraries && R == GdbResume::Continue && Protocol.Breakpoint(Target.Register(GDB_EIP))) {
    R = Serve(Target, Signal, false);
  }
  return R;
}

GdbResume GdbServer::Serve(GdbTarget &Target, int Signal, bool Libraries) {
  Protocol.SetStop(Signal, Libraries);
  if (Pending) Send(Protocol.StopReply());
  Pending = false;
  while (true) {
    std::optional<std::string> P = ReadPacket();
    if (!P) {
      IsConnected = false;
      return GdbResume::Detach;
    }
    std::optional<GdbResume> Resume;
    std::string Reply = Protocol.Handle(*P, Target, Resume);
    if (!Resume || *Resume == GdbResume::Detach) Send(Reply);
    if (Resume) {
      Stepping = *Resume == GdbResume::Step;
      Pending = *Resume == GdbResume::Continue || *Resume == GdbResume::Step;
      if (*Resume == GdbResume::Kill || *Resume == GdbResume::Detach) IsConnected = false;
      return *Resume;
    }
  }
}

void GdbServer::Exited(uint8_t Code) {
  if (IsConnected) Send(fmt::format("W{:02x}", Code));
  IsConnected = false;
}

void GdbServer::Killed(int Signal) {
  if (IsConnected) Send(fmt::format("X{:02x}", Signal));
  IsConnected = false;
}

}  // namespace pulsetrail::emu
