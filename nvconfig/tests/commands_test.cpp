// Every command of nvconfig, its exit statuses and its refusals, each call
// a process of its own on the simulated partition.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvconfig/tests/nvconfig_calls.h"

namespace nvconfig_test {
namespace {

// A block with a header and trailer of its own and a value that would send
// a terminal an escape sequence.
const std::string kSettings =
    "%header=48445231a5a5a5a5\n"
    "%trailer=54524c52\n"
    "hostname:3=unit-7\n"
    "boot_count:2=7\n"
    "mac:6=00:11:22:aa:bb:cc\n"
    "greeting:3=\\x1b[2J\n";

std::size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

class Commands : public NvconfigCalls {
 protected:
  void SetUp() override {
    NvconfigCalls::SetUp();
    good_ = block_from(kSettings);
    put_block(good_);
  }

  // The block with a fresh checksum, as the image tool seals it.
  std::string sealed(std::string block) {
    write_file(dir_ + "/seal.bin", block);
    const Result r = nvblock({"seal", dir_ + "/seal.bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(dir_ + "/seal.bin");
  }

  // Damaged and unusual blocks, each as a cut save, a bad disk or a
  // workstation of the other byte order leaves it.
  std::string torn() { return good_.substr(0, 300) + std::string(kBlock - 300, '\xff'); }
  std::string mismatched() {
    std::string block = good_;
    block[kBlock - 1] ^= 0x01;
    return block;
  }
  std::string past_area() {
    // Records that step over 255-byte enable keys, the last one's slot
    // reaching past the record area.
    std::string block(kBlock, '\0');
    std::size_t at = 8;
    for (char i = 0; i < 20; ++i, at += 4 + 2 + 255 + 128) {
      const char record[] = {3, 2, 0, '\xff', static_cast<char>('a' + i), 0};
      block.replace(at, sizeof record, record, sizeof record);
    }
    const char last[] = {4, 2, 0, 0, 'z', 0};
    block.replace(at, sizeof last, last, sizeof last);
    return sealed(block);
  }
  std::string other_order() {
    const std::string other = g_setup.byte_order == "big" ? "little" : "big";
    const std::string image = dir_ + "/other.bin";
    const Result r = nvblock({"new", image, "--from", "-", "--byte-order", other}, "count:2=1\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(image);
  }

  std::string good_;
};

TEST_F(Commands, ShowPrintsEveryRecordAsSettingsLines) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"show"}, {"show", "--format=env"}}) {
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSettings);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(changes().empty());
}

TEST_F(Commands, ShowWarnsWhenItsLinesCannotRebuildTheBlock) {
  put_block(mismatched());
  const Result r = run({"show"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kSettings);
  EXPECT_CONTAINS(r.err, "warning: these settings do not rebuild the block byte for byte: checksum");
}

// The dump with --raw is what the device prints. Without it, control
// characters in keys and texts are escaped wherever the output goes, a pipe
// too: a text's line break makes no line, an escape sequence reaches no
// terminal.
TEST_F(Commands, ShowDumpPrintsWhatTheDevicePrintsEscapedUnlessRaw) {
  write_file(dir_ + "/good.bin", good_);
  const Result device = nvblock({"show", dir_ + "/good.bin", "--format", "dump", "--raw"});
  ASSERT_EQ(device.status, 0) << device.err;
  ASSERT_NE(device.out.find("CONFIG_OBJECT_VALUE(dp):\x1b[2J\n"), std::string::npos) << device.out;
  const Result raw = run({"show", "--format", "dump", "--raw"});
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(raw.out, device.out);

  put_block(block_from(kSettings + "note:3=ok\\x0a----CONFIG_OBJECT_TYPE(dp):2\n"));
  for (const Result& r : {run({"show", "--format", "dump"}), run_on_terminal({"show", "--format", "dump"})}) {
    const std::string end = r.out.find("\r\n") != std::string::npos ? "\r\n" : "\n";  // a terminal's line end
    EXPECT_EQ(r.status, 0);
    EXPECT_CONTAINS(r.out, "CONFIG_OBJECT_KEY(dp):greeting" + end);
    EXPECT_CONTAINS(r.out, "CONFIG_OBJECT_VALUE(dp):\\x1b[2J" + end);
    EXPECT_CONTAINS(r.out, "CONFIG_OBJECT_VALUE(dp):ok\\x0a----CONFIG_OBJECT_TYPE(dp):2" + end);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  }
}

TEST_F(Commands, GetPrintsValuesOneALine) {
  Result r = run({"get", "hostname", "boot_count", "mac"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "unit-7\n7\n00:11:22:aa:bb:cc\n");
  EXPECT_EQ(r.err, "");
  r = run({"get", "--hex", "boot_count"});
  EXPECT_EQ(r.out, "0x00000007\n");

  // A value as it is stored, for scripts: UTF-8 and backslashes as they
  // are, wherever the output goes. Only control characters and bytes that
  // are not UTF-8 are escaped, with a warning; --raw prints them as stored.
  ASSERT_EQ(run({"set", "ssid:3=Caf\xc3\xa9 \\\\ 5G", "odd:3=a\\x1bb\\xe9"}).status, 0);
  r = run({"get", "ssid"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Caf\xc3\xa9 \\ 5G\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run_on_terminal({"get", "ssid"}).out, "Caf\xc3\xa9 \\ 5G\r\n");
  r = run({"get", "odd", "greeting"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a\\x1bb\\xe9\n\\x1b[2J\n");
  EXPECT_CONTAINS(r.err, "warning: the value of 'odd' holds control characters or bytes that are not UTF-8");
  r = run({"get", "odd", "greeting", "--raw"});
  EXPECT_EQ(r.out, "a\x1b" "b\xe9\n\x1b[2J\n");
  EXPECT_EQ(r.err, "");

  // A missing record is named and passed over: the values found come out
  // in the order asked, and the status says one is missing.
  r = run({"get", "host", "boot_count", "serial", "hostname"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "7\nunit-7\n");
  EXPECT_EQ(r.err, "nvconfig: no record 'host'\nnvconfig: no record 'serial'\n");
}

// The stable listing for scripts: KEY=VALUE, values as get shows them,
// keys as settings lines escape them, only records that hold a value.
TEST_F(Commands, PrintListsKeyEqualsValueLines) {
  const std::string more = "a\\x3db\\x3a:3=x=y\nnote:4=C:\\\\dir caf\xc3\xa9\n";
  put_block(block_from(kSettings + more));
  Result r = run({"print"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "hostname=unit-7\nboot_count=7\nmac=00:11:22:aa:bb:cc\ngreeting=\\x1b[2J\na\\x3db\\x3a=x=y\n"
            "note=C:\\dir caf\xc3\xa9\n");
  EXPECT_EQ(r.err, "nvconfig: warning: the value of 'greeting' holds control characters or bytes that are not UTF-8, "
                   "shown as \\xNN\n");

  r = run({"print", "boot_count", "nokey", "hostname", "--hex"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "boot_count=0x00000007\nhostname=unit-7\n");
  EXPECT_EQ(r.err, "nvconfig: no record 'nokey'\n");
  r = run({"print", "--raw"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "--raw goes with get and show only");

  // A record of a type without a value (which makes the block damaged) is
  // no line.
  put_block(block_from("hostname:3=unit-7\nodd:9=\nboot_count:2=7\n"));
  r = run({"print"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hostname=unit-7\nboot_count=7\n");
  EXPECT_TRUE(changes().empty());
}

// What users of other tools type first gets the right result, or one line
// that shows the command that works, which then does it.
TEST_F(Commands, TheHabitsOfOtherToolsGetTheCommandThatWorks) {
  const std::string hostname_line = "hostname:3=unit-7\n";
  const auto settings_with = [&](const std::string& line) {
    std::string settings = kSettings;
    return settings.replace(settings.find(hostname_line), hostname_line.size(), line);
  };
  const struct {
    const char* what;  // what was meant
    std::vector<std::string> typed;
    std::string input;
    int status;
    std::string out;
    std::string says;                 // in the one line on standard error; "": nothing said
    std::vector<std::string> works;  // the command it shows, which then succeeds
    std::string settings_after;       // the block then; "": unchanged
  } cases[] = {
      {"print one value", {"hostname"}, "", 2, "", "'nvconfig print hostname' prints hostname=VALUE",
       {"print", "hostname"}},
      {"print one value, KEY=VALUE", {"print", "hostname"}, "", 0, "hostname=unit-7\n", ""},
      {"print only the value", {"hostname"}, "", 2, "", "'nvconfig get hostname' prints the record's value",
       {"get", "hostname"}},
      {"print only the value, by a flag", {"print", "-n", "hostname"}, "", 2, "", "the value alone is 'nvconfig get KEY'",
       {"get", "hostname"}},
      {"print some values, one missing", {"get", "nokey", "hostname"}, "", 1, "unit-7\n", "no record 'nokey'"},
      {"set one", {"set", "hostname", "unit-8"}, "", 0, "", "", {}, settings_with("hostname:3=unit-8\n")},
      {"set one, where the command goes", {"hostname=unit-8"}, "", 2, "", "'nvconfig set hostname=unit-8'",
       {"set", "hostname=unit-8"}, settings_with("hostname:3=unit-8\n")},
      {"set one to a value with '='", {"set", "hostname", "a=b"}, "", 2, "", "'nvconfig set hostname=a=b'",
       {"set", "hostname=a=b"}, settings_with("hostname:3=a=b\n")},
      {"set one, words apart", {"set", "hostname", "unit", "8"}, "", 2, "",
       "'nvconfig set KEY VALUE' takes two words without '='",
       {"set", "hostname", "unit 8"}, settings_with("hostname:3=unit 8\n")},
      {"create one", {"set", "serial=SN-42"}, "", 2, "",
       "serial:TYPE=SN-42 adds it, TYPE 1, 2 or 5 for a 4-byte number, 3 or 7 for a text of up to 127 bytes, 4 for "
       "one of up to 511, 6 for six bytes",
       {"set", "serial:3=SN-42"}, kSettings + "serial:3=SN-42\n"},
      {"create one, two words", {"set", "serial", "SN-42"}, "", 2, "", "serial:TYPE=SN-42 adds it",
       {"set", "serial:3=SN-42"}, kSettings + "serial:3=SN-42\n"},
      {"delete one", {"set", "hostname"}, "", 2, "",
       "'nvconfig set hostname VALUE' sets it, and 'nvconfig remove hostname' takes the record out (an empty text is "
       "a value)",
       {"remove", "hostname"}, settings_with("")},
      {"delete one by an empty value", {"set", "hostname="}, "", 0, "",
       "'hostname' holds an empty text; an empty text is a value, not a removal: 'nvconfig remove hostname'",
       {"remove", "hostname"}, settings_with("")},
      {"delete a number by an empty value", {"set", "boot_count="}, "", 2, "",
       "; nothing was changed (an empty text is a value, not a removal: 'nvconfig remove boot_count' takes the record out)",
       {"remove", "boot_count"}, [&] {
         std::string settings = kSettings;
         return settings.erase(settings.find("boot_count:2=7\n"), 15);
       }()},
      {"run a script of settings, by a flag", {"-s", "-"}, "hostname=unit-8\n", 2, "",
       "settings from a file are 'nvconfig apply FILE' (- for standard input), KEY=VALUE a line",
       {"apply", "-"}, settings_with("hostname:3=unit-8\n")},
      {"run a script of KEY VALUE lines", {"apply", "-"}, "hostname unit-8\n", 2, "",
       "standard input:1: not a KEY=VALUE line (as one: 'hostname=unit-8')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put_block(good_);
    clear_log();
    const Result r = run(c.typed, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.says.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_CONTAINS(r.err, c.says);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    if (c.status != 0) EXPECT_TRUE(changes().empty());
    if (!c.works.empty()) {
      const Result then = run(c.works, "hostname=unit-8\n");
      EXPECT_EQ(then.status, 0) << then.err;
    }
    const std::string after = c.settings_after.empty() ? good_ : block_from(c.settings_after);
    EXPECT_EQ(stored(), after) << first_difference(stored(), after);
  }
}

TEST_F(Commands, SetChangesRecordsAndSavesThemOnce) {
  const Result r = run({"set", "boot_count=0x10", "hostname=unit-8", "serial:3=SN-42", "--wait", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string expected = block_from(
      "%header=48445231a5a5a5a5\n%trailer=54524c52\nhostname:3=unit-8\nboot_count:2=16\nmac:6=00:11:22:aa:bb:cc\n"
      "greeting:3=\\x1b[2J\nserial:3=SN-42\n");
  EXPECT_EQ(stored(), expected) << first_difference(stored(), expected);

  // One save: unlock, erase, write.
  EXPECT_EQ(changes(), (std::vector<std::string>{"unlock 0 131072", "erase 0 131072", "write 0 8192"}));
  // The block is read through a read-only device; only the save opens it
  // to change it.
  EXPECT_EQ(opens(), (std::vector<std::string>{"open read", "open change"}));
}

TEST_F(Commands, SetAddsMissingRecordsOfUntypedArgumentsWithAdd) {
  Result r = run({"set", "location=lab"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "no record 'location'; location:TYPE=lab adds it, TYPE 1, 2 or 5 for a 4-byte number");
  r = run({"set", "location=lab", "--add", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_CONTAINS(run({"show"}).out, "\nlocation:7=lab\n");
}

TEST_F(Commands, ABadArgumentOrLineChangesNothing) {
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string message;
  } cases[] = {
      {{"set", "boot_count=8", "nosuch=1"}, "", "argument:2: no record 'nosuch'"},
      {{"set", "boot_count=eight"}, "", "argument:1: boot_count: 'eight' is not a number"},
      {{"set", "hostname=" + std::string(128, 'x')}, "", "a type 3 text holds at most 127 bytes, not 128"},
      {{"set", "hostname:2=5"}, "", "record 'hostname' has type 3, not 2"},
      {{"set", "hostname=a\\qb"}, "", "argument:1: a backslash starts \\\\ or \\xNN"},
      {{"set", "mac=00:11"}, "", "'00:11' is not six hex bytes"},
      {{"set", "new key:3=x"}, "", "'new key': a key is printable ASCII without spaces and '='"},
      {{"set", "#hostname=x"}, "", "argument 1: '#hostname=x' is not KEY=VALUE or KEY:TYPE=VALUE"},
      {{"set", "%header=0000000000000000"}, "", "argument 1: '%header=0000000000000000' is not KEY=VALUE"},
      // An argument has no line end: a carriage return in it is a control
      // character like any other.
      {{"set", "hostname=unit-9\r"}, "", "argument:1: a control character in the line; write it as \\x0d"},
      {{"set", "boot_count=8", "x=\r"}, "", "argument:2: a control character in the line; write it as \\x0d"},
      {{"apply", "-"}, "boot_count=8\n# fine so far\nhostname=\\x\n", "standard input:3: a backslash starts"},
      {{"apply", "-"}, "%slot=00\nboot_count=8\n", "standard input:2: boot_count: a type 2 slot has 4 bytes, not 1"},
      {{"remove", "mac", "nosuch"}, "", "no record 'nosuch'"},
      // Blanks around '=' belong to the key: the hint is a setting that works.
      {{"set", "hostname = unit-9"}, "",
       "no record 'hostname '; a key is printable ASCII without spaces and '=' (write hostname=unit-9);"},
      {{"apply", "-"}, "boot_count =8\n",
       "standard input:1: no record 'boot_count '; a key is printable ASCII without spaces and '=' (write "
       "boot_count=8);"},
      {{"set", "host name=x"}, "", "no record 'host name'; a key is printable ASCII without spaces and '='; nothing"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args, c.input);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_CONTAINS(r.err, c.message);
    EXPECT_CONTAINS(r.err, "nothing was changed");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(stored(), good_) << c.message;
    EXPECT_TRUE(changes().empty()) << c.message;
  }
}

TEST_F(Commands, NothingIsSavedWhenNothingChanges) {
  const std::string export_lines = run({"show"}).out;
  write_file(dir_ + "/good.bin", good_);
  const std::vector<std::vector<std::string>> calls = {
      {"set", "boot_count=7"}, {"set", "hostname=unit-7", "boot_count=0x7"}, {"apply", "-"},
      {"restore", dir_ + "/good.bin"}};
  for (const auto& args : calls) {
    const Result r = run(args, export_lines);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_TRUE(changes().empty()) << args[0] << " saved";
  }
  EXPECT_EQ(stored(), good_);
}

TEST_F(Commands, ApplyReadsSettingsFromAFileOrStandardInput) {
  write_file(dir_ + "/site.conf", "# site\nboot_count=9\nlocation:3=lab\n\nextra=1\n");
  Result r = run({"apply", dir_ + "/site.conf", "--add=2"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"apply", "-"}, "hostname=unit-9\r\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"get", "hostname", "boot_count", "location", "extra"}).out, "unit-9\n9\nlab\n1\n");

  r = run({"apply", dir_ + "/missing.conf"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "cannot open '" + dir_ + "/missing.conf': No such file or directory");
}

TEST_F(Commands, RemoveTakesOutExactlyTheRecordsNamed) {
  Result r = run({"remove", "host"});  // the library's own remove would take hostname
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "no record 'host'");
  EXPECT_EQ(stored(), good_);

  r = run({"remove", "hostname", "mac"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run({"show"}).out, "%header=48445231a5a5a5a5\n%trailer=54524c52\nboot_count:2=7\ngreeting:3=\\x1b[2J\n");
  EXPECT_EQ(run({"verify"}).status, 0);
}

// Every command that takes a key takes it as show and print list it,
// escaped (\\ for a backslash, \xNN for a byte), so that a script passes
// back what it read; a key without a backslash reads the same either way.
TEST_F(Commands, EveryCommandTakesKeysAsTheListingShowsThem) {
  const std::string block = block_from("a\\x3ab:3=colon\nc\\\\d:3=backslash\nplain:3=p\n");
  put_block(block);
  const std::string listed = run({"print"}).out;
  ASSERT_EQ(listed, "a\\x3ab=colon\nc\\\\d=backslash\nplain=p\n");
  const struct {
    std::vector<std::string> args;
    std::string out;     // of the command
    std::string after;   // print, after it
  } cases[] = {
      {{"get", "a\\x3ab", "c\\\\d", "plain"}, "colon\nbackslash\np\n", listed},
      {{"print", "a\\x3ab", "c\\\\d"}, "a\\x3ab=colon\nc\\\\d=backslash\n", listed},
      {{"get", "a:b"}, "colon\n", listed},  // no backslash: the same either way
      {{"set", "a\\x3ab=x", "c\\\\d=y"}, "", "a\\x3ab=x\nc\\\\d=y\nplain=p\n"},
      {{"set", "c\\\\d", "z"}, "", "a\\x3ab=colon\nc\\\\d=z\nplain=p\n"},
      {{"remove", "a\\x3ab", "c\\\\d"}, "", "plain=p\n"},
  };
  for (const auto& c : cases) {
    put_block(block);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(run({"print"}).out, c.after) << c.args[0] << " " << c.args[1];
  }
  // A backslash that starts no escape, \x00 or a raw control character
  // names no key: refused, as set refuses them, before the partition is read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"get", "c\\d"}, {"print", "a\\x3"}, {"remove", "a\\x00b"},
        {"get", "a\x01" "b"}, {"remove", "tab\tk"}}) {
    put_block(block);
    clear_log();
    const Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_EQ(r.err, "nvconfig: argument 1: a key is written as show lists it: \\\\ and \\xNN, never \\x00\n")
        << args[1];
    EXPECT_TRUE(opens().empty()) << args[1];
    EXPECT_EQ(stored(), block);
  }
}

TEST_F(Commands, LockShowsAndStoresTheLockWords) {
  Result r = run({"lock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_CONTAINS(r.err, "no lock words ('nvconfig lock LENGTH W0 W1 W2 W3 W4 W5 W6 W7' stores them)");

  r = run({"lock", "255", "1", "2", "3", "4", "5", "6", "0x7", "0xffffffff"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"lock"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string line =
      "255 0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 0x00000006 0x00000007 0xffffffff\n";
  EXPECT_EQ(r.out, line);
  EXPECT_CONTAINS(run({"show"}).out, "\nsw_lock_len:2=255\nsw_lock0:2=1\n");

  // What it prints stores them again, which changes nothing.
  clear_log();
  std::vector<std::string> args{"lock"};
  for (std::size_t from = 0, to; from < line.size() - 1; from = to + 1) {
    to = line.find_first_of(" \n", from);
    args.push_back(line.substr(from, to - from));
  }
  EXPECT_EQ(run(args).status, 0);
  EXPECT_TRUE(changes().empty());

  r = run({"lock", "256", "0", "0", "0", "0", "0", "0", "0", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "the lock length is a number from 0 to 255, not '256'");
  r = run({"lock", "1", "2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "usage: nvconfig lock [LENGTH W0 W1 W2 W3 W4 W5 W6 W7]");

  // Nine records need more than the room left behind the list: 15 records
  // of 520 bytes and 2 of 136 end it at offset 8080, 104 bytes short of the
  // trailer.
  std::string full;
  for (int i = 10; i < 25; ++i) full += "f" + std::to_string(i) + ":4=x\n";
  full += "t10:3=x\nt11:3=x\n";
  put_block(block_from(full));
  clear_log();
  r = run({"lock", "1", "0", "0", "0", "0", "0", "0", "0", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nvconfig: no room for the lock words: 104 bytes are free; nothing was changed\n");
  EXPECT_TRUE(changes().empty());
}

TEST_F(Commands, LockRefusesAGroupThatIsOnlyPartlyThere) {
  const std::string partial = block_from("sw_lock_len:2=3\nsw_lock0:2=1\n");
  put_block(partial);
  Result r = run({"lock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_CONTAINS(r.err, "the lock words are partly present; missing: sw_lock1 sw_lock2");
  r = run({"lock", "1", "0", "0", "0", "0", "0", "0", "0", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "nothing was changed (remove the lock records there are, then store all nine)");
  EXPECT_EQ(stored(), partial);
}

TEST_F(Commands, VerifyReportsTheStateOfTheStoredBlock) {
  const std::string other = g_setup.byte_order == "big" ? "little" : "big";
  const struct {
    const char* name;
    std::string block;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"sound", good_, 0, {"checksum 0x", " matches\n/dev/mtd5: no findings\n"}},
      {"blank", std::string(kBlock, '\0'), 0,
       {"checksum 0x00000000 matches", "blank (all bytes zero)", "1 finding, none of them damage"}},
      {"erased", std::string(kBlock, '\xff'), 1, {"erased (all bytes 0xff)", "the block is damaged"}},
      {"torn", torn(), 1, {"a save was cut off: the block is erased (0xff) from offset 300", "the block is damaged"}},
      {"mismatched", mismatched(), 1, {"does not match the block", "the block is damaged"}},
      {"other byte order", other_order(), 1, {"it matches when read " + other + "-endian"}},
      {"past the area", past_area(), 1, {"reaches past the record area", "the block is damaged"}},
  };
  // A journal that is there and that no save has used yet adds no finding.
  ASSERT_EQ(run({"init-journal", "--journal", dir_ + "/journal"}).status, 0);
  for (const auto& c : cases) {
    put_block(c.block);
    const Result r = run({"verify", "--journal", dir_ + "/journal"});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.out << r.err;
    for (const std::string& line : c.lines) EXPECT_CONTAINS(r.out, line) << c.name;
    EXPECT_EQ(r.out.rfind("/dev/mtd5: checksum 0x", 0), 0u) << c.name;
    EXPECT_EQ(r.out.find("--byte-order"), std::string::npos) << c.name << ": an option the unit's tool has not";
    EXPECT_TRUE(changes().empty()) << c.name;
  }
}

TEST_F(Commands, ADamagedBlockIsChangedOnlyWithForceAndACutOffOneNever) {
  const struct {
    const char* name;
    std::string block;
    std::string why;
    bool cut_off;  // erased or cut off: not even --force changes it
    std::vector<std::string> forced = {"set", "boot_count=1", "--force"};
  } cases[] = {
      {"torn", torn(), "a save was cut off", true},
      {"erase cut off", std::string(100, '\xff') + good_.substr(100), "an erase was cut off", true},
      {"erased", std::string(kBlock, '\xff'), "the block is erased", true},
      {"mismatched", mismatched(), "does not match the block", false},
      {"past the area", past_area(), "reaches past the record area", false, {"remove", "z", "--force"}},
  };
  for (const auto& c : cases) {
    put_block(c.block);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"set", "boot_count=1"}, {"apply", "-"}, {"remove", "hostname"},
          {"lock", "1", "0", "0", "0", "0", "0", "0", "0", "0"}}) {
      const Result r = run(args, "boot_count=1\n");
      EXPECT_EQ(r.status, 2) << c.name << ' ' << args[0];
      EXPECT_CONTAINS(r.err, c.why) << c.name;
      if (c.cut_off) {
        EXPECT_CONTAINS(r.err, "nothing was changed, not even with --force ('nvconfig recover'") << c.name;
        EXPECT_CONTAINS(r.err, "restore a block of 8192 zero bytes, then 'nvconfig apply' the lines") << c.name;
      } else {
        EXPECT_CONTAINS(r.err, "the block on /dev/mtd5 is damaged: ") << c.name;
        EXPECT_CONTAINS(r.err, "'nvconfig restore FILE' writes a backup back, --force changes it anyway");
      }
      EXPECT_EQ(stored(), c.block) << c.name << ' ' << args[0];
      EXPECT_TRUE(changes().empty()) << c.name << ' ' << args[0];
    }
    // --force changes a damaged block, with a fresh checksum, but never
    // seals one that is erased or was cut off.
    clear_log();
    const Result forced = run(c.forced);
    if (c.cut_off) {
      EXPECT_EQ(forced.status, 2) << c.name;
      EXPECT_EQ(stored(), c.block) << c.name;
      EXPECT_TRUE(changes().empty()) << c.name;
    } else {
      EXPECT_EQ(forced.status, 0) << c.name << forced.err;
      EXPECT_EQ(count_of(changes(), "erase"), 1u) << c.name;
    }
  }
  put_block(mismatched());
  EXPECT_EQ(run({"set", "boot_count=1", "--force"}).status, 0);
  EXPECT_EQ(run({"verify"}).status, 0);
}

TEST_F(Commands, BackupCopiesTheStoredBlock) {
  const std::string file = dir_ + "/unit.bin";
  Result r = run({"backup", file});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(file), good_);

  // A backup never replaces a file.
  put_block(block_from("hostname:3=other\n"));
  r = run({"backup", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "cannot create '" + file + "': File exists (a backup never replaces a file");
  EXPECT_EQ(read_file(file), good_);

  r = run({"backup", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, stored());
  r = run_on_terminal({"backup", "-"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.out, "a backup is 8192 bytes of binary data, not for a terminal");

  // Past a file size limit (ulimit -f) the write fails: no part of a backup
  // is left behind.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const pid_t cut = start({"backup", dir_ + "/limited.bin"});
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  r = finish(cut);
  EXPECT_EQ(r.status, 2) << "signal " << r.signal;
  EXPECT_CONTAINS(r.err, "cannot write '" + dir_ + "/limited.bin': File too large");
  EXPECT_NE(access((dir_ + "/limited.bin").c_str(), F_OK), 0) << "a cut backup was left";

  // A damaged block is kept as it is, with a warning.
  put_block(torn());
  r = run({"backup", dir_ + "/torn.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_ + "/torn.bin"), torn());
  EXPECT_CONTAINS(r.err, "warning: the block on /dev/mtd5 is damaged: a save was cut off");
  EXPECT_TRUE(changes().empty());
}

TEST_F(Commands, RestoreWritesAnImageBack) {
  const std::string image = block_from("%header=0102030405060708\nhostname:3=restored\n");
  write_file(dir_ + "/image.bin", image);
  put_block(std::string(kBlock, '\xff'));  // a new unit
  Result r = run({"restore", dir_ + "/image.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(), image);
  EXPECT_EQ(count_of(changes(), "erase"), 1u);

  put_block(good_);
  r = run({"restore", "-"}, image);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(), image);

  // A damaged image is refused unless --force, which seals it.
  std::string damaged = good_;
  damaged[20] ^= 0x40;
  write_file(dir_ + "/damaged.bin", damaged);
  clear_log();
  r = run({"restore", dir_ + "/damaged.bin"});
  EXPECT_EQ(r.status, 2);
  EXPECT_CONTAINS(r.err, "'" + dir_ + "/damaged.bin' is damaged: checksum");
  EXPECT_CONTAINS(r.err, "nothing was written");
  EXPECT_EQ(stored(), image);
  EXPECT_TRUE(changes().empty());
  r = run({"restore", dir_ + "/damaged.bin", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(), sealed(damaged));

  // An erased or cut-off image is no block: not even --force writes it.
  for (const std::string& cut : {std::string(kBlock, '\xff'), good_.substr(0, 300) + std::string(kBlock - 300, '\xff')}) {
    write_file(dir_ + "/cut.bin", cut);
    clear_log();
    r = run({"restore", dir_ + "/cut.bin", "--force"});
    EXPECT_EQ(r.status, 2);
    EXPECT_CONTAINS(r.err, "nothing was changed, not even with --force");
    EXPECT_EQ(stored(), sealed(damaged));
    EXPECT_TRUE(changes().empty());
  }

  for (const std::size_t size : {std::size_t{100}, kBlock + 1}) {
    write_file(dir_ + "/odd.bin", std::string(size, '\0'));
    r = run({"restore", dir_ + "/odd.bin"});
    EXPECT_EQ(r.status, 2);
    EXPECT_CONTAINS(r.err, size == 100 ? "holds 100 bytes; a block image, as 'nvconfig backup' writes it, holds 8192"
                                             : "holds more than 8192 bytes");
  }
  EXPECT_EQ(stored(), sealed(damaged));
}

// Without a backup or a journal, settings lines kept from show rebuild an
// erased block: a block of zero bytes restored, then the lines applied.
TEST_F(Commands, SettingsLinesFromShowRebuildAnErasedBlock) {
  const Result shown = run({"show"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  put_block(std::string(kBlock, '\xff'));
  write_file(dir_ + "/zero.bin", std::string(kBlock, '\0'));
  Result r = run({"restore", dir_ + "/zero.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"apply", "-"}, shown.out);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stored(), good_) << first_difference(stored(), good_);
}

TEST_F(Commands, UsageErrorsSayWhatIsWrong) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"frobnicate"}, "nvconfig: 'frobnicate' is no command: 'nvconfig get frobnicate' prints the record's value"},
      {{"show", "--bogus"}, "nvconfig: unknown option --bogus\n"},
      {{"--force", "get", "-xy"}, "nvconfig: unknown option -x\n"},
      {{"show", "-h=1"}, "nvconfig: unknown option -=\n"},
      {{"show", "--format", "json"}, "nvconfig: --format is env or dump, not json\n"},
      {{"get"}, "nvconfig: usage: nvconfig get KEY... [--raw] [--hex]\n(nvconfig get --help describes it)\n"},
      {{"verify", "extra"}, "nvconfig: usage: nvconfig verify\n"},
      {{"set", "a=1", "--raw"}, "nvconfig: --raw goes with get and show only\n"},
      {{"show", "--hex"}, "nvconfig: --hex goes with get and print only\n"},
      {{"set", "a=1", "--image", ""}, "nvconfig: --image takes a block image's file, not ''\n"},
      {{"get", "a", "--force"}, "nvconfig: --force goes with set, apply, remove, lock and restore\n"},
      {{"apply", "-", "--format=dump"}, "nvconfig: --format goes with show only\n"},
      {{"set", "a=1", "--wait", "soon"}, "nvconfig: --wait takes a number of seconds from 0 to 3600, not soon\n"},
      {{"get", "--wait"}, "nvconfig: --wait needs a value\n"},
      {{"get", "--raw=yes", "a"}, "nvconfig: --raw takes no value\n"},
      // An empty path, as an unset shell variable gives it, names no journal:
      // the save would go unprotected, not even the configuration file's.
      {{"set", "hostname=unit-8", "--journal", ""}, "nvconfig: --journal takes the journal's directory, not ''\n"},
  };
  for (const auto& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(first_difference(stored(), good_), "equal") << c.message;
  }
  // -- ends the options: a key that starts with a dash.
  EXPECT_EQ(run({"set", "--", "-odd:3=x"}).status, 0);
  EXPECT_EQ(run({"get", "--", "-odd"}).out, "x\n");
}

TEST_F(Commands, AFailedWriteToStandardOutputIsAnError) {
  ASSERT_EQ(run({"lock", "1", "2", "3", "4", "5", "6", "7", "8", "9"}).status, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"show"}, {"show", "--format", "dump"}, {"get", "hostname"}, {"print"}, {"verify"},
        {"backup", "-"}, {"lock"}, {"--help"}}) {
    const Result r = finish(start(args, {}, "", "/dev/full"));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_CONTAINS(r.err, "cannot write standard output: No space left on device") << args[0];
  }
}

// A closed standard descriptor would be the partition's next: what goes to
// it must not reach the flash.
TEST_F(Commands, ClosedStandardStreamsNeverLeadToThePartition) {
  Result r = finish(start({"set", "nosuch=1"}, {}, "", "", true));
  EXPECT_EQ(r.status, 2);
  r = finish(start({"set", "boot_count=8"}, {}, "", "", true));
  EXPECT_EQ(r.status, 0);
  r = finish(start({"show"}, {}, "", kClosed));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nvconfig: cannot write standard output: Bad file descriptor\n");
  r = finish(start({"backup", "-"}, {}, "", kClosed, true));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(run({"verify"}).status, 0);
  EXPECT_EQ(run({"get", "boot_count"}).out, "8\n");
}

TEST_F(Commands, AMissingPartitionIsReported) {
  const Result r = run({"show"}, "", {{"NVCONFIG_TEST_FLASH", dir_ + "/none"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nvconfig: cannot open /dev/mtd5: No such file or directory\n");
}

// Without file locks, calls could not be kept apart: nothing is done.
TEST_F(Commands, AKernelWithoutFileLocksIsRefused) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show"}, {"set", "boot_count=8"}}) {
    const Result r = run(args, "", {{"NVCONFIG_TEST_FAULT", "no-file-locks"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "nvconfig: cannot lock /dev/mtd5: Function not implemented (this kernel was built without file locks, "
              "CONFIG_FILE_LOCKING)\n");
  }
  EXPECT_EQ(stored(), good_);
  EXPECT_TRUE(changes().empty());
}

TEST_F(Commands, AFailedSaveSaysWhatThePartitionHoldsNow) {
  Result r = run({"set", "boot_count=8"}, "", {{"NVCONFIG_TEST_FAULT", "erase-fails"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "nvconfig: the save failed: the erase failed; /dev/mtd5 still holds the block it held before\n");
  EXPECT_EQ(stored(), good_);

  // An erase that does nothing: the new bits land on the old ones.
  r = run({"set", "boot_count=8"}, "", {{"NVCONFIG_TEST_FAULT", "erase-does-nothing"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "nvconfig: the save failed: what was read back is not what was written; /dev/mtd5 may hold a damaged "
            "block now: "
            "'nvconfig verify' checks it, and 'nvconfig restore FILE' writes a backup back\n");
  EXPECT_EQ(run({"verify"}).status, 1);
}

TEST_F(Commands, HelpIsShort) {
  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: nvconfig [COMMAND] [ARGUMENTS] [OPTIONS]\n", 0), 0u);

  for (const char* command :
       {"show", "get", "print", "set", "apply", "remove", "lock", "verify", "backup", "restore", "recover",
        "init-journal"}) {
    const Result r = run({command, "--help"});
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out.rfind(std::string("usage: nvconfig ") + command, 0), 0u) << r.out;
    EXPECT_CONTAINS(help.out, std::string("\n  ") + command) << command;
    for (std::size_t from = 0, to; from < r.out.size(); from = to + 1) {
      to = r.out.find('\n', from);
      EXPECT_LE(to - from, 79u) << command << ": " << r.out.substr(from, to - from);
    }
  }
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("nvconfig ", 0), 0u);
  EXPECT_TRUE(changes().empty());
}

}  // namespace
}  // namespace nvconfig_test
