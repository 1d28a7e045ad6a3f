// Runs the nvblock program named on the command line on images made here.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvblock/tests/tool_runner.h"
#include "nvstore.h"
#include "nvstore/core/block_storage.h"
#include "nvstore/core/record_block.h"
#include "nvstore/devices/simulated_flash.h"
#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/capture_stdout.h"
#include "nvstore/tests/support/dump_lines.h"

namespace {

using namespace nvblock_test;
using test_support::BlockBuilder;
using test_support::Bytes;
using test_support::text;

// Records are added with new, add and set, then read back with show and get. In the table, the
// record after sw_lock_len starts 20 bytes later (28 - 8), and the record after the 511-byte
// banner starts 523 bytes later (708 - 185).
TEST_F(Nvblock, BuildsAnImageRecordByRecordAndShowsIt) {
  ok({"new", image_});
  ok({"add", image_, "sw_lock_len", "2", "255"});
  ok({"add", image_, "hostname", "3", "unit-7"});
  // Hex digits in mixed case are accepted for a type 6 MAC.
  ok({"add", image_, "mac", "6", "00:11:22:AA:bb:cc"});
  // 511 bytes is accepted for type 4; the bad-input test below shows that 512 is refused.
  ok({"add", image_, "banner", "4", std::string(511, 'b')});
  // 0xDEADBEEF is read as hex, and show and get print it in decimal as 3735928559.
  ok({"add", image_, "flags", "5", "0xDEADBEEF"});
  // "0x10" is stored as 16, as the table shows.
  ok({"set", image_, "sw_lock_len", "0x10"});
  ok({"set", image_, "hostname", "unit-8"});
  ok({"set", image_, "mac", "01:02:03:04:05:06"});

  // A new image has a zero header and trailer. The checksum line is built with checksum_hex from
  // the file as written, so it follows whatever word the tool stored, as long as it matches.
  EXPECT_EQ(ok({"show", image_}),
            "header 0000000000000000  trailer 00000000\n"
            "offset type  key                      enable    value\n"
            "     8    2  sw_lock_len              -         16\n"
            "    28    3  hostname                 -         unit-8\n"
            "   169    6  mac                      -         01:02:03:04:05:06\n"
            "   185    4  banner                   -         " + std::string(511, 'b') + "\n"
            "   708    5  flags                    -         3735928559\n"
            "lock words: 1 of the 9 records ('nvblock check' says which are missing)\n"
            "checksum " + checksum_hex(read_file(image_)) + " matches\n");
  EXPECT_EQ(ok({"get", image_, "hostname"}), "unit-8\n");
  EXPECT_EQ(ok({"get", image_, "flags"}), "3735928559\n");

  ok({"remove", image_, "hostname"});
  // A missing record gives status 1, unlike the status 2 that usage errors get in the tests below.
  EXPECT_EQ(run({"get", image_, "hostname"}).status, 1);
  EXPECT_EQ(ok({"get", image_, "mac"}), "01:02:03:04:05:06\n");
  // Status 0 here means remove also wrote a matching checksum.
  EXPECT_EQ(run({"verify", image_}).status, 0);
}

// Both byte orders run in one loop, and SCOPED_TRACE tags each failure with its order.
TEST_F(Nvblock, NumbersAndTheChecksumFollowTheByteOrder) {
  for (const std::string order : {"big", "little"}) {
    SCOPED_TRACE(order);
    // Deleting the previous round's image lets new succeed, because new on an existing image exits
    // 2 in the bad-input test.
    std::remove(image_.c_str());
    ok({"new", image_});
    ok({"add", image_, "sw_lock_len", "2", "255", "--byte-order", order});
    const std::string bytes = read_file(image_);
    // The first record starts at offset 8 and its 32-bit value 16 bytes in, at 24. The value 255
    // appears as 00 00 00 FF big-endian and FF 00 00 00 little-endian.
    const Bytes value(bytes.begin() + 24, bytes.begin() + 28);
    EXPECT_EQ(value, order == "big" ? (Bytes{0, 0, 0, 0xFF}) : (Bytes{0xFF, 0, 0, 0}));

    // The checksum is CRC-32 of the first 8188 bytes, stored in the last 4 bytes of the 8192-byte
    // block in the chosen byte order. big is built most significant byte first and reversed for
    // little.
    const std::uint32_t crc = cyg_crc32(bytes.data(), 8188);
    const Bytes word(bytes.begin() + 8188, bytes.end());
    const Bytes big = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    EXPECT_EQ(word, order == "big" ? big : Bytes(big.rbegin(), big.rend()));

    EXPECT_EQ(ok({"get", image_, "sw_lock_len", "--byte-order", order}), "255\n");
    EXPECT_EQ(run({"verify", image_, "--byte-order", order}).status, 0);
    // Read in the other order, the stored word differs from the CRC, so verify exits 1.
    EXPECT_EQ(run({"verify", image_, "--byte-order", order == "big" ? "little" : "big"}).status, 1);
  }
}

TEST_F(Nvblock, VerifySaysWhetherTheChecksumMatches) {
  BlockBuilder b;
  b.add(2, "count", test_support::word(1));
  write_file(image_, as_string(b.image().bytes));  // the builder's trailer is no checksum
  // A checksum that does not match gives status 1, with "does not match" in the output.
  const Result bad = run({"verify", image_});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("does not match"), std::string::npos) << bad.out;
  EXPECT_EQ(run({"set", image_, "count", "2"}).status, 2);  // a damaged image is not changed...
  ok({"set", image_, "count", "2", "--force"});              // ...unless forced; a change writes a fresh checksum
  // verify prints the path, the stored checksum and "matches".
  EXPECT_EQ(run({"verify", image_}).out, image_ + ": checksum " + checksum_hex(read_file(image_)) + " matches\n");
}

// expected is the library's own dump of the builder's bytes. The tool must print the same lines
// for the native image read in the native order and for the swapped copy read in the other order.
TEST_F(Nvblock, DumpFormatIsTheLibrarysDumpInEitherByteOrder) {
  BlockBuilder b;
  b.add(2, "sw_lock_len", test_support::word(255))
      .add({3, "hostname", text("unit-7"), "EN", 1})
      .add(9, "odd")
      .add(6, "mac", {'A', 'B', 'C', 'D', 'E', 'F', 0, 0})
      .add(5, "flags", test_support::word(0x1234));
  const std::string expected = test_support::dump_lines(b.image().bytes);

  // The same block with its numbers the other way round.
  test_support::BlockValue swapped = b.image();
  // Only the two 4-byte numbers are reversed: the type 2 value 16 bytes into the first record and
  // the type 5 value 10 bytes into the fifth.
  for (std::size_t offset : {b.offsets()[0] + 16, b.offsets()[4] + 10})
    std::reverse(swapped.bytes + offset, swapped.bytes + offset + 4);

  const std::string native = image_, other = dir_ + "/other.bin";
  write_file(native, as_string(b.image().bytes));
  write_file(other, as_string(swapped.bytes));
  EXPECT_EQ(ok({"show", native, "--format", "dump", "--byte-order", kNativeOrder}), expected);
  EXPECT_EQ(ok({"show", other, "--format", "dump", "--byte-order", kOtherOrder}), expected);
}

TEST_F(Nvblock, JsonFormat) {
  BlockBuilder b;
  b.add(2, "n", {0, 0, 1, 0}).add(3, "t", text("a\"b\\c\x01")).add(9, "odd");
  write_file(image_, as_string(b.image().bytes));
  // The builder's trailer word at 8188 is read back big-endian to match the default order in the
  // output. "computed" is the real CRC, so "matches" is false.
  const std::string stored = read_file(image_).substr(8188);
  const std::uint32_t stored_word = std::uint32_t(std::uint8_t(stored[0])) << 24 |
                                    std::uint32_t(std::uint8_t(stored[1])) << 16 |
                                    std::uint32_t(std::uint8_t(stored[2])) << 8 | std::uint8_t(stored[3]);
  // Offsets 8, 18 and 152 make the type 2 record with a one-letter key 10 bytes long and the type
  // 3 record 134 bytes long.
  EXPECT_EQ(ok({"show", image_, "--format", "json"}),
            "{\"byte_order\": \"big\", \"header\": \"a0a1a2a3a4a5a6a7\", \"trailer\": \"b0b1b2b3\", \"records\": ["
            "{\"offset\": 8, \"type\": 2, \"key\": \"n\", \"enable_sense\": 0, \"enable_key\": \"\", "
            "\"enable_key_length\": 0, \"value\": 256}, "
            "{\"offset\": 18, \"type\": 3, \"key\": \"t\", \"enable_sense\": 0, \"enable_key\": \"\", "
            "\"enable_key_length\": 0, \"value\": \"a\\\"b\\\\c\\u0001\"}, "
            "{\"offset\": 152, \"type\": 9, \"key\": \"odd\", \"enable_sense\": 0, \"enable_key\": \"\", "
            "\"enable_key_length\": 0, \"value\": null}], \"lock_words\": null, "
            "\"checksum\": {\"stored\": " + std::to_string(stored_word) + ", \"computed\": " +
                std::to_string(cyg_crc32(read_file(image_).data(), 8188)) + ", \"matches\": false}, "
            "\"cut_off\": null}\n");
}

// Every case must exit 2, write to stderr but not to stdout, and leave the file byte for byte as
// it was.
TEST_F(Nvblock, BadInputIsRefusedAndLeavesTheImageUnchanged) {
  ok({"new", image_});
  ok({"add", image_, "count", "2", "7"});
  ok({"add", image_, "name", "3", "x"});
  ok({"add", image_, "mac", "6", "00:00:00:00:00:01"});
  ok({"add", image_, "sw_lock_len", "2", "1"});
  const std::string before = read_file(image_);
  const std::string conf = dir_ + "/partly_bad.conf";
  // The config sets two existing keys and one missing one. The apply cases below expect the whole
  // file to be refused, so no line is applied when any line fails.
  write_file(conf, "count=9\nname=changed\nmissing=1\n");

  // 4294967296 is 2^32, one past the largest 32-bit value. 128 bytes is one over the type 3 limit
  // of 127, and 512 is one over the 511 accepted for type 4. Types 0, 8 and x are refused. sw_lock
  // is absent; only sw_lock_len exists. The last case runs new on an existing image.
  const std::vector<std::vector<std::string>> cases = {
      {"frobnicate", image_},
      {"set", image_, "count"},
      {"set", image_, "count", "1", "extra"},
      {"set", image_, "count", "seven"},
      {"set", image_, "count", "4294967296"},
      {"set", image_, "count", "-1"},
      {"set", image_, "count", "0x"},
      {"set", image_, "name", std::string(128, 'n')},
      {"set", image_, "mac", "00:11:22:33:44"},
      {"set", image_, "mac", "00-11-22-33-44-55"},
      {"set", image_, "missing", "1"},
      {"set", image_, "sw_lock", "1"},
      {"add", image_, "count", "2", "1"},
      {"add", image_, "new", "8", "1"},
      {"add", image_, "new", "0", "1"},
      {"add", image_, "new", "x", "1"},
      {"add", image_, std::string(255, 'k'), "2", "1"},
      {"add", image_, "big", "4", std::string(512, 'b')},
      {"remove", image_, "sw_lock"},
      {"remove", image_, "missing"},
      {"set", image_, "count", "1", "--format", "json"},
      {"set", image_, "count", "1", "--byte-order", "middle"},
      {"set", image_, "count", "1", "--offset", "12x"},
      {"set", image_, "count", "1", "--bogus"},
      {"apply", image_, conf},
      {"apply", image_, conf, "--add", "9"},
      {"apply", image_, dir_ + "/no_such.conf"},
      {"new", image_},
  };
  for (const auto& args : cases) {
    const Result r = run(args);
    std::string line;
    // Arguments are cut to 20 characters so the 128-, 255- and 512-byte ones keep failure messages
    // short.
    for (const auto& a : args) line += a.substr(0, 20) + " ";
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_NE(r.err, "") << line;
    EXPECT_EQ(r.out, "") << line;
    // ASSERT stops the loop at the first change, since later cases would otherwise run on a
    // different image.
    ASSERT_TRUE(read_file(image_) == before) << line << "changed the image";
  }
}

TEST_F(Nvblock, ImagesOfTheWrongSizeAreRefused) {
  // 8191 and 8193 are one byte either side of the 8192-byte block size, which the refusal must
  // name.
  for (std::size_t size : {0, 4096, 8191, 8193}) {
    write_file(image_, std::string(size, '\0'));
    const Result r = run({"show", image_});
    EXPECT_EQ(r.status, 2) << size;
    EXPECT_NE(r.err.find("8192"), std::string::npos) << r.err;
  }
  // A file that does not exist is also refused with status 2.
  EXPECT_EQ(run({"show", dir_ + "/missing.bin"}).status, 2);
}

TEST_F(Nvblock, FlashDumpWithAnOffset) {
  BlockBuilder b;
  b.add(3, "hostname", text("unit-7"));
  const std::string before(8192, '\x11'), after(4 * 8192, '\x22');
  // The block sits at offset 8192 in a file of six blocks (one before, four after), 49152 bytes in
  // all.
  write_file(image_, before + with_checksum(b.image().bytes) + after);

  EXPECT_EQ(run({"get", image_, "hostname"}).status, 2);  // not one block: the offset is needed
  EXPECT_EQ(ok({"get", image_, "hostname", "--offset", "8192"}), "unit-7\n");
  // 0x2000 is 8192 in hex.
  EXPECT_EQ(ok({"get", image_, "hostname", "--offset", "0x2000"}), "unit-7\n");
  // 40961 + 8192 ends at 49153, one byte past the end of the file.
  EXPECT_EQ(run({"get", image_, "hostname", "--offset", std::to_string(5 * 8192 + 1)}).status, 2);

  // set rewrites only its own block: the bytes before 8192 and from 16384 on must stay as they
  // were.
  ok({"set", image_, "hostname", "unit-8", "--offset", "8192"});
  const std::string now = read_file(image_);
  EXPECT_TRUE(now.substr(0, 8192) == before);
  EXPECT_TRUE(now.substr(2 * 8192) == after);
  EXPECT_EQ(ok({"get", image_, "hostname", "--offset", "8192"}), "unit-8\n");
  // verify at the same offset sees the fresh checksum.
  EXPECT_EQ(run({"verify", image_, "--offset", "8192"}).status, 0);
}

TEST_F(Nvblock, ApplySetsAndOptionallyAddsRecords) {
  ok({"new", image_});
  ok({"add", image_, "count", "2", "7"});
  const std::string conf = dir_ + "/settings.conf";
  // A comment line, a CRLF line ending and a blank line are all accepted, and count=0x20 becomes
  // 32.
  write_file(conf, "# factory settings\ncount=0x20\r\n\nhostname=unit-9\n");
  // Without --add, a key missing from the image refuses the whole file, so count keeps its value
  // of 7.
  EXPECT_EQ(run({"apply", image_, conf}).status, 2);  // hostname is missing
  EXPECT_EQ(ok({"get", image_, "count"}), "7\n");

  // --add 3 adds the missing keys as type 3 records.
  ok({"apply", image_, conf, "--add", "3"});
  EXPECT_EQ(ok({"get", image_, "count"}), "32\n");
  EXPECT_EQ(ok({"get", image_, "hostname"}), "unit-9\n");

  // "-" reads the settings from stdin, which is given as ok's second argument.
  ok({"apply", image_, "-"}, "hostname=from-stdin\n");
  EXPECT_EQ(ok({"get", image_, "hostname"}), "from-stdin\n");
}

// An image written in the native order must be read by the nvstore library as the device reads it.
TEST_F(Nvblock, ImageWrittenByTheToolLoadsOnTheDevice) {
  ok({"new", image_});
  ok({"add", image_, "sw_lock_len", "2", "255", "--byte-order", kNativeOrder});
  ok({"add", image_, "hostname", "3", "unit-7", "--byte-order", kNativeOrder});
  const std::string bytes = read_file(image_);

  // 0x40000 bytes of 0xFF model erased flash, with the image copied to its start.
  std::vector<std::uint8_t> flash_bytes(0x40000, 0xFF);
  std::copy(bytes.begin(), bytes.end(), flash_bytes.begin());
  test_support::SimulatedFlash flash(flash_bytes.data(), {});
  test_support::BlockValue block, scratch;
  // The message callback drops every message, and a return of 0 means the block loaded.
  ASSERT_EQ(nvstore::load_block(flash.device(), block.bytes, scratch.bytes, {[](void*, const nvstore::Message&) {}, nullptr}), 0);
  std::uint32_t length = 0;
  char hostname[128];
  ASSERT_EQ(nvstore::get_value(block.bytes, "sw_lock_len", &length), 0);
  EXPECT_EQ(length, 255u);
  ASSERT_EQ(nvstore::get_value(block.bytes, "hostname", hostname), 0);
  EXPECT_STREQ(hostname, "unit-7");
  std::uint32_t checksum;
  // memcpy reads the stored word in host order, which matches the native order the image was
  // written in.
  std::memcpy(&checksum, bytes.data() + 8188, 4);
  EXPECT_EQ(checksum, cyg_crc32(bytes.data(), 8188));
}

TEST_F(Nvblock, HelpForTheToolAndEachCommand) {
  EXPECT_NE(ok({"--help"}).find("usage: nvblock COMMAND"), std::string::npos);
  for (const char* command : {"show", "get", "set", "add", "remove", "verify", "new", "apply"})
    EXPECT_NE(ok({command, "--help"}).find(std::string("usage: nvblock ") + command), std::string::npos) << command;
  // Running with no arguments at all exits 2.
  EXPECT_EQ(run({}).status, 2);
}

// Options go before, between and behind the arguments; -- ends them, so that
// an argument may start with -. What is refused is named.
TEST_F(Nvblock, OptionsGoAnywhereUntilDoubleDash) {
  ok({"new", image_});
  ok({"add", image_, "count", "2", "1"});
  // Every refused option ends with this pointer to --help.
  const std::string refused = "\n(nvblock --help lists the commands and options)\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--hex", "get", image_, "count"}, 0, "0x00000001\n", ""},
      {{"get", "--hex", image_, "count"}, 0, "0x00000001\n", ""},
      // Read in the other byte order, the checksum does not match: the
      // number is printed, with a warning, as what may be wrong.
      {{"get", image_, "count", "--byte-order", "little"}, 3, "16777216\n",
       "nvblock: warning: " + image_ + " is damaged: checksum " + checksum_word_little_endian(read_file(image_)) +
           " does not match the block (" + checksum_hex(read_file(image_)) +
           "); it matches when read big-endian (use --byte-order big); what is printed may be wrong ('nvblock "
           "check' lists every finding)\n"},
      {{"get", image_, "--", "-count", "--hex"}, 1, "", "nvblock: no record '-count'\nnvblock: no record '--hex'\n"},
      {{"get", image_, "-count"}, 2, "", "nvblock: unknown option '-c'" + refused},
      {{"get", image_, "count", "--hex=yes"}, 2, "", "nvblock: --hex takes no value" + refused},
      {{"get", image_, "count", "--offset"}, 2, "", "nvblock: --offset needs a value" + refused},
      {{"set", image_, "count", "2", "-o"}, 2, "", "nvblock: --output needs a value" + refused},
      {{"get", image_, "count", "--nope=1"}, 2, "", "nvblock: unknown option '--nope'" + refused},
      {{"get", image_, "count", "--format", "json"}, 2, "", "nvblock: --format goes with show, check and scan only" + refused},
  };
  // --hex prints 1 as 0x00000001. Read little-endian, the big-endian 1 is 0x01000000, which is
  // 16777216, with status 3 and a warning. After --, -count and --hex are keys, so both are
  // reported missing with status 1. Without --, -count is taken as the option -c. -o is named by
  // its long form, --output.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
  ok({"add", image_, "name", "3", "x"});
  // After --, the value -x is taken as a value and not as an option.
  ok({"set", image_, "--", "name", "-x"});
  EXPECT_EQ(ok({"get", image_, "name"}), "-x\n");
}

}  // namespace

// main sets this to the tool's absolute path before RUN_ALL_TESTS.
const char* nvblock_test::g_tool = nullptr;

int main(int argc, char** argv) {
  // InitGoogleTest removes its own flags from argv, so argc counts only this program and the
  // tool's path.
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NVBLOCK_PROGRAM\n", argv[0]);
    return 2;
  }
  // The tool's sanitized build runs hundreds of times; its leak check at
  // exit would cost each call most of its time.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  // Absolute, so that tests may start it from another directory.
  char* absolute = realpath(argv[1], nullptr);
  if (absolute == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  // The static string keeps the pointer given to g_tool valid through every test, and the buffer
  // from realpath is freed once copied.
  static const std::string tool = absolute;
  std::free(absolute);
  g_tool = tool.c_str();
  return RUN_ALL_TESTS();
}
