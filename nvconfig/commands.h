// The commands of nvconfig, each on the parsed command line.
#pragma once

#include "partition_session.h"

namespace nvconfig {

// Exit statuses, as the image tool's.
inline constexpr int kOk = 0;
inline constexpr int kFound = 1;  // verify: findings; get, lock: a record is missing
inline constexpr int kFailed = 2;

enum class Format { Env, Dump };

struct Options {
  char** args = nullptr;  // the arguments after the command
  int count = 0;
  Format format = Format::Env;
  bool raw = false;  // get: a value's own bytes
  bool hex = false;  // get: numbers in hexadecimal
  bool force = false;
  int add_type = 0;  // set, apply: missing records of KEY=VALUE lines get this type
  unsigned wait_seconds = kDefaultWaitSeconds;
};

int show(const Options& options);
int get(const Options& options);
int set(const Options& options);
int apply(const Options& options);
int remove(const Options& options);
int lock(const Options& options);
int verify(const Options& options);
int backup(const Options& options);
int restore(const Options& options);

}  // namespace nvconfig
