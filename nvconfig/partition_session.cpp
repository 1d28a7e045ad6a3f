/*
 * Wraps the core's load, save and recovery for one partition: PartitionSession takes the
 * partition's lock, opens its device anew for each load, save or recover, and closes it on release
 * or destruction. Failures the core reports through a MessageSink are caught by CoreFailure and
 * said in nvconfig's words. save and recover run under SignalsHeldBack, which blocks every signal
 * that can be blocked while it lives and, when one came that would end the program, leaves it
 * blocked so the command's status stands.
 */
#include "nvconfig/partition_session.h"

#include <cerrno>
#include <cstring>

#include "nvconfig/output.h"
#include "toolkit/io/diagnostic.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Escaped;
using toolkit::SystemError;
namespace {

// Why the core's load or save failed, kept for a message of our own.
struct CoreFailure {
  nvstore::Message message{nvstore::MessageKind::OpenFailed, 0, 0, {}};
  bool failed = false;
  nvstore::MessageSink sink() {
    // Each message replaces the one before, so the last failure the core reports is the one told.
    return {[](void* self, const nvstore::Message& m) {
              auto& f = *static_cast<CoreFailure*>(self);
              f.message = m;
              f.failed = true;
            },
            this};
  }
};

// What went wrong in a save, in a few words.
void put_save_failure(Diagnostic& out, const nvstore::Message& m) {
  switch (m.kind) {
    case nvstore::MessageKind::UnlockFailed:
      out << "the partition refused to unlock its first erase blocks";
      break;
    case nvstore::MessageKind::EraseFailed:
      out << "the erase failed";
      break;
    case nvstore::MessageKind::WriteFailed:
      out << "the write failed: " << SystemError{m.error};
      break;
    default:
      out << "what was read back is not what was written";
      break;
  }
}

// Why the device could not be opened, and what may help.
void say_cannot_open(const char* path, Access access, int error) {
  Diagnostic message;
  message << "cannot open " << Escaped{path} << (access == Access::Change ? " to change it: " : ": ")
          << SystemError{error};
  // These errors mean the user lacks the permission or the device is read-only, so the hint names
  // the access that was asked for.
  if (error == EACCES || error == EPERM || error == EROFS)
    message << " (run nvconfig as a user who may " << (access == Access::Change ? "write" : "read") << " it)";
}

// Signals that do nothing unless caught: no reason to keep them.
bool ends_the_program(int signal) {
  return signal != SIGCHLD && signal != SIGCONT && signal != SIGURG && signal != SIGWINCH;
}

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGQUIT: return "SIGQUIT";
    case SIGPWR: return "SIGPWR";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    default: return nullptr;
  }
}

// Says that a signal came while `what` was done, which it then did not
// interrupt.
void say_held_signal(SignalsHeldBack& held, const char* what, bool done) {
  // keep_pending leaves the signal blocked past the destructor, so the program ends with its own
  // status and the message only tells what happened.
  const int signal = held.keep_pending();
  if (signal == 0) return;
  Diagnostic message;
  if (const char* name = signal_name(signal))
    message << name;
  else
    message << "signal " << signal;
  message << " came during " << what << ", which " << (done ? "was made" : "failed")
          << "; nvconfig ends with the status of the command, as without it";
}

}  // namespace

SignalsHeldBack::SignalsHeldBack() {
  sigset_t held;
  sigfillset(&held);
  // previous_ keeps the mask from before, which the destructor restores unless keep_pending found
  // a signal.
  sigprocmask(SIG_BLOCK, &held, &previous_);
}

SignalsHeldBack::~SignalsHeldBack() {
  if (!kept_) sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

int SignalsHeldBack::keep_pending() {
  sigset_t pending;
  sigpending(&pending);
  // Scans upward from 1, so with several pending the lowest-numbered is returned; one already
  // blocked before, or one that does nothing by default, is skipped.
  for (int signal = 1; signal < NSIG; ++signal) {
    // One held back before keeps waiting anyway.
    if (sigismember(&pending, signal) == 1 && sigismember(&previous_, signal) == 0 && ends_the_program(signal)) {
      kept_ = true;
      return signal;
    }
  }
  return 0;
}

bool PartitionSession::lock(Access access, unsigned wait_seconds) {
  const char* path = partition_.path;
  // Try carries what the captureless lambdas need through wait_for_lock's context pointer.
  struct Try {
    const Partition& partition;
    Access access;
    unsigned wait_seconds;
  } attempt{partition_, access, wait_seconds};
  const int error = nvstore::wait_for_lock(
      {[](void* context) {
         const auto& t = *static_cast<Try*>(context);
         return t.partition.lock(t.partition.context, t.access);
       },
       &attempt},
      wait_seconds,
      [](void* context) {
        const auto& t = *static_cast<Try*>(context);
        Diagnostic() << "another call is using " << Escaped{t.partition.path} << "; waiting up to " << t.wait_seconds
                     << " s";
      },
      &attempt);
  if (error == 0) return true;
  // EWOULDBLOCK means the lock was still held when the wait ran out; any other error is told as a
  // failure to open the device.
  if (error == EWOULDBLOCK) {
    Diagnostic() << Escaped{path} << " is busy: another call held its lock for " << wait_seconds
              << " s; nothing was done (try again later, or wait longer with --wait SECONDS)";
  } else if (error == ENOSYS) {
    Diagnostic() << "cannot lock " << Escaped{path} << ": " << SystemError{error}
              << " (this kernel was built without file locks, CONFIG_FILE_LOCKING)";
  } else {
    say_cannot_open(path, Access::Read, error);
  }
  // The destructor calls release again, so after a failed lock close runs twice.
  release();
  return false;
}

void PartitionSession::release() { partition_.close(partition_.context); }

bool PartitionSession::load(nvstore::Block& block) {
  CoreFailure failure;
  nvstore::FlashDevice device{};
  if (const int error = partition_.open(partition_.context, Access::Read, &device)) {
    say_cannot_open(partition_.path, Access::Read, error);
    return false;
  }
  // load_block returns 0 on success; otherwise failure holds the last message the core gave.
  if (nvstore::load_block(device, block, scratch_, failure.sink()) == 0) return true;
  Diagnostic message;
  message << "cannot read the block from " << Escaped{partition_.path} << ": ";
  // With no errno, the core found the device shorter than a block, and number is how many bytes it
  // held.
  if (failure.message.error != 0)
    message << SystemError{failure.message.error};
  else
    message << "it ends after " << static_cast<std::uint64_t>(failure.message.number) << " bytes, short of a block of "
            << static_cast<std::uint64_t>(nvstore::kBlockSize);
  return false;
}

nvstore::SaveReport PartitionSession::save(nvstore::Block& block, const nvstore::Block* before,
                                           nvstore::Journal* journal, const char* way_back) {
  CoreFailure failure;
  // Made before the device is opened, so signals wait from the open through journaled_save and the
  // messages below.
  SignalsHeldBack held;
  nvstore::FlashDevice device{};
  if (const int error = partition_.open(partition_.context, Access::Change, &device)) {
    say_cannot_open(partition_.path, Access::Change, error);
    say_held_signal(held, "the save", false);
    // The device never opened, so the flash still holds the old block.
    return {nvstore::SaveResult::SaveFailed, nvstore::FlashLeft::OldBlock, 0};
  }
  const nvstore::SaveReport report = nvstore::journaled_save(device, journal, before, block, scratch_, failure.sink());
  if (report.result == nvstore::SaveResult::SaveFailed) {
    Diagnostic message;
    message << "the save failed: ";
    put_save_failure(message, failure.message);
    message << "; ";
    // The core reports what the flash was left with: the old block, the new one, or one that may
    // be damaged, where the caller's way_back text follows.
    if (report.flash == nvstore::FlashLeft::OldBlock)
      message << Escaped{partition_.path} << " still holds the block it held before";
    else if (report.flash == nvstore::FlashLeft::NewBlock)
      message << Escaped{partition_.path} << " holds the new block all the same ('nvconfig verify' checks it)";
    else
      message << Escaped{partition_.path} << " may hold a damaged block now: " << way_back;
  }
  say_held_signal(held, "the save", report.result == nvstore::SaveResult::Saved);
  return report;
}

nvstore::RecoveryFailure PartitionSession::recover(const nvstore::RecoveryDecision& decision,
                                                   const nvstore::RecoveryInputs& inputs, nvstore::Journal& journal) {
  CoreFailure failure;
  SignalsHeldBack held;
  // Only a write-back needs the device.
  nvstore::FlashDevice device{};
  const bool writes = nvstore::writes_back(decision.recovery);
  // Starts as a failed write-back with 0, so an open failure reports the write-back as the step
  // that failed.
  nvstore::RecoveryFailure result{nvstore::RecoveryStep::WriteBack, 0};
  // Without a write-back, error is 0 and the core runs with the device left zeroed.
  if (const int error = writes ? partition_.open(partition_.context, Access::Change, &device) : 0)
    say_cannot_open(partition_.path, Access::Change, error);
  else
    result = nvstore::carry_out_recovery(decision, inputs, device, journal, scratch_, failure.sink());
  // After an open failure, failure.failed stays false, so only say_cannot_open's message is given.
  if (result.step == nvstore::RecoveryStep::WriteBack && failure.failed) {
    Diagnostic message;
    message << "the write-back failed: ";
    put_save_failure(message, failure.message);
  }
  // Counted as done only when no step failed.
  say_held_signal(held, "recover", result.step == nvstore::RecoveryStep::None);
  return result;
}

}  // namespace nvconfig
