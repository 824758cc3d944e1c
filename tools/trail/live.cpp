// The live read: the kernel's CMOS driver first, /dev/port as the fallback.
#include "tools/trail/live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "platform/cmos.h"
#include "tools/common/error.h"
#include "tools/common/file_kind.h"

namespace pulsetrail {

namespace {

// Opens Path without waiting on it (a FIFO put in the place of a driver
// file would otherwise block until someone writes to it) and keeps it only
// when it is a regular file or a character device: what the kernel's driver
// files and /dev/port are. Returns -1 with errno set when open() refuses;
// -2 with Kind naming what it is when it is something else.
int OpenRegisterFile(const std::string &Path, int Flags, std::string &Kind, struct stat &St) {
  int Fd = ::open(Path.c_str(), Flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) return -1;
  if (::fstat(Fd, &St) != 0 || !(S_ISREG(St.st_mode) || S_ISCHR(St.st_mode))) {
    Kind = FileKindName(St.st_mode);
    ::close(Fd);
    return -2;
  }
  return Fd;
}

// Why a one-byte access at Offset moved no byte: the end of the file, or
// the system's error.
std::string ShortAccess(ssize_t Got, uint16_t Offset) {
  if (Got == 0) return fmt::format("end of file at offset 0x{:X}", Offset);
  return std::strerror(errno);
}

}  // namespace

// Builds the exception and leaves the throw to the caller. EACCES has no case of its own and gets
// the general message with the system's error text.
PortOpenError PortOpenFailure(const std::string &Path, int Code) {
  if (Code == ENOENT) {
    return PortOpenError(
        fmt::format("{}: not present, so the CMOS ports cannot be reached from here", Path), Code);
  }
  if (Code == EPERM) {
    return PortOpenError(
        fmt::format("{}: the kernel refuses port access (EPERM): kernel lockdown, which Secure "
                    "Boot turns on, forbids /dev/port",
                    Path),
        Code);
  }
  return PortOpenError(
      fmt::format("{}: cannot open for port access: {}", Path, std::strerror(Code)), Code);
}

DevicePortIo::DevicePortIo(std::string Path) : Path_(std::move(Path)) {
  // Opened for writing as well: selecting a register is a write to the index
  // port.
  std::string Kind;
  struct stat St {};
  Fd_ = OpenRegisterFile(Path_, O_RDWR, Kind, St);
  if (Fd_ == -2) {
    throw PortOpenError(
        fmt::format("{}: is {}, not a port device (a character device)", Path_, Kind), ENODEV);
  }
  if (Fd_ < 0) {
    throw PortOpenFailure(Path_, errno);
  }
  // A file standing in for the device must reach the data port: an index
  // write past its end would only make it longer.
  if (S_ISREG(St.st_mode) && St.st_size <= CMOS_EXT_DATA_PORT) {
    ::close(Fd_);
    Fd_ = -1;
    throw PortOpenError(fmt::format("{}: {} bytes, the end of the file comes before port 0x{:02X}",
                                    Path_, St.st_size, CMOS_EXT_DATA_PORT),
                        ENODEV);
  }
}

DevicePortIo::~DevicePortIo() {
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
}

void DevicePortIo::Write8(uint16_t Port, uint8_t Value) {
  ssize_t Put = ::pwrite(Fd_, &Value, 1, Port);
  if (Put != 1) {
    throw FileError(Path_, Port,
                    fmt::format("cannot write port 0x{:02X}: {}", Port, ShortAccess(Put, Port)));
  }
}

uint8_t DevicePortIo::Read8(uint16_t Port) {
  uint8_t Value = 0;
  ssize_t Got = ::pread(Fd_, &Value, 1, Port);
  if (Got != 1) {
    throw FileError(Path_, Port,
                    fmt::format("cannot read port 0x{:02X}: {}", Port, ShortAccess(Got, Port)));
  }
  return Value;
}

// The data port returns whichever register was selected last, so each read needs its own index
// write just before it. Nothing here stops other code from selecting a register in between;
// ReadSteadyBank deals with that.
TrailBank ReadExtendedBank(PortIo &Ports) {
  TrailBank Bank{};
  for (size_t I = 0; I < Bank.size(); ++I) {
    Ports.Write8(CMOS_EXT_INDEX_PORT, static_cast<uint8_t>(0x80 + I));
    Bank[I] = Ports.Read8(CMOS_EXT_DATA_PORT);
  }
  return Bank;
}

// Only neighbouring passes are compared. Contents A, B, B return on the third pass, while A, B, A,
// B throw although each was seen twice. An undisturbed bank costs two passes.
TrailBank ReadSteadyBank(PortIo &Ports) {
  constexpr int PASSES = 4;
  TrailBank Previous = ReadExtendedBank(Ports);
  for (int Pass = 1; Pass < PASSES; ++Pass) {
    TrailBank Next = ReadExtendedBank(Ports);
    if (Next == Previous) {
      return Next;
    }
    Previous = Next;
  }
  throw Error(fmt::format(
      "--live: no two of {} reads in a row of the extended CMOS registers agreed; something else "
      "is using ports 0x72/0x73, try again",
      PASSES));
}

std::string ReadDriverBank(const std::string &Path, TrailBank &Bank) {
  std::string Kind;
  struct stat St {};
  int Fd = OpenRegisterFile(Path, O_RDONLY, Kind, St);
  if (Fd == -2) {
    return fmt::format("{}: is {}, not the driver's file", Path, Kind);
  }
  if (Fd < 0) {
    int Code = errno;
    if (Code == ENOENT || Code == ENOTDIR) {
      return fmt::format("{}: not present", Path);
    }
    if (Code == EACCES) {
      return fmt::format("{}: cannot be read without root", Path);
    }
    return fmt::format("{}: cannot open: {}", Path, std::strerror(Code));
  }
  // One read of the whole file: the driver holds the kernel's RTC lock for
  // it, so the registers come as one consistent picture. A driver that
  // returns less per call is read on until the end.
  std::array<uint8_t, 0x100> Bytes{};
  size_t Size = 0;
  while (Size < Bytes.size()) {
    ssize_t Got = ::pread(Fd, Bytes.data() + Size, Bytes.size() - Size, static_cast<off_t>(Size));
    if (Got < 0) {
      int Code = errno;
      ::close(Fd);
      return fmt::format("{}: offset 0x{:X}: cannot read: {}", Path, Size, std::strerror(Code));
    }
    if (Got == 0) {
      break;
    }
    Size += static_cast<size_t>(Got);
  }
  ::close(Fd);
  if (Size < CMOS_DRIVER_UPPER_SIZE) {
    std::string Reach = Size == 0
                            ? "no register at all"
                            : fmt::format("registers 0x{:02X}-0x{:02X}", CMOS_DRIVER_FIRST_REGISTER,
                                          CMOS_DRIVER_FIRST_REGISTER + Size - 1);
    return fmt::format(
        "{}: {} bytes, {}: this kernel's driver does not reach registers 0x80\u20130xFF", Path,
        Size, Reach);
  }
  for (size_t I = 0; I < Bank.size(); ++I) {
    Bank[I] = Bytes[0x80 + I - CMOS_DRIVER_FIRST_REGISTER];
  }
  return "";
}

// IsRoot matters only for the ports; the driver files are tried regardless and report a permission
// problem themselves.
LiveTrail ReadLiveTrail(const LiveSources &Sources, bool IsRoot) {
  LiveTrail Live;
  // The driver first: it works under kernel lockdown and takes the RTC lock
  // the kernel's own clock code takes, so it never interleaves with it.
  std::vector<std::string> DriverProblems;
  for (const auto &Path : Sources.DriverFiles) {
    std::string Problem = ReadDriverBank(Path, Live.Bank);
    // The first file that serves ends the search. Its single read is taken as it is, without the
    // repeated passes used for the ports.
    if (Problem.empty()) {
      Live.Read = {
          true, Path, Sources.PortDevice,
          "not needed: the driver reached the registers (it works under kernel lockdown and "
          "never races the kernel's clock code)"};
      return Live;
    }
    DriverProblems.push_back(Problem);
  }
  // A file that is there but cannot serve says most; when none is there,
  // the driver is missing altogether.
  std::string DriverFile =
      Sources.DriverFiles.empty() ? std::string() : Sources.DriverFiles.front();
  std::string DriverWhy;
  // Every file has failed by now and left one problem, so both lists share their indexes. The
  // first problem other than absence is kept, together with its file.
  for (size_t I = 0; I < DriverProblems.size() && DriverWhy.empty(); ++I) {
    if (!DriverProblems[I].ends_with(": not present")) {
      DriverFile = Sources.DriverFiles[I];
      DriverWhy = DriverProblems[I];
    }
  }
  // Still empty when each listed file was absent or none was listed.
  if (DriverWhy.empty()) {
    std::string Files;
    for (const auto &Path : Sources.DriverFiles) {
      Files += (Files.empty() ? "" : ", ") + Path;
    }
    DriverWhy = fmt::format(
        "not present ({}): the rtc-cmos driver is not loaded or offers no NVRAM", Files);
  }

  // Returns the error for the caller to throw. It captures DriverWhy by reference and so relies on
  // the driver's reason being settled above.
  auto Refuse = [&](const std::string &PortWhy) {
    return Error(fmt::format(
        "--live: neither way to the CMOS works: the kernel's driver: {}; the ports: {}. "
        "Read a saved dump with --cmos FILE instead",
        DriverWhy, PortWhy));
  };
  // Checked before the device is opened, so a user without root is told about sudo and not given
  // an open error.
  if (!IsRoot) {
    throw Refuse(fmt::format("{} needs root; run it with sudo", Sources.PortDevice));
  }
  // Declared outside the try block so that the device stays open for the read below. Only a failed
  // open is turned into the combined message; an error during port access passes through
  // unchanged.
  std::unique_ptr<PortIo> Ports;
  try {
    Ports = Sources.OpenPorts ? Sources.OpenPorts(Sources.PortDevice)
                              : std::make_unique<DevicePortIo>(Sources.PortDevice);
  } catch (const PortOpenError &E) {
    throw Refuse(E.what());
  }
  Live.Bank = ReadSteadyBank(*Ports);
  Live.Read = {false, Sources.PortDevice, DriverFile, DriverWhy};
  return Live;
}

// DecodeTrailBank sees only register values, so how they were read is attached afterwards.
TrailReport DecodeLiveTrail(const LiveTrail &Live) {
  TrailReport Report = DecodeTrailBank(Live.Bank, TrailSource::Live);
  Report.Live = Live.Read;
  return Report;
}

}  // namespace pulsetrail
