// The commands of nvconfig, each on the parsed command line.
#pragma once

#include "nvconfig/partition_session.h"
#include "nvconfig/system.h"
#include "nvconfig/workspace.h"
#include "toolkit/io/exit_status.h"

namespace nvconfig {

// Said where a command needs a journal and none is named.
inline constexpr char kNoJournalNamed[] = "no journal is named (--journal DIR, or journal=DIR in /etc/nvstore.conf)";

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

// Each returns the exit status, working in `blocks`. By family:
// commands/reading.cpp
int show(const Options& options, Workspace& blocks);
int get(const Options& options, Workspace& blocks);
int print(const Options& options, Workspace& blocks);
// commands/changing.cpp
int set(const Options& options, Workspace& blocks);
int apply(const Options& options, Workspace& blocks);
int remove(const Options& options, Workspace& blocks);
int lock(const Options& options, Workspace& blocks);
// commands/verify.cpp
int verify(const Options& options, Workspace& blocks);
// commands/copies.cpp
int backup(const Options& options, Workspace& blocks);
int restore(const Options& options, Workspace& blocks);
// commands/journal.cpp
int recover(const Options& options, Workspace& blocks);
int init_journal(const Options& options, Workspace& blocks);

}  // namespace nvconfig
