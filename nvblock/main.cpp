// nvblock: reads and changes configuration block images on a workstation,
// with the device library's own record code.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"
#include "record_values.h"

namespace {

using nvblock::Options;

struct Command {
  const char* name;
  const char* arguments;  // after the command
  int count;              // how many arguments
  int (*run)(const Options&);
  const char* help;
};

const Command kCommands[] = {
    {"show", "IMAGE", 1, nvblock::show,
     "Prints every record (offset, type, key, enable key length, value), then\n"
     "whether the checksum matches.\n"
     "  --format table   the default\n"
     "  --format dump    exactly what config_dumpall prints on the device\n"
     "  --format json    one JSON object\n"},
    {"get", "IMAGE KEY", 2, nvblock::get, "Prints the value of the record KEY.\n"},
    {"set", "IMAGE KEY VALUE", 3, nvblock::set,
     "Changes the value of the record KEY, read as the record's type.\n"},
    {"add", "IMAGE KEY TYPE VALUE", 4, nvblock::add, "Appends a record of TYPE (1 to 7) behind the last one.\n"},
    {"remove", "IMAGE KEY", 2, nvblock::remove,
     "Takes out the record KEY; the records behind it move up.\n"},
    {"verify", "IMAGE", 1, nvblock::verify,
     "Exits with 0 when the checksum word matches the block, 1 when not.\n"},
    {"new", "IMAGE", 1, nvblock::create, "Creates IMAGE holding an empty block; an existing file is kept.\n"},
    {"apply", "IMAGE FILE", 2, nvblock::apply,
     "Sets records from FILE (- for standard input): one key=value a line;\n"
     "empty lines and lines starting with # are skipped. All lines or none.\n"
     "  --add TYPE   adds missing records with TYPE instead of refusing\n"},
};

const char kValues[] =
    "Values: types 1, 2 and 5 hold a number from 0 to 4294967295, written in\n"
    "decimal or 0x hexadecimal; types 3 and 7 a text of at most 127 characters,\n"
    "type 4 one of at most 511; type 6 six bytes written as 00:11:22:aa:bb:cc.\n";

const char kCommonOptions[] =
    "Options:\n"
    "  --byte-order big|little   byte order of numbers and the checksum (big)\n"
    "  --offset N                the block starts N bytes into the file, such\n"
    "                            as a flash dump (needed unless the file is\n"
    "                            exactly one 8192-byte block)\n"
    "  --help                    this text\n"
    "  --                        ends the options, for a value starting with -\n";

void print_usage(std::FILE* out) {
  std::fprintf(out, "usage: nvblock COMMAND IMAGE [ARGUMENTS] [OPTIONS]\n\nCommands:\n");
  for (const Command& c : kCommands) std::fprintf(out, "  %-8s %s\n", c.name, c.arguments);
  std::fprintf(out, "\n%s\n%s\nA change replaces the image whole, with a fresh checksum, or not at all.\n"
                    "'nvblock COMMAND --help' describes one command.\n",
               kValues, kCommonOptions);
}

void print_command_help(const Command& c) {
  std::printf("usage: nvblock %s %s [OPTIONS]\n\n%s\n%s\n%s", c.name, c.arguments, c.help, kValues, kCommonOptions);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "nvblock: %s\n(nvblock --help lists the commands and options)\n", message.c_str());
  return nvblock::kFailed;
}

bool parse_size(const char* text, std::size_t& value) {
  const char* end = text + std::strlen(text);
  const bool hex = end - text > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const auto result = std::from_chars(text + (hex ? 2 : 0), end, value, hex ? 16 : 10);
  return result.ec == std::errc() && result.ptr == end && end != text + (hex ? 2 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  bool help = false;
  bool only_arguments = false;
  std::string format;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool takes_value = arg == "--format" || arg == "--byte-order" || arg == "--offset" || arg == "--add";
    if (only_arguments || arg == "-" || arg.rfind("-", 0) != 0) {
      if (options.command.empty())
        options.command = arg;
      else
        options.args.push_back(arg);
    } else if (arg == "--") {
      only_arguments = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (takes_value && i + 1 == argc) {
      return usage_error(arg + " needs a value");
    } else if (arg == "--format") {
      format = argv[++i];
      if (format != "table" && format != "dump" && format != "json")
        return usage_error("--format is table, dump or json, not '" + format + "'");
    } else if (arg == "--byte-order") {
      const std::string order = argv[++i];
      if (order != "big" && order != "little") return usage_error("--byte-order is big or little, not '" + order + "'");
      options.order = order == "big" ? nvblock::ByteOrder::Big : nvblock::ByteOrder::Little;
    } else if (arg == "--offset") {
      std::size_t offset;
      if (!parse_size(argv[++i], offset)) return usage_error(std::string("--offset takes a byte count, not '") + argv[i] + "'");
      options.offset = offset;
    } else if (arg == "--add") {
      options.add_type = nvblock::parse_record_type(argv[++i]);
      if (!options.add_type) return usage_error(std::string("--add takes a record type from 1 to 7, not '") + argv[i] + "'");
    } else {
      return usage_error("unknown option '" + arg + "'");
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
    if (!format.empty() && options.command != "show") return usage_error("--format goes with show only");
    if (options.add_type && options.command != "apply") return usage_error("--add goes with apply only");
    if (options.offset && options.command == "new") return usage_error("new makes a block image; --offset does not apply");
    if (static_cast<int>(options.args.size()) != c.count)
      return usage_error(std::string("usage: nvblock ") + c.name + " " + c.arguments);
    if (!format.empty()) options.format = format;
    return c.run(options);
  }
  return usage_error("unknown command '" + options.command + "'");
}
