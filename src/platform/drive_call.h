// The one way a call on a drive fails, for both builds: the listings (on drives that may hold a
// call for good, through the I/O queue) and the checks of the drives' roots.
//
// - A call records what failed (DriveCall::Fail: the system's code and what was asked), and its
//   caller raises it, as the SystemError every listing fails with. A call on an I/O thread may be
//   left behind by its caller, so it names no node: the caller adds the path.
// - A listing on a drive that passed its bound once fails at once, without a turn, a thread or
//   what the call would hold; one whose request passes the bound fails and marks the drive, so
//   that every later listing on it fails at once (CallOnDrive).
// - The checks of the drives' roots are calls of this kind too (platform/root_checks.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/io_queue.h"
#include "platform/system_error.h"

namespace trovik::platform {

class DriveCall : public IoCall {
 public:
  // Records the failure of a request: the system's code, and what was asked, which the path
  // follows in the raised error ("cannot open directory "). The first failure recorded stays.
  void Fail(std::uint32_t code, const char* what) {
    if (code_ != 0) return;
    code_ = code == 0 ? 1 : code;
    what_ = what;
  }
  bool Failed() const { return code_ != 0; }
  std::uint32_t Code() const { return code_; }
  // Throws what Fail recorded, naming path; nothing when the call did not fail.
  void RaiseFailure(const std::string& path) const {
    if (code_ != 0) throw SystemError(code_, what_ + path);
  }

 private:
  std::uint32_t code_ = 0;
  const char* what_ = "";
};

// Runs the call make() gives on queue's I/O thread, within drive's bound per request: a drive
// already stuck fails at once, before make() is asked (so nothing the call would hold is taken),
// and so does a call whose request passes the bound, which marks the drive. The turn comes before
// the call is made, so a drive at its most calls in flight holds none of what its calls would
// hold. path() names the directory in the error. Returns the call once it is done; what it
// recorded is the caller's to raise.
template <class Call, class Make, class Path>
std::shared_ptr<Call> CallOnDrive(IoQueue& queue, DriveHealth& drive, Make make, Path path) {
  auto stuck = [&] {
    return SystemError(TimedOutCode(), "no answer earlier from the drive of " + path());
  };
  if (drive.Stuck()) throw stuck();
  DriveTurn turn = drive.AwaitTurn();
  if (!turn) throw stuck();
  std::shared_ptr<Call> call = make();
  if (drive.Stuck()) throw stuck();
  GiveTurn(*call, std::move(turn));
  if (queue.Call(call, drive.Bound(), &drive) == IoOutcome::TimedOut) {
    throw SystemError(TimedOutCode(), "no answer from " + path());
  }
  return call;
}

}  // namespace trovik::platform
