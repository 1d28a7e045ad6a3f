// The journal a command names (--journal DIR, or journal= of the settings
// file), opened and checked as every command that uses it needs it.
#pragma once

#include <string_view>

#include "nvconfig/commands.h"
#include "nvstore/devices/journal_files.h"

namespace nvconfig {

// `files` filled and 0; else an errno, after saying why unless the
// directory is only missing (ENOENT). Its records must name this partition
// or image, and only it.
int open_journal(const Options& options, nvstore::JournalFiles& files);

// What saves are refused without: a directory that init-journal makes.
// `after` ends the line with what that means for the command.
void say_journal_missing(const Options& options, std::string_view after);

}  // namespace nvconfig
