// Reading a tar archive as a stream: headers, pax records, long names and the end marker.
#include "vbox/tar_stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "settings.h"
#include "utils/error.h"
#include "utils/text.h"
#include "vbox/tar_header.h"

namespace vbox {

namespace {

// A member name without a leading "./", as manifests write it.
std::string Normal(std::string name) {
  while (name.starts_with("./")) name.erase(0, 2);
  return name;
}

}  // namespace

std::string Shown(std::string_view text) {
  std::string shown(text.substr(0, 200));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text.size() > 200 ? shown + "..." : shown;
}

bool TarStream::Feed(const char* data, std::size_t size) {
  while (size > 0 && damage_.empty()) {
    std::size_t used = 0;
    switch (stage_) {
      case Stage::kHeader:
        used = std::min(size, kTarBlock - header_fill_);
        std::memcpy(header_.data() + header_fill_, data, used);
        header_fill_ += used;
        offset_ += used;
        if (header_fill_ == kTarBlock) {
          header_fill_ = 0;
          ReadHeader();
        }
        break;
      case Stage::kData:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(size, data_left_));
        if (sink_ == Sink::kMember) {
          events_.data(data, used);
        } else if (sink_ != Sink::kSkip) {
          collected_.append(data, used);  // bounded by the limits checked in ReadHeader
        }
        data_left_ -= used;
        offset_ += used;
        if (data_left_ == 0) EndData();
        break;
      case Stage::kPadding:
        used = static_cast<std::size_t>(std::min<std::uint64_t>(size, padding_left_));
        padding_left_ -= used;
        offset_ += used;
        if (padding_left_ == 0) stage_ = Stage::kHeader;
        break;
      case Stage::kEnd: {
        // Writers pad the archive with zeros; anything else there is a sign of damage,
        // such as a header that was overwritten with zeros.
        const char* other = std::find_if(data, data + size, [](char c) { return c != '\0'; });
        if (other != data + size) {
          Damaged(utils::Sprintf("data after the end of the archive, at byte %llu",
                                 static_cast<unsigned long long>(offset_) +
                                     static_cast<unsigned long long>(other - data)));
        }
        used = size;
        offset_ += used;
        break;
      }
    }
    data += used;
    size -= used;
  }
  return damage_.empty();
}

void TarStream::Damaged(std::string what) {
  if (damage_.empty()) damage_ = std::move(what);
}

void TarStream::ReadHeader() {
  const unsigned long long at = offset_ - kTarBlock;
  if (std::all_of(header_.begin(), header_.end(), [](char c) { return c == '\0'; })) {
    stage_ = Stage::kEnd;  // the end-of-archive marker; what follows it is padding
    if (members_ == 0) Damaged("the archive holds no files");
    return;
  }
  std::uint64_t size = 0;
  if (!IsTarHeader(header_) || !ParseTarNumber(header_.data() + 124, 12, &size)) {
    Damaged(at == 0 ? std::string("not a tar archive")
                    : utils::Sprintf("damaged tar header at byte %llu", at));
    return;
  }
  const char type = header_[156];
  member_.clear();
  switch (type) {
    case 'x':  // pax extended header of the next member
      if (size > OvaMaxPaxHeaderBytes) {
        Damaged(utils::Sprintf("pax header at byte %llu is larger than %zu bytes", at,
                               OvaMaxPaxHeaderBytes));
        return;
      }
      StartData(Sink::kPaxHeader, size);
      return;
    case 'L':  // GNU long name of the next member, ended by a NUL
      if (size > OvaMaxNameBytes + 1) {
        Damaged(
            utils::Sprintf("file name at byte %llu is longer than %zu bytes", at, OvaMaxNameBytes));
        return;
      }
      StartData(Sink::kLongName, size);
      return;
    case 'g':  // pax global header, and GNU long link name: nothing a reader needs
    case 'K':
      StartData(Sink::kSkip, size);
      return;
    default:
      break;
  }

  TarMember member;
  member.name = Normal(next_name_ ? *next_name_ : TarHeaderName(header_));
  member.type = type;
  member.size = next_size_ ? *next_size_ : size;
  member.offset = offset_;
  next_name_.reset();
  next_size_.reset();
  if (++members_ > OvaMaxFiles) {
    Damaged(utils::Sprintf("more than %d files in the archive", OvaMaxFiles));
    return;
  }
  if (member.name.size() > OvaMaxNameBytes) {
    Damaged(utils::Sprintf("file name at byte %llu is longer than %zu bytes", at, OvaMaxNameBytes));
    return;
  }
  member_ = member.name;
  if (!member.IsFile()) {
    StartData(Sink::kSkip, member.size);
    return;
  }
  events_.start(member);
  StartData(Sink::kMember, member.size);
}

void TarStream::StartData(Sink sink, std::uint64_t size) {
  sink_ = sink;
  collected_.clear();
  data_left_ = size;
  padding_left_ = (kTarBlock - size % kTarBlock) % kTarBlock;
  stage_ = Stage::kData;
  if (size == 0) EndData();
}

void TarStream::EndData() {
  stage_ = padding_left_ > 0 ? Stage::kPadding : Stage::kHeader;
  switch (sink_) {
    case Sink::kMember:
      events_.end();
      break;
    case Sink::kSkip:
      break;
    case Sink::kPaxHeader:
      if (!ParsePax(collected_, &next_name_, &next_size_)) {
        Damaged(utils::Sprintf("damaged pax header before byte %llu",
                               static_cast<unsigned long long>(offset_)));
      }
      break;
    case Sink::kLongName:
      next_name_ = collected_.substr(0, collected_.find('\0'));
      break;
  }
  collected_.clear();
  collected_.shrink_to_fit();
}

std::string TarStream::Finish() const {
  if (!damage_.empty() || stage_ == Stage::kEnd) return damage_;
  if (offset_ < kTarBlock) return "not a tar archive";
  std::string damage = utils::Sprintf("the archive is cut short after %llu bytes",
                                      static_cast<unsigned long long>(offset_));
  if (stage_ != Stage::kHeader && !member_.empty()) damage += ", in " + Shown(member_);
  return damage;
}

}  // namespace vbox
