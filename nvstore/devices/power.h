// The power of a simulated unit: every change to its flash or its files is
// a step, counted from 1, and the power can fail at any step, in the middle
// of it or before it. The simulated flash and the journal's model file
// system share one, so that a test can cut a save at every step of both.
#pragma once

#include <cstdint>

namespace test_support {

// How a cut in the middle of a step ends.
enum class CutStyle : std::uint8_t {
  Nothing,     // nothing of the step happened
  Prefix,      // `done` bytes of it happened, from its start
  PrefixBits,  // the same, and the next byte only partly: some of its bits
  Scattered,   // an erase: some bits of every byte set, as NOR flash whose
               // erase stopped part-way leaves them; else as PrefixBits
};

class Power {
 public:
  // The `step`-th change is cut: `done` bytes of it happen, by `style`.
  // From then on nothing changes until restore().
  void cut_at(unsigned step, CutStyle style = CutStyle::Nothing, std::uint32_t done = 0) {
    cut_step_ = step, style_ = style, done_ = done;
  }
  void cut_after(unsigned step) { cut_at(step + 1); }
  bool lost() const { return lost_; }
  // The power is back: no cut planned, steps counted from 1 again.
  void restore() { lost_ = false, cut_step_ = 0, steps_ = 0; }
  unsigned steps() const { return steps_; }  // the cut one included
  CutStyle style() const { return style_; }

  // One change of `length` bytes is made: how many of them happen.
  std::uint32_t step(std::uint32_t length) {
    if (lost_) return 0;
    if (++steps_ != cut_step_) return length;
    lost_ = true;
    if (style_ == CutStyle::Nothing) return 0;
    return done_ < length ? done_ : length;
  }

 private:
  unsigned steps_ = 0;
  unsigned cut_step_ = 0;  // 0: none planned
  CutStyle style_ = CutStyle::Nothing;
  std::uint32_t done_ = 0;
  bool lost_ = false;
};

}  // namespace test_support
