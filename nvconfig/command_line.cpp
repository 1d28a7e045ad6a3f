/*
 * Reads nvconfig's command line with getopt_long and runs the command it names from the kCommands
 * table. read_options fills Options and notes each kind of option given as a Takes bit in
 * GivenOptions. run_command_line then takes the first word left after the options as the command,
 * or "show" when there is none, and prints help or calls run_command. run_command checks the given
 * bits against the command's takes mask and the argument count against its row. It then picks the
 * partition and the journal, from an image or from the unit's store settings, and calls the row's
 * run function, whose result is the exit status. The usage and help texts are built from the same
 * table.
 */
#include "nvconfig/command_line.h"

#include <getopt.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "nvconfig/commands.h"
#include "nvconfig/image_name.h"
#include "nvconfig/output.h"
#include "nvconfig/store_settings.h"
#include "nvstore.h"
#include "nvstore/core/journal.h"
#include "nvstore/core/settings_file.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/value_text.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Escaped;
using toolkit::Filled;
using toolkit::Quoted;
using toolkit::SystemError;
namespace {

// Which options go with a command.
enum Takes : unsigned {
  // Each bit is set in GivenOptions::kinds when its option appears and in Command::takes for the
  // commands that accept it; run_command refuses a command that lacks a given bit.
  kFormat = 1u << 0,  // --format
  // Named for get, but it marks --hex, which get and print take.
  kGet = 1u << 1,     // --hex
  kForce = 1u << 2,   // --force
  kAdd = 1u << 3,     // --add
  kRaw = 1u << 4,     // --raw
  kDryRun = 1u << 5,  // --dry-run
};

// One row of kCommands. An argument count is accepted when it equals alternative, equals least, or
// exceeds least with more set; lock (least 0, more false, alternative 9) takes 0 or 9 words and
// refuses 1 to 8.
struct Command {
  const char* name;
  const char* arguments;  // as the usage line shows them
  int least;              // argument counts: at least this many,
  bool more;              // more allowed,
  int alternative;        // or exactly this many (-1: none)
  // Called by run_command with args and count filled in.
  int (*run)(const Options&, Workspace&);
  // Takes bits of the options this command accepts; --image, --wait, --journal and --help are not
  // bits and go with every command.
  unsigned takes;
  // One line in the usage list, printed after the padded name column.
  const char* summary;
  const char* help;
};

// Printed by print_command_help after the help of set and apply only.
constexpr char kValues[] =
    "Values: types 1, 2 and 5 hold a number from 0 to 4294967295, written in\n"
    "decimal or 0x hexadecimal; types 3 and 7 a text of at most 127 bytes,\n"
    "type 4 one of at most 511 bytes; type 6 six bytes written as\n"
    "00:11:22:aa:bb:cc. Keys and values are escaped: \\\\ for a backslash, \\xNN\n"
    "for any byte.\n";

// The usage lists the rows in this order; run_command_line runs the first row whose name equals
// the command word exactly.
constexpr Command kCommands[] = {
    {"show", "[--format env|dump] [--raw]", 0, false, -1, show, kFormat | kRaw,
     "every record as settings lines (the default)",
     "Prints every record of the stored block as settings lines, which apply\n"
     "reads back. A warning on standard error says when they cannot rebuild\n"
     "the block byte for byte.\n"
     "  --format env     settings lines (the default)\n"
     "  --format dump    what config_dumpall prints, control characters in keys\n"
     "                   and texts as \\xNN\n"
     "  --raw            the dump exactly as config_dumpall prints it\n"},
    {"get", "KEY... [--raw] [--hex]", 1, true, -1, get, kGet | kRaw,
     "the value of each record KEY, one a line",
     "Prints the value of each record KEY, one a line, as it is stored: UTF-8\n"
     "and backslashes as they are, only control characters and bytes that are\n"
     "not UTF-8 as \\xNN, with a warning. A missing record is named on\n"
     "standard error and passed over, and the exit status is 1. A damaged block\n"
     "gets a warning, what can be found in front of any cut, and exit status 3,\n"
     "which outranks a missing record.\n"
     "  --raw            the stored bytes exactly\n"
     "  --hex            numbers in hexadecimal (0x0000002a)\n"},
    {"print", "[KEY...] [--hex]", 0, true, -1, print, kGet,
     "KEY=VALUE lines, for scripts",
     "Prints KEY=VALUE, a line for each record KEY, or for every record that\n"
     "has a value: the stable listing for scripts. Values are shown as get\n"
     "shows them, keys as settings lines escape them. Missing records and\n"
     "damage are treated as get treats them. apply does not read these lines\n"
     "back (show prints those).\n"
     "  --hex            numbers in hexadecimal (0x0000002a)\n"},
    {"set", "KEY=VALUE... [--add TYPE] [--force]", 1, true, -1, set, kForce | kAdd,
     "changes records; KEY:TYPE=VALUE adds a missing one",
     "Changes the record KEY to VALUE, read as the record's type; a text\n"
     "leaves no old bytes behind it. 'nvconfig set KEY VALUE', two words without\n"
     "'=', is KEY=VALUE. KEY:TYPE=VALUE adds the record with TYPE (1 to 7) when\n"
     "it is missing. All arguments are saved together, or none is. An empty\n"
     "VALUE is an empty text, not a removal: remove takes a record out.\n"
     "  --add TYPE       adds missing records of KEY=VALUE arguments with TYPE\n"
     "  --force          changes a damaged block\n"},
    {"apply", "FILE [--add TYPE] [--force]", 1, false, -1, apply, kForce | kAdd,
     "sets records from the settings lines of FILE",
     "Sets records from the settings lines of FILE (- for standard input), all\n"
     "lines or none; an error names its line.\n"
     "  KEY=VALUE        sets the record KEY\n"
     "  KEY:TYPE=VALUE   sets it, or adds it with TYPE when it is missing\n"
     "  %header=HEX      the header; %trailer, %enable, %key, %slot and %tail\n"
     "                   carry the other bytes of an export, as show prints them\n"
     "  # TEXT           a comment; empty lines are skipped too\n"
     "  --add TYPE       adds missing records of KEY=VALUE lines with TYPE\n"
     "  --force          changes a damaged block\n"},
    {"remove", "KEY... [--force]", 1, true, -1, remove, kForce, "takes out every record named exactly KEY",
     "Takes out every record named exactly KEY ('remove host' leaves\n"
     "hostname); the records behind them move up. When one is missing,\n"
     "nothing is changed.\n"
     "  --force          changes a damaged block\n"},
    {"lock", "[LENGTH W0 W1 W2 W3 W4 W5 W6 W7] [--force]", 0, false, 9, lock, kForce,
     "shows or stores the lock length and the 8 lock words",
     "Without arguments, prints the lock length and the eight lock words on one\n"
     "line, as they are given to store them; exits with 1 when they are\n"
     "missing, and with 3 when the block is damaged. With them, stores the\n"
     "length (0 to 255) and the words (0 to 4294967295, decimal or 0x\n"
     "hexadecimal).\n"
     "  --force          changes a damaged block\n"},
    {"verify", "", 0, false, -1, verify, 0, "checks the stored block: checksum, erased, cut off",
     "Checks the stored block, which a load does not: whether its checksum\n"
     "matches (or would, read in the other byte order), whether it is erased,\n"
     "blank or cut off by an interrupted save or erase, records that reach past\n"
     "the record area, unknown types, keys that appear twice and more, one a\n"
     "line. Exits with 1 when the block is damaged, else with 0; a finding that\n"
     "is not damage (a blank block, say) is only reported. With --image, a\n"
     "backup before it is restored, say, the journal is checked only when\n"
     "--journal names one.\n"},
    {"backup", "FILE", 1, false, -1, backup, 0, "copies the stored block to a new FILE",
     "Copies the stored 8192 bytes to FILE, which must not exist yet, readable\n"
     "by its owner only, or to standard output for - (not a terminal). A\n"
     "damaged block is copied as it is, with a warning.\n"},
    {"recover", "[--dry-run]", 0, false, -1, recover, kDryRun, "finishes or undoes a save a power cut left",
     "Meant to run first at boot, once the journal's file system is mounted and\n"
     "before any program reads or saves the block. It finishes or undoes a save\n"
     "that a power cut left, nvconfig's or a device program's (config_write\n"
     "records its saves too when /etc/nvstore.conf names the journal): the\n"
     "block on the flash ends up the old one or the new one, unless another\n"
     "program has saved a sound block since, which it keeps. With no\n"
     "unfinished save, it keeps a copy of a sound block in the journal, and\n"
     "writes that copy back over a block that is erased, cut off, or whose\n"
     "checksum fails over damaged records: a save made without the journal\n"
     "(a program given no journal) is then undone to that copy. A block whose\n"
     "checksum does not match over records that walk cleanly is left as it is.\n"
     "It never makes the journal's directory (init-journal does). Exits with 0\n"
     "when the block is sound afterwards or left as it was, with 1 when it has\n"
     "nothing it may write, with 2 when a step failed.\n"
     "  --dry-run        says what it would do, and does nothing\n"},
    {"init-journal", "", 0, false, -1, init_journal, 0, "makes the journal's directory",
     "Makes the journal's directory (journal=DIR in /etc/nvstore.conf, or\n"
     "--journal DIR), mode 0700, and checks it as every call does; its parent\n"
     "must exist. Only this command makes it: run it once the journal's file\n"
     "system is mounted, as the boot files do. Until the directory is there,\n"
     "saves are refused and recover fails. Exits with 0 when the directory is\n"
     "there and fit for the journal.\n"},
    {"restore", "FILE [--force]", 1, false, -1, restore, kForce, "writes a saved block back to /dev/mtd5",
     "Writes the 8192-byte image FILE (- for standard input), such as a backup,\n"
     "to /dev/mtd5 with the library's save: unlock, erase, checksum, write,\n"
     "read back. A damaged image is refused.\n"
     "  --force          writes a damaged image, with a fresh checksum; never\n"
     "                   one that is erased or cut off\n"},
};

// Heads print_usage, followed by a line for each command and then kCommonText.
constexpr char kIntroduction[] =
    "usage: nvconfig [COMMAND] [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Shows and changes the configuration block on /dev/mtd5.\n"
    "\n"
    "Commands:\n";

constexpr char kCommonText[] =
    "FILE may be - for standard input (apply, restore) or output (backup).\n"
    "Each KEY is written as show lists it: \\\\ for a backslash, \\xNN for a byte.\n"
    "'nvconfig COMMAND --help' describes one command.\n"
    "\n"
    "Options:\n"
    "  --force          change a damaged block, or restore a damaged image\n"
    "  --image FILE     any command on a block image in place of /dev/mtd5\n"
    "  --journal DIR    the journal of saves (else journal=DIR in\n"
    "                   /etc/nvstore.conf): each save is recorded there\n"
    "                   first, so that recover can finish it after a power cut\n"
    "  --wait SECONDS   how long to wait while another call uses /dev/mtd5\n"
    "                   (10); then nvconfig gives up with \"busy\"\n"
    "  --help, --version\n"
    "  --               ends the options, for an argument that starts with -\n"
    "\n"
    "Each call changes the block in memory and saves it once, all changes or\n"
    "none, and only when something changed. A damaged block (a checksum that\n"
    "does not match, erased, a save cut off) is not changed: verify shows it,\n"
    "restore writes a backup back.\n"
    "\n"
    "Power cuts: with journal=DIR in /etc/nvstore.conf, every save, nvconfig's\n"
    "and a device program's through the library's config_write, records the\n"
    "old and the new block in DIR before it erases, so that recover, run first\n"
    "at boot, brings the block back to one of them. init-journal makes DIR once\n"
    "its file system is mounted; the boot files run both. A save whose record\n"
    "cannot be written is refused, and nothing is erased.\n"
    "\n"
    "Images: --image FILE works on a block image as on /dev/mtd5, locked on\n"
    "FILE; its journal is only --journal DIR, never the unit's.\n"
    "\n"
    "Exit status:\n"
    "  0   success\n"
    "  1   verify found damage, get, print or lock found no record, recover\n"
    "      had nothing it may write\n"
    "  2   any error, with a message on standard error\n"
    "  3   get, print or lock read a damaged block\n"
    "\n"
    "Files:\n"
    "  /dev/mtd5            the flash partition that holds the block\n"
    "  /etc/nvstore.conf    journal=DIR names the journal's directory, for\n"
    "                       nvconfig and the library's config_write alike;\n"
    "                       flash=image makes /dev/mtd5 a block image (see\n"
    "                       nvstore.conf(5))\n"
    "  DIR/save, DIR/confirmed, DIR/recovered\n"
    "                       the journal: an unfinished save, the last block\n"
    "                       known whole, what the last recover did\n"
    "\n"
    "Examples:\n"
    "  $ nvconfig get hostname\n"
    "  $ nvconfig print hostname boot_count\n"
    "  $ nvconfig set hostname=unit-8 boot_count=0x10\n"
    "  $ nvconfig backup unit-7.bin\n"
    "  $ nvconfig show > unit-7.conf\n"
    "  $ nvconfig init-journal\n"
    "  $ nvconfig recover --dry-run\n";

// The options of every command.
constexpr char kEveryCommandText[] =
    "  --image FILE     a block image in place of /dev/mtd5\n"
    "  --wait SECONDS   how long to wait while another call uses /dev/mtd5\n"
    "                   (10); then nvconfig gives up with \"busy\"\n";

// Prints the usage for --help given without a command word.
void print_usage() {
  Output& out = standard_output();
  out.put(kIntroduction);
  for (const Command& c : kCommands) {
    // "  NAME ARGUMENTS" in a column of 24, then the summary.
    char column[64];
    // The left column collects the name and the arguments a command needs into 64 bytes before it
    // is padded.
    toolkit::BufferSink left(column, sizeof column);
    left.sink().put("  ");
    left.sink().put(c.name);
    // lock's full argument list is too long for the column, so a short form stands in for it.
    if (c.run == lock) {
      left.sink().put(" [LENGTH W0..W7]");
    } else if (c.least > 0) {
      left.sink().put(' ');
      const std::string_view arguments = c.arguments;
      left.sink().put(toolkit::slice(arguments, 0, arguments.find(" [")));
    }
    out.put(left.text());
    // Pads to column 24; "  show" is 6 characters and gets 18 spaces, and a left text of 24 or
    // more gets none.
    for (std::size_t i = left.text().size(); i < 24; ++i) out.put(" ");
    out.put(c.summary);
    out.put("\n");
  }
  out.put(kCommonText);
}

// Prints one command's usage line, its help, the options every command takes and, for set and
// apply, the value rules.
void print_command_help(const Command& c) {
  Output& out = standard_output();
  out.put("usage: nvconfig ");
  out.put(c.name);
  // verify and init-journal have no arguments, so no space follows their name.
  if (*c.arguments) {
    out.put(" ");
    out.put(c.arguments);
  }
  out.put("\n\n");
  out.put(c.help);
  out.put(kEveryCommandText);
  if (c.run == set || c.run == apply) {
    out.put("\n");
    out.put(kValues);
  }
}

// Always returns kFailed, so a caller can return its result as the exit status.
int usage_error(std::string_view what, std::string_view detail = {}) {
  Diagnostic() << what << Escaped{detail} << "\n(nvconfig --help lists the commands and options)";
  return kFailed;
}

// Accepts 1 to 4 decimal digits with a value of at most 3600. "+5", "-1" and " 5" fail the digit
// check, "03600" fails the length check, and "3601" fails the bound. `seconds` is left unchanged
// on failure.
bool parse_wait(std::string_view text, unsigned& seconds) {
  std::uint32_t value;
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos ||
      !toolkit::parse_number(text, value) || value > 3600)
    return false;
  seconds = value;
  return true;
}

// Long option codes start at 256, so they never equal a short option character in optopt;
// refused_option tells the two apart by that. 'h' is the only short option (the ":h" string).
enum OptionCode : int {
  kHelpCode = 'h',
  kFormatCode = 256,
  kRawCode,
  kHexCode,
  kForceCode,
  kAddCode,
  kWaitCode,
  kImageCode,
  kJournalCode,
  kDryRunCode,
  kVersionCode,
};

// getopt_long returns each row's val because the flag pointer is null; the all-null row ends the
// table.
constexpr option kLongOptions[] = {
    {"format", required_argument, nullptr, kFormatCode}, {"raw", no_argument, nullptr, kRawCode},
    {"hex", no_argument, nullptr, kHexCode},             {"force", no_argument, nullptr, kForceCode},
    {"add", required_argument, nullptr, kAddCode},       {"wait", required_argument, nullptr, kWaitCode},
    {"image", required_argument, nullptr, kImageCode},   {"journal", required_argument, nullptr, kJournalCode},
    {"dry-run", no_argument, nullptr, kDryRunCode},      {"help", no_argument, nullptr, kHelpCode},
    {"version", no_argument, nullptr, kVersionCode},     {nullptr, 0, nullptr, 0},
};

// Options of other tools for what nvconfig does with a command, and the
// command that does it.
struct OtherToolsOption {
  // Short option letters that refused_option answers with the nvconfig command that does the same
  // job.
  char option;
  const char* instead;
};
constexpr OtherToolsOption kOtherToolsOptions[] = {
    {'n', "the value alone is 'nvconfig get KEY', KEY=VALUE is 'nvconfig print KEY'"},
    {'s', "settings from a file are 'nvconfig apply FILE' (- for standard input), KEY=VALUE a line"},
};

// A word where a command goes that is none: a key, as other tools take one,
// or a setting. Says what works, in one line.
int no_such_command(std::string_view word) {
  // A word with '=' reads as a setting, so set is suggested; any other word reads as a key, and
  // get and print are suggested.
  Diagnostic() << Filled{word.find('=') != std::string_view::npos
                          ? "'\1' is no command: 'nvconfig set \1' sets the record ('nvconfig --help' lists the "
                            "commands)"
                          : "'\1' is no command: 'nvconfig get \1' prints the record's value, 'nvconfig print \1' "
                            "prints \1=VALUE ('nvconfig --help' lists the commands)",
                      word};
  return kFailed;
}

// What getopt_long refused: an option it does not know, one that takes no
// value, or one whose value is missing. A long option is `arg`; a short
// one may sit in the middle of a group (-xy), so getopt names it in optopt,
// where a long option leaves its code (256 and up) or 0.
int refused_option(std::string_view arg, bool value_missing) {
  // A refused short option is one character from 1 to 255; 'h' is excluded because it is known.
  if (optopt > 0 && optopt < 256 && optopt != kHelpCode) {
    // Two characters with no terminator, always viewed with its explicit size.
    const char option[] = {'-', static_cast<char>(optopt)};
    for (const OtherToolsOption& o : kOtherToolsOptions) {
      if (o.option != optopt) continue;
      Diagnostic() << "unknown option " << std::string_view(option, sizeof option) << "; " << o.instead;
      return kFailed;
    }
    return usage_error("unknown option ", std::string_view(option, sizeof option));
  }
  // Cuts any "=value" off, so "--raw=1" is named "--raw".
  const std::string_view name = toolkit::slice(arg, 0, arg.find('='));
  // Reached when getopt_long returned ':', for example "--wait" as the last word.
  if (value_missing) return usage_error(name, " needs a value");
  for (const option& o : kLongOptions) {
    // "--raw=1" gives the name "--raw", whose tail "raw" matches an option without an argument, so
    // the value is the fault.
    if (o.name != nullptr && toolkit::slice(name, 2) == o.name && name.size() > 2 && o.has_arg == no_argument)
      return usage_error(name, " takes no value");
  }
  // Anything else, such as "--bogus=3", is named whole, value included.
  return usage_error("unknown option ", arg);
}

// What the options say besides the command's Options.
struct GivenOptions {
  // Set by --help; run_command_line uses it to choose between the full usage and one command's
  // help.
  bool help = false;
  // Only options with a Takes bit are recorded here.
  unsigned kinds = 0;  // Takes: which kinds of options were given
};

// Not an exit status: the options were read, the command is to run.
constexpr int kOptionsRead = -1;

// Reads the options into `options` and `given`. Returns kOptionsRead, or
// the exit status after the version or a usage error.
int read_options(int argc, char** argv, Options& options, GivenOptions& given) {
  optind = 0;  // from the start, also for a second call in one process
  // getopt_long prints nothing itself; refused_option words every refusal.
  opterr = 0;
  // The leading ':' in ":h" makes a missing value return ':' rather than '?', which refused_option
  // reports as "needs a value".
  for (int code; (code = getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    // Empty for options that take no value.
    const std::string_view value = optarg != nullptr ? optarg : "";
    switch (code) {
      case kHelpCode:
        given.help = true;
        break;
      case kVersionCode:
        // The version ends the call with kOk, so options after it are not read or checked.
        standard_output().put("nvconfig " NVCONFIG_VERSION "\n");
        return kOk;
      case kForceCode:
        options.force = true;
        given.kinds |= kForce;
        break;
      case kRawCode:
      case kHexCode:
        (code == kRawCode ? options.raw : options.hex) = true;
        given.kinds |= code == kRawCode ? kRaw : kGet;
        break;
      case kFormatCode:
        // Only these two words are accepted; "--format=json" is a usage error.
        if (value != "env" && value != "dump") return usage_error("--format is env or dump, not ", value);
        options.format = value == "env" ? Format::Env : Format::Dump;
        given.kinds |= kFormat;
        break;
      case kAddCode:
        if (!toolkit::parse_record_type(value, options.add_type))
          return usage_error("--add takes a record type from 1 to 7, not ", value);
        given.kinds |= kAdd;
        break;
      case kWaitCode:
        // --wait has no Takes bit, so every command accepts it.
        if (!parse_wait(value, options.wait_seconds))
          return usage_error("--wait takes a number of seconds from 0 to 3600, not ", value);
        break;
      case kImageCode:
        if (value.empty()) return usage_error("--image takes a block image's file, not ''");
        // Keeps optarg, which points into argv and so outlives this call.
        options.image = optarg;
        break;
      case kJournalCode:
        if (value.empty()) return usage_error("--journal takes the journal's directory, not ''");
        options.journal = optarg;
        break;
      case kDryRunCode:
        options.dry_run = true;
        given.kinds |= kDryRun;
        break;
      default:  // '?' or ':'
        // argv[optind - 1] is the last word getopt_long stepped over, named in the message for a
        // long option.
        return refused_option(argv[optind - 1], code == ':');
    }
  }
  // Negative, so it never equals an exit status.
  return kOptionsRead;
}

// Runs `c` on its `count` arguments at `args`, once the options it was
// given are ones it takes and the count is right.
int run_command(const Command& c, char** args, int count, unsigned given, Options& options, System& system,
                Workspace& blocks) {
  // One message for each Takes bit. They are checked in this order, not in command line order:
  // "get --force --dry-run" reports --force.
  const struct {
    unsigned kind;
    const char* what;
  } rules[] = {{kFormat, "--format goes with show only"},
               {kRaw, "--raw goes with get and show only"},
               {kGet, "--hex goes with get and print only"},
               {kForce, "--force goes with set, apply, remove, lock and restore"},
               {kAdd, "--add goes with set and apply only"},
               {kDryRun, "--dry-run goes with recover only"}};
  for (const auto& rule : rules) {
    if ((given & rule.kind) && !(c.takes & rule.kind)) return usage_error(rule.what);
  }
  // "get" with no key fails because least is 1; "lock 5" fails because 5 is neither 0 nor 9.
  if (!(count == c.alternative || count == c.least || (count > c.least && c.more))) {
    // The usage line is rebuilt from the row, with no trailing space for an empty argument list.
    Diagnostic() << "usage: nvconfig " << c.name << (*c.arguments ? " " : "") << c.arguments
              << "\n(nvconfig " << c.name << " --help describes it)";
    return kFailed;
  }
  // An image is not the unit: the unit's settings, its journal among
  // them, are not read for it.
  nvstore::StoreSettings settings{};
  // These buffers live in this frame; options.partition points at image_partition, which stays
  // valid because the command runs before the return.
  char image_path[PATH_MAX];
  char image_name[nvstore::kPartitionNameSize];
  Partition image_partition{};
  if (options.image != nullptr) {
    // An image path that cannot be made full ends the call with kFailed.
    if (!full_path(options.image, image_path)) return kFailed;
    image_partition = system.image.open(system.image.context, image_path);
    options.partition = &image_partition;
    // The journal's records name the image by its full path; only --journal gives it a journal.
    options.journal_name = name_in_journal(image_path, image_name);
  } else {
    if (!read_store_settings(system, c.run == verify || c.run == recover, settings)) return kFailed;
    // A directory given with --journal wins over journal=DIR from the settings.
    if (options.journal == nullptr && settings.journal[0] != '\0') options.journal = settings.journal;
    // The settings decide whether the unit's partition is handled as a block image.
    options.partition = nvstore::names_image(settings) ? &system.partition_as_image : &system.partition;
    // Journal records for the unit name the partition by its path, which open_journal checks
    // against the records it finds.
    options.journal_name = options.partition->path;
  }
  // args points into argv just past the command word.
  options.args = args;
  options.count = count;
  return c.run(options, blocks);
}

}  // namespace

// Returns the exit status from the version, help, a usage error or the command run.
int run_command_line(int argc, char** argv, System& system, Workspace& blocks) {
  Options options;
  options.system = &system;
  GivenOptions given;
  // Any status other than kOptionsRead ends the call: kOk after the version, kFailed after a usage
  // error.
  if (const int status = read_options(argc, argv, options, given); status != kOptionsRead) return status;

  // getopt_long moved the arguments behind the options, in their order.
  const char* command = optind < argc ? argv[optind++] : nullptr;
  // "nvconfig --help" prints the full usage; "nvconfig get --help" reaches the loop and prints
  // get's help.
  if (command == nullptr && given.help) {
    print_usage();
    return kOk;
  }
  // With no command word, "show" runs, so "nvconfig --raw" is "nvconfig show --raw".
  const std::string_view name = command == nullptr ? "show" : command;
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    if (given.help) {
      print_command_help(c);
      return kOk;
    }
    // "nvconfig set a=1 --force" runs set with one argument and kinds holding kForce.
    return run_command(c, argv + optind, argc - optind, given.kinds, options, system, blocks);
  }
  // Runs when no row matched; a mistyped command ends here with kFailed.
  return no_such_command(name);
}

}  // namespace nvconfig
