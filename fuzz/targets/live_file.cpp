// Fuzzes the live reader's file handling: the input is put in a file that
// stands in for the kernel's CMOS driver file and for /dev/port. The driver
// read must serve exactly when the file reaches register 0xFF and then give
// the file's bytes of registers 0x80-0xFF; the port read must refuse a file
// that ends before the data port and otherwise read a steady bank.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/targets/parser_check.h"
#include "tools/trail/live.h"

namespace {

using namespace pulsetrail;

const std::string &Scratch() {
  static const std::string Path = [] {
    const char *Dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    return std::string(Dir ? Dir : "/tmp") + "/fuzz-live-" + std::to_string(::getpid());
  }();
  return Path;
}

void Put(const uint8_t *Data, size_t Size) {
  int Fd = ::open(Scratch().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) std::abort();
  for (size_t Done = 0; Done < Size;) {
    ssize_t N = ::write(Fd, Data + Done, Size - Done);
    if (N <= 0) std::abort();
    Done += size_t(N);
  }
  ::close(Fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Put(Data, Size);
  TrailBank Bank{};
  const std::string Problem = ReadDriverBank(Scratch(), Bank);
  const bool Reaches = Size >= CMOS_DRIVER_UPPER_SIZE;
  if (Problem.empty() != Reaches)
    fuzz::Broken("the driver read serves a file it should not", Problem);
  if (Reaches) {
    for (size_t I = 0; I < Bank.size(); ++I) {
      if (Bank[I] != Data[0x80 + I - CMOS_DRIVER_FIRST_REGISTER]) {
        fuzz::Broken("the driver read gave another register", std::to_string(I));
      }
    }
  } else if (Problem.find(Scratch()) == std::string::npos) {
    fuzz::Broken("the driver's refusal does not name the file", Problem);
  }
  try {
    DevicePortIo Ports(Scratch());
    if (Size <= 0x73) fuzz::Broken("a port file ending before the data port was opened", "");
    // Every data read of the stand-in answers with its byte at 0x73.
    const TrailBank Steady = ReadSteadyBank(Ports);
    for (uint8_t B : Steady) {
      if (B != Data[0x73]) fuzz::Broken("the port read gave another byte", "");
    }
  } catch (const PortOpenError &E) {
    if (Size > 0x73) fuzz::Broken("a port file reaching the data port was refused", E.what());
  }
  return 0;
}
