#include "dump_text.h"

#include "escaping.h"

namespace block_text {
namespace {

// Follows the dump line by line as the record walk lays it out.
class DumpReader {
 public:
  DumpReader(Sink out, std::string_view dump) : out_(out), dump_(dump) {}

  // One line the dump makes itself.
  void line() { put(dump_.find('\n', at_)); }

  // One line of a label and then `own` bytes of the record.
  void field(std::size_t own) {
    const std::size_t end = dump_.find('\n', at_);
    const std::size_t label = dump_.find("):", at_);
    if (end == std::string_view::npos || label == std::string_view::npos || label > end) {
      in_step_ = false;
      return;
    }
    const std::size_t stop = label + 2 + own;
    if (stop >= dump_.size() || dump_[stop] != '\n') {
      in_step_ = false;
      return;
    }
    put(stop);
  }

  // Whatever the walk did not explain, line by line.
  void rest() {
    for (std::size_t start = at_; start < dump_.size();) {
      std::size_t end = dump_.find('\n', start);
      if (end == std::string_view::npos) end = dump_.size();
      put_escaped(out_, slice(dump_, start, end));
      out_.put('\n');
      start = end + 1;
    }
  }

 private:
  void put(std::size_t stop) {
    if (!in_step_ || stop == std::string_view::npos) {
      in_step_ = false;
      return;
    }
    put_escaped(out_, slice(dump_, at_, stop));
    out_.put('\n');
    at_ = stop + 1;
  }

  Sink out_;
  std::string_view dump_;
  std::size_t at_ = 0;
  bool in_step_ = true;
};

}  // namespace

void put_escaped_dump(Sink out, const Block& block, std::string_view dump) {
  DumpReader reader(out, dump);
  for (nvstore::RecordWalk walk(block); !walk.done(); walk.next()) {
    const Record& r = walk.record();
    for (int i = 0; i < 4; ++i) reader.line();  // type, key length, enable sense and length
    reader.field(key_text(block, r).size());
    reader.line();  // where the enable key lies
    if (holds_number(r.type) && r.value_bytes_in_block() >= 4)
      reader.line();
    else if (holds_text(r.type) || r.type == kSixBytes)
      reader.field(text_value(block, r).size());
  }
  reader.rest();
}

}  // namespace block_text
