// Reading the manifest of an appliance image: the lines "KIND (file name) = value".
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/digest.h"
#include "utils/error.h"

namespace vbox {

// One manifest line, read the way VirtualBox reads it: an attribute name, optional blanks,
// "(", the file name up to the first ")" that is followed by optional blanks and "=", then
// optional blanks and the value, with blanks trimmed at both ends of the line.
struct ManifestLine {
  std::string attribute;
  std::string name;  // without a leading "./", as archive member names are compared
  std::string value;
  // For SHA1, SHA256 and SHA512: the kind; the value is then in lower-case hexadecimal.
  std::optional<utils::DigestKind> kind;
};

// Parses one line, which must not be blank. The error says what is wrong with it: no "(",
// no ")=" after the name, no name, no value, a SHA1, SHA256, SHA512 or MD5 value that is
// not hexadecimal of its length, or a SIZE that is not a decimal number. Any other
// attribute takes any value.
utils::Result<ManifestLine> ParseManifestLine(std::string_view line);

// The digests a manifest gives for each file, by DigestKind; "" for a kind it does not give.
using ListedDigests = std::array<std::string, 3>;

// What a whole manifest lists: every file it names, whatever the attribute, and the digests
// of the kinds that can be checked. A later line for the same file and attribute wins.
struct Manifest {
  std::map<std::string, ListedDigests> files;
  bool any_digest = false;
};

// Parses the text of the manifest called name: lines ended by "\n" or "\r\n", blank lines
// skipped. The error is "line N of <name> cannot be read: <what is wrong>" for the first
// line that cannot be.
utils::Result<Manifest> ParseManifest(std::string_view text, const std::string& name);

// The kind of digest VirtualBox lists in the manifest of a descriptor that starts with head:
// SHA1 for OVF 1.x (and 0.9), SHA256 for OVF 2.x and anything else.
utils::DigestKind LikelyKind(std::string_view head);

}  // namespace vbox
