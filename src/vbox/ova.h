// Checking an appliance image (an OVA: a tar archive) against the manifest inside it, in one
// read of the file and without extracting anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/digest.h"
#include "utils/error.h"

namespace vbox {

// What reading a whole archive showed.
struct OvaCheck {
  // What is wrong with the archive: not a tar archive, cut short, a listed file missing or
  // different, a manifest line that cannot be read. Empty when nothing is.
  std::string damage;
  bool has_manifest = false;
  // The files the manifest lists; all of them are present and match when damage is empty.
  int files = 0;
};

// Reads a tar archive (ustar, with pax and GNU long names and sizes) fed in pieces of any
// size, and checks each file its manifest ("<name>.mf") lists against the digests there:
// lines "SHA256(<file name>)= <hex>", or SHA1 or SHA512. The manifest may stand anywhere;
// files before it are digested in every kind, files after it only in the kinds it lists
// for them. The archive must hold a file and end in the end-of-archive marker, after which
// only zeros may follow. It holds one header, the manifest and the names and digests of the
// files, each within the limits of settings.h, never a file's data.
class OvaReader {
 public:
  // Takes the next bytes of the archive. Returns false once there is no point in going on:
  // the archive is found damaged, or digesting failed.
  bool Feed(const char* data, std::size_t size);
  // At the end of the input: the outcome, or the error of a digest that could not be made.
  utils::Result<OvaCheck> Finish();

 private:
  enum class Stage { kHeader, kData, kPadding, kEnd };
  // What becomes of a member's data.
  enum class Sink { kSkip, kDigest, kPaxHeader, kLongName, kManifest };
  // One digest a manifest line gives for a file, in lower-case hexadecimal.
  struct Listed {
    utils::DigestKind kind;
    std::string hex;
  };
  using Hexes = std::array<std::string, 3>;  // by DigestKind; "" when not computed

  void ReadHeader();
  void StartData(Sink sink, std::uint64_t size);
  void TakeData(const char* data, std::size_t size);
  void EndMember();
  void Compare(const std::string& name, const Hexes& hexes);
  void ReadManifest();
  void Damaged(std::string what);

  Stage stage_ = Stage::kHeader;
  std::uint64_t offset_ = 0;  // bytes taken so far
  std::array<char, 512> header_{};
  std::size_t header_fill_ = 0;
  std::uint64_t data_left_ = 0;
  std::uint64_t padding_left_ = 0;
  Sink sink_ = Sink::kSkip;
  std::string member_;     // the name of the member whose data is being read
  std::string collected_;  // the data of a pax header, GNU long name or the manifest
  std::array<std::optional<utils::Digest>, 3> digests_;
  // What a pax header or GNU long name says of the next member.
  std::optional<std::string> next_name_;
  std::optional<std::uint64_t> next_size_;

  int members_ = 0;
  std::set<std::string> seen_;  // the names of the files so far
  std::optional<std::string> manifest_;
  std::map<std::string, std::vector<Listed>> listed_;
  std::map<std::string, Hexes> before_manifest_;
  std::set<std::string> matched_;
  std::string damage_;
  utils::Error failure_;
};

// Reads the file at path once through an OvaReader, with a progress line on standard output
// that is erased at the end. The error is for a file that cannot be read at all; damage in
// the result for one that is not a whole OVA that matches its manifest.
utils::Result<OvaCheck> CheckOvaFile(const std::string& path);

}  // namespace vbox
