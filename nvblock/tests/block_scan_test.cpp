// The scan of whole-chip dumps, in-process: which bytes count as a block, and
// that the dump read piece by piece finds what trying every offset whole
// finds, for any step and any size of piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nvblock/block_scan.h"
#include "nvstore/tests/support/block_builder.h"
#include "toolkit/text/findings.h"

namespace {

using test_support::BlockBuilder;
using test_support::text;
using test_support::word;

void seal(nvstore::Block& block, bool little) {
  const std::uint32_t sum = nvstore::block_checksum(block);
  for (int i = 0; i < 4; ++i) block[8188 + i] = static_cast<std::uint8_t>(sum >> (little ? 8 * i : 24 - 8 * i));
}

test_support::BlockValue sound_block() {
  BlockBuilder b;
  b.add(3, "hostname", text("unit-7")).add(2, "count", word(7));
  test_support::BlockValue image = b.image();
  seal(image.bytes, false);
  return image;
}

nvblock::BlockEvidence evidence_of(const nvstore::Block& block) {
  return nvblock::block_evidence(block, nvstore::block_checksum(block));
}
bool counts(const nvstore::Block& block) { return evidence_of(block) != nvblock::BlockEvidence::None; }

TEST(BlockScan, WhatCountsAsABlock) {
  using nvblock::BlockEvidence;
  const struct {
    const char* what;
    std::function<void(nvstore::Block&)> change;  // of a sound block, sealed big-endian
    BlockEvidence evidence;
  } cases[] = {
      {"sound, big-endian", [](nvstore::Block&) {}, BlockEvidence::MatchingChecksum},
      {"sound, little-endian", [](nvstore::Block& b) { seal(b, true); }, BlockEvidence::MatchingChecksum},
      {"a wrong checksum, a clean walk", [](nvstore::Block& b) { b[8188] ^= 1; }, BlockEvidence::CleanRecords},
      {"damage under a matching checksum", [](nvstore::Block& b) { b[8] = 9, seal(b, false); },
       BlockEvidence::MatchingChecksum},
      {"a wrong checksum and a type outside 1 to 7", [](nvstore::Block& b) { b[8] = 9; }, BlockEvidence::None},
      {"a wrong checksum and bytes behind the list", [](nvstore::Block& b) { b[4000] = 1; }, BlockEvidence::None},
      {"a wrong checksum and a key without its zero byte",
       [](nvstore::Block& b) { std::memset(b + 12, 'x', b[9]); }, BlockEvidence::None},
      {"a wrong checksum and no record", [](nvstore::Block& b) { std::memset(b + 8, 0, 8184 - 8); },
       BlockEvidence::None},
      // What random bytes in front of zero padding can look like.
      {"a wrong checksum and a single record",
       [](nvstore::Block& b) { std::memset(b + 149, 0, 8184 - 149), b[8188] ^= 1; }, BlockEvidence::None},
      {"a wrong checksum and a key with a control character", [](nvstore::Block& b) { b[13] = 0x01; },
       BlockEvidence::None},
      {"a wrong checksum and a key with a byte above ASCII", [](nvstore::Block& b) { b[13] = 0xC3; },
       BlockEvidence::None},
      {"a wrong checksum and an empty key",
       [](nvstore::Block& b) { std::memset(b + 12, 0, b[9]); }, BlockEvidence::None},
      {"all zero: its checksum matches", [](nvstore::Block& b) { std::memset(b, 0, sizeof b); }, BlockEvidence::None},
      {"erased", [](nvstore::Block& b) { std::memset(b, 0xFF, sizeof b); }, BlockEvidence::None},
      {"erased, with a checksum that matches",
       [](nvstore::Block& b) { std::memset(b, 0xFF, sizeof b), seal(b, false); }, BlockEvidence::MatchingChecksum},
      {"a save cut off in its first record", [](nvstore::Block& b) { std::memset(b + 30, 0xFF, sizeof b - 30); },
       BlockEvidence::None},
      {"a save cut off behind two records", [](nvstore::Block& b) { std::memset(b + 300, 0xFF, sizeof b - 300); },
       BlockEvidence::CutOffRecords},
      {"a save cut off behind the list", [](nvstore::Block& b) { std::memset(b + 2000, 0xFF, sizeof b - 2000); },
       BlockEvidence::CutOffRecords},
      {"erased bytes that do not reach the end",
       [](nvstore::Block& b) { std::memset(b + 2000, 0xFF, 1000), b[8188] ^= 1; }, BlockEvidence::None},
      {"a save cut off, a key with a control character",
       [](nvstore::Block& b) { std::memset(b + 2000, 0xFF, sizeof b - 2000), b[13] = 0x01; }, BlockEvidence::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::BlockValue image = sound_block();
    ASSERT_EQ(image.bytes[149], 2) << "the second record is not where the cases expect it";
    c.change(image.bytes);
    EXPECT_EQ(evidence_of(image.bytes), c.evidence);
  }
}

// A block whose header is zero, sealed little-endian, in zero bytes: a
// window shifted 4 to 8 bytes into it has a matching checksum too (a CRC
// over its bytes and their checksum is zero, and so are the bytes behind
// it), as may records read from inside the first one. Only the block
// itself is found.
TEST(BlockScan, AWindowShiftedIntoABlockIsNotAnother) {
  test_support::BlockValue image = sound_block();
  std::memset(image.bytes, 0, nvstore::kRecordAreaStart);
  seal(image.bytes, true);
  std::vector<std::uint8_t> dump(64 * 1024);
  constexpr std::size_t kAt = 0x4000;
  std::memcpy(dump.data() + kAt, image.bytes, sizeof image.bytes);
  int shifted_matches = 0;
  for (std::size_t at = kAt + 1; at <= kAt + 8; ++at)
    shifted_matches += evidence_of(*reinterpret_cast<const nvstore::Block*>(dump.data() + at)) ==
                       nvblock::BlockEvidence::MatchingChecksum;
  ASSERT_GT(shifted_matches, 0) << "the fixture no longer shows the fault";
  std::vector<std::uint64_t> found;
  nvblock::BlockScan scan(1, [&](std::uint64_t offset, const nvstore::Block&) { found.push_back(offset); });
  scan.feed(dump.data(), dump.size());
  scan.finish();
  EXPECT_EQ(found, std::vector<std::uint64_t>{kAt});
}

struct Dump {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> placed;  // where the blocks were laid
};

// A dump of random bytes, erased and zero runs, and four blocks at aligned
// and unaligned offsets, in both byte orders; at least 40 KiB.
Dump made_dump(std::size_t size, std::mt19937& random) {
  std::vector<std::uint8_t> dump(size);
  for (auto& byte : dump) byte = static_cast<std::uint8_t>(random());
  std::memset(dump.data() + size / 8, 0xFF, size / 8);
  std::memset(dump.data() + size / 2, 0, size / 8);
  const test_support::BlockValue big = sound_block();
  test_support::BlockValue little = sound_block(), unsealed = sound_block();
  seal(little.bytes, true);
  unsealed.bytes[8188] ^= 1;
  const struct {
    std::size_t at;
    const test_support::BlockValue& block;
  } placed[] = {{1020, big}, {size / 4 + 3, little}, {size / 2 + 512, unsealed}, {size - 8192, big}};
  Dump made{std::move(dump), {}};
  for (const auto& p : placed) {
    std::memcpy(made.bytes.data() + p.at, p.block.bytes, 8192);
    made.placed.push_back(p.at);
  }
  return made;
}

// Every offset tried on the whole dump at once, the best of overlapping
// candidates kept.
std::vector<std::uint64_t> tried_whole(const std::vector<std::uint8_t>& dump, std::uint64_t step) {
  std::vector<std::uint64_t> found;
  nvblock::BestOfOverlapping best([&](std::uint64_t offset, const nvstore::Block&) { found.push_back(offset); });
  for (std::uint64_t at = 0; at + 8192 <= dump.size(); at += step) {
    const auto& candidate = *reinterpret_cast<const nvstore::Block*>(dump.data() + at);
    const nvblock::BlockEvidence evidence = evidence_of(candidate);
    if (evidence != nvblock::BlockEvidence::None)
      best.offer(at, candidate, evidence);
    else
      best.pass_before(at);
  }
  best.finish();
  return found;
}

TEST(BlockScan, PiecesOfAnySizeFindWhatTheWholeDumpHolds) {
  std::mt19937 random(35);
  // Small steps, where thousands of candidates overlap, on a short dump;
  // the others on a longer one.
  const struct {
    std::size_t dump_size;
    std::uint64_t step;
  } runs[] = {{40 * 1024, 3}, {256 * 1024, 512}, {256 * 1024, 1020},
              {256 * 1024, 8191}, {256 * 1024, 8192}, {256 * 1024, 70000}};
  for (const auto& run : runs) {
    SCOPED_TRACE("step " + std::to_string(run.step));
    const Dump made = made_dump(run.dump_size, random);
    const std::vector<std::uint8_t>& dump = made.bytes;
    const std::vector<std::uint64_t> expected = tried_whole(dump, run.step);
    for (std::size_t at : made.placed)
      if (at % run.step == 0) EXPECT_NE(std::find(expected.begin(), expected.end(), at), expected.end()) << at;
    for (const std::size_t largest_piece : {std::size_t{1}, std::size_t{700}, std::size_t{8192}, std::size_t{1} << 20}) {
      SCOPED_TRACE("pieces of up to " + std::to_string(largest_piece) + " bytes");
      std::vector<std::uint64_t> found;
      nvblock::BlockScan scan(run.step, [&](std::uint64_t offset, const nvstore::Block& block) {
        found.push_back(offset);
        EXPECT_EQ(std::memcmp(block, dump.data() + offset, sizeof block), 0) << offset;
      });
      for (std::size_t at = 0; at < dump.size();) {
        const std::size_t piece = std::min(dump.size() - at, 1 + random() % largest_piece);
        scan.feed(dump.data() + at, piece);
        at += piece;
      }
      scan.finish();
      EXPECT_EQ(found, expected);
      EXPECT_EQ(scan.tried(), (dump.size() - 8192) / run.step + 1);
    }
  }
}

}  // namespace
