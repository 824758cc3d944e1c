// Runs the built `pulsetrail` as a user runs it: standard input from
// /dev/null, standard output and error kept, optionally as the user nobody.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cli {

namespace fs = std::filesystem;

constexpr uid_t NOBODY = 65534;
// The child could not become nobody or reach the program as nobody.
constexpr int CANNOT_RUN_AS_NOBODY = 126;

struct Outcome {
  bool Exited = false;  // false: killed by a signal
  int Status = -1;
  std::string Out;
  std::string Err;
};

inline std::string Slurp(const fs::path &P) {
  std::ifstream In(P, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

// Starts the program with Args, its output going to files in Scratch; with
// DropToNobody the child gives up root first, so that permissions apply.
inline pid_t StartTool(const std::vector<std::string> &Args, const fs::path &Scratch,
                       bool DropToNobody = false) {
  std::vector<char *> Argv;
  std::string Program = PT_PULSETRAIL_BINARY;
  Argv.push_back(Program.data());
  std::vector<std::string> Copy = Args;
  for (std::string &A : Copy) Argv.push_back(A.data());
  Argv.push_back(nullptr);
  const int OutFd =
      ::open((Scratch / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int ErrFd =
      ::open((Scratch / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t Pid = ::fork();
  if (Pid == 0) {
    const int In = ::open("/dev/null", O_RDONLY);
    ::dup2(In, 0);
    ::dup2(OutFd, 1);
    ::dup2(ErrFd, 2);
    if (DropToNobody &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
      ::_exit(CANNOT_RUN_AS_NOBODY);
    }
    ::execv(Program.c_str(), Argv.data());
    // As nobody the program may be out of reach (a checkout inside a folder
    // closed to other users); that is "cannot run as nobody", not a result.
    ::_exit(DropToNobody ? CANNOT_RUN_AS_NOBODY : 127);
  }
  ::close(OutFd);
  ::close(ErrFd);
  return Pid;
}

// Waits for the program; one still running after Seconds is killed, and
// shows as killed by SIGKILL (a read that blocked, a run that hung).
inline Outcome WaitTool(pid_t Pid, const fs::path &Scratch, int Seconds = 60) {
  Outcome O;
  int Wait = 0;
  for (int Tick = 0; ::waitpid(Pid, &Wait, WNOHANG) == 0; ++Tick) {
    if (Tick == Seconds * 100) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, &Wait, 0);
      break;
    }
    ::usleep(10000);
  }
  O.Exited = WIFEXITED(Wait);
  O.Status = O.Exited ? WEXITSTATUS(Wait) : WTERMSIG(Wait);
  O.Out = Slurp(Scratch / "stdout.txt");
  O.Err = Slurp(Scratch / "stderr.txt");
  return O;
}

inline Outcome RunTool(const std::vector<std::string> &Args, const fs::path &Scratch,
                       bool DropToNobody = false) {
  return WaitTool(StartTool(Args, Scratch, DropToNobody), Scratch);
}

}  // namespace cli
