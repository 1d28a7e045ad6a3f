// set, apply, remove and lock: changes of the block, saved once.
#include <cerrno>

#include "nvconfig/block_change.h"
#include "nvconfig/commands.h"
#include "nvconfig/input_files.h"
#include "nvconfig/output.h"
#include "nvconfig/typed_keys.h"
#include "nvstore/core/lock_words.h"
#include "nvstore/devices/descriptor_io.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/record_edits.h"
#include "toolkit/text/settings_lines.h"

namespace nvconfig {

using nvstore::Block;
using toolkit::Diagnostic;
using toolkit::Filled;
using toolkit::Quoted;
using toolkit::Sink;
using toolkit::SystemError;

namespace {

bool has_equals(std::string_view argument) { return argument.find('=') != std::string_view::npos; }

// The two words KEY VALUE, as other tools take a setting.
bool is_key_value_pair(const Options& options) {
  // Exactly two words with no '=' in either is the pair form. For example, `set name Joe` is a
  // pair, but `set name=Joe x` is not.
  return options.count == 2 && !has_equals(options.args[0]) && !has_equals(options.args[1]);
}

// An argument of set without '=' that is not the pair KEY VALUE: says what
// works instead, before the partition is touched.
bool refused_without_equals(const Options& options) {
  // Only the first word without '=' is reported, and then it returns at once. The hint depends on
  // the shape of the arguments. One word suggests the pair form or remove. Two words where the
  // first lacks '=' means the second has one, so `set a b=c` is told to write 'nvconfig set a=b=c'
  // (the last argument fills the second slot). Any other shape gets the general usage.
  for (int i = 0; i < options.count; ++i) {
    const std::string_view word = options.args[i];
    if (has_equals(word)) continue;
    const char* hint =
        options.count == 1 ? "'\1' is not KEY=VALUE: 'nvconfig set \1 VALUE' sets it, and 'nvconfig remove \1' takes "
                             "the record out (an empty text is a value)"
        : options.count == 2 && i == 0
            ? "'\1' is not KEY=VALUE: 'nvconfig set \1=\2' sets it (a value with '=' needs that form)"
            : "'\1' is not KEY=VALUE: 'nvconfig set KEY VALUE' takes two words without '=', 'nvconfig set "
              "KEY=VALUE...' any number";
    Diagnostic() << Filled{hint, word, options.args[options.count - 1]};
    return true;
  }
  return false;
}

// Used twice: as a note when a set with an empty value fails, and as a warning after a set that
// stores an empty text succeeds.
constexpr char kEmptyIsAValue[] = "an empty text is a value, not a removal: 'nvconfig remove \1' takes the record out";

// One line: the first value in decimal, then each remaining record of the group as a hex word,
// separated by spaces.
void put_lock_words(Sink out, const toolkit::LockGroup& group) {
  toolkit::put_decimal(out, group.values[0]);
  for (int i = 1; i < toolkit::kLockRecords; ++i) {
    out.put(' ');
    toolkit::put_hex_word(out, group.values[i]);
  }
  out.put('\n');
}

// What is wrong with a lock group that is there only in part.
void put_partial_lock_group(Sink out, const Block& block) {
  // The callback is a captureless lambda that receives the state through void*. That state is the
  // sink, the block to describe against, and whether a "; " separator is due. Only partial-group
  // and lock-record-type findings are written; all others are ignored.
  struct Context {
    Sink out;
    const Block& block;
    bool first = true;
  } context{out, block};
  toolkit::inspect(block, kOrder,
                   {[](void* raw, const toolkit::Finding& f) {
                      auto& c = *static_cast<Context*>(raw);
                      if (f.kind != toolkit::FindingKind::LockGroupPartial &&
                          f.kind != toolkit::FindingKind::LockRecordType)
                        return;
                      if (!c.first) c.out.put("; ");
                      c.first = false;
                      toolkit::describe(c.out, f, c.block, kOrder, kNoOrderAdvice);
                    },
                    &context});
}

// Reads args[0] as the length (over 255 is refused) and args[1] to args[kLockWordCount] as the
// words. The first bad argument stops parsing with a message naming it.
bool parse_words(const Options& options, std::int32_t& length, std::uint32_t* words) {
  std::uint32_t value;
  if (!toolkit::parse_number(options.args[0], value) || value > 255) {
    Diagnostic() << "the lock length is a number from 0 to 255, not " << Quoted{options.args[0]};
    return false;
  }
  length = static_cast<std::int32_t>(value);
  for (int i = 0; i < nvstore::kLockWordCount; ++i) {
    if (!toolkit::parse_number(options.args[1 + i], words[i])) {
      Diagnostic() << "lock word " << i << " is a number from 0 to 4294967295 (decimal or 0x hexadecimal), not "
                   << Quoted{options.args[1 + i]};
      return false;
    }
  }
  return true;
}

// lock without arguments: the lock words as they are given to store them.
int show_lock_words(const Options& options, Workspace& blocks) {
  // A damaged block yields kDamaged even when the group is complete. A group that is wholly absent
  // gives its hint only on an undamaged block, since damage has already been warned about. A
  // complete group yields kOk and anything else kFound.
  if (!load_for_reading(options, blocks)) return kFailed;
  const bool damaged = warned_as_damaged(options.partition->path, blocks.stored);
  const toolkit::LockGroup group = toolkit::read_lock_group(blocks.stored, kOrder);
  if (group.complete()) {
    put_lock_words(standard_output().sink(), group);
  } else if (group.present == 0) {
    if (!damaged) Diagnostic() << "no lock words ('nvconfig lock LENGTH W0 W1 W2 W3 W4 W5 W6 W7' stores them)";
  } else {
    Diagnostic message;
    put_partial_lock_group(message.sink(), blocks.stored);
  }
  return damaged ? kDamaged : group.complete() ? kOk : kFound;
}

}  // namespace

// Refusals happen before change_block, so a bad argument never loads or touches the partition. In
// the pair form the loop runs once, taking args[0] as the key and args[1] as the value.
int set(const Options& options, Workspace& blocks) {
  const bool pair = is_key_value_pair(options);
  if (!pair && refused_without_equals(options)) return kFailed;
  std::string_view emptied;
  const int status = change_block(options, blocks, [&](Block& work) {
    toolkit::SettingsApplier applier(work, kOrder, {options.add_type, false}, "argument");
    for (int i = 0; i < (pair ? 1 : options.count); ++i) {
      const std::string_view argument = options.args[i];
      // An empty argument, or one starting with '#' or '%', fails the whole change, so no setting
      // given earlier is stored either.
      if (argument.empty() || argument[0] == '#' || argument[0] == '%') {
        Diagnostic() << "argument " << i + 1 << ": " << Quoted{argument}
                     << " is not KEY=VALUE or KEY:TYPE=VALUE (a key that starts with # or % is written \\x23 or "
                        "\\x25); nothing was changed";
        return false;
      }
      // Taken as its two sides, not as a settings line: an argument has no
      // line end, so a carriage return at its end is refused as any other
      // control character is.
      const std::size_t equals = argument.find('=');
      const std::string_view key = pair ? argument : toolkit::slice(argument, 0, equals);
      const std::string_view value = pair ? options.args[1] : toolkit::slice(argument, equals + 1);
      // An empty value for a key as typed (KEY= without a type, or the
      // pair KEY ""): an empty text, which may have been meant as a removal.
      const bool empty_text =
          value.empty() && !key.empty() && (pair || key.find(':') == std::string_view::npos);
      if (empty_text) emptied = key;
      Reason why;
      if (!applier.setting(key, value, why.sink())) {
        Diagnostic message;
        message << why.view() << "; nothing was changed";
        if (empty_text) message << " (" << Filled{kEmptyIsAValue, key} << ")";
        return false;
      }
    }
    return true;
  });
  // The empty-text warning comes only after the change succeeded, so a refused set is not warned
  // about twice.
  if (status == kOk && !emptied.empty())
    Diagnostic() << Quoted{emptied} << " holds an empty text; " << Filled{kEmptyIsAValue, emptied};
  return status;
}

int apply(const Options& options, Workspace& blocks) {
  // A negative descriptor means the settings could not be opened, and the block is never loaded.
  const int fd = spooled_settings(options.args[0]);
  if (fd < 0) return kFailed;
  const FileName source(options.args[0]);
  const int status = change_block(options, blocks, [&](Block& work) {
    toolkit::SettingsApplier applier(work, kOrder, {options.add_type, false}, source.view());
    char line[toolkit::kLongestLine];
    toolkit::SettingsReader reader(applier, line, sizeof line);
    Reason why;
    char chunk[1024];
    long n;
    // Chunks are fed until the input ends or the reader refuses a line. A refusal leaves n
    // positive, which is how the check below tells it apart from the end of the input.
    while ((n = nvstore::read_full(fd, chunk, sizeof chunk)) > 0) {
      if (!reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)), why.sink())) break;
    }
    if (n < 0) {
      Diagnostic() << "cannot read " << source.view() << ": " << SystemError{errno};
      return false;
    }
    // A refused chunk or a failing finish both abort, and `why` holds the reader's reason.
    if (n > 0 || !reader.finish(why.sink())) {
      Diagnostic() << why.view() << "; nothing was changed";
      return false;
    }
    return true;
  });
  // Closed after change_block returns, whether the change was saved or not.
  close_input(fd);
  return status;
}

int remove(const Options& options, Workspace& blocks) {
  // Keys are unescaped before the block is loaded, so a bad escape leaves the partition untouched.
  if (!unescape_keys(options)) return kFailed;
  return change_block(options, blocks, [&](Block& work) {
    // The first key that cannot be removed abandons every removal made before it.
    for (int i = 0; i < options.count; ++i) {
      Reason why;
      if (!toolkit::remove_record(work, options.args[i], why.sink())) {
        Diagnostic() << why.view() << "; nothing was changed";
        return false;
      }
    }
    return true;
  });
}

int lock(const Options& options, Workspace& blocks) {
  // With no arguments, lock only reports and changes nothing.
  if (options.count == 0) return show_lock_words(options, blocks);
  std::int32_t length;
  std::uint32_t words[nvstore::kLockWordCount];
  if (!parse_words(options, length, words)) return kFailed;
  return change_block(options, blocks, [&](Block& work) {
    const toolkit::LockGroup group = toolkit::read_lock_group(work, kOrder);
    // A group present only in part is refused rather than overwritten, so partial records are
    // never mixed with new ones.
    if (group.present > 0 && !group.complete()) {
      Diagnostic message;
      put_partial_lock_group(message.sink(), work);
      message << "; nothing was changed (remove the lock records there are, then store all nine)";
      return false;
    }
    if (nvstore::set_lock_words(work, words, length) != 0) {
      // The copy holds the records that did fit: the room is the stored
      // block's, which the copy was taken from.
      Diagnostic message;
      message << "no room for the lock words: ";
      toolkit::put_free_room(message.sink(), blocks.stored);
      message << "; nothing was changed";
      return false;
    }
    return true;
  });
}

}  // namespace nvconfig
