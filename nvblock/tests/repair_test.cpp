// nvblock on images from returned units: damaged ones are refused and
// described, output is safe to print, the file is respected, and exports
// rebuild an image byte for byte.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "nvblock/tests/tool_runner.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using namespace nvblock_test;
using test_support::BlockBuilder;
using test_support::Bytes;
using test_support::text;
using test_support::word;

struct DamagedImage {
  const char* what;
  std::function<std::string()> bytes;
  const char* finding;  // what check and the refusal say
};

class Repair : public Nvblock {
 protected:
  // An image the tool made in the other byte order.
  std::string little_endian_image() {
    const std::string path = dir_ + "/little.bin";
    ok({"new", path});
    ok({"add", path, "count", "2", "1", "--byte-order", "little"});
    return read_file(path);
  }
};

TEST_F(Repair, DamagedImagesAreRefusedDescribedAndLeftUnchanged) {
  const std::vector<DamagedImage> images = {
      {"erased", [] { return std::string(8192, '\xff'); }, "the block is erased"},
      {"record past the area",
       [] {
         BlockBuilder b;
         b.add(2, "count", word(1));
         for (char c = 'a'; c < 'a' + 15; ++c) b.add(4, std::string{c, '0'}, text("x"));
         b.add(4, "KEEP", text("kept"));
         return with_checksum(b.image().bytes);
       },
       "record 'KEEP' at offset 7807 reaches past the record area, to offset 8328"},
      {"bad checksum",
       [] {
         BlockBuilder b;
         b.add(2, "count", word(1));
         return as_string(b.image().bytes);
       },
       "does not match the block"},
      {"wrong byte order", [this] { return little_endian_image(); },
       "it matches when read little-endian (use --byte-order little)"},
      {"duplicate key",
       [] {
         BlockBuilder b;
         b.add(2, "count", word(1)).add(3, "count", text("again"));
         return with_checksum(b.image().bytes);
       },
       "key 'count' appears again at offset 22 (first at 8)"},
      // Zeroing the first type byte hides every record behind it; the stale
      // checksum still tells.
      {"first type byte zeroed",
       [] {
         BlockBuilder b;
         b.add(2, "count", word(1)).add(3, "hostname", text("unit-7"));
         std::string bytes = with_checksum(b.image().bytes);
         bytes[8] = 0;
         return bytes;
       },
       "does not match the block"},
      {"torn save",
       [] {
         BlockBuilder b;
         b.add(2, "count", word(1)).add(3, "hostname", text("unit-7"));
         std::string bytes = with_checksum(b.image().bytes);
         std::fill(bytes.begin() + 30, bytes.end(), '\xff');
         return bytes;
       },
       "a save was cut off: the block is erased (0xff) from offset 30"},
      {"type outside 1 to 7",
       [] {
         BlockBuilder b;
         b.add(2, "count", word(1)).add(9, "odd");
         return with_checksum(b.image().bytes);
       },
       "record 'odd' at offset 22 has type 9, outside 1 to 7"},
  };
  const std::string settings = dir_ + "/settings.conf";
  write_file(settings, "count=2\n");
  for (const DamagedImage& image : images) {
    SCOPED_TRACE(image.what);
    const std::string bytes = image.bytes();
    write_file(image_, bytes);
    const std::vector<std::vector<std::string>> changes = {
        {"set", image_, "count", "5"},
        {"add", image_, "fresh", "2", "1"},
        {"remove", image_, "count"},
        {"apply", image_, settings},
    };
    for (const auto& change : changes) {
      const Result r = run(change);
      EXPECT_EQ(r.status, 2) << change[0];
      EXPECT_TRUE(contains(r.err, "is damaged: ") && contains(r.err, image.finding)) << change[0] << ": " << r.err;
      ASSERT_TRUE(read_file(image_) == bytes) << change[0] << " changed the image";
    }
    const Result found = run({"check", image_});
    EXPECT_EQ(found.status, 1);
    EXPECT_TRUE(contains(found.out, image.finding)) << found.out;
  }

  // An expert may go on; a blank image has no records to protect.
  write_file(image_, images[2].bytes());
  ok({"set", image_, "count", "5", "--force"});
  EXPECT_EQ(run({"check", image_}).status, 0);
  write_file(image_, std::string(8192, '\0'));
  EXPECT_EQ(ok({"verify", image_}), image_ + ": checksum 0x00000000 matches; the block is blank (all bytes zero): it holds no records\n");
  ok({"add", image_, "count", "2", "1"});
}

TEST_F(Repair, CheckListsEveryFinding) {
  BlockBuilder b;
  b.add(2, "count", word(1))
      .raw({2, 3, 0, 0, 'a', 'b', 'c', 0, 0, 0, 2})  // a key without its zero byte
      .add(3, "t", Bytes(128, 'y'))                 // a text without its zero byte
      .add(2, "count", word(2));
  test_support::BlockValue image = b.image();
  image.bytes[b.end() + 10] = 0x55;  // left behind the end of the list
  write_file(image_, with_checksum(image.bytes));

  const Result r = run({"check", image_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, image_ + ": checksum " + checksum_hex(read_file(image_)) + " matches\n" +
                       image_ + ": record 'abc' at offset 22: its key has no zero byte\n" +
                       image_ + ": record 't' at offset 33: its text has no zero byte\n" +
                       image_ + ": key 'count' appears again at offset 167 (first at 8)\n" +
                       image_ + ": 1 non-zero byte after the end of the record list at offset 181 (the first at 191)\n" +
                       image_ + ": 4 findings\n");
  const Result json = run({"check", image_, "--format=json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_TRUE(contains(json.out, "{\"offset\": 167, \"damage\": true, \"lossy\": true, \"text\": \"key 'count' appears again"))
      << json.out;

  ok({"new", dir_ + "/fresh.bin"});
  ok({"add", dir_ + "/fresh.bin", "count", "2", "1"});
  EXPECT_EQ(ok({"check", dir_ + "/fresh.bin"}), dir_ + "/fresh.bin: checksum " +
                                                     checksum_hex(read_file(dir_ + "/fresh.bin")) + " matches\n" +
                                                     dir_ + "/fresh.bin: no findings\n");
}

TEST_F(Repair, KeysAndTextsArePrintedEscaped) {
  BlockBuilder b;
  b.add(3, "line\nbreak", text("\x1b[31mred\\"))
      .add(3, "utf8", text("gr\xc3\xbc\xc3\x9f"))
      .add(3, "bytes", text("\xff\xfe"));
  write_file(image_, with_checksum(b.image().bytes));

  // The table keeps every byte that is not printable ASCII escaped, and a
  // backslash doubled, so that its columns say unambiguously what is stored.
  const std::string table = ok({"show", image_});
  EXPECT_TRUE(contains(table, "  line\\x0abreak   ")) << table;
  EXPECT_TRUE(contains(table, "  \\x1b[31mred\\\\\n")) << table;
  EXPECT_TRUE(contains(table, "  gr\\xc3\\xbc\\xc3\\x9f\n")) << table;
  // get shows UTF-8 and backslashes as stored.
  // Keys are typed escaped, as the table lists them.
  EXPECT_EQ(ok({"get", image_, "line\\x0abreak", "utf8", "bytes"}), "\\x1b[31mred\\\ngr\xc3\xbc\xc3\x9f\n\\xff\\xfe\n");
  const Result missing = run({"get", image_, "no\\x1b]0;title\\x07"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "nvblock: no record 'no\\x1b]0;title\\x07'\n");

  // JSON carries the bytes: UTF-8 as it is, anything else in hex.
  const std::string json = ok({"show", image_, "--format", "json"});
  EXPECT_TRUE(contains(json, "\"key\": \"line\\u000abreak\"")) << json;
  EXPECT_TRUE(contains(json, "\"value\": \"gr\xc3\xbc\xc3\x9f\"")) << json;
  EXPECT_TRUE(contains(json, "\"value\": null, \"value_hex\": \"fffe\"")) << json;
}

// remove takes out every record of the name, and only of exactly that name:
// a block that holds a key twice loses both, a key that starts with it stays.
TEST_F(Repair, RemoveTakesOutEveryRecordOfTheKey) {
  BlockBuilder twice;
  twice.add(2, "count", word(1)).add(2, "counter", word(2)).add(3, "count", text("again")).add(3, "host", text("x"));
  write_file(image_, with_checksum(twice.image().bytes));
  const Result refused = run({"remove", image_, "count"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "key 'count' appears again")) << refused.err;
  ok({"remove", image_, "count", "--force"});
  BlockBuilder left;
  left.add(2, "counter", word(2)).add(3, "host", text("x"));
  EXPECT_TRUE(read_file(image_) == with_checksum(left.image().bytes)) << ok({"show", image_});
  EXPECT_EQ(run({"check", image_}).status, 0);
}

TEST_F(Repair, NewKeysArePrintableWithoutSpacesOrEquals) {
  ok({"new", image_});
  const std::string before = read_file(image_);
  // Typed raw, a control character is refused before the key is read; escaped, by the key's rule.
  for (const std::string key : {"", "my key", "a=b", "tab\tkey", "new\nline", "\x1b[31m", "gr\xc3\xbc",
                                "tab\\x09key", "\\x1b[31m", "a\\x3db", "gr\\xc3\\xbc"}) {
    const Result r = run({"add", image_, key, "3", "x"});
    EXPECT_EQ(r.status, 2) << key;
    EXPECT_TRUE(contains(r.err, "printable ASCII") || contains(r.err, "empty") ||
                contains(r.err, "a control character in the line; write it as \\x"))
        << r.err;
  }
  EXPECT_EQ(run({"apply", image_, "-", "--add", "3"}, "hostname = spaced\n").status, 2);
  EXPECT_TRUE(read_file(image_) == before);
  ok({"add", image_, "ok:key-1.2/x", "3", "x"});
}

TEST_F(Repair, TheFileIsRespected) {
  ok({"new", image_});
  ok({"add", image_, "count", "2", "1"});

  // A symbolic link is followed, and stays a link.
  const std::string link = dir_ + "/link.bin";
  ASSERT_EQ(symlink(image_.c_str(), link.c_str()), 0);
  ok({"set", link, "count", "2"});
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ok({"get", image_, "count"}), "2\n");

  // Another hard link would be cut.
  const std::string hard = dir_ + "/hard.bin";
  ASSERT_EQ(::link(image_.c_str(), hard.c_str()), 0);
  const Result cut = run({"set", image_, "count", "3"});
  EXPECT_EQ(cut.status, 2);
  EXPECT_TRUE(contains(cut.err, "2 hard links")) << cut.err;
  EXPECT_EQ(ok({"get", hard, "count"}), "2\n");
  unlink(hard.c_str());

  // Owner, group and mode stay.
  const bool root = geteuid() == 0;
  if (root) ASSERT_EQ(chown(image_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(image_.c_str(), 0604), 0);
  ok({"set", image_, "count", "4"});
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) EXPECT_EQ(st.st_uid, 65534u);
  if (root) EXPECT_EQ(st.st_gid, 65534u);

  // A file the user may not write is refused. Root would write it anyway,
  // so as root the tool runs without the power to override file modes; it
  // stays root, so it can still be started from a private folder.
  ASSERT_EQ(chmod(image_.c_str(), 0444), 0);
  if (root) ASSERT_EQ(chown(image_.c_str(), 0, 0), 0);
  const std::string before = read_file(image_);
  const Result denied = run({"set", image_, "count", "5"}, "", [root] {
    if (root && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) _exit(99);
  });
  EXPECT_EQ(denied.status, 2);
  EXPECT_TRUE(contains(denied.err, "Permission denied")) << denied.err;
  EXPECT_TRUE(read_file(image_) == before);
}

// Random well-formed blocks: header and trailer, every type, enable keys,
// old bytes behind texts and in the unused end of type 6 slots, keys with
// the characters that settings lines escape.
std::string random_block(std::mt19937& random) {
  auto pick = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  BlockBuilder b;
  test_support::BlockValue image;
  const char* const keys[] = {"hostname", "a:b", "%pct", "#hash", "sp ace", "eq=ual", "back\\slash", "x"};
  for (int n = 0, count = 1 + pick(12); n < count; ++n) {
    const std::uint8_t type = static_cast<std::uint8_t>(1 + pick(7));
    const std::string key = std::string(keys[pick(8)]) + std::to_string(n);
    Bytes slot(static_cast<std::size_t>(nvstore::value_slot_size(type)));
    for (auto& byte : slot) byte = static_cast<std::uint8_t>(pick(256));
    if (type == 3 || type == 4 || type == 7) slot[static_cast<std::size_t>(pick(static_cast<int>(slot.size())))] = 0;
    std::string enable_key;
    if (pick(4) == 0)
      for (int i = pick(5); i > 0; --i) enable_key += static_cast<char>(pick(256));
    b.add({type, key, slot, enable_key, static_cast<std::uint8_t>(pick(4) == 0 ? pick(256) : 0)});
  }
  image = b.image();
  for (std::size_t i = 0; i < 8; ++i) image.bytes[i] = static_cast<std::uint8_t>(pick(256));
  for (std::size_t i = 8184; i < 8188; ++i) image.bytes[i] = static_cast<std::uint8_t>(pick(256));
  return with_checksum(image.bytes);
}

TEST_F(Repair, AnExportRebuildsTheImageByteForByte) {
  std::mt19937 random(7);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string original = random_block(random);
    write_file(image_, original);
    ASSERT_EQ(run({"check", image_}).status, 0) << run({"check", image_}).out;
    const std::string exported = ok({"show", image_, "--format", "env"});
    const std::string rebuilt = dir_ + "/rebuilt" + std::to_string(round) + ".bin";
    ok({"new", rebuilt, "--from", "-"}, exported);
    ASSERT_TRUE(read_file(rebuilt) == original) << exported;
    // Applied to the image it came from, it changes nothing.
    ok({"apply", image_, "-"}, exported);
    ASSERT_TRUE(read_file(image_) == original);
  }
}

TEST_F(Repair, TypedLinesAddMissingRecords) {
  ok({"new", image_});
  ok({"apply", image_, "-"}, "hostname:3=unit-1\ncount:2=0x10\nmotd:4=line one\\x0aline two\n");
  EXPECT_EQ(ok({"get", image_, "hostname", "count", "motd"}), "unit-1\n16\nline one\\x0aline two\n");
  const Result wrong_type = run({"apply", image_, "-"}, "count:3=x\n");
  EXPECT_EQ(wrong_type.status, 2);
  EXPECT_EQ(wrong_type.err, "nvblock: -:1: record 'count' has type 2, not 3; it was not changed\n");
}

TEST_F(Repair, DiffListsWhatChanged) {
  const std::string other = dir_ + "/other.bin";
  ok({"new", image_});
  ok({"add", image_, "hostname", "3", "unit-1"});
  ok({"add", image_, "count", "2", "1"});
  ok({"add", image_, "gone", "2", "9"});
  EXPECT_EQ(run({"diff", image_, image_}).status, 0);
  ok({"new", other, "--from", "-"},
     "%trailer=01020304\nhostname:3=unit-2\ncount:2=1\nadded:6=00:11:22:33:44:55\n");

  const Result r = run({"diff", image_, other});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "trailer: 00000000 -> 01020304\n"
            "~ hostname: type 3 unit-1 -> type 3 unit-2\n"
            "- gone: type 2 9\n"
            "+ added: type 6 00:11:22:33:44:55\n"
            "checksum word: " + checksum_hex(read_file(image_)) + " -> " + checksum_hex(read_file(other)) + "\n");
}

TEST_F(Repair, SmallerConveniences) {
  EXPECT_EQ(ok({"--version"}), "nvblock 1.0.0\n");
  ok({"new", image_});
  ok({"add", image_, "count", "2", "1", "--byte-order=big"});
  EXPECT_EQ(ok({"get", "-", "count"}, read_file(image_)), "1\n");
  EXPECT_EQ(run({"set", "-", "count", "2"}, read_file(image_)).status, 2);
  const Result directory = run({"new", dir_});
  EXPECT_EQ(directory.status, 2);
  EXPECT_TRUE(contains(directory.err, "is a directory")) << directory.err;
  const Result too_long = run({"set", image_, "count", "1"});
  EXPECT_EQ(run({"add", image_, "t", "3", std::string(128, 'x')}).err,
            "nvblock: t: a type 3 text holds at most 127 bytes, not 128\n");
  EXPECT_EQ(too_long.status, 0);
}

}  // namespace
