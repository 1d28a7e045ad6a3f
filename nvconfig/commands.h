// The commands of nvconfig, each on the parsed command line.
#pragma once

#include "nvconfig/partition_session.h"
#include "nvconfig/system.h"

namespace nvconfig {

// Exit statuses, as the image tool's, and one for damage.
inline constexpr int kOk = 0;
inline constexpr int kFound = 1;  // verify: damage; get, print, lock: a record is missing
inline constexpr int kFailed = 2;
inline constexpr int kDamaged = 3;  // get, print, lock: the block is damaged; what they print may be wrong

enum class Format { Env, Dump };

struct Options {
  char** args = nullptr;  // the arguments after the command
  int count = 0;
  Format format = Format::Env;
  bool raw = false;  // get: a value's own bytes; show --format dump: the device's lines as they are
  bool hex = false;  // get: numbers in hexadecimal
  bool force = false;
  bool dry_run = false;  // recover: says what it would do
  int add_type = 0;  // set, apply: missing records of KEY=VALUE lines get this type
  unsigned wait_seconds = kDefaultWaitSeconds;
  // The journal's directory: --journal DIR, else journal= of the settings
  // file; nullptr when none is named.
  const char* journal = nullptr;
  const char* image = nullptr;  // --image FILE
  // The partition the command reads or changes: the unit's, or with
  // --image a saved image in its place.
  const Partition* partition = nullptr;
  // The partition as the journal's records name it: its path, shortened
  // for an image whose full path is longer than a record holds.
  const char* journal_name = nullptr;
  System* system = nullptr;
};

int show(const Options& options);
int get(const Options& options);
int print(const Options& options);
int set(const Options& options);
int apply(const Options& options);
int remove(const Options& options);
int lock(const Options& options);
int verify(const Options& options);
int backup(const Options& options);
int restore(const Options& options);
int recover(const Options& options);
int init_journal(const Options& options);

}  // namespace nvconfig
