// Reading a tar archive as a stream, without extracting anything.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vbox {

// A member of an archive: a file, a directory, a link...
struct TarMember {
  std::string name;  // without a leading "./"
  char type = '0';
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // where its data starts in the archive

  // A regular file, the only kind whose data means anything to a reader.
  bool IsFile() const { return type == '0' || type == '\0' || type == '7'; }
};

// What a TarStream reports of each file, in archive order: its start, its data in pieces,
// and its end. Other members (directories, links...) are passed over; pax headers and GNU
// long names are read by the stream itself.
struct TarEvents {
  std::function<void(const TarMember&)> start;
  std::function<void(const char* data, std::size_t size)> data;
  std::function<void()> end;
};

// Reads a tar archive (ustar, with pax and GNU long names and sizes) fed in pieces of any
// size. The archive must hold a member and end in the end-of-archive marker, after which
// only zeros may follow; its names, pax headers and member count stay within the limits of
// settings.h. It holds one header and at most one pax header or long name, never a member's
// data.
class TarStream {
 public:
  explicit TarStream(TarEvents events) : events_(std::move(events)) {}

  // Takes the next bytes of the archive. Returns false once it is found damaged.
  bool Feed(const char* data, std::size_t size);
  // At the end of the input: what is wrong with the archive (not a tar archive, cut short, a
  // damaged header, a limit broken...), or "" when it is whole.
  std::string Finish() const;

 private:
  enum class Stage { kHeader, kData, kPadding, kEnd };
  // What becomes of the data being read.
  enum class Sink { kMember, kSkip, kPaxHeader, kLongName };

  void ReadHeader();
  void StartData(Sink sink, std::uint64_t size);
  void EndData();
  void Damaged(std::string what);

  TarEvents events_;
  Stage stage_ = Stage::kHeader;
  std::uint64_t offset_ = 0;  // bytes taken so far
  std::array<char, 512> header_{};
  std::size_t header_fill_ = 0;
  std::uint64_t data_left_ = 0;
  std::uint64_t padding_left_ = 0;
  Sink sink_ = Sink::kSkip;
  std::string member_;     // the name of the member whose data is being read
  std::string collected_;  // the data of a pax header or GNU long name
  // What a pax header or GNU long name says of the next member.
  std::optional<std::string> next_name_;
  std::optional<std::uint64_t> next_size_;
  int members_ = 0;
  std::string damage_;
};

// Text from an archive as it may appear in a message: control bytes as "?", and at most
// 200 bytes of it.
std::string Shown(std::string_view text);

}  // namespace vbox
