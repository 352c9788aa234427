// Checking an appliance image (an OVA: a tar archive) against the manifest inside it,
// without extracting anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/digest.h"
#include "utils/error.h"
#include "vbox/manifest.h"
#include "vbox/tar_stream.h"

namespace vbox {

// What reading a whole archive showed.
struct OvaCheck {
  // Proof that the file is damaged: not a tar archive, cut short, a damaged header, a limit
  // of settings.h broken, a listed file missing or different. Empty when there is none.
  std::string damage;
  // Why the file cannot be checked, when there is no such proof: it holds no manifest, a
  // manifest line cannot be read, or the manifest gives no digest of a kind checked here.
  std::string unchecked;
  // The files whose listed digests all match; 0 unless damage and unchecked are both empty.
  int files = 0;
};

// Reads size bytes of the archive from offset into into.
using ReadAt = std::function<utils::Error(std::uint64_t offset, char* into, std::size_t size)>;

// Digests by DigestKind, in lower-case hexadecimal, and the kinds wanted.
using DigestHexes = std::array<std::string, 3>;
using DigestKinds = std::array<bool, 3>;

// The digests of size bytes at offset, read through read_at, in the kinds asked for; ""
// for the others.
utils::Result<DigestHexes> DigestRange(const ReadAt& read_at, std::uint64_t offset,
                                       std::uint64_t size, const DigestKinds& kinds);

// Checks a tar archive fed in pieces of any size against its manifest. The manifest is the
// member named like the .ovf descriptor (the first .ovf) with ".mf" in place of ".ovf", or,
// without a descriptor, like the archive itself; any other .mf member is an ordinary file.
// Its SHA1, SHA256 and SHA512 lines are checked; other attributes only name a file, which
// must then be in the archive. Files before the manifest are digested in the kind it will
// most likely use (SHA1 after an OVF 1.x descriptor, SHA256 otherwise; the descriptor in
// every kind), files after it in the kinds it lists for them; Finish reads again the few
// whose kind was guessed wrong. It holds the names and digests of the files, one header,
// the manifest and the start of the descriptor, each within the limits of settings.h.
class OvaReader {
 public:
  // ova_name: the archive's file name (a path will do).
  explicit OvaReader(const std::string& ova_name);
  OvaReader(const OvaReader&) = delete;
  OvaReader& operator=(const OvaReader&) = delete;

  // Takes the next bytes of the archive. Returns false once there is no point in going on:
  // the archive is found damaged, or digesting failed.
  bool Feed(const char* data, std::size_t size);
  // After the last Feed: how many bytes Finish will read again.
  std::uint64_t RereadBytes();
  // At the end of the input: the outcome, reading through read_at what must be digested
  // again; the error of a digest or read that failed.
  utils::Result<OvaCheck> Finish(const ReadAt& read_at);

 private:
  using Hexes = DigestHexes;  // "" when not computed
  using Kinds = DigestKinds;
  struct File {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    Hexes hexes;
  };
  enum class Collect { kNone, kManifest, kHeld };

  void Start(const TarMember& member);
  void Data(const char* data, std::size_t size);
  void End();
  Kinds Wanted(const std::string& name) const;
  void Adopt(const std::string& name, const std::string& text);
  void AdoptHeld(const std::string& name);
  void Settle();
  void Compare(const std::string& name);
  std::vector<std::pair<std::string, Kinds>> Rereads() const;
  void Damaged(std::string what);

  TarStream tar_;
  std::string ova_manifest_;                  // the manifest's name without a descriptor
  std::optional<std::string> descriptor_;     // the .ovf
  std::optional<std::string> manifest_name_;  // once known
  bool manifest_read_ = false;                // whether it was found (and read, if it could be)
  std::optional<Manifest> manifest_;
  utils::DigestKind guess_ = utils::DigestKind::kSha256;
  // .mf members before the descriptor, one of which may be the manifest: their text, or
  // the size of those that did not fit in the limit.
  std::map<std::string, std::string> held_;
  std::map<std::string, std::uint64_t> not_held_;
  std::size_t held_bytes_ = 0;

  std::string member_;  // the file being read
  std::array<std::optional<utils::Digest>, 3> digests_;
  Collect collect_ = Collect::kNone;
  std::string collected_;
  std::string head_;  // the start of the descriptor, while it is read
  std::map<std::string, File> files_;

  std::string damage_;
  std::string unchecked_;
  utils::Error failure_;
};

// Reads the file at path through an OvaReader, with a progress line on standard output that
// is erased at the end when it was drawn. The error is for a file that cannot be read at
// all; the result tells damage from a file that cannot be checked.
utils::Result<OvaCheck> CheckOvaFile(const std::string& path);

}  // namespace vbox
