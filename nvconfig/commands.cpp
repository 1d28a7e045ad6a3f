#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dump_text.h"
#include "escaping.h"
#include "findings.h"
#include "flash_partition.h"
#include "lock_words.h"
#include "output.h"
#include "settings_lines.h"

namespace nvconfig {
namespace {

using block_text::BufferSink;
using block_text::ByteOrder;
using block_text::Sink;
using nvstore::Block;
using nvstore::kBlockSize;
using nvstore::kPartitionPath;

// The library stores numbers as this processor holds them: big-endian on
// the unit.
constexpr ByteOrder kOrder = std::endian::native == std::endian::big ? ByteOrder::Big : ByteOrder::Little;
// Findings are worded for the unit, which has no byte-order option.
constexpr auto kUnit = block_text::OrderAdvice::None;

// The block as stored and the copy a change works on; 8 KiB each is much
// for a stack frame.
Block g_stored;
Block g_work;

// Settings to apply are read whole before the partition is locked, so that
// a slow pipe never holds the lock. An export of a block is far smaller.
constexpr std::size_t kSettingsLimit = 128 * 1024;
char g_settings[kSettingsLimit];

// Enough for the dump of any block: about 45 bytes for each byte of records.
constexpr int kDumpRoom = 1024 * 1024;
char g_dump[kDumpRoom];

// Reasons from the shared text code, collected before they are printed.
struct Reason {
  char text[1024];
  BufferSink buffer{text, sizeof text};
  Sink sink() { return buffer.sink(); }
  std::string_view view() const { return buffer.text(); }
};

// A file name as messages and sources show it.
struct FileName {
  explicit FileName(const char* path) {
    if (std::strcmp(path, "-") == 0) {
      name.sink().put("standard input");
    } else {
      name.sink().put('\'');
      block_text::put_escaped(name.sink(), path);
      name.sink().put('\'');
    }
  }
  std::string_view view() const { return name.text(); }
  char text[512];
  BufferSink name{text, sizeof text};
};

bool load_for_reading(const Options& options, Block& block) {
  PartitionSession session;
  return session.lock(Access::Read, options.wait_seconds) && session.load(block);
}

// What brings back a block that is erased or was cut off: a fresh checksum
// over it would make the damage look sound.
constexpr char kWaysBack[] =
    "'nvconfig recover' writes back the journal's copy, 'nvconfig restore FILE' a backup, and settings lines kept "
    "from 'nvconfig show' rebuild it: restore a block of 8192 zero bytes, then 'nvconfig apply' the lines";

// Prints why a block that is erased or was cut off is never changed, if it is one.
bool refused_as_cut_off(const Block& stored, std::string_view what) {
  block_text::Finding cut;
  if (!block_text::find_cut_off(stored, kOrder, cut)) return false;
  Message message;
  message << what << ": ";
  block_text::describe(message.sink(), cut, stored, kOrder, kUnit);
  message << "; nothing was changed, not even with --force (" << kWaysBack << ")";
  return true;
}

// Prints why a change of `stored` is refused, if it is.
bool refused_as_damaged(const Block& stored) {
  Reason why;
  if (!block_text::put_refusal(why.sink(), stored, kOrder, kUnit)) return false;
  Message() << "the block on " << kPartitionPath << " is damaged: " << why.view()
            << "; nothing was changed ('nvconfig verify' lists every finding, 'nvconfig restore FILE' writes a "
               "backup back, --force changes it anyway)";
  return true;
}

// Loads the block under an exclusive lock, refuses a damaged one unless
// --force, lets `change` work on a copy (it prints why it fails) and saves
// the copy once, only when it differs.
template <typename Change>
int change_block(const Options& options, Change change) {
  PartitionSession session;
  if (!session.lock(Access::Change, options.wait_seconds) || !session.load(g_stored)) return kFailed;
  if (refused_as_cut_off(g_stored, "the block on /dev/mtd5") || (!options.force && refused_as_damaged(g_stored)))
    return kFailed;
  std::memcpy(g_work, g_stored, sizeof g_work);
  if (!change(g_work)) return kFailed;
  if (std::memcmp(g_work, g_stored, sizeof g_work) == 0) return kOk;
  return session.save(g_work, &g_stored) ? kOk : kFailed;
}

// Reads all of `path` (standard input for "-") into `buffer`; false, saying
// why, when it cannot be read or holds more than `capacity` bytes.
bool read_input(const char* path, char* buffer, std::size_t capacity, std::size_t& size) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  const int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    Message() << "cannot open " << FileName(path).view() << ": " << SystemError{errno};
    return false;
  }
  size = 0;
  bool too_long = false;
  ssize_t n = 0;
  for (;;) {
    char extra;
    n = size < capacity ? read(fd, buffer + size, capacity - size) : read(fd, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (size == capacity) {
      too_long = true;
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  const int error = errno;
  if (!standard_input) close(fd);
  if (n < 0) {
    Message() << "cannot read " << FileName(path).view() << ": " << SystemError{error};
    return false;
  }
  if (too_long) {
    Message() << FileName(path).view() << " holds more than " << capacity << " bytes";
    return false;
  }
  return true;
}

void put_value(Sink out, const Block& block, const nvstore::Record& record, const Options& options) {
  const auto style = options.hex ? block_text::NumberStyle::Hex : block_text::NumberStyle::Decimal;
  if (options.raw) {
    block_text::put_value(out, block, record, kOrder, style);
  } else {
    block_text::EscapingSink escaped(out);
    block_text::put_value(escaped.sink(), block, record, kOrder, style);
  }
}

// The library prints the dump. A terminal gets it escaped field by field, as
// the image tool does: the dump goes into a pipe first, which is read back
// once it is written. Without a second process, the pipe must hold all of it:
// its write end does not block, and a dump it cannot hold fails instead of
// hanging.
int show_dump(const Block& block) {
  if (!isatty(STDOUT_FILENO)) {
    nvstore::dump_records(block);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      Message() << "cannot write standard output: " << SystemError{errno};
      return kFailed;
    }
    return kOk;
  }
  int ends[2];
  const int terminal = dup(STDOUT_FILENO);
  if (terminal < 0 || pipe2(ends, O_CLOEXEC) != 0) {
    Message() << "cannot hold the dump for the terminal: " << SystemError{errno};
    if (terminal >= 0) close(terminal);
    return kFailed;
  }
  fcntl(ends[1], F_SETPIPE_SZ, kDumpRoom);  // where it may; most dumps fit the default
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  std::fflush(stdout);
  dup2(ends[1], STDOUT_FILENO);
  close(ends[1]);
  nvstore::dump_records(block);
  const bool held = std::fflush(stdout) == 0 && !std::ferror(stdout);
  std::clearerr(stdout);
  dup2(terminal, STDOUT_FILENO);
  close(terminal);

  // The pipe holds no more than the room asked for, nor the buffer.
  std::size_t size = 0;
  ssize_t n;
  while ((n = read(ends[0], g_dump + size, sizeof g_dump - size)) > 0 || (n < 0 && errno == EINTR))
    size += n > 0 ? static_cast<std::size_t>(n) : 0;
  close(ends[0]);
  if (!held || n < 0) {
    Message() << "the dump is too large to escape for the terminal here; send standard output to a file or a "
                 "pipe, which get it as it is";
    return kFailed;
  }
  block_text::put_escaped_dump(standard_output().sink(), block, std::string_view(g_dump, size));
  return kOk;
}

void put_lock_words(Sink out, const block_text::LockGroup& group) {
  block_text::put_decimal(out, group.values[0]);
  for (int i = 1; i < block_text::kLockRecords; ++i) {
    out.put(' ');
    block_text::put_hex_word(out, group.values[i]);
  }
  out.put('\n');
}

// What is wrong with a lock group that is there only in part.
void put_partial_lock_group(Sink out, const Block& block) {
  struct Context {
    Sink out;
    const Block& block;
    bool first = true;
  } context{out, block};
  block_text::inspect(block, kOrder,
                      {[](void* raw, const block_text::Finding& f) {
                         auto& c = *static_cast<Context*>(raw);
                         if (f.kind != block_text::FindingKind::LockGroupPartial &&
                             f.kind != block_text::FindingKind::LockRecordType)
                           return;
                         if (!c.first) c.out.put("; ");
                         c.first = false;
                         block_text::describe(c.out, f, c.block, kOrder, kUnit);
                       },
                       &context});
}

bool parse_words(const Options& options, std::int32_t& length, std::uint32_t* words) {
  std::uint32_t value;
  if (!block_text::parse_number(options.args[0], value) || value > 255) {
    Message() << "the lock length is a number from 0 to 255, not " << Quoted{options.args[0]};
    return false;
  }
  length = static_cast<std::int32_t>(value);
  for (int i = 0; i < nvstore::kLockWordCount; ++i) {
    if (!block_text::parse_number(options.args[1 + i], words[i])) {
      Message() << "lock word " << i << " is a number from 0 to 4294967295 (decimal or 0x hexadecimal), not "
                << Quoted{options.args[1 + i]};
      return false;
    }
  }
  return true;
}

}  // namespace

int show(const Options& options) {
  if (!load_for_reading(options, g_stored)) return kFailed;
  if (options.format == Format::Dump) return show_dump(g_stored);
  block_text::export_settings(standard_output().sink(), g_stored, kOrder);
  const block_text::FindingCounts counts = block_text::count_findings(g_stored, kOrder);
  if (counts.lossy > 0) {
    Message message;
    message << "warning: these settings do not rebuild the block byte for byte: ";
    block_text::describe(message.sink(), counts.first_lossy, g_stored, kOrder, kUnit);
    message << (counts.lossy > 1 ? " (and more)" : "") << " ('nvconfig verify' lists every finding)";
  }
  return kOk;
}

int get(const Options& options) {
  if (!load_for_reading(options, g_stored)) return kFailed;
  bool missing = false;
  for (int i = 0; i < options.count; ++i) {
    nvstore::Record record;
    if (!block_text::find_key(g_stored, options.args[i], record)) {
      Message() << "no record " << Quoted{options.args[i]};
      missing = true;
    }
  }
  if (missing) return kFound;
  Sink out = standard_output().sink();
  for (int i = 0; i < options.count; ++i) {
    nvstore::Record record;
    block_text::find_key(g_stored, options.args[i], record);
    put_value(out, g_stored, record, options);
    out.put('\n');
  }
  return kOk;
}

int set(const Options& options) {
  return change_block(options, [&](Block& work) {
    block_text::SettingsApplier applier(work, kOrder, {options.add_type, false}, "argument");
    for (int i = 0; i < options.count; ++i) {
      const std::string_view argument = options.args[i];
      if (argument.empty() || argument[0] == '#' || argument[0] == '%') {
        Message() << "argument " << i + 1 << ": " << Quoted{argument}
                  << " is not KEY=VALUE or KEY:TYPE=VALUE (a key that starts with # or % is written \\x23 or "
                     "\\x25); nothing was changed";
        return false;
      }
      // The applier drops the carriage return of a CR LF line end. An
      // argument has no line end: a carriage return in it is refused, as
      // any other control character is.
      if (argument.back() == '\r') {
        Message() << "argument:" << i + 1
                  << ": a control character in the line; write it as \\x0d; nothing was changed";
        return false;
      }
      Reason why;
      if (!applier.line(argument, why.sink())) {
        Message() << why.view() << "; nothing was changed";
        return false;
      }
    }
    return true;
  });
}

int apply(const Options& options) {
  std::size_t size;
  if (!read_input(options.args[0], g_settings, sizeof g_settings, size)) return kFailed;
  const FileName source(options.args[0]);
  return change_block(options, [&](Block& work) {
    Reason why;
    if (!block_text::apply_settings(work, kOrder, std::string_view(g_settings, size), {options.add_type, false},
                                    source.view(), why.sink())) {
      Message() << why.view() << "; nothing was changed";
      return false;
    }
    return true;
  });
}

int remove(const Options& options) {
  return change_block(options, [&](Block& work) {
    for (int i = 0; i < options.count; ++i) {
      Reason why;
      if (!block_text::remove_record(work, options.args[i], why.sink())) {
        Message() << why.view() << "; nothing was changed";
        return false;
      }
    }
    return true;
  });
}

int lock(const Options& options) {
  if (options.count == 0) {
    if (!load_for_reading(options, g_stored)) return kFailed;
    const block_text::LockGroup group = block_text::read_lock_group(g_stored, kOrder);
    if (group.present == 0) {
      Message() << "no lock words ('nvconfig lock LENGTH W0 W1 W2 W3 W4 W5 W6 W7' stores them)";
      return kFound;
    }
    if (!group.complete()) {
      Message message;
      put_partial_lock_group(message.sink(), g_stored);
      return kFound;
    }
    put_lock_words(standard_output().sink(), group);
    return kOk;
  }

  std::int32_t length;
  std::uint32_t words[nvstore::kLockWordCount];
  if (!parse_words(options, length, words)) return kFailed;
  return change_block(options, [&](Block& work) {
    const block_text::LockGroup group = block_text::read_lock_group(work, kOrder);
    if (group.present > 0 && !group.complete()) {
      Message message;
      put_partial_lock_group(message.sink(), work);
      message << "; nothing was changed (remove the lock records there are, then store all nine)";
      return false;
    }
    if (nvstore::set_lock_words(work, words, length) != 0) {
      const std::size_t end = nvstore::list_end(work);
      Message() << "no room for the lock words: "
                << static_cast<std::uint64_t>(end < nvstore::kRecordAreaEnd ? nvstore::kRecordAreaEnd - end : 0)
                << " bytes are free; nothing was changed";
      return false;
    }
    return true;
  });
}

int verify(const Options& options) {
  if (!load_for_reading(options, g_stored)) return kFailed;
  struct Context {
    Sink out;
    std::uint64_t findings = 0;
    bool damage = false;
  } context{standard_output().sink()};
  context.out.put(kPartitionPath);
  context.out.put(": ");
  block_text::put_checksum_state(context.out, g_stored, kOrder, kUnit);
  context.out.put('\n');
  block_text::inspect(g_stored, kOrder,
                      {[](void* raw, const block_text::Finding& f) {
                         auto& c = *static_cast<Context*>(raw);
                         ++c.findings;
                         c.damage = c.damage || block_text::is_damage(f.kind);
                         if (f.kind == block_text::FindingKind::ChecksumMismatch) return;  // said above
                         c.out.put(kPartitionPath);
                         c.out.put(": ");
                         block_text::describe(c.out, f, g_stored, kOrder, kUnit);
                         c.out.put('\n');
                       },
                       &context});
  Sink out = context.out;
  out.put(kPartitionPath);
  if (context.findings == 0) {
    out.put(": no findings\n");
    return kOk;
  }
  out.put(": ");
  block_text::put_decimal(out, context.findings);
  out.put(context.findings == 1 ? " finding" : " findings");
  if (context.damage)
    out.put("; the block is damaged: changes are refused (--force makes them anyway), and "
            "'nvconfig restore FILE' writes a backup back\n");
  else
    out.put(", none of them damage\n");
  return kFound;
}

int backup(const Options& options) {
  const char* path = options.args[0];
  const bool to_standard_output = std::strcmp(path, "-") == 0;
  if (to_standard_output && isatty(STDOUT_FILENO)) {
    Message() << "a backup is 8192 bytes of binary data, not for a terminal: name a FILE, or send standard "
                 "output to a file or a pipe";
    return kFailed;
  }
  // A backup may be the only copy of a unit's configuration: never replace a file.
  int fd = STDOUT_FILENO;
  if (!to_standard_output) {
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int error = errno;
      Message message;
      message << "cannot create " << Quoted{path} << ": " << SystemError{error};
      if (error == EEXIST) message << " (a backup never replaces a file: name a new one)";
      return kFailed;
    }
  }
  const bool loaded = load_for_reading(options, g_stored);
  if (!to_standard_output) {
    const bool written = loaded && write_all(fd, g_stored, kBlockSize) && (fsync(fd) == 0 || errno == EINVAL);
    const int error = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
      unlink(path);
      if (loaded) Message() << "cannot write " << Quoted{path} << ": " << SystemError{written ? errno : error};
      return kFailed;
    }
  } else if (loaded) {
    standard_output().put(std::string_view(reinterpret_cast<const char*>(g_stored), kBlockSize));
  }
  if (!loaded) return kFailed;
  Reason why;
  if (block_text::put_refusal(why.sink(), g_stored, kOrder, kUnit))
    Message() << "warning: the block on " << kPartitionPath << " is damaged: " << why.view()
              << "; the backup holds it as it is";
  return kOk;
}

int restore(const Options& options) {
  std::size_t size;
  const FileName name(options.args[0]);
  if (!read_input(options.args[0], reinterpret_cast<char*>(g_work), sizeof g_work, size)) return kFailed;
  if (size != kBlockSize) {
    Message() << name.view() << " holds " << size
              << " bytes; a block image, as 'nvconfig backup' writes it, holds 8192";
    return kFailed;
  }
  Reason why;
  if (refused_as_cut_off(g_work, name.view())) return kFailed;
  if (!options.force && block_text::put_refusal(why.sink(), g_work, kOrder, kUnit)) {
    Message() << name.view() << " is damaged: " << why.view()
              << "; nothing was written ('nvblock check' lists every finding, --force writes it anyway)";
    return kFailed;
  }

  PartitionSession session;
  if (!session.lock(Access::Change, options.wait_seconds)) return kFailed;
  // A block that cannot be read is what a restore is for: it goes on.
  const bool loaded = session.load(g_stored);
  if (!loaded) Message() << "writing " << name.view() << " over it";
  // The save writes a fresh checksum; with it the image may be there already.
  const std::uint32_t checksum = nvstore::block_checksum(g_work);
  std::memcpy(g_work + nvstore::kChecksumOffset, &checksum, sizeof checksum);
  if (loaded && std::memcmp(g_stored, g_work, sizeof g_work) == 0) return kOk;
  return session.save(g_work, loaded ? &g_stored : nullptr) ? kOk : kFailed;
}

}  // namespace nvconfig
