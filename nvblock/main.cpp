// nvblock: reads, checks and changes configuration block images on a
// workstation, with the device library's own record code.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "escaped_text.h"
#include "record_values.h"

namespace {

using nvblock::Options;

struct Command {
  const char* name;
  const char* arguments;  // after the command
  int count;              // how many arguments; more are allowed when `more`
  bool more;
  int (*run)(const Options&);
  const char* help;
};

const Command kCommands[] = {
    {"show", "IMAGE", 1, false, nvblock::show,
     "Prints every record (offset, type, key, enable key length, value), then\n"
     "the checksum state.\n"
     "  --format table   the default\n"
     "  --format dump    exactly what config_dumpall prints on the device\n"
     "  --format json    one JSON object; a key or text that is not UTF-8 is\n"
     "                   null, with its bytes in hex in key_hex or value_hex\n"
     "  --format env     settings lines that apply and new --from read back\n"},
    {"get", "IMAGE KEY...", 2, true, nvblock::get,
     "Prints the value of each record KEY, one a line. Exits with 1, printing\n"
     "no value, when a record is missing.\n"},
    {"set", "IMAGE KEY VALUE", 3, false, nvblock::set,
     "Changes the value of the record KEY, read as the record's type.\n"},
    {"add", "IMAGE KEY TYPE VALUE", 4, false, nvblock::add,
     "Appends a record of TYPE (1 to 7) behind the last one. A key is printable\n"
     "ASCII without spaces and '=', at most 254 bytes.\n"},
    {"remove", "IMAGE KEY", 2, false, nvblock::remove,
     "Takes out the record KEY; the records behind it move up.\n"},
    {"verify", "IMAGE", 1, false, nvblock::verify,
     "Exits with 0 when the checksum word matches the block, 1 when not. It\n"
     "says when the other byte order matches, and when the block is blank or\n"
     "erased.\n"},
    {"check", "IMAGE", 1, false, nvblock::check,
     "Lists every finding, one a line: the checksum state, a wrong byte order,\n"
     "an erased or blank block, records that reach past the record area, types\n"
     "outside 1 to 7, keys that appear twice, keys and texts without their zero\n"
     "byte, bytes left behind the end of the list. Exits with 0 when there is\n"
     "none, 1 when there are findings.\n"
     "  --format json    one JSON object\n"},
    {"diff", "IMAGE OTHER", 2, false, nvblock::diff,
     "Lists the records added (+), removed (-) and changed (~) from IMAGE to\n"
     "OTHER, and a changed header or trailer. Exits with 0 when they are equal,\n"
     "1 when they differ.\n"},
    {"new", "IMAGE", 1, false, nvblock::create,
     "Creates IMAGE holding an empty block; an existing file is kept.\n"
     "  --from FILE   the block that FILE's settings lines describe, such as\n"
     "                what show --format env printed (- for standard input)\n"},
    {"apply", "IMAGE FILE", 2, false, nvblock::apply,
     "Sets records from FILE (- for standard input), all lines or none:\n"
     "  KEY=VALUE        sets the record KEY\n"
     "  KEY:TYPE=VALUE   sets it, or adds it with TYPE when it is missing\n"
     "  %header=HEX, %trailer=HEX, %enable=SENSE:KEY, %slot=HEX, as show\n"
     "  --format env prints them; empty lines and lines starting with # are\n"
     "  skipped. Keys and values are escaped: \\\\ for a backslash, \\xNN for\n"
     "  any byte.\n"
     "  --add TYPE   adds missing records of KEY=VALUE lines with TYPE\n"},
};

const char kValues[] =
    "Values: types 1, 2 and 5 hold a number from 0 to 4294967295, written in\n"
    "decimal or 0x hexadecimal; types 3 and 7 a text of at most 127 bytes,\n"
    "type 4 one of at most 511 bytes; type 6 six bytes written as\n"
    "00:11:22:aa:bb:cc. Keys and texts are printed with \\\\ for a backslash and\n"
    "\\xNN for a byte that is not printable ASCII.\n";

const char kCommonOptions[] =
    "Options:\n"
    "  --byte-order big|little   byte order of numbers and the checksum (big)\n"
    "  --offset N                the block starts N bytes into the file, such\n"
    "                            as a flash dump (needed unless the file is\n"
    "                            exactly one 8192-byte block)\n"
    "  --force                   change an image that is damaged or has other\n"
    "                            hard links\n"
    "  --help, --version\n"
    "  --                        ends the options, for a value starting with -\n"
    "An option's value may also follow an equals sign: --offset=8192.\n"
    "IMAGE may be - (standard input) for show, get, verify, check and diff.\n";

const char kExitStatus[] =
    "Exit status: 0 on success; 1 when verify finds a mismatch, check finds\n"
    "something, get misses a record or diff finds a difference; 2 on any\n"
    "error, with a message on standard error. A damaged image is not changed:\n"
    "a fresh checksum would make it look sound (--force changes it anyway).\n";

void print_usage(std::FILE* out) {
  std::fprintf(out,
               "usage: nvblock COMMAND IMAGE [ARGUMENTS] [OPTIONS]\n\n"
               "Reads, checks and changes configuration block images.\n\nCommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.arguments);
  std::fprintf(out, "\n%s\n%s\n%s\nA change replaces the image whole, with a fresh checksum, or not at all.\n"
                    "'nvblock COMMAND --help' describes one command.\n",
               kValues, kCommonOptions, kExitStatus);
}

void print_command_help(const Command& c) {
  std::printf("usage: nvblock %s %s [OPTIONS]\n\n%s\n%s\n%s", c.name, c.arguments, c.help, kValues, kCommonOptions);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "nvblock: %s\n(nvblock --help lists the commands and options)\n", message.c_str());
  return nvblock::kFailed;
}

bool parse_size(const std::string& text, std::size_t& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const auto result = std::from_chars(begin + (hex ? 2 : 0), end, value, hex ? 16 : 10);
  return result.ec == std::errc() && result.ptr == end && end != begin + (hex ? 2 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  bool only_arguments = false;
  std::string format;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (only_arguments || arg == "-" || arg.rfind("-", 0) != 0) {
      if (options.command.empty())
        options.command = arg;
      else
        options.args.push_back(arg);
      continue;
    }
    std::optional<std::string> value;
    const std::size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
    }
    const bool takes_value =
        arg == "--format" || arg == "--byte-order" || arg == "--offset" || arg == "--add" || arg == "--from";
    if (takes_value && !value) {
      if (i + 1 == argc) return usage_error(arg + " needs a value");
      value = argv[++i];
    } else if (!takes_value && value) {
      return usage_error(arg + " takes no value");
    }

    if (arg == "--") {
      only_arguments = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      std::printf("nvblock %s\n", NVBLOCK_VERSION);
      return nvblock::kOk;
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg == "--format") {
      format = *value;
      if (format != "table" && format != "dump" && format != "json" && format != "env")
        return usage_error("--format is table, dump, json or env, not '" + nvblock::escaped(format) + "'");
    } else if (arg == "--byte-order") {
      if (*value != "big" && *value != "little")
        return usage_error("--byte-order is big or little, not '" + nvblock::escaped(*value) + "'");
      options.order = *value == "big" ? nvblock::ByteOrder::Big : nvblock::ByteOrder::Little;
    } else if (arg == "--offset") {
      std::size_t offset;
      if (!parse_size(*value, offset))
        return usage_error("--offset takes a byte count, not '" + nvblock::escaped(*value) + "'");
      options.offset = offset;
    } else if (arg == "--add") {
      options.add_type = nvblock::parse_record_type(*value);
      if (!options.add_type)
        return usage_error("--add takes a record type from 1 to 7, not '" + nvblock::escaped(*value) + "'");
    } else if (arg == "--from") {
      options.from = *value;
    } else {
      return usage_error("unknown option '" + nvblock::escaped(arg) + "'");
    }
  }

  if (options.command.empty()) {
    if (help) {
      print_usage(stdout);
      return nvblock::kOk;
    }
    print_usage(stderr);
    return nvblock::kFailed;
  }
  for (const Command& c : kCommands) {
    if (options.command != c.name) continue;
    if (help) {
      print_command_help(c);
      return nvblock::kOk;
    }
    const std::string command = options.command;
    if (!format.empty() && command != "show" && command != "check")
      return usage_error("--format goes with show and check only");
    if (command == "check" && !format.empty() && format != "table" && format != "json")
      return usage_error("check prints a list or --format json");
    if (options.add_type && command != "apply") return usage_error("--add goes with apply only");
    if (options.from && command != "new") return usage_error("--from goes with new only");
    if (options.offset && command == "new") return usage_error("new makes a block image; --offset does not apply");
    const int count = static_cast<int>(options.args.size());
    if (count < c.count || (count > c.count && !c.more))
      return usage_error(std::string("usage: nvblock ") + c.name + " " + c.arguments);
    if (!format.empty()) options.format = format;
    return c.run(options);
  }
  return usage_error("unknown command '" + nvblock::escaped(options.command) + "'");
}
