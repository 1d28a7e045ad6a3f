// What a technician repairing units needs beyond the basics: raw values,
// output elsewhere, an explicit seal, many images at once, the lock words,
// and every field of a record shown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nvblock/tests/tool_runner.h"
#include "nvstore/tests/support/block_builder.h"

namespace {

using namespace nvblock_test;
using test_support::BlockBuilder;
using test_support::text;
using test_support::word;

// Stores a text whose escaped form holds \x09 and the number 42 as type 5, then reads both back
// three ways: plain get re-escapes the stored byte, --raw prints it as stored, and --hex prints
// the number as eight hex digits (42 is 0x2a, so 0x0000002a) while the text stays escaped; values
// come out in the order the keys are asked.
TEST_F(Nvblock, GetRawAndHex) {
  ok({"new", image_});
  ok({"add", image_, "motd", "4", "tab\\x09here"});
  ok({"add", image_, "flags", "5", "42"});
  EXPECT_EQ(ok({"get", image_, "motd", "flags"}), "tab\\x09here\n42\n");
  EXPECT_EQ(ok({"get", image_, "motd", "flags", "--raw"}), "tab\there\n42\n");
  EXPECT_EQ(ok({"get", image_, "flags", "motd", "--hex"}), "0x0000002a\ntab\\x09here\n");
  EXPECT_EQ(run({"verify", image_, "--raw"}).status, 2);  // get and show only
}

// set and add read keys and values in the escaped form that show and
// nvconfig print and settings lines take, as nvconfig set does: what one
// prints, the other reads back.
TEST_F(Nvblock, SetAndAddReadTheEscapedForm) {
  // Each case is a command without its image, which the loop puts after the verb, so {"set", "pw",
  // "x"} runs as set IMAGE pw x; for a status-2 case, `stored` is only a fragment looked for in
  // standard error.
  const struct {
    const char* what;
    std::vector<std::string> change;  // behind the image
    int status;
    std::string stored;  // the value of 'pw' as get --raw prints it, or the message
  } cases[] = {
      {"a byte as \\xNN", {"set", "pw", "p\\x42"}, 0, "pB\n"},
      {"a backslash as \\\\", {"set", "pw", "C:\\\\dir"}, 0, "C:\\dir\n"},
      {"a control character as \\xNN", {"set", "pw", "tab\\x09here"}, 0, "tab\there\n"},
      {"UTF-8 as it is", {"set", "pw", "gr\xc3\xbc\xc3\x9f"}, 0, "gr\xc3\xbc\xc3\x9f\n"},
      {"an escaped key", {"set", "p\\x77", "x"}, 0, "x\n"},
      {"added, escaped", {"add", "pw2", "3", "a\\x3db"}, 0, "a=b\n"},
      {"a backslash alone", {"set", "pw", "C:\\dir"}, 2, "the value 'C:\\\\dir': a backslash starts \\\\ or \\xNN"},
      {"a raw control character", {"set", "pw", "tab\there"}, 2,
       "the value 'tab\\x09here': a control character in the line; write it as \\x09"},
      {"a key with a bad escape", {"add", "k\\x4", "3", "v"}, 2, "the key 'k\\\\x4': a backslash starts"},
  };
  // Every case starts from a fresh image holding pw = old, so a refused case can be compared byte
  // for byte with that state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(image_.c_str());
    ok({"new", image_});
    ok({"add", image_, "pw", "3", "old"});
    const std::string before = read_file(image_);
    std::vector<std::string> args = c.change;
    // Index 1 is just after the verb.
    args.insert(args.begin() + 1, image_);
    const Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A refused command must name the bad argument and leave every byte of the image as it was;
    // there is no value to read back then.
    if (c.status != 0) {
      EXPECT_TRUE(contains(r.err, c.stored)) << r.err;
      EXPECT_TRUE(read_file(image_) == before) << "the image changed";
      continue;
    }
    // The add case writes pw2 and leaves pw as old, so the check reads the key the case wrote.
    const std::string key = c.change[0] == "add" ? "pw2" : "pw";
    EXPECT_EQ(ok({"get", image_, key, "--raw"}), c.stored);
  }
  // get and remove take a key as show lists it, escaped, as set and add do.
  BlockBuilder keyed;
  // The builder stores a colon and a lone backslash in keys directly, bypassing the tool's
  // escaping, so show must escape them when it lists them.
  keyed.add(3, "a:b", text("colon")).add(3, "c\\d", text("backslash")).add(3, "plain", text("p"));
  write_file(image_, with_checksum(keyed.image().bytes));
  const std::string listed = ok({"show", image_});
  ASSERT_TRUE(contains(listed, " a:b ") && contains(listed, " c\\\\d ")) << listed;
  // a\x3ab names the same record as a:b, as the repeated 'colon' line shows, and c\\d reaches the
  // record whose key holds one backslash.
  EXPECT_EQ(ok({"get", image_, "a\\x3ab", "c\\\\d", "plain", "a:b"}), "colon\nbackslash\np\ncolon\n");
  const Result bad = run({"get", image_, "c\\d"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_TRUE(contains(bad.err, "the key 'c\\\\d': a backslash starts")) << bad.err;
  // An escaped zero byte is well formed as an escape but still refused as a key.
  EXPECT_EQ(run({"get", image_, "a\\x00b"}).status, 2);
  ok({"remove", image_, "c\\\\d"});
  EXPECT_FALSE(contains(ok({"show", image_}), "backslash"));
  // A remove with a bad escape is refused before anything is written.
  const std::string before_bad_remove = read_file(image_);
  EXPECT_EQ(run({"remove", image_, "a\\x3"}).status, 2);
  EXPECT_TRUE(read_file(image_) == before_bad_remove) << "a refused remove changed the image";
  ok({"remove", image_, "a\\x3ab"});
  EXPECT_EQ(ok({"get", image_, "plain"}), "p\n");
  // Status 1 means the key was read but no record has it, distinct from 2 for an argument that
  // cannot be read.
  EXPECT_EQ(run({"get", image_, "a\\x3ab"}).status, 1);

  // What show --format env prints of a value, set reads back.
  const std::string odd = "back\\slash \x01 and \xff";
  // The value holds a backslash, a control byte and a byte that is not UTF-8, so each of them
  // needs escaping in the env line.
  BlockBuilder b;
  b.add(3, "pw", text(odd));
  write_file(image_, with_checksum(b.image().bytes));
  const std::string line = ok({"show", image_, "--format", "env"});
  const std::size_t at = line.find("pw:3=");
  ASSERT_NE(at, std::string::npos) << line;
  // The env line reads key:type=value; "pw:3=" is 5 characters, so the value starts at at + 5 and
  // runs to the line's end.
  const std::string shown = line.substr(at + 5, line.find('\n', at) - at - 5);
  // Overwriting first proves the final value comes from setting `shown`, not from the builder.
  ok({"set", image_, "pw", "x"});
  ok({"set", image_, "pw", shown});
  EXPECT_EQ(ok({"get", image_, "pw", "--raw"}), odd + "\n");
}

// get prints a text as stored where every byte is displayable, wherever its
// output goes; else it escapes only what a terminal would act on or cannot
// show, and says so. A line break reaches the output only with --raw.
TEST_F(Nvblock, GetPrintsTextsAsStoredUnlessTheyCannotBeShown) {
  const struct {
    const char* what;
    std::string stored, shown;
  } cases[] = {
      {"plain", "unit-7", "unit-7"},
      {"backslashes", "C:\\dir\\x41", "C:\\dir\\x41"},
      {"UTF-8", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {"a line break", "two\nlines", "two\\x0alines"},
      {"a terminal's escape", "\x1b[31mred", "\\x1b[31mred"},
      {"a C1 control", "csi \xc2\x9b", "csi \\xc2\\x9b"},
      {"bytes that are not UTF-8", "\xe9t\xe9", "\\xe9t\\xe9"},
  };
  BlockBuilder b;
  // Keys t0, t1, ... follow the case order, so each key maps back to its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) b.add(3, "t" + std::to_string(i), text(cases[i].stored));
  write_file(image_, with_checksum(b.image().bytes));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string key = "t" + std::to_string(i);
    const Result shown = run({"get", image_, key});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.out, cases[i].shown + "\n");
    // Of the seven cases only the last four are escaped, and only they warn; the backslashes case
    // is printed as stored even though it looks like an escape.
    EXPECT_EQ(shown.err, cases[i].shown == cases[i].stored
                             ? ""
                             : "nvblock: warning: the value of '" + key +
                                   "' holds control characters or bytes that are not UTF-8, shown as \\xNN "
                                   "(--raw prints it as stored)\n");
    const Result raw = run({"get", image_, key, "--raw"});
    EXPECT_EQ(raw.status, 0);
    EXPECT_EQ(raw.out, cases[i].stored + "\n");
    EXPECT_EQ(raw.err, "");
  }
  // A missing record is named and passed over: the values found still come
  // out in the order asked, each warned of as ever.
  const Result missing = run({"get", image_, "none", "t3", "t0", "gone"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, cases[3].shown + "\n" + cases[0].shown + "\n");
  EXPECT_EQ(missing.err, "nvblock: no record 'none'\nnvblock: warning: the value of 't3' holds control characters or "
                         "bytes that are not UTF-8, shown as \\xNN (--raw prints it as stored)\nnvblock: no record "
                         "'gone'\n");
}

TEST_F(Nvblock, OutputLeavesTheImageAsEvidence) {
  BlockBuilder b;
  b.add(2, "count", word(1)).add(3, "hostname", text("unit-7"));
  // Without a fresh checksum the block is damaged, so each change needs --force, and the file must
  // stay exactly as written.
  const std::string damaged = as_string(b.image().bytes);  // stale checksum
  write_file(image_, damaged);
  const std::string repaired = dir_ + "/repaired.bin";
  // -o, --output X and --output=X are all accepted.
  const std::vector<std::vector<std::string>> changes = {
      {"set", image_, "hostname", "unit-8", "--force", "-o", repaired},
      {"add", image_, "fresh", "2", "5", "--force", "--output", repaired},
      {"remove", image_, "count", "--force", "--output=" + repaired},
      {"apply", image_, "-", "--force", "-o", repaired},
      {"seal", image_, "-o", repaired},
  };
  for (const auto& change : changes) {
    std::remove(repaired.c_str());
    // "count=3\n" is standard input for every run; apply reads it through its "-".
    const Result r = run(change, "count=3\n");
    EXPECT_EQ(r.status, 0) << change[0] << ": " << r.err;
    EXPECT_TRUE(read_file(image_) == damaged) << change[0] << " changed the evidence";
    EXPECT_EQ(run({"verify", repaired}).status, 0) << change[0];
    // A second run must not replace the output the first wrote.
    const Result again = run(change, "count=3\n");
    EXPECT_EQ(again.status, 2) << change[0] << " replaced an existing output";
    EXPECT_TRUE(contains(again.err, "exists already")) << again.err;
  }
  // To standard output; a flash dump keeps its other bytes.
  const std::string dump = dir_ + "/dump.bin";
  // The block sits after 100 filler bytes with 4 more behind it; --offset 100 finds it.
  write_file(dump, std::string(100, 'x') + damaged + "tail");
  const Result out = run({"set", dump, "count", "9", "--offset", "100", "--force", "-o", "-"});
  ASSERT_EQ(out.status, 0) << out.err;
  // 100 + 8192 + 4 = 8296 bytes: the whole dump comes out with only the block replaced.
  ASSERT_EQ(out.out.size(), 100 + 8192 + 4u);
  EXPECT_EQ(out.out.substr(0, 100), std::string(100, 'x'));
  EXPECT_EQ(out.out.substr(100 + 8192), "tail");
  EXPECT_EQ(ok({"get", "-", "count", "--offset", "100"}, out.out), "9\n");
}

TEST_F(Nvblock, SealPrintsWhatItSealsOver) {
  BlockBuilder b;
  b.add(2, "count", word(1)).add(2, "count", word(2));
  write_file(image_, as_string(b.image().bytes));
  const Result r = run({"seal", image_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, image_ + ": sealed over: checksum ")) << r.out;
  // The message gives both offsets: the first record starts at 8, its repeat 14 bytes later at 22.
  EXPECT_TRUE(contains(r.out, image_ + ": sealed over: key 'count' appears again at offset 22 (first at 8)")) << r.out;
  EXPECT_TRUE(contains(r.out, image_ + ": sealed with checksum " + checksum_hex(read_file(image_)))) << r.out;
  EXPECT_EQ(run({"verify", image_}).status, 0);
  const std::string sealed = read_file(image_);
  // A sound block is left alone and reported as such.
  EXPECT_TRUE(contains(ok({"seal", image_}), "nothing to seal"));
  EXPECT_TRUE(read_file(image_) == sealed);
  // Sealed to standard output, the block alone goes there.
  write_file(image_, as_string(b.image().bytes));
  const Result piped = run({"seal", image_, "-o", "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // With -o - the standard output carries only the sealed block, byte for byte as sealed in place,
  // and the report moves to standard error.
  EXPECT_TRUE(piped.out == sealed);
  EXPECT_TRUE(contains(piped.err, "sealed over: key 'count' appears again")) << piped.err;
}

TEST_F(Nvblock, CheckAndVerifyTakeManyImages) {
  const std::string good = dir_ + "/good.bin", bad = dir_ + "/bad.bin", missing = dir_ + "/missing.bin";
  ok({"new", good});
  // 8192 bytes of 0xff make an erased block, whose stored checksum word reads 0xffffffff.
  write_file(bad, std::string(8192, '\xff'));
  Result r = run({"verify", good, bad});
  EXPECT_EQ(r.status, 1);
  // One line per image, in argument order; the blank image's checksum matches, the erased one's
  // does not.
  EXPECT_EQ(r.out, good + ": checksum 0x00000000 matches; the block is blank (all bytes zero): it holds no records\n" +
                       bad + ": checksum 0xffffffff does not match the block (" + checksum_hex(std::string(8192, '\xff')) +
                       "); the block is erased (all bytes 0xff): it holds no records\n");
  r = run({"check", good, bad, "--format", "json"});
  EXPECT_EQ(r.status, 1);
  // The JSON form is one line per image.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_TRUE(contains(r.out, "\"image\": \"" + bad + "\"")) << r.out;
  EXPECT_EQ(run({"check", good}).status, 1);  // blank is a finding, though no damage
  // The missing image raises the status to 2, yet the images after it are still checked.
  r = run({"check", good, missing, bad});
  EXPECT_EQ(r.status, 2);  // an image that cannot be read outweighs findings
  EXPECT_TRUE(contains(r.out, bad + ": ")) << "the images after the missing one were not checked";

  // A name is escaped as keys are, so that each line stays one image's.
  const std::string odd = dir_ + "/two\nlines\x1b[31m.bin";
  ASSERT_EQ(rename(bad.c_str(), odd.c_str()), 0);
  const std::string shown = dir_ + "/two\\x0alines\\x1b[31m.bin";
  r = run({"verify", odd});
  EXPECT_EQ(r.out.substr(0, shown.size() + 2), shown + ": ") << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  r = run({"check", odd});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // checksum, erased, count
  EXPECT_FALSE(contains(r.out, "\x1b")) << r.out;
  r = run({"seal", odd, "-o", dir_ + "/sealed.bin"});  // refused: an erased block is never sealed
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, shown + " is damaged: ")) << r.err;
  EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
}

TEST_F(Nvblock, LockWordsAreShownAndChecked) {
  ok({"new", image_});
  std::string settings = "sw_lock_len:2=255\n";
  // sw_lock_len = 255 and sw_lock0 to sw_lock7 = 0 to 7, all type 2, applied from standard input.
  for (int i = 0; i < 8; ++i) settings += "sw_lock" + std::to_string(i) + ":2=" + std::to_string(i) + "\n";
  ok({"apply", image_, "-"}, settings);
  EXPECT_TRUE(contains(ok({"show", image_}),
                       "lock words: length 255; 0x00000000 0x00000001 0x00000002 0x00000003 0x00000004 0x00000005 "
                       "0x00000006 0x00000007\n"));
  EXPECT_TRUE(contains(ok({"show", image_, "--format", "json"}),
                       "\"lock_words\": {\"length\": 255, \"words\": [0, 1, 2, 3, 4, 5, 6, 7], \"complete\": true}"));
  // A complete set of lock words gives no finding.
  EXPECT_EQ(run({"check", image_}).status, 0);
  ok({"remove", image_, "sw_lock3"});
  ok({"remove", image_, "sw_lock_len"});
  // The length is replaced by a type-3 text, so check must report both a wrong type and sw_lock3
  // missing.
  ok({"add", image_, "sw_lock_len", "3", "x"});
  const Result r = run({"check", image_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "lock record 'sw_lock_len' at offset ")) << r.out;
  EXPECT_TRUE(contains(r.out, "has type 3, not a number (1, 2 or 5)")) << r.out;
  EXPECT_TRUE(contains(r.out, "the lock words are partly present; missing: sw_lock3\n")) << r.out;
}

TEST_F(Nvblock, ShowHasEveryFieldAndSafeJson) {
  BlockBuilder b;
  // The record carries an enable guard, sense 1 and key "EN", besides a value that holds bytes
  // needing escape.
  b.add({3, "guarded", text("\x7f\xc2\x85\xe2\x80\xae\xe2\x81\xa6ok"), "EN", 1}).add(2, "plain", word(1));
  write_file(image_, with_checksum(b.image().bytes));
  const std::string table = ok({"show", image_});
  // The header and trailer bytes are printed in hex as the builder set them.
  EXPECT_TRUE(contains(table, "header a0a1a2a3a4a5a6a7  trailer b0b1b2b3\n")) << table;
  // The guard column shows sense:key, and a record without one shows "-".
  EXPECT_TRUE(contains(table, "  guarded                  1:EN      \\x7f\\xc2\\x85")) << table;
  EXPECT_TRUE(contains(table, "  plain                    -         ")) << table;
  const std::string json = ok({"show", image_, "--format", "json"});
  EXPECT_TRUE(contains(json, "\"enable_sense\": 1, \"enable_key\": \"EN\", \"enable_key_length\": 2")) << json;
  // DEL, a C1 control and the bidirectional overrides are escaped.
  EXPECT_TRUE(contains(json, "\"value\": \"\\u007f\\u0085\\u202e\\u2066ok\"")) << json;
}

}  // namespace
