#include "nvconfig/commands.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "nvconfig/output.h"
#include "nvstore/core/journal.h"
#include "nvstore/core/lock_words.h"
#include "nvstore/core/recovery.h"
#include "nvstore/devices/descriptor_io.h"
#include "toolkit/io/diagnostic.h"
#include "toolkit/text/dump_text.h"
#include "toolkit/text/escaping.h"
#include "toolkit/text/findings.h"
#include "toolkit/text/settings_lines.h"
#include "toolkit/text/value_lines.h"

namespace nvconfig {

using toolkit::Diagnostic;
using toolkit::Filled;
using toolkit::Quoted;
using toolkit::SystemError;
namespace {

using toolkit::BufferSink;
using toolkit::ByteOrder;
using toolkit::Sink;
using nvstore::Block;
using nvstore::kBlockSize;
using nvstore::RecordState;

// The library stores numbers as this processor holds them: big-endian on
// the unit.
constexpr ByteOrder kOrder = std::endian::native == std::endian::big ? ByteOrder::Big : ByteOrder::Little;
// Findings are worded for the unit, which has no byte-order option.
constexpr auto kUnit = toolkit::OrderAdvice::None;

// The block as stored and the copy a change works on, and the journal's
// confirmed copy for recover; 8 KiB each is much for a stack frame.
Block g_stored;
Block g_work;
Block g_copy;

// Settings that do not come from a regular file are read whole into a file
// in memory before the partition is locked, so that a slow pipe never
// holds the lock. An export of a block is far smaller.
constexpr std::size_t kSettingsLimit = 128 * 1024;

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
      toolkit::put_escaped(name.sink(), path);
      name.sink().put('\'');
    }
  }
  std::string_view view() const { return name.text(); }
  char text[512];
  BufferSink name{text, sizeof text};
};

const char* path_of(const Options& options) { return options.partition->path; }

bool load_for_reading(const Options& options, Block& block) {
  PartitionSession session(*options.partition);
  return session.lock(Access::Read, options.wait_seconds) && session.load(block);
}

// What brings back a block that is erased or was cut off: a fresh checksum
// over it would make the damage look sound.
constexpr char kRestoreOrRebuild[] =
    "'nvconfig restore FILE' writes a backup back, and settings lines kept from 'nvconfig show' rebuild it: "
    "restore a block of 8192 zero bytes, then 'nvconfig apply' the lines";

// Prints why a block that is erased or was cut off is never changed, if it is one.
bool refused_as_cut_off(const Block& stored, std::string_view what) {
  toolkit::Finding cut;
  if (!toolkit::find_cut_off(stored, kOrder, cut)) return false;
  Diagnostic message;
  message << what << ": ";
  toolkit::describe(message.sink(), cut, stored, kOrder, kUnit);
  message << "; nothing was changed, not even with --force ('nvconfig recover' writes back the journal's copy, "
          << kRestoreOrRebuild << ")";
  return true;
}

// Prints why a change of `stored` is refused, if it is.
bool refused_as_damaged(const Options& options, const Block& stored) {
  Reason why;
  if (!toolkit::put_refusal(why.sink(), stored, kOrder, kUnit)) return false;
  Diagnostic() << "the block on " << path_of(options) << " is damaged: " << why.view()
            << "; nothing was changed ('nvconfig verify' lists every finding, 'nvconfig restore FILE' writes a "
               "backup back, --force changes it anyway)";
  return true;
}

// A warning for what get and lock print from a damaged block: true when it
// is damaged.
bool warned_as_damaged(const Options& options, const Block& stored) {
  Reason why;
  if (!toolkit::put_refusal(why.sink(), stored, kOrder, kUnit)) return false;
  Diagnostic() << "warning: the block on " << path_of(options) << " is damaged: " << why.view()
            << "; what is printed may be wrong ('nvconfig verify' lists every finding)";
  return true;
}

// The journal, opened and checked: `files` filled and 0; else an errno,
// after saying why unless the directory is only missing (ENOENT). Its
// records must name this partition or image, and only it.
int open_journal(const Options& options, nvstore::JournalFiles& files) {
  const JournalPlace& place = options.system->journal;
  if (const int error = place.open(place.context, options.journal, &files)) return error;
  char other[nvstore::kPartitionNameSize];
  if (nvstore::Journal(files, options.journal_name).holds_other_partition(other)) {
    Diagnostic() << "the journal in " << Quoted{options.journal} << " holds records of " << Quoted{other} << ", not of "
              << Quoted{options.journal_name}
              << ": a journal serves one partition or image (name another with --journal DIR)";
    return EXDEV;
  }
  return 0;
}

// What saves are refused without: a directory that init-journal makes.
void say_journal_missing(const Options& options, std::string_view after) {
  Diagnostic() << "the journal's directory " << Quoted{options.journal}
            << " does not exist ('nvconfig init-journal' makes it once its file system is mounted)" << after;
}

constexpr char kWayBackWithoutJournal[] =
    "'nvconfig verify' checks it, and 'nvconfig restore FILE' writes a backup back";

// The block in the place of the old one, under the lock. With a journal,
// its record comes first and nothing is erased without it.
bool save(const Options& options, PartitionSession& session, Block& block, const Block* before) {
  if (options.journal == nullptr)
    return session.save(block, before, nullptr, kWayBackWithoutJournal).result == nvstore::SaveResult::Saved;
  nvstore::JournalFiles files;
  if (const int error = open_journal(options, files)) {
    if (error == ENOENT)
      say_journal_missing(options, "; the save is refused, nothing was erased");
    else
      Diagnostic() << "the save is refused without its journal; nothing was erased";
    return false;
  }
  nvstore::Journal journal(files, options.journal_name);
  const nvstore::SaveReport report =
      session.save(block, before, &journal, "'nvconfig recover' writes the new block back from the journal");
  if (report.result == nvstore::SaveResult::RecordFailed) {
    Diagnostic() << "cannot write the journal's record of the save in " << Quoted{options.journal} << ": "
              << SystemError{report.journal_error} << "; nothing was erased";
  } else if (report.journal_error != 0) {
    Diagnostic() << "the journal in " << Quoted{options.journal} << " could not be brought up to date: "
              << SystemError{report.journal_error} << " ('nvconfig recover' does it)";
  }
  return report.result == nvstore::SaveResult::Saved;
}

// Loads the block under an exclusive lock, refuses a damaged one unless
// --force (and one that is erased or cut off even then), lets `change` work
// on a copy (it prints why it fails) and saves the copy once, only when it
// differs.
template <typename Change>
int change_block(const Options& options, Change change) {
  PartitionSession session(*options.partition);
  if (!session.lock(Access::Change, options.wait_seconds) || !session.load(g_stored)) return kFailed;
  Reason where;
  where.sink().put("the block on ");
  where.sink().put(path_of(options));
  if (refused_as_cut_off(g_stored, where.view()) || (!options.force && refused_as_damaged(options, g_stored)))
    return kFailed;
  std::memcpy(g_work, g_stored, sizeof g_work);
  if (!change(g_work)) return kFailed;
  if (std::memcmp(g_work, g_stored, sizeof g_work) == 0) return kOk;
  return save(options, session, g_work, &g_stored) ? kOk : kFailed;
}

// Opens `path` (standard input for "-") for reading; -1 after saying why.
int open_input(const char* path) {
  if (std::strcmp(path, "-") == 0) return STDIN_FILENO;
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) Diagnostic() << "cannot open " << FileName(path).view() << ": " << SystemError{errno};
  return fd;
}

void close_input(int fd) {
  if (fd != STDIN_FILENO) close(fd);
}

// The settings of `path` from a regular file, or spooled into a file in
// memory from anything else, read to its end; -1 after saying why.
int spooled_settings(const char* path) {
  const int fd = open_input(path);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= static_cast<off_t>(kSettingsLimit))
    return fd;
  const int spool = memfd_create("nvconfig-settings", MFD_CLOEXEC);
  if (spool < 0) {
    Diagnostic() << "cannot hold " << FileName(path).view() << " in memory: " << SystemError{errno};
    close_input(fd);
    return -1;
  }
  char chunk[1024];
  std::size_t total = 0;
  int error = 0;
  bool too_long = false;
  for (;;) {
    const long n = nvstore::read_full(fd, chunk, sizeof chunk);
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    total += static_cast<std::size_t>(n);
    too_long = total > kSettingsLimit;
    if (too_long) break;
    if (!nvstore::write_all(spool, chunk, static_cast<std::size_t>(n))) {
      error = errno;
      break;
    }
  }
  close_input(fd);
  if (error == 0 && !too_long && lseek(spool, 0, SEEK_SET) != 0) error = errno;
  if (error != 0 || too_long) {
    if (too_long)
      Diagnostic() << FileName(path).view() << " holds more than " << kSettingsLimit << " bytes";
    else
      Diagnostic() << "cannot read " << FileName(path).view() << ": " << SystemError{error};
    close(spool);
    return -1;
  }
  return spool;
}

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
                         toolkit::describe(c.out, f, c.block, kOrder, kUnit);
                       },
                       &context});
}

// Whether saves of the partition are protected by a journal, and what the
// last recovery did; a line each, counting findings (none of them damage).
void journal_findings(const Options& options, Sink out, std::uint64_t& findings) {
  const auto line = [&](std::string_view text) {
    out.put(path_of(options));
    out.put(": ");
    out.put(text);
  };
  if (options.journal == nullptr) {
    line("saves are not protected against a power cut: no journal is named (--journal DIR, or journal=DIR in "
         "/etc/nvstore.conf)\n");
    ++findings;
    return;
  }
  nvstore::JournalFiles files;
  const int error = open_journal(options, files);
  if (error == ENOENT) {
    line("the journal's directory '");
    toolkit::put_escaped(out, options.journal);
    out.put("' does not exist, so saves are refused until 'nvconfig init-journal' makes it\n");
    ++findings;
    return;
  }
  if (error != 0) {
    line("the journal cannot be used (said above)\n");
    ++findings;
    return;
  }
  nvstore::Journal journal(files, options.journal_name);
  std::uint64_t sequence;
  bool has_old;
  const RecordState save_state = journal.read_save(sequence, g_work, nullptr, has_old);
  if (save_state == RecordState::Valid) {
    line("the journal holds an unfinished save (record ");
    toolkit::put_decimal(out, sequence);
    out.put("): 'nvconfig recover' finishes it\n");
    ++findings;
  } else if (save_state == RecordState::Invalid) {
    line("the journal's record of a save is damaged; recover leaves it and does not use it\n");
    ++findings;
  }
  char note[512];
  std::size_t size;
  if (journal.read_note(note, sizeof note, size) == RecordState::Valid) {
    line("the last recovery: ");
    out.put(std::string_view(note, size));
    out.put("\n");
  }
}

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

}  // namespace

int show(const Options& options) {
  if (!load_for_reading(options, g_stored)) return kFailed;
  if (options.format == Format::Dump) {
    toolkit::put_dump(standard_output().sink(), g_stored,
                         options.raw ? toolkit::DumpBytes::Raw : toolkit::DumpBytes::Displayable);
    return kOk;
  }
  toolkit::export_settings(standard_output().sink(), g_stored, kOrder);
  const toolkit::FindingCounts counts = toolkit::count_findings(g_stored, kOrder);
  if (counts.lossy > 0) {
    Diagnostic message;
    message << "warning: these settings do not rebuild the block byte for byte: ";
    toolkit::describe(message.sink(), counts.first_lossy, g_stored, kOrder, kUnit);
    message << (counts.lossy > 1 ? " (and more)" : "") << " ('nvconfig verify' lists every finding)";
  }
  return kOk;
}

namespace {

// get and print: the values found, in the order asked, the missing named;
// a damaged block gets a warning, only the records in front of a cut, and
// its own status, which outranks a missing record.
int list_values(const Options& options, bool with_keys) {
  if (!load_for_reading(options, g_stored)) return kFailed;
  const bool damaged = warned_as_damaged(options, g_stored);
  toolkit::Finding cut;
  if (toolkit::clear_behind_cut(g_stored, kOrder, cut) && cut.kind == toolkit::FindingKind::Erased)
    return kDamaged;  // no records to look for; the warning said so
  const toolkit::ValueListing how{options.hex ? toolkit::NumberStyle::Hex : toolkit::NumberStyle::Decimal,
                                     options.raw, with_keys};
  const toolkit::ValueNotes notes{
      [](void*, std::string_view key) { Diagnostic() << "no record " << Quoted{key}; },
      [](void* raw, std::string_view key) {
        Diagnostic() << "warning: the value of " << Quoted{key}
                  << " holds control characters or bytes that are not UTF-8, shown as \\xNN"
                  << (*static_cast<const bool*>(raw) ? "" : " (--raw prints it as stored)");
      },
      &with_keys};
  std::size_t missing = 0;
  if (options.count == 0)
    toolkit::put_all_values(standard_output().sink(), g_stored, kOrder, how, notes);
  else
    missing = toolkit::put_values(standard_output().sink(), g_stored, kOrder, options.args,
                                     static_cast<std::size_t>(options.count), how, notes);
  return damaged ? kDamaged : missing > 0 ? kFound : kOk;
}

}  // namespace

int get(const Options& options) { return list_values(options, false); }

int print(const Options& options) { return list_values(options, true); }

namespace {

bool has_equals(std::string_view argument) { return argument.find('=') != std::string_view::npos; }

// The two words KEY VALUE, as other tools take a setting.
bool is_key_value_pair(const Options& options) {
  return options.count == 2 && !has_equals(options.args[0]) && !has_equals(options.args[1]);
}

// An argument of set without '=' that is not the pair KEY VALUE: says what
// works instead, before the partition is touched.
bool refused_without_equals(const Options& options) {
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

// The key of a setting whose value is empty and whose type is not given, as
// typed: "KEY=" or the pair KEY "". Empty when it has a value.
std::string_view emptied_key(const Options& options, bool pair, int i) {
  const std::string_view argument = options.args[i];
  if (pair) return *options.args[1] == '\0' ? argument : std::string_view();
  const std::size_t equals = argument.find('=');
  const std::string_view key = toolkit::slice(argument, 0, equals);
  return equals + 1 == argument.size() && key.find(':') == std::string_view::npos ? key : std::string_view();
}

constexpr char kEmptyIsAValue[] = "an empty text is a value, not a removal: 'nvconfig remove \1' takes the record out";

}  // namespace

int set(const Options& options) {
  const bool pair = is_key_value_pair(options);
  if (!pair && refused_without_equals(options)) return kFailed;
  std::string_view emptied;
  const int status = change_block(options, [&](Block& work) {
    toolkit::SettingsApplier applier(work, kOrder, {options.add_type, false}, "argument");
    for (int i = 0; i < (pair ? 1 : options.count); ++i) {
      const std::string_view argument = options.args[i];
      if (argument.empty() || argument[0] == '#' || argument[0] == '%') {
        Diagnostic() << "argument " << i + 1 << ": " << Quoted{argument}
                  << " is not KEY=VALUE or KEY:TYPE=VALUE (a key that starts with # or % is written \\x23 or "
                     "\\x25); nothing was changed";
        return false;
      }
      // The applier drops the carriage return of a CR LF line end. An
      // argument has no line end: a carriage return in it is refused, as
      // any other control character is.
      if (argument.back() == '\r') {
        Diagnostic() << "argument:" << i + 1
                  << ": a control character in the line; write it as \\x0d; nothing was changed";
        return false;
      }
      const std::string_view key = emptied_key(options, pair, i);
      if (!key.empty()) emptied = key;
      Reason why;
      if (!(pair ? applier.setting(argument, options.args[1], why.sink()) : applier.line(argument, why.sink()))) {
        Diagnostic message;
        message << why.view() << "; nothing was changed";
        if (!key.empty()) message << " (" << Filled{kEmptyIsAValue, key} << ")";
        return false;
      }
    }
    return true;
  });
  if (status == kOk && !emptied.empty())
    Diagnostic() << Quoted{emptied} << " holds an empty text; " << Filled{kEmptyIsAValue, emptied};
  return status;
}

int apply(const Options& options) {
  const int fd = spooled_settings(options.args[0]);
  if (fd < 0) return kFailed;
  const FileName source(options.args[0]);
  const int status = change_block(options, [&](Block& work) {
    toolkit::SettingsApplier applier(work, kOrder, {options.add_type, false}, source.view());
    char line[toolkit::kLongestLine];
    toolkit::SettingsReader reader(applier, line, sizeof line);
    Reason why;
    char chunk[1024];
    long n;
    while ((n = nvstore::read_full(fd, chunk, sizeof chunk)) > 0) {
      if (!reader.feed(std::string_view(chunk, static_cast<std::size_t>(n)), why.sink())) break;
    }
    if (n < 0) {
      Diagnostic() << "cannot read " << source.view() << ": " << SystemError{errno};
      return false;
    }
    if (n > 0 || !reader.finish(why.sink())) {
      Diagnostic() << why.view() << "; nothing was changed";
      return false;
    }
    return true;
  });
  close_input(fd);
  return status;
}

int remove(const Options& options) {
  return change_block(options, [&](Block& work) {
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

int lock(const Options& options) {
  if (options.count == 0) {
    if (!load_for_reading(options, g_stored)) return kFailed;
    const bool damaged = warned_as_damaged(options, g_stored);
    const toolkit::LockGroup group = toolkit::read_lock_group(g_stored, kOrder);
    if (group.complete()) {
      put_lock_words(standard_output().sink(), group);
    } else if (group.present == 0) {
      if (!damaged) Diagnostic() << "no lock words ('nvconfig lock LENGTH W0 W1 W2 W3 W4 W5 W6 W7' stores them)";
    } else {
      Diagnostic message;
      put_partial_lock_group(message.sink(), g_stored);
    }
    return damaged ? kDamaged : group.complete() ? kOk : kFound;
  }

  std::int32_t length;
  std::uint32_t words[nvstore::kLockWordCount];
  if (!parse_words(options, length, words)) return kFailed;
  return change_block(options, [&](Block& work) {
    const toolkit::LockGroup group = toolkit::read_lock_group(work, kOrder);
    if (group.present > 0 && !group.complete()) {
      Diagnostic message;
      put_partial_lock_group(message.sink(), work);
      message << "; nothing was changed (remove the lock records there are, then store all nine)";
      return false;
    }
    if (nvstore::set_lock_words(work, words, length) != 0) {
      const std::size_t end = nvstore::list_end(work);
      Diagnostic() << "no room for the lock words: "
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
    const char* path;
    std::uint64_t findings = 0;
    bool damage = false;
  } context{standard_output().sink(), path_of(options)};
  context.out.put(context.path);
  context.out.put(": ");
  toolkit::put_checksum_state(context.out, g_stored, kOrder, kUnit);
  context.out.put('\n');
  toolkit::inspect(g_stored, kOrder,
                      {[](void* raw, const toolkit::Finding& f) {
                         auto& c = *static_cast<Context*>(raw);
                         ++c.findings;
                         c.damage = c.damage || toolkit::is_damage(f.kind);
                         if (f.kind == toolkit::FindingKind::ChecksumMismatch) return;  // said above
                         c.out.put(c.path);
                         c.out.put(": ");
                         toolkit::describe(c.out, f, g_stored, kOrder, kUnit);
                         c.out.put('\n');
                       },
                       &context});
  if (options.image == nullptr || options.journal != nullptr) journal_findings(options, context.out, context.findings);
  Sink out = context.out;
  out.put(context.path);
  if (context.findings == 0) {
    out.put(": no findings\n");
    return kOk;
  }
  out.put(": ");
  toolkit::put_count(out, context.findings, "finding");
  if (!context.damage) {
    out.put(", none of them damage\n");
    return kOk;
  }
  out.put("; the block is damaged: changes are refused (--force makes them anyway, unless it is erased or cut "
          "off), and 'nvconfig restore FILE' writes a backup back\n");
  return kFound;
}

int backup(const Options& options) {
  const char* path = options.args[0];
  const bool to_standard_output = std::strcmp(path, "-") == 0;
  if (to_standard_output && isatty(STDOUT_FILENO)) {
    Diagnostic() << "a backup is 8192 bytes of binary data, not for a terminal: name a FILE, or send standard "
                 "output to a file or a pipe";
    return kFailed;
  }
  // The file is made only once the lock is held and the block read.
  PartitionSession session(*options.partition);
  if (!session.lock(Access::Read, options.wait_seconds) || !session.load(g_stored)) return kFailed;
  if (to_standard_output) {
    standard_output().put(std::string_view(reinterpret_cast<const char*>(g_stored), kBlockSize));
  } else {
    // A backup may be the only copy of a unit's configuration, secrets
    // included: never replace a file, and let only its owner read it.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int error = errno;
      Diagnostic message;
      message << "cannot create " << Quoted{path} << ": " << SystemError{error};
      if (error == EEXIST) message << " (a backup never replaces a file: name a new one)";
      return kFailed;
    }
    const bool written = nvstore::write_all(fd, g_stored, kBlockSize) && (fsync(fd) == 0 || errno == EINVAL);
    const int error = errno;
    const bool closed = close(fd) == 0;
    if (!written || !closed) {
      unlink(path);
      Diagnostic() << "cannot write " << Quoted{path} << ": " << SystemError{written ? errno : error};
      return kFailed;
    }
  }
  Reason why;
  if (toolkit::put_refusal(why.sink(), g_stored, kOrder, kUnit))
    Diagnostic() << "warning: the block on " << path_of(options) << " is damaged: " << why.view()
              << "; the backup holds it as it is";
  return kOk;
}

int restore(const Options& options) {
  const FileName name(options.args[0]);
  const int fd = open_input(options.args[0]);
  if (fd < 0) return kFailed;
  char extra;
  const long size = nvstore::read_full(fd, g_work, sizeof g_work);
  const long more = size == static_cast<long>(kBlockSize) ? nvstore::read_full(fd, &extra, 1) : 0;
  const int error = errno;
  close_input(fd);
  if (size < 0 || more < 0) {
    Diagnostic() << "cannot read " << name.view() << ": " << SystemError{error};
    return kFailed;
  }
  if (more > 0) {
    Diagnostic() << name.view() << " holds more than 8192 bytes; a block image, as 'nvconfig backup' writes it, holds 8192";
    return kFailed;
  }
  if (size != static_cast<long>(kBlockSize)) {
    Diagnostic() << name.view() << " holds " << static_cast<std::uint64_t>(size)
              << " bytes; a block image, as 'nvconfig backup' writes it, holds 8192";
    return kFailed;
  }
  Reason why;
  if (refused_as_cut_off(g_work, name.view())) return kFailed;
  if (!options.force && toolkit::put_refusal(why.sink(), g_work, kOrder, kUnit)) {
    Diagnostic() << name.view() << " is damaged: " << why.view()
              << "; nothing was written ('nvconfig verify --image FILE' lists every finding, --force writes it "
                 "anyway)";
    return kFailed;
  }

  PartitionSession session(*options.partition);
  if (!session.lock(Access::Change, options.wait_seconds)) return kFailed;
  // A block that cannot be read is what a restore is for: it goes on.
  const bool loaded = session.load(g_stored);
  if (!loaded) Diagnostic() << "writing " << name.view() << " over it";
  // The save writes a fresh checksum; with it the image may be there already.
  const std::uint32_t checksum = nvstore::block_checksum(g_work);
  std::memcpy(g_work + nvstore::kChecksumOffset, &checksum, sizeof checksum);
  if (loaded && std::memcmp(g_stored, g_work, sizeof g_work) == 0) return kOk;
  return save(options, session, g_work, loaded ? &g_stored : nullptr) ? kOk : kFailed;
}

namespace {

// What recover does, said on standard output and kept in the journal as
// the last recovery when it did or found something.
class RecoveryLine {
 public:
  RecoveryLine(const Options& options, nvstore::Journal& journal) : options_(options), journal_(journal) {}
  Sink sink() { return line_.sink(); }
  // Says it and, unless it is a dry run or nothing new, keeps it.
  void finish(bool keep) {
    const std::string_view text = line_.text();
    Output& out = standard_output();
    out.put(path_of(options_));
    out.put(": ");
    out.put(text);
    out.put("\n");
    char last[512];
    std::size_t size = 0;
    if (!keep || options_.dry_run ||
        (journal_.read_note(last, sizeof last, size) == RecordState::Valid && std::string_view(last, size) == text))
      return;
    if (const int error = journal_.write_note(text))
      Diagnostic() << "cannot keep what recover did in the journal: " << SystemError{error};
  }

 private:
  const Options& options_;
  nvstore::Journal& journal_;
  char text_[512];
  BufferSink line_{text_, sizeof text_};
};

// What is wrong with a block recover does not keep, in the findings' words.
void put_condition(Sink say, const Block& block, nvstore::BlockCondition condition) {
  toolkit::Finding cut;
  if (nvstore::is_cut_off(condition) && toolkit::find_cut_off(block, kOrder, cut)) {
    toolkit::describe(say, cut, block, kOrder, kUnit);
  } else if (condition == nvstore::BlockCondition::MismatchOverCleanWalk) {
    say.put("the block's checksum does not match, but its records walk cleanly");
  } else {
    say.put("the block's checksum does not match, and its records are damaged");
  }
}

// Says what recover does, or in a dry run would do.
void put_decision(Sink say, const Options& options, const nvstore::RecoveryDecision& d, std::uint64_t record,
                  std::uint64_t copy) {
  using nvstore::Recovery;
  const bool dry = options.dry_run;
  const auto record_start = [&] {
    say.put("an unfinished save (record ");
    toolkit::put_decimal(say, record);
    say.put(")");
  };
  switch (d.recovery) {
    case Recovery::SaveReachedFlash:
      record_start();
      say.put(" had reached the flash whole; ");
      say.put(dry ? "its block would become" : "its block is now");
      say.put(" the journal's confirmed copy");
      return;
    case Recovery::SaveNotBegun:
      record_start();
      say.put(" had not changed the flash; its record ");
      say.put(dry ? "would be removed" : "was removed");
      return;
    case Recovery::NewerBlock:
      // No cut of this save leaves a third block with its own checksum:
      // another program saved it after this save ended, whose record could
      // not be removed then (a full journal disk, say).
      record_start();
      say.put(" is older than the sound block on the flash, which another program saved since; the block ");
      say.put(dry ? "would be kept as" : "is kept as");
      say.put(" the journal's confirmed copy, and the record ");
      say.put(dry ? "would be removed" : "was removed");
      return;
    case Recovery::SaveCutOff:
      record_start();
      say.put(" was cut off: ");
      say.put(dry ? "would write its new block back" : "wrote its new block back");
      return;
    case Recovery::Sound:
      say.put(d.copy_current ? "the block is sound, and the journal's copy of it is current"
              : dry          ? "the block is sound; the journal would keep a copy of it from now on"
                             : "the block is sound; the journal keeps a copy of it from now on");
      return;
    case Recovery::CopyWrittenBack:
    case Recovery::NoCopy:
    case Recovery::LeftAsItIs:
      put_condition(say, g_stored, d.flash.condition);
      break;
    case Recovery::Unreadable:
      say.put("the block cannot be read (said above), and the journal holds no unfinished save to write back");
      return;
  }
  if (d.recovery == Recovery::LeftAsItIs) {
    say.put(": it is left as it is ('nvconfig verify' lists every finding)");
  } else if (d.recovery == Recovery::NoCopy) {
    say.put("; the journal holds no copy of it, so nothing was written (");
    say.put(kRestoreOrRebuild);
    say.put(")");
  } else {
    say.put(dry ? "; would write the journal's confirmed copy back (record "
                : "; wrote the journal's confirmed copy back (record ");
    toolkit::put_decimal(say, copy);
    say.put(")");
  }
}

// Why a step of recover failed; the flash or the journal is left for the
// next recover.
void say_recovery_failure(const Options& options, const nvstore::RecoveryFailure& failure) {
  switch (failure.step) {
    case nvstore::RecoveryStep::None:
      return;
    case nvstore::RecoveryStep::WriteBack:
      Diagnostic() << "recover could not write the block back to " << path_of(options)
                << " (said above); the journal keeps it, and the next 'nvconfig recover' tries again";
      return;
    case nvstore::RecoveryStep::Confirm:
      Diagnostic() << "recover could not replace the journal's confirmed copy in " << Quoted{options.journal} << ": "
                << SystemError{failure.error} << "; the next 'nvconfig recover' tries again";
      return;
    case nvstore::RecoveryStep::RemoveRecord:
      Diagnostic() << "recover could not remove the record of the unfinished save from " << Quoted{options.journal}
                << ": " << SystemError{failure.error} << "; the next 'nvconfig recover' tries again";
      return;
  }
}

}  // namespace

int recover(const Options& options) {
  if (options.journal == nullptr) {
    Diagnostic() << "no journal is named (--journal DIR, or journal=DIR in /etc/nvstore.conf), so there is nothing "
                 "to recover from";
    return kFailed;
  }
  nvstore::JournalFiles files;
  if (const int error = open_journal(options, files)) {
    if (error == ENOENT) say_journal_missing(options, "; nothing was recovered");
    return kFailed;
  }
  nvstore::Journal journal(files, options.journal_name);
  PartitionSession session(*options.partition);
  if (!session.lock(Access::Change, options.wait_seconds)) return kFailed;
  const bool loaded = session.load(g_stored);

  std::uint64_t record_sequence = 0, copy_sequence = 0;
  bool has_old = false;
  const RecordState record = journal.read_save(record_sequence, g_work, &scratch_block(), has_old);
  if (record == RecordState::Invalid)
    Diagnostic() << "the journal's record of a save is damaged; it is left as it is and not used";
  const bool copy = journal.read_confirmed(copy_sequence, g_copy) == RecordState::Valid;
  const nvstore::RecoveryInputs inputs{loaded ? &g_stored : nullptr, record, &g_work,
                                       has_old ? &scratch_block() : nullptr, copy ? &g_copy : nullptr};
  const nvstore::RecoveryDecision decision = nvstore::decide_recovery(inputs);

  RecoveryLine line(options, journal);
  put_decision(line.sink(), options, decision, record_sequence, copy_sequence);
  const bool changes = !(decision.recovery == nvstore::Recovery::Sound && decision.copy_current) &&
                       decision.recovery != nvstore::Recovery::NoCopy &&
                       decision.recovery != nvstore::Recovery::Unreadable;
  if (!options.dry_run) {
    const nvstore::RecoveryFailure failure = session.recover(decision, inputs, journal);
    if (failure.step != nvstore::RecoveryStep::None) {
      say_recovery_failure(options, failure);
      return kFailed;
    }
  }
  line.finish(changes);
  if (decision.recovery == nvstore::Recovery::Unreadable) return kFailed;
  return decision.recovery == nvstore::Recovery::NoCopy ? kFound : kOk;
}

int init_journal(const Options& options) {
  if (options.journal == nullptr) {
    Diagnostic() << "no journal is named (--journal DIR, or journal=DIR in /etc/nvstore.conf), so there is none to make";
    return kFailed;
  }
  const JournalPlace& place = options.system->journal;
  const int made = place.make(place.context, options.journal);
  if (made != 0 && made != EEXIST) return kFailed;
  nvstore::JournalFiles files;
  if (const int error = open_journal(options, files)) {
    if (error == ENOENT) say_journal_missing(options, "");
    if (made == 0) place.unmake(place.context, options.journal);
    Diagnostic() << "the journal's directory " << Quoted{options.journal}
              << (made == 0 ? " was made and taken back" : " is there but cannot be used");
    return kFailed;
  }
  Sink out = standard_output().sink();
  out.put(path_of(options));
  out.put(": the journal's directory '");
  toolkit::put_escaped(out, options.journal);
  out.put(made == 0 ? "' was made\n" : "' is there already\n");
  return kOk;
}

}  // namespace nvconfig
