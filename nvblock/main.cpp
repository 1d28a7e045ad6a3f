// nvblock: reads, checks and changes configuration block images on a
// workstation, with the device library's own record code.
#include <getopt.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "nvblock/commands.h"
#include "nvblock/report.h"
#include "nvblock/text_output.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/io/standard_streams.h"

// Defines the toolkit's kProgramName for this program.
const char toolkit::kProgramName[] = "nvblock";

namespace {

using nvblock::Options;

// What an option may go with.
enum Takes : unsigned {
  // Each kind of option is one bit. A command's takes field is a mask, read_options collects the
  // kinds seen in given.kinds, and run_command rejects any given bit missing from the command's
  // mask.
  kFormatShow = 1u << 0,
  kFormatCheck = 1u << 1,
  kChange = 1u << 2,   // --output, --cut-links
  kForce = 1u << 3,    // --force
  kAdd = 1u << 4,
  kFrom = 1u << 5,
  kGet = 1u << 6,      // --hex
  kImage = 1u << 7,    // reads IMAGE: --offset, and - for standard input
  kRaw = 1u << 8,      // --raw
  kSides = 1u << 9,    // --left-offset, --right-offset
  kStep = 1u << 10,    // --step
  // kEvery sets no bit, so print_common_options tests for it by equality and run_command never
  // checks it.
  kEvery = 0,          // goes with every command
};

// One row of kCommands: the name matched against the first operand, the argument count rule, the
// function to run, the mask of option kinds it accepts and its help text.
struct Command {
  const char* name;
  const char* arguments;  // after the command
  int count;              // how many arguments; more are allowed when `more`
  bool more;
  int (*run)(const Options&);
  unsigned takes;
  const char* help;
};

// The order here is the order of the usage listing, and run looks commands up by comparing names
// in this order. verify has count 1 with more, so it takes one or more images. set has 3 without
// more, so a fourth argument is a usage error.
const Command kCommands[] = {
    {"show", "IMAGE", 1, false, nvblock::show, kFormatShow | kImage | kRaw,
     "Prints the header and trailer, every record (offset, type, key, enable\n"
     "sense and key, value), the lock words and the checksum state.\n"
     "  --format table   the default\n"
     "  --format dump    what config_dumpall prints on the device, control\n"
     "                   characters in keys and texts as \\xNN\n"
     "  --raw            the dump exactly as the device prints it\n"
     "  --format json    one JSON object; a key or text that is not UTF-8 is\n"
     "                   null, with its bytes in hex in key_hex or value_hex\n"
     "  --format env     settings lines that apply and new --from read back;\n"
     "                   a warning on standard error says when they cannot\n"
     "                   rebuild the image byte for byte\n"
     "A block that is erased, or that a save or an erase cut off, shows only\n"
     "the records in front of the cut, says what check says of the cut (the\n"
     "table in place of the records behind it, JSON in cut_off, settings lines\n"
     "in a comment ahead of them, the dump on standard error) and exits with 1.\n"},
    {"get", "IMAGE KEY...", 2, true, nvblock::get, kGet | kRaw | kImage,
     "Prints the value of each record KEY (escaped as set reads it), one a\n"
     "line, as it is stored: UTF-8 and backslashes as they are, only control\n"
     "characters and bytes that are not UTF-8 as \\xNN, with a warning on\n"
     "standard error. A missing record is named on standard error and passed\n"
     "over, and the exit status is 1. A damaged block gets a warning that says\n"
     "how, the values that can be found (none behind the cut of a block that is\n"
     "erased or cut off) and exit status 3, also when a record is missing:\n"
     "damage outranks a missing record.\n"
     "  --raw   the stored bytes exactly\n"
     "  --hex   numbers in hexadecimal (0x0000002a)\n"},
    {"set", "IMAGE KEY VALUE", 3, false, nvblock::set, kChange | kForce | kImage,
     "Changes the value of the record KEY, read as the record's type. KEY and\n"
     "VALUE are escaped as show prints them and settings lines take them: \\\\\n"
     "for a backslash, \\xNN for any byte, which a control character must be\n"
     "written as.\n"},
    {"add", "IMAGE KEY TYPE VALUE", 4, false, nvblock::add, kChange | kForce | kImage,
     "Appends a record of TYPE (1 to 7) behind the last one. A key is printable\n"
     "ASCII without spaces and '=', at most 254 bytes. KEY and VALUE are\n"
     "escaped as set reads them.\n"},
    {"remove", "IMAGE KEY", 2, false, nvblock::remove, kChange | kForce | kImage,
     "Takes out every record named exactly KEY, escaped as set reads it\n"
     "('remove host' leaves hostname); the records behind them move up.\n"},
    {"apply", "IMAGE FILE", 2, false, nvblock::apply, kChange | kForce | kAdd | kImage,
     "Sets records from the settings lines of FILE (- for standard input),\n"
     "all lines or none.\n"
     "  KEY=VALUE        sets the record KEY\n"
     "  KEY:TYPE=VALUE   sets it, or adds it with TYPE when it is missing\n"
     "  %header=HEX      the header; %trailer, %enable, %key, %slot and %tail\n"
     "                   carry the other bytes of an export, as show --format\n"
     "                   env prints them\n"
     "  # TEXT           a comment; empty lines are skipped too\n"
     "Keys and values are escaped: \\\\ for a backslash, \\xNN for any byte,\n"
     "which a control character (a tab, a carriage return) must be written as.\n"
     "The value on a record line wins over a %slot line before it, which adds\n"
     "only the bytes behind a text.\n"
     "  --add TYPE       adds missing records of KEY=VALUE lines with TYPE\n"},
    {"seal", "IMAGE", 1, false, nvblock::seal, kChange | kImage,
     "Writes a fresh checksum over the block as it is, after printing every\n"
     "finding that it seals over. For an image that nvblock check describes\n"
     "and that is to be kept as it is. A block that is erased or that a save or\n"
     "an erase cut off is never sealed: a backup of the image, or settings\n"
     "lines made into a new block (new --from), brings it back.\n"},
    {"verify", "IMAGE...", 1, true, nvblock::verify, kImage,
     "Prints one line for each IMAGE: whether its checksum word matches the\n"
     "block, whether the other byte order would match, and whether the block\n"
     "is blank, erased or cut off by an interrupted save. Exits with 1 when a\n"
     "checksum does not match.\n"},
    {"check", "IMAGE...", 1, true, nvblock::check, kFormatCheck | kImage,
     "Lists every finding of each IMAGE, one a line: the checksum state, a\n"
     "wrong byte order, an erased, blank or torn block, records that reach\n"
     "past the record area, types outside 1 to 7, keys that appear twice,\n"
     "keys that are empty, lack their zero byte or have bytes behind it,\n"
     "texts without their zero byte, bytes left behind the end of the list,\n"
     "lock records that hold no number and a lock group that is only partly\n"
     "there. Exits with 0 when there is none, 1 when there are findings.\n"
     "  --format json    one JSON object for each image, one a line; each\n"
     "                   finding says whether it is damage (a change is\n"
     "                   refused) and whether the export loses it\n"},
    {"diff", "LEFT RIGHT", 2, false, nvblock::diff, kImage | kSides,
     "Lists the records added (+), removed (-) and changed (~) from LEFT to\n"
     "RIGHT, a changed header or trailer, and what differs below the records:\n"
     "keys that appear more than once, the order of the records, bytes behind\n"
     "a value, behind the list or in the checksum word. A block that is erased\n"
     "or cut off is said to be so first, and only its records in front of the\n"
     "cut are compared. Exits with 0 when the blocks are byte for byte the\n"
     "same, 1 when they differ.\n"
     "  --left-offset N    LEFT's block starts N bytes into it\n"
     "  --right-offset N   RIGHT's block starts N bytes into it; --offset N\n"
     "                     goes for a side without its own\n"},
    {"scan", "DUMP", 1, false, nvblock::scan, kFormatCheck | kStep,
     "Lists where a block starts in DUMP, a whole-chip dump (- for standard\n"
     "input), read piece by piece. A line for each block: its offset in\n"
     "hexadecimal, a colon, then what check says of it, joined by '; ': the\n"
     "checksum state, the other findings and their count ('no findings', '1\n"
     "finding'). An offset is tried every 512 bytes from the start of DUMP. The\n"
     "bytes there are a block when the checksum word matches in either byte\n"
     "order, or when they hold at least two records and the list walks cleanly:\n"
     "every record of a type from 1 to 7, with a key of printable ASCII and its\n"
     "zero byte, inside the record area, and only zero bytes behind the list,\n"
     "or erased bytes to the end where a save was cut off (a returned unit's\n"
     "block, listed with that finding). Bytes all zero or all 0xff are never a\n"
     "block. Of blocks that overlap only one is listed: one whose checksum\n"
     "matches before one found by its records, else the first. Exits with 0\n"
     "when it finds a block, 1 when it finds none.\n"
     "  --step N         tries an offset every N bytes instead\n"
     "  --format json    one JSON object for each block, one a line: its offset,\n"
     "                   checksum and findings, as check prints them\n"},
    {"new", "IMAGE", 1, false, nvblock::create, kFrom,
     "Creates IMAGE (- for standard output) holding an empty block; an existing\n"
     "file is never replaced.\n"
     "  --from FILE   the block that FILE's settings lines describe, such as\n"
     "                what show --format env printed (- for standard input)\n"},
};

// Value rules printed both in the general usage and at the end of every command's help.
const char kValues[] =
    "Values: types 1, 2 and 5 hold a number from 0 to 4294967295, written in\n"
    "decimal or 0x hexadecimal; types 3 and 7 a text of at most 127 bytes,\n"
    "type 4 one of at most 511 bytes, none of them zero; type 6 six bytes\n"
    "written as 00:11:22:aa:bb:cc. Keys and texts are printed with \\\\ for a\n"
    "backslash and \\xNN for a byte that is not printable ASCII. get prints\n"
    "texts, and the dump keys and texts, as stored, only control characters\n"
    "and bytes that are not UTF-8 as \\xNN.\n";

// Options that more than one command takes; a command's help lists its own.
const struct {
  // The option kind whose commands show this line; lines of kEvery show for every command.
  unsigned takes;
  const char* help;
} kCommonOptions[] = {
    {kEvery, "  --byte-order big|little   byte order of numbers and the checksum (big)\n"},
    {kImage,
     "  --offset N                the block starts N bytes into the file, as in\n"
     "                            a flash dump (needed unless the file is\n"
     "                            exactly one 8192-byte block)\n"},
    {kForce,
     "  --force                   change an image although it is damaged, unless\n"
     "                            it is erased or cut off\n"},
    {kChange,
     "  --cut-links               replace an image although it has other hard\n"
     "                            links, which then keep the old block\n"},
    {kChange,
     "  -o, --output FILE         write the changed image to the new FILE (- for\n"
     "                            standard output) and leave IMAGE as it is\n"},
    {kEvery, "  --help, --version\n"},
    {kEvery, "  --                        ends the options, for a value starting with -\n"},
    {kEvery, "An option's value may also follow an equals sign: --byte-order=little.\n"},
    {kImage,
     "IMAGE may be - (standard input) for show, get, verify, check and diff,\n"
     "and for a change that writes its result with --output.\n"},
};

// The shared options that go with a command of `takes`, or all of them.
void print_common_options(std::FILE* out, std::optional<unsigned> takes) {
  // With no mask every line prints. With a mask, only kEvery lines and lines whose bit is in it
  // print, so verify's kImage shows --byte-order, --offset, the help line, --, the equals-sign
  // note and the IMAGE line, but not --force, --cut-links or --output.
  std::fprintf(out, "Options:\n");
  for (const auto& option : kCommonOptions)
    if (!takes || option.takes == kEvery || (*takes & option.takes)) std::fputs(option.help, out);
}

// Printed only in the general usage, after the options.
const char kChanges[] =
    "A change (set, add, remove, apply, seal) replaces the image whole, with a\n"
    "fresh checksum, or not at all. It follows a symbolic link, replaces only\n"
    "a regular file, keeps its owner, group and mode, and refuses a file that\n"
    "it could not give back its owner (one the user does not own, unless run\n"
    "as root). It holds the lock that nvconfig and the device library take on\n"
    "an image (flock) from before it reads the image until the new one\n"
    "is in place; the other commands hold it shared while they read. While\n"
    "another program holds it, a command waits up to 10 s, then gives up.\n"
    "A damaged image is not changed: a fresh checksum would make it\n"
    "look sound (--force changes it anyway, seal seals it as it is). A block\n"
    "that is erased or that a save or an erase cut off is not changed, not\n"
    "even with --force, nor sealed: only a backup of the image, or a new block\n"
    "made from settings lines (new --from), brings it back.\n";

// Printed only in the general usage, after the text on changes.
const char kPowerCuts[] =
    "An erased or torn block in an image from a unit is what a power cut\n"
    "during a save leaves. A unit keeps none when /etc/nvstore.conf names a\n"
    "journal (journal=DIR, made by 'nvconfig init-journal'): every save,\n"
    "nvconfig's and a device program's through config_write, is recorded there\n"
    "first, and 'nvconfig recover' at boot writes back the old block or the\n"
    "new one.\n";

// Printed only in the general usage; kOk and kFailed are the statuses this file itself returns for
// 0 and 2.
const char kExitStatus[] =
    "Exit status:\n"
    "  0   success\n"
    "  1   verify finds a mismatch, check finds something, get misses a\n"
    "      record, diff finds a difference, show finds the block erased or cut\n"
    "      off, scan finds no block\n"
    "  2   any error, with a message on standard error, including a failed\n"
    "      write to standard output\n"
    "  3   get reads a damaged block: what it prints may be wrong; also when a\n"
    "      record is missing, since damage outranks a missing record\n";

// The last text of the general usage, printed without a trailing blank line.
const char kExamples[] =
    "Examples:\n"
    "  $ nvblock new factory.bin\n"
    "  $ nvblock add factory.bin hostname 3 unit-7\n"
    "  $ nvblock check returned.bin\n"
    "  $ nvblock set returned.bin count 3 --force -o fixed.bin\n"
    "  $ nvblock show returned.bin --format env > unit.conf\n"
    "  $ nvblock new copy.bin --from unit.conf\n"
    "  $ nvblock scan flash-dump.bin\n"
    "  $ nvblock show flash-dump.bin --offset=0x20000\n"
    "  $ nvblock diff factory.bin flash-dump.bin --right-offset=0x20000\n";

// The general usage: the command list from kCommands, the value rules, every common option, then
// the texts on changes, power cuts, exit status and examples.
void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: nvblock COMMAND IMAGE [ARGUMENTS] [OPTIONS]\n\n"
               "Reads, checks and changes configuration block images.\n\nCommands:\n");
  // %-8s pads each name to eight columns so that the argument lists line up.
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.arguments);
  std::fprintf(out, "'nvblock COMMAND --help' describes one command.\n\n%s\n", kValues);
  print_common_options(out, std::nullopt);
  std::fprintf(out, "\n%s\n%s\n%s\n%s", kChanges, kPowerCuts, kExitStatus, kExamples);
}

void print_command_help(const Command& c) {
  // A command's help goes to standard output, followed by only the common options its mask
  // selects.
  std::printf("usage: nvblock %s %s [OPTIONS]\n\n%s\n%s\n", c.name, c.arguments, c.help, kValues);
  print_common_options(stdout, c.takes);
}

// Every usage error writes a diagnostic that points at --help and yields kFailed.
int usage_error(const std::string& message) {
  toolkit::Diagnostic() << message << "\n(nvblock --help lists the commands and options)";
  return nvblock::kFailed;
}

// Accepts decimal or 0x/0X hexadecimal with no sign, spaces or trailing text, and from_chars
// refuses values too large for size_t. "0x20000" gives 131072. "0x" alone is only two characters,
// so it is read as decimal, stops at 'x' and fails.
bool parse_size(const std::string& text, std::size_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const auto result = std::from_chars(begin + (hex ? 2 : 0), end, value, hex ? 16 : 10);
  // The last test refuses an empty number, where from_chars would leave the pointer at the start.
  return result.ec == std::errc() && result.ptr == end && end != begin + (hex ? 2 : 0);
}

// Everything that goes to standard output is checked: a full disk must not
// pass for a complete export.
int finish_output(int status) {
  // fflush pushes out buffered output, ferror catches an earlier failed write, and fclose catches
  // a failure on closing. Any of them turns the status into kFailed, even after --help or
  // --version.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || std::fclose(stdout) != 0) {
    toolkit::Diagnostic() << "cannot write standard output: " << toolkit::SystemError{errno};
    return nvblock::kFailed;
  }
  return status;
}

// Short options use their own character, and long-only options start at 256, above any char value,
// so no code equals '?' or ':', which getopt_long returns on errors.
enum OptionCode : int {
  kHelpCode = 'h',
  kOutputCode = 'o',
  kFormatCode = 256,
  kByteOrderCode,
  kOffsetCode,
  kAddCode,
  kFromCode,
  kForceCode,
  kCutLinksCode,
  kRawCode,
  kHexCode,
  kVersionCode,
  kLeftOffsetCode,
  kRightOffsetCode,
  kStepCode,
};

// The all-null row ends the table for getopt_long; option_name and refused_option pass over it by
// its null name.
const option kLongOptions[] = {
    {"format", required_argument, nullptr, kFormatCode}, {"byte-order", required_argument, nullptr, kByteOrderCode},
    {"offset", required_argument, nullptr, kOffsetCode}, {"add", required_argument, nullptr, kAddCode},
    {"from", required_argument, nullptr, kFromCode},     {"output", required_argument, nullptr, kOutputCode},
    {"force", no_argument, nullptr, kForceCode},         {"cut-links", no_argument, nullptr, kCutLinksCode},
    {"raw", no_argument, nullptr, kRawCode},             {"hex", no_argument, nullptr, kHexCode},
    {"help", no_argument, nullptr, kHelpCode},           {"version", no_argument, nullptr, kVersionCode},
    {"left-offset", required_argument, nullptr, kLeftOffsetCode},
    {"right-offset", required_argument, nullptr, kRightOffsetCode},
    {"step", required_argument, nullptr, kStepCode},
    {nullptr, 0, nullptr, 0},
};

// The long option of `code`, with its dashes.
std::string option_name(int code) {
  // Returns an empty string when no long option has the code.
  for (const option& o : kLongOptions)
    if (o.name != nullptr && o.val == code) return std::string("--") + o.name;
  return "";
}

// What getopt_long refused: an option whose value is missing, a long option
// given a value it does not take, or an option it does not know. The long
// option that failed is always behind optind; a short one may be in the
// middle of a group (-xy), so it is named by optopt.
int refused_option(char** argv, int code) {
  // A known long option that failed has its code in optopt, so a match here tells a missing value
  // (':') from a value given to an option that takes none.
  for (const option& o : kLongOptions) {
    if (o.name == nullptr || o.val != optopt) continue;
    if (code == ':') return usage_error(std::string("--") + o.name + " needs a value");
    if (o.has_arg == no_argument) return usage_error(std::string("--") + o.name + " takes no value");
  }
  // A non-zero optopt with no long option of that code is an unknown short option. Otherwise the
  // text before any '=' of the argument getopt_long last passed is named, so --colour=red is
  // reported as "--colour".
  if (optopt != 0) return usage_error("unknown option " + nvblock::quoted(std::string{'-', static_cast<char>(optopt)}));
  const std::string arg = argv[optind - 1];
  return usage_error("unknown option " + nvblock::quoted(arg.substr(0, arg.find('='))));
}

// What the options say besides the command's Options.
struct GivenOptions {
  bool help = false;
  std::string format;  // empty: the command's own
  unsigned kinds = 0;  // which kinds of options were given
};

// Not an exit status: the options were read, the command is to run.
constexpr int kOptionsRead = -1;

// Reads the options into `options` and `given`. Returns kOptionsRead, or
// the exit status after the version or a usage error.
int read_options(int argc, char** argv, Options& options, GivenOptions& given) {
  // Setting opterr to 0 silences getopt_long's own messages so that refused_option writes them.
  // The leading ':' of the option string makes a missing value return ':' instead of '?'.
  opterr = 0;
  // getopt_long moves the arguments behind the options, in their order; --
  // ends the options.
  for (int code; (code = getopt_long(argc, argv, ":ho:", kLongOptions, nullptr)) != -1;) {
    // Options without a value get an empty string here, so value is always safe to compare.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (code) {
      case kHelpCode:
        given.help = true;
        break;
      case kVersionCode:
        // --version prints and returns at once; options after it are not read and no command runs.
        std::printf("nvblock %s\n", NVBLOCK_VERSION);
        return nvblock::kOk;
      case kForceCode:
        options.force = true;
        given.kinds |= kForce;
        break;
      case kCutLinksCode:
        options.cut_links = true;
        // --cut-links and --output share the kChange bit, so one rule in run_command covers both.
        given.kinds |= kChange;
        break;
      case kOutputCode:
        options.output = value;
        given.kinds |= kChange;
        break;
      case kRawCode:
        options.raw = true;
        given.kinds |= kRaw;
        break;
      case kHexCode:
        options.hex = true;
        given.kinds |= kGet;
        break;
      case kFormatCode:
        // The format is kept apart from options until run_command knows the command, since the
        // formats allowed depend on it; a value other than the four is refused at once.
        given.format = value;
        if (value != "table" && value != "dump" && value != "json" && value != "env")
          return usage_error("--format is table, dump, json or env, not " + nvblock::quoted(value));
        break;
      case kByteOrderCode:
        if (value != "big" && value != "little")
          return usage_error("--byte-order is big or little, not " + nvblock::quoted(value));
        // A repeated --byte-order overwrites the earlier one; without the option, options.order
        // keeps its default.
        options.order = value == "big" ? nvblock::ByteOrder::Big : nvblock::ByteOrder::Little;
        break;
      case kOffsetCode:
      case kLeftOffsetCode:
      case kRightOffsetCode: {
        std::size_t offset;
        if (!parse_size(value, offset))
          return usage_error(option_name(code) + " takes a byte count, not " + nvblock::quoted(value));
        // Picks the optional offset to fill by reference, and a repeated option overwrites the
        // earlier value. Only the side offsets set kSides; a plain --offset is not in given.kinds
        // and is checked by itself in run_command.
        std::optional<std::size_t>& side = code == kLeftOffsetCode    ? options.left_offset
                                           : code == kRightOffsetCode ? options.right_offset
                                                                      : options.offset;
        side = offset;
        if (code != kOffsetCode) given.kinds |= kSides;
        break;
      }
      case kStepCode:
        // parse_size writes straight into options.step, and zero is refused, since scan tries an
        // offset every step bytes.
        if (!parse_size(value, options.step) || options.step == 0)
          return usage_error("--step takes a byte count from 1, not " + nvblock::quoted(value));
        given.kinds |= kStep;
        break;
      case kAddCode:
        // parse_record_type fills add_type, and a false return becomes the usage error.
        if (!toolkit::parse_record_type(value, options.add_type))
          return usage_error("--add takes a record type from 1 to 7, not " + nvblock::quoted(value));
        given.kinds |= kAdd;
        break;
      case kFromCode:
        options.from = value;
        given.kinds |= kFrom;
        break;
      // Every other code is getopt_long's report of a refused option.
      default:  // '?' or ':'
        return refused_option(argv, code);
    }
  }
  // The operands now follow the options, in their order.
  return kOptionsRead;
}

// Runs `c` once the options it was given are ones it takes and the count
// of its arguments is right.
int run_command(const Command& c, Options& options, const GivenOptions& given) {
  const std::string name = c.name;
  // --format is allowed only where the command's mask has a format bit. check and scan
  // (kFormatCheck) take only table or json, while show takes all four.
  if (!given.format.empty() && !(c.takes & (kFormatShow | kFormatCheck)))
    return usage_error("--format goes with show, check and scan only");
  if ((c.takes & kFormatCheck) && !given.format.empty() && given.format != "table" && given.format != "json")
    return usage_error(name + " prints a list or --format json");
  const struct {
    unsigned kind;
    const char* what;
  } rules[] = {{kForce, "--force goes with set, add, remove and apply"},
               {kChange, "--output and --cut-links go with set, add, remove, apply and seal"},
               {kAdd, "--add goes with apply only"},
               {kFrom, "--from goes with new only"},
               {kRaw, "--raw goes with get and show only"},
               {kGet, "--hex goes with get only"},
               {kSides, "--left-offset and --right-offset go with diff only"},
               {kStep, "--step goes with scan only"}};
  // Each given kind must be in the command's mask, and the first failing rule in this order is
  // reported. seal --force sets kForce, which seal's mask lacks, so the --force message is
  // printed.
  for (const auto& rule : rules)
    if ((given.kinds & rule.kind) && !(c.takes & rule.kind)) return usage_error(rule.what);
  // Only new and scan lack kImage, hence the two messages.
  if (options.offset && !(c.takes & kImage))
    return usage_error(name == "new" ? "new makes a block image; --offset does not apply"
                                     : "scan tries every offset (--step N says how far apart); --offset does not apply");
  const int count = static_cast<int>(options.args.size());
  // diff given three images has count 3 above its 2 without more, so its usage line is printed.
  if (count < c.count || (count > c.count && !c.more))
    return usage_error(std::string("usage: nvblock ") + c.name + " " + c.arguments);
  // An empty given format leaves the default already in options.format.
  if (!given.format.empty()) options.format = given.format;
  return c.run(options);
}

int run(int argc, char** argv) {
  Options options;
  GivenOptions given;
  if (const int status = read_options(argc, argv, options, given); status != kOptionsRead) return status;
  // The first operand is the command and the rest are its arguments; no operand leaves command
  // empty.
  if (optind < argc) options.command = argv[optind++];
  options.args.assign(argv + optind, argv + argc);

  // Without a command, --help prints the usage to standard output with success, and anything else
  // prints it to standard error as a failure.
  if (options.command.empty()) {
    if (given.help) {
      print_usage(stdout);
      return nvblock::kOk;
    }
    print_usage(stderr);
    return nvblock::kFailed;
  }
  for (const Command& c : kCommands) {
    if (options.command != c.name) continue;
    // --help with a known command prints its help without checking its options or arguments.
    if (given.help) {
      print_command_help(c);
      return nvblock::kOk;
    }
    return run_command(c, options, given);
  }
  // Reached only when no entry of kCommands has the given name.
  return usage_error("unknown command " + nvblock::quoted(options.command));
}

}  // namespace

int main(int argc, char** argv) {
  // Any return of zero or more ends the program with kFailed before the options are read.
  if (toolkit::hold_closed_standard_streams() >= 0) return nvblock::kFailed;
  // Past a file size limit (ulimit -f) a write fails with EFBIG and is
  // reported, instead of the signal killing the tool beside a half-written file.
  std::signal(SIGXFSZ, SIG_IGN);
  // run's status passes through finish_output, so a failed write to standard output turns any
  // status into kFailed.
  return finish_output(run(argc, argv));
}
