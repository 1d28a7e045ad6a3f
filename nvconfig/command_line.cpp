#include "command_line.h"

#include <cstring>
#include <string_view>

#include "commands.h"
#include "output.h"
#include "value_text.h"

namespace nvconfig {
namespace {

// Which options go with a command.
enum Takes : unsigned {
  kFormat = 1u << 0,  // --format
  kGet = 1u << 1,     // --raw, --hex
  kForce = 1u << 2,   // --force
  kAdd = 1u << 3,     // --add
};

struct Command {
  const char* name;
  const char* arguments;  // as the usage line shows them
  int least;              // argument counts: at least this many,
  bool more;              // more allowed,
  int alternative;        // or exactly this many (-1: none)
  int (*run)(const Options&);
  unsigned takes;
  const char* summary;
  const char* help;
};

constexpr char kValues[] =
    "Values: types 1, 2 and 5 hold a number from 0 to 4294967295, written in\n"
    "decimal or 0x hexadecimal; types 3 and 7 a text of at most 127 bytes,\n"
    "type 4 one of at most 511 bytes; type 6 six bytes written as\n"
    "00:11:22:aa:bb:cc. Keys and values are escaped: \\\\ for a backslash, \\xNN\n"
    "for any byte.\n";

constexpr Command kCommands[] = {
    {"show", "[--format env|dump]", 0, false, -1, show, kFormat, "every record as settings lines (the default)",
     "Prints every record of the stored block as settings lines, which apply and\n"
     "the workstation's 'nvblock new --from' read back. A warning on standard\n"
     "error says when they cannot rebuild the block byte for byte.\n"
     "  --format env     settings lines (the default)\n"
     "  --format dump    what config_dumpall prints; escaped on a terminal\n"},
    {"get", "KEY... [--raw] [--hex]", 1, true, -1, get, kGet, "the value of each record KEY, one a line",
     "Prints the value of each record KEY, one a line, with \\\\ and \\xNN for\n"
     "bytes that are not printable ASCII. Exits with 1, printing no value,\n"
     "when a record is missing.\n"
     "  --raw            a value's own bytes\n"
     "  --hex            numbers in hexadecimal (0x0000002a)\n"},
    {"set", "KEY=VALUE... [--add TYPE] [--force]", 1, true, -1, set, kForce | kAdd,
     "changes records; KEY:TYPE=VALUE adds a missing one",
     "Changes the record KEY to VALUE, read as the record's type. KEY:TYPE=VALUE\n"
     "adds the record with TYPE (1 to 7) when it is missing. All arguments are\n"
     "saved together, or none is.\n"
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
    {"remove", "KEY... [--force]", 1, true, -1, remove, kForce, "takes out the records named exactly KEY",
     "Takes out the records named exactly KEY ('remove host' leaves hostname);\n"
     "the records behind them move up. When one is missing, nothing is changed.\n"
     "  --force          changes a damaged block\n"},
    {"lock", "[LENGTH W0 W1 W2 W3 W4 W5 W6 W7] [--force]", 0, false, 9, lock, kForce,
     "shows or stores the lock length and the 8 lock words",
     "Without arguments, prints the lock length and the eight lock words on one\n"
     "line, as they are given to store them; exits with 1 when they are\n"
     "missing. With them, stores the length (0 to 255) and the words (0 to\n"
     "4294967295, decimal or 0x hexadecimal).\n"
     "  --force          changes a damaged block\n"},
    {"verify", "", 0, false, -1, verify, 0, "checks the stored block: checksum, erased, torn",
     "Checks the stored block, which a load does not: whether its checksum\n"
     "matches (or would, read in the other byte order), whether it is erased,\n"
     "blank or cut off by an interrupted save, records that reach past the\n"
     "record area, and the rest 'nvblock check' finds, one a line. A damaged\n"
     "block is not changed. Exits with 0 when there is nothing to report, 1\n"
     "when there is.\n"},
    {"backup", "FILE", 1, false, -1, backup, 0, "copies the stored block to a new FILE",
     "Copies the stored 8192 bytes to FILE, which must not exist yet, or to\n"
     "standard output for - (not a terminal). A damaged block is copied as it\n"
     "is, with a warning.\n"},
    {"restore", "FILE [--force]", 1, false, -1, restore, kForce, "writes a saved block back to /dev/mtd5",
     "Writes the 8192-byte image FILE (- for standard input), such as a backup,\n"
     "to /dev/mtd5 with the library's save: unlock, erase, checksum, write,\n"
     "read back. A damaged image is refused.\n"
     "  --force          writes a damaged image, with a fresh checksum\n"},
};

constexpr char kIntroduction[] =
    "usage: nvconfig [COMMAND] [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Shows and changes the configuration block on /dev/mtd5.\n"
    "\n"
    "Commands:\n";

constexpr char kCommonText[] =
    "FILE may be - for standard input (apply, restore) or output (backup).\n"
    "'nvconfig COMMAND --help' describes one command.\n"
    "\n"
    "Options:\n"
    "  --force          change a damaged block, or restore a damaged image\n"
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
    "Exit status: 0 success; 1 verify found something, get or lock found no\n"
    "record; 2 any error, with a message on standard error.\n";

constexpr char kWaitText[] =
    "  --wait SECONDS   how long to wait while another call uses /dev/mtd5\n"
    "                   (10); then nvconfig gives up with \"busy\"\n";

void print_usage() {
  Output& out = standard_output();
  out.put(kIntroduction);
  for (const Command& c : kCommands) {
    // "  NAME ARGUMENTS" in a column of 24, then the summary.
    char column[64];
    block_text::BufferSink left(column, sizeof column);
    left.sink().put("  ");
    left.sink().put(c.name);
    if (c.name == std::string_view("lock")) {
      left.sink().put(" [LENGTH W0..W7]");
    } else if (c.least > 0) {
      left.sink().put(' ');
      const std::string_view arguments = c.arguments;
      left.sink().put(block_text::slice(arguments, 0, arguments.find(" [")));
    }
    out.put(left.text());
    for (std::size_t i = left.text().size(); i < 24; ++i) out.put(" ");
    out.put(c.summary);
    out.put("\n");
  }
  out.put(kCommonText);
}

void print_command_help(const Command& c) {
  Output& out = standard_output();
  out.put("usage: nvconfig ");
  out.put(c.name);
  if (*c.arguments) {
    out.put(" ");
    out.put(c.arguments);
  }
  out.put("\n\n");
  out.put(c.help);
  out.put(kWaitText);
  if (c.run == set || c.run == apply) {
    out.put("\n");
    out.put(kValues);
  }
}

int usage_error(std::string_view what, std::string_view detail = {}) {
  Message() << what << Escaped{detail} << "\n(nvconfig --help lists the commands and options)";
  return kFailed;
}

bool parse_wait(std::string_view text, unsigned& seconds) {
  std::uint32_t value;
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos ||
      !block_text::parse_number(text, value) || value > 3600)
    return false;
  seconds = value;
  return true;
}

}  // namespace

int run_command_line(int argc, char** argv) {
  Options options;
  const char* command = nullptr;
  bool help = false;
  bool only_arguments = false;
  unsigned given = 0;  // which kinds of options were given
  int count = 0;       // arguments after the command, moved to the front of argv

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (only_arguments || arg == "-" || arg.empty() || arg[0] != '-') {
      if (command == nullptr)
        command = argv[i];
      else
        argv[1 + count++] = argv[i];  // never ahead of i
      continue;
    }
    std::string_view value;
    bool has_value = false;
    const std::size_t equals = arg.find('=');
    if (arg.size() > 2 && arg[1] == '-' && equals != std::string_view::npos) {
      value = block_text::slice(arg, equals + 1);
      arg = block_text::slice(arg, 0, equals);
      has_value = true;
    }
    const bool takes_value = arg == "--format" || arg == "--add" || arg == "--wait";
    if (takes_value && !has_value) {
      if (i + 1 == argc) return usage_error(arg, " needs a value");
      value = argv[++i];
    } else if (!takes_value && has_value) {
      return usage_error(arg, " takes no value");
    }

    if (arg == "--") {
      only_arguments = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      standard_output().put("nvconfig " NVCONFIG_VERSION "\n");
      return kOk;
    } else if (arg == "--force") {
      options.force = true;
      given |= kForce;
    } else if (arg == "--raw" || arg == "--hex") {
      (arg == "--raw" ? options.raw : options.hex) = true;
      given |= kGet;
    } else if (arg == "--format") {
      if (value != "env" && value != "dump") return usage_error("--format is env or dump, not ", value);
      options.format = value == "env" ? Format::Env : Format::Dump;
      given |= kFormat;
    } else if (arg == "--add") {
      if (!block_text::parse_record_type(value, options.add_type))
        return usage_error("--add takes a record type from 1 to 7, not ", value);
      given |= kAdd;
    } else if (arg == "--wait") {
      if (!parse_wait(value, options.wait_seconds))
        return usage_error("--wait takes a number of seconds from 0 to 3600, not ", value);
    } else {
      return usage_error("unknown option ", arg);
    }
  }

  if (command == nullptr && help) {
    print_usage();
    return kOk;
  }
  const std::string_view name = command == nullptr ? "show" : command;
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    if (help) {
      print_command_help(c);
      return kOk;
    }
    const struct {
      unsigned kind;
      const char* what;
    } rules[] = {{kFormat, "--format goes with show only"},
                 {kGet, "--raw and --hex go with get only"},
                 {kForce, "--force goes with set, apply, remove, lock and restore"},
                 {kAdd, "--add goes with set and apply only"}};
    for (const auto& rule : rules)
      if ((given & rule.kind) && !(c.takes & rule.kind)) return usage_error(rule.what);
    if (!(count == c.alternative || count == c.least || (count > c.least && c.more))) {
      Message() << "usage: nvconfig " << c.name << (*c.arguments ? " " : "") << c.arguments
                << "\n(nvconfig " << c.name << " --help describes it)";
      return kFailed;
    }
    options.args = argv + 1;
    options.count = count;
    return c.run(options);
  }
  return usage_error("unknown command ", name);
}

}  // namespace nvconfig
