// The record kept beside a partial download: what the bytes of "<path>.part" are the start of.
#include "net/part_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "utils/io.h"

namespace net {

namespace {

// The largest record worth reading: an address, a validator and a number.
constexpr std::size_t kMaxRecordSize = std::size_t{64} * 1024;

}  // namespace

std::string PartPath(const std::string& path) { return path + ".part"; }

std::string RecordPath(const std::string& path) { return path + ".part.info"; }

std::string FormatPartRecord(const PartRecord& record) {
  return "url " + record.url + "\nvalidator " + record.validator + "\nlength " +
         std::to_string(record.length) + "\n";
}

utils::Result<PartRecord> ParsePartRecord(const std::string& text) {
  PartRecord record;
  std::string_view rest = text;
  bool seen[3] = {false, false, false};
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
      return {{}, utils::Error("unfinished line")};
    }
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    int field = -1;
    if (key == "url") {
      field = 0;
      record.url = value;
    } else if (key == "validator") {
      field = 1;
      record.validator = value;
    } else if (key == "length") {
      field = 2;
      const auto [ptr, ec] =
          std::from_chars(value.data(), value.data() + value.size(), record.length);
      if (ec != std::errc() || ptr != value.data() + value.size() || record.length < -1) {
        return {{}, utils::Error("bad length")};
      }
    }
    if (field < 0 || seen[field]) {
      return {{}, utils::Error("unexpected line")};
    }
    seen[field] = true;
  }
  if (!seen[0] || !seen[1] || !seen[2]) {
    return {{}, utils::Error("incomplete record")};
  }
  return {record, {}};
}

utils::Result<PartRecord> ReadPartRecord(const std::string& record_path) {
  const int fd =
      utils::RetryOnEintr([&] { return ::open(record_path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return {{}, utils::Error::Format("open %s: %s", record_path.c_str(), std::strerror(errno))};
  }
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = utils::RetryOnEintr([&] { return ::read(fd, buffer, sizeof buffer); })) > 0 &&
         text.size() <= kMaxRecordSize) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  const int read_errno = errno;
  ::close(fd);  // opened for reading only: nothing to lose
  if (n < 0) {
    return {{},
            utils::Error::Format("read %s: %s", record_path.c_str(), std::strerror(read_errno))};
  }
  if (text.size() > kMaxRecordSize) {
    return {{}, utils::Error::Format("read %s: too large", record_path.c_str())};
  }
  utils::Result<PartRecord> record = ParsePartRecord(text);
  if (record.error) {
    record.error = record.error.Wrap("read " + record_path);
  }
  return record;
}

utils::Error WritePartRecord(const std::string& record_path, const PartRecord& record) {
  const int fd = utils::RetryOnEintr(
      [&] { return ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) {
    return utils::Error::Format("open %s: %s", record_path.c_str(), std::strerror(errno));
  }
  utils::Error error = utils::WriteAll(fd, FormatPartRecord(record));
  if (::close(fd) != 0 && !error && errno != EINTR) {
    error = utils::Error(std::strerror(errno));
  }
  if (error) {
    ::unlink(record_path.c_str());
    return error.Wrap("write " + record_path);
  }
  return {};
}

std::int64_t ResumeOffset(const PartRecord& record, const std::string& url,
                          std::int64_t part_size) {
  // Without a validator the server cannot tell whether the bytes held still belong to the
  // file; a part as long as the file (or longer) leaves no range to ask for.
  if (record.url != url || record.validator.empty() || record.length <= 0 || part_size <= 0 ||
      part_size >= record.length) {
    return 0;
  }
  return part_size;
}

void RemovePartial(const std::string& path) {
  ::unlink(PartPath(path).c_str());
  ::unlink(RecordPath(path).c_str());
}

utils::Error RemoveDownload(const std::string& path) {
  RemovePartial(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return utils::Error(std::strerror(errno));
  }
  return {};
}

}  // namespace net
