// Writes the seeds of the settings fuzz target into a directory: the blocks
// and settings lines the tests use, their exports, and edge lines made here.
// Usage: settings_fuzz_seeds DIRECTORY [BLOCK_FUZZ_SEEDS]; the blocks inside
// the other fuzz target's seeds are taken too when their folder is given.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nvstore/tests/support/block_builder.h"
#include "nvstore/tests/support/unusual_blocks.h"
#include "toolkit/text/findings.h"
#include "toolkit/text/record_edits.h"
#include "toolkit/text/settings_export.h"
#include "toolkit/text/tests/random_blocks.h"
#include "toolkit/text/tests/test_sinks.h"

namespace {

using toolkit::ByteOrder;
using toolkit_test::into;
using toolkit_test::seal;
using test_support::BlockBuilder;
using test_support::text;
using test_support::word;

struct Block {
  nvstore::Block bytes{};
};

std::string out_dir;
int written = 0;

void write_seed(const std::string& name, const std::string& bytes) {
  const std::string path = out_dir + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ++written;
}

// The round trip of `block`: with a fresh checksum in `order`, or as it is.
void round_trip_seed(const std::string& name, const nvstore::Block& block, ByteOrder order, bool keep_checksum) {
  const char flags = static_cast<char>(1 | (keep_checksum ? 4 : order == ByteOrder::Big ? 0 : 2));
  write_seed("round-" + name, flags + std::string(reinterpret_cast<const char*>(block), sizeof block));
}

struct Apply {
  ByteOrder order = ByteOrder::Big;
  bool restoring = false;
  int add_type = 0;
  std::uint8_t pieces = 0;  // how the reader gets the text: 0 whole, else pieces of up to so many bytes
};

// `text` applied to `block`, stored up to its last byte that is not zero.
void text_seed(const std::string& name, const nvstore::Block& block, const std::string& text, Apply how) {
  std::size_t stored = sizeof block;
  while (stored > 0 && block[stored - 1] == 0) --stored;
  std::string seed;
  seed += static_cast<char>((how.order == ByteOrder::Little ? 2 : 0) | (how.restoring ? 4 : 0) | how.add_type << 3);
  seed += static_cast<char>(how.pieces);
  seed += static_cast<char>(stored >> 8);
  seed += static_cast<char>(stored & 0xFF);
  seed.append(reinterpret_cast<const char*>(block), stored);
  seed += text;
  write_seed("text-" + name, seed);
}

std::string exported(const nvstore::Block& block, ByteOrder order) {
  std::string text;
  toolkit::export_settings(into(text), block, order);
  return text;
}

// A block and the ways the tools use it: its round trip, its export applied
// to itself (apply) and to an empty block (new --from). Erased bytes export
// as escaped keys of 255 bytes 0xff, 40 KB too long to mutate well: such
// blocks only make the round trip.
void block_seeds(const std::string& name, const nvstore::Block& block, ByteOrder order, bool exports = true) {
  const Block empty;
  round_trip_seed(name, block, order, true);
  if (!exports) return;
  const std::string settings = exported(block, order);
  text_seed(name + "-export-applied", block, settings, {order, false, 0, 0});
  text_seed(name + "-export-restored", empty.bytes, settings, {order, true, 0, 97});
}

Block from_builder(const BlockBuilder& b) {
  Block block;
  std::memcpy(block.bytes, b.image().bytes, sizeof block.bytes);
  seal(block.bytes, ByteOrder::Big);
  return block;
}

void add(nvstore::Block& block, const std::string& key, int type, const std::string& value) {
  std::string why;
  if (!toolkit::add_record(block, ByteOrder::Big, key, type, value, into(why))) {
    std::fprintf(stderr, "cannot add %s: %s\n", key.c_str(), why.c_str());
    std::exit(1);
  }
}

// What the block tests start from: a number, a text and a MAC address.
Block sound() {
  Block b;
  add(b.bytes, "count", 2, "1");
  add(b.bytes, "hostname", 3, "unit-7");
  add(b.bytes, "mac", 6, "00:11:22:33:44:55");
  return b;
}

// The settings tests' block: a number "n" and a text "t" with old bytes
// behind it.
Block slot_fixture() {
  Block b;
  std::string why;
  add(b.bytes, "n", 2, "7");
  add(b.bytes, "t", 3, "long old text");
  toolkit::set_record(b.bytes, ByteOrder::Big, "t", "new", into(why));
  return b;
}

std::string hex(const std::string& bytes) {
  std::string text;
  toolkit::put_hex_bytes(into(text), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return text;
}

void fixture_blocks() {
  for (ByteOrder order : {ByteOrder::Big, ByteOrder::Little}) {
    const std::string suffix = order == ByteOrder::Big ? "-big" : "-little";
    Block b = sound();
    seal(b.bytes, order);
    block_seeds("sound" + suffix, b.bytes, order);
  }
  Block locked = sound();
  std::string settings = "sw_lock_len:2=255\n";
  for (int i = 0; i < 8; ++i) settings += "sw_lock" + std::to_string(i) + ":2=" + std::to_string(i) + "\n";
  text_seed("lock-words-added", locked.bytes, settings, {});
  for (int i = 0; i < toolkit::kLockRecords; ++i) add(locked.bytes, std::string(toolkit::lock_key(i)), 2, "5");
  seal(locked.bytes, ByteOrder::Big);
  block_seeds("lock-words", locked.bytes, ByteOrder::Big);

  Block blank;
  block_seeds("blank", blank.bytes, ByteOrder::Big);
  Block erased;
  std::memset(erased.bytes, 0xFF, sizeof erased.bytes);
  block_seeds("erased", erased.bytes, ByteOrder::Big, false);
  Block torn = sound();
  seal(torn.bytes, ByteOrder::Big);
  std::memset(torn.bytes + 40, 0xFF, sizeof torn.bytes - 40);
  block_seeds("torn", torn.bytes, ByteOrder::Big, false);

  // The unusual images the tool's export tests rebuild or warn about, and the
  // repair tests' record that reaches past the record area.
  for (const test_support::UnusualBlock& unusual : test_support::unusual_blocks()) {
    Block block;
    std::memcpy(block.bytes, unusual.image.bytes, sizeof block.bytes);
    seal(block.bytes, ByteOrder::Big);
    std::string name = unusual.what;
    std::replace(name.begin(), name.end(), ' ', '-');
    block_seeds(name, block.bytes, ByteOrder::Big);
  }
  BlockBuilder past;
  past.add(2, "count", word(1));
  for (char c = 'a'; c < 'a' + 15; ++c) past.add(4, std::string{c, '0'}, text("x"));
  past.add(4, "KEEP", text("kept"));
  block_seeds("record-past-the-area", from_builder(past).bytes, ByteOrder::Big);

  // The random blocks of the module's round-trip test, with its seed.
  toolkit_test::RandomBlocks random(20261213);
  for (int round = 0; round < 24; ++round) {
    const ByteOrder order = random.chance(50) ? ByteOrder::Big : ByteOrder::Little;
    Block block;
    random.make(block.bytes, order);
    block_seeds("random-" + std::to_string(round), block.bytes, order);
  }
}

// The blocks in the record fuzz target's seeds: a length byte, that many
// script bytes, then the block.
void record_fuzz_blocks(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (!listing) {
    std::perror(dir.c_str());
    std::exit(1);
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing))
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  closedir(listing);
  for (const std::string& name : names) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;
    const std::size_t script = std::min<std::size_t>(static_cast<std::uint8_t>(bytes[0]), bytes.size() - 1);
    Block block;
    std::memcpy(block.bytes, bytes.data() + 1 + script, std::min(bytes.size() - 1 - script, sizeof block.bytes));
    round_trip_seed("record-fuzz-" + name, block.bytes, ByteOrder::Big, false);
    text_seed("record-fuzz-" + name + "-export", block.bytes, exported(block.bytes, ByteOrder::Big), {});
  }
}

// The settings lines of the module's and the tool's tests.
void test_settings() {
  const Block slots = slot_fixture(), empty;
  const char* const on_fixture[] = {
      "%slot=00000005\nn:2=5\n",
      "%slot=05000000\nn:2=5\n",
      "%slot=00\nt=x\n",
      "t=nul\\x00mid\n",
      "%tail=01\nt=x\n",
      "n=1\n%slot=00000001\n",
      "n=1\nno equals sign\n",
      "n=1\nmissing=1\n",
      "n=1\nn:3=x\n",
      "n=1\nn:x=1\n",
      "n=1\n\n# comment\nn=bad\\q\n",
      "n=1\nn=4294967296\n",
      "%header=00\n",
      "%bogus=1\n",
      "%slot=00000001\n%slot=00000001\nn=1\n",
      "%enable=256:x\nn=1\n",
      "%enable=1:EN\nn=1\n",
      "%key=6e00ff\nn=1\n",
      "new key:3=x\n",
      "odd:9=\n",
      "%header=0102030405060708\r\nhostname:3=unit-7\nn:2=0x10\ncount:5=3",
      "count=9\nname=changed\nmissing=1\n",
      "# factory settings\ncount=0x20\r\n\nhostname=unit-9\n",
      "hostname:3=unit-1\ncount:2=0x10\nmotd:4=line one\\x0aline two\n",
      "%trailer=01020304\nhostname:3=unit-2\ncount:2=1\nadded:6=00:11:22:33:44:55\n",
      "%slot=00000005\nn:1=5\n",
      "hostname = spaced\n",
      "t:3=a\\x00b\n",
  };
  int n = 0;
  for (const char* settings : on_fixture) {
    const std::string name = "test-settings-" + std::to_string(n++);
    text_seed(name, slots.bytes, settings, {ByteOrder::Big, false, 0, static_cast<std::uint8_t>(n % 3 == 0 ? 0 : n)});
    text_seed(name + "-restoring", empty.bytes, settings, {ByteOrder::Little, true, 0, 0});
  }
  text_seed("test-settings-add-3", slots.bytes, "# factory settings\ncount=0x20\r\n\nhostname=unit-9\n",
            {ByteOrder::Big, false, 3, 2});
  text_seed("test-settings-big-text", slots.bytes, "big:4=" + std::string(512, 'b') + "\n", {});
  text_seed("test-settings-edited-slot", slots.bytes,
            "%slot=" + hex(std::string("new\0 old text", 13) + std::string(115, '\0')) + "\nt:3=edited\n", {});
}

// Lines at the edges of what the reader takes.
void edge_lines() {
  const Block slots = slot_fixture(), empty;
  struct Edge {
    std::string name, text;
  };
  std::vector<Edge> edges = {
      {"escape-at-end", "t=abc\\"},
      {"escape-at-end-newline", "t=abc\\\n"},
      {"hex-escape-cut", "t=abc\\x4\n"},
      {"hex-escape-last", "t=abc\\x41\n"},
      {"hex-escape-no-digits", "t=abc\\x\n"},
      {"key-escape-at-end", "t\\=x\n"},
      {"escaped-key-fields", "\\x23hash\\x3a\\x20:3=\\\\\\x0d\n"},
      {"crlf", "n=1\r\nt=x\r\n"},
      {"cr-only", "\r\n\r\r\nn=2\r"},
      {"crlf-no-final", "n=3\r"},
      {"tail", "%tail=0000ab\n"},
      {"tail-odd-digits", "%tail=0\n"},
      {"tail-bad-digit", "%tail=0g\n"},
      {"tail-twice", "%tail=01\n%tail=0203\n"},
      {"tail-after-directive", "%slot=00000001\n%tail=01\n"},
      {"key-field", "%key=6b00ff\nk:3=x\n"},
      {"key-field-without-zero", "%key=6b\nk:9=\n"},
      {"key-field-empty", "%key=\n:9=\n"},
      {"key-field-other-key", "%key=6a00\nk:3=x\n"},
      {"key-field-255", "%key=" + hex("k" + std::string(254, '\0')) + "\nk:3=x\n"},
      {"key-field-256", "%key=" + hex("k" + std::string(255, '\0')) + "\nk:3=x\n"},
      {"key-254", std::string(254, 'k') + ":2=1\n"},
      {"key-255", std::string(255, 'k') + ":2=1\n"},
      {"key-256-escaped", "\\x6b" + std::string(255, 'k') + ":2=1\n"},
      {"enable-255", "%enable=255:" + std::string(255, 'e') + "\ne:3=x\n"},
      {"enable-256", "%enable=1:" + std::string(256, 'e') + "\ne:3=x\n"},
      {"enable-no-colon", "%enable=1\ne:3=x\n"},
      {"text-127", "t3:3=" + std::string(127, 'x') + "\n"},
      {"text-128", "t3:3=" + std::string(128, 'x') + "\n"},
      {"text-127-type-7", "t7:7=" + std::string(127, 'x') + "\n"},
      {"text-511", "t4:4=" + std::string(511, 'x') + "\n"},
      {"text-512", "t4:4=" + std::string(512, 'x') + "\n"},
      {"text-511-escaped", "t4:4=" + [] {
         std::string t;
         for (int i = 0; i < 511; ++i) t += "\\xff";
         return t;
       }() + "\n"},
      {"text-128-whole-slot", "%slot=" + hex(std::string(128, 'y')) + "\nt3:3=" + std::string(128, 'y') + "\n"},
      {"text-512-whole-slot", "%slot=" + hex(std::string(512, 'y')) + "\nt4:4=" + std::string(512, 'y') + "\n"},
      {"numbers", "a:1=0xFFFFFFFF\nb:2=4294967295\nc:5=0x\nd:2=\n"},
      {"six-bytes", "m:6=00:11:22:aa:bb:cc\nm2:6=00:11:22:aa:bb\n"},
      {"six-bytes-slot", "%slot=0011223344556677\nm:6=00:11:22:33:44:55\n"},
      {"type-255", "z:255=\n"},
      {"type-0", "z:0=\n"},
      {"type-256", "z:256=\n"},
      {"header-trailer", "%header=0001020304050607\n%trailer=08090a0b\n"},
      {"line-4096", "#" + std::string(4095, 'c') + "\nn=4\n"},
      {"line-4097", "#" + std::string(4096, 'c') + "\nn=4\n"},
      {"value-line-4096", "t4:4=" + std::string(4091, 'x') + "\n"},
  };
  // %slot of every size around the slots of the types that have one.
  for (std::size_t size : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 127u, 128u, 129u, 511u, 512u, 513u}) {
    for (int type : {2, 3, 4, 6}) {
      const std::string key = "s" + std::to_string(type);
      edges.push_back({"slot-" + std::to_string(size) + "-type-" + std::to_string(type),
                       "%slot=" + hex(std::string(size, '\x01')) + "\n" + key + ":" + std::to_string(type) + "=" +
                           (type == 6 ? "00:00:00:00:00:00" : type == 2 ? "16843009" : "x") + "\n"});
    }
  }
  edges.push_back({"slot-odd-digits", "%slot=000\nn=1\n"});
  int n = 0;
  for (const Edge& e : edges) {
    const auto pieces = static_cast<std::uint8_t>(n++ % 4 == 0 ? 0 : n % 200);
    text_seed("edge-" + e.name, slots.bytes, e.text, {ByteOrder::Big, false, 0, pieces});
    text_seed("edge-" + e.name + "-restoring", empty.bytes, e.text, {ByteOrder::Little, true, 4, pieces});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s DIRECTORY [BLOCK_FUZZ_SEEDS]\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  fixture_blocks();
  test_settings();
  edge_lines();
  if (argc == 3) record_fuzz_blocks(argv[2]);
  std::printf("%d seeds in %s\n", written, out_dir.c_str());
  return 0;
}
