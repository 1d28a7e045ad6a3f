// JSON as nvblock prints it: on one line, ", " between members and between
// elements, ": " after a member's name. Strings are safe to print: besides
// what JSON requires, every control character (C0, DEL, C1) and the
// bidirectional overrides are escaped, so that a key cannot reorder or
// hide what a terminal shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nvblock {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the member whose value comes next.
  JsonWriter& name(std::string_view name);
  // `utf8` must be valid UTF-8.
  JsonWriter& string(std::string_view utf8);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

 private:
  // Before a member or an element: ", " unless it is the first of its
  // object or array, or the value of a name just written.
  void separate();

  std::string& out_;
  std::vector<bool> empty_;  // each open object or array: nothing in it yet
  bool after_name_ = false;
};

}  // namespace nvblock
