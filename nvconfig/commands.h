// The commands of nvconfig, each on the parsed command line.
#pragma once

#include "nvconfig/partition_session.h"
#include "nvconfig/system.h"
#include "toolkit/io/exit_status.h"

namespace nvconfig {

// Exit statuses, both tools' (toolkit/io): kFound when verify finds damage, get,
// print or lock a record missing, recover nothing it may write; kDamaged
// when get, print or lock read a damaged block.
using toolkit::kDamaged;
using toolkit::kFailed;
using toolkit::kFound;
using toolkit::kOk;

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
