// Lines of the hosts file that map one of the appliance's names to another address.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// A hosts-file line, by its number (from 1) and its text without surrounding white space.
struct NumberedLine {
  std::size_t number = 0;
  std::string text;
};

// What a look through the file found: the first few such lines, and how many there are.
struct StaleLines {
  static constexpr std::size_t kKept = 10;
  std::vector<NumberedLine> first;
  std::size_t count = 0;
};

// Looks at each line of a hosts file for the names of the entries ("address name") mapped to
// another address. A line maps each name after its first field up to a "#" to the address
// in that field; a line that begins with "#" maps nothing, and neither does one whose first
// field is not an IPv4 or IPv6 address. Names are compared byte for byte, addresses as
// addresses.
class StaleLineFinder {
 public:
  explicit StaleLineFinder(const std::vector<std::string>& entries);

  // Looks at one line (as read, untrimmed), the number-th of the file. ahead is the input
  // held from the line's start on, in the buffer of this generation: a search through it
  // serves the lines after this one too, until the generation changes.
  void Look(std::string_view line, std::size_t number, std::string_view ahead,
            std::size_t generation) {
    // Inline, as it runs once a line: most lines of a long file (a block list) end before
    // the next place the names' common ending occurs, and cost a comparison of pointers.
    if (generation == generation_ && next_ != nullptr && line.data() + line.size() <= next_) {
      return;
    }
    LookClosely(line, number, ahead, generation);
  }

  const StaleLines& found() const { return found_; }

 private:
  struct Name {
    std::string name;
    std::string address;  // as the entry writes it
  };
  // The rest of Look, for a line the last search did not pass over: searches ahead again when
  // that search is behind the line, and splits the line when the ending is in it.
  void LookClosely(std::string_view line, std::size_t number, std::string_view ahead,
                   std::size_t generation);

  std::vector<Name> names_;
  // Text that every name holds (their common ending), so that most lines are passed over
  // after one search.
  std::string common_;
  // Where that text next occurs in the buffer of generation_, or its end when nowhere.
  const char* next_ = nullptr;
  std::size_t generation_ = 0;
  StaleLines found_;
};

// The warning about such lines: which they are, that macOS uses the first line that names a
// host, and how to remove them.
std::string StaleLinesWarning(const std::string& hosts_path, const StaleLines& stale);

}  // namespace host
