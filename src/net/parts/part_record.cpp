// The record kept beside a partial download: what file the bytes of "<path>.part" belong to,
// and which of them are held.
#include "net/parts/part_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string_view>

#include "utils/full_sync.h"
#include "utils/io.h"
#include "utils/text.h"

namespace net {

namespace {

// The largest record worth reading: an address, a validator, a number and a few ranges.
constexpr std::size_t kMaxRecordSize = std::size_t{64} * 1024;

// "first-last ..." (both bytes held, as in an HTTP range), in file order and apart.
bool ParseHeld(std::string_view text, std::vector<Span>* held) {
  while (!text.empty()) {
    if (text.front() != ' ') {
      return false;
    }
    text.remove_prefix(1);
    Span span;
    std::int64_t last = 0;
    if (!utils::TakeNumber(&text, &span.first) || text.empty() || text.front() != '-') {
      return false;
    }
    text.remove_prefix(1);
    // A last byte at the largest number has no end after it.
    if (!utils::TakeNumber(&text, &last) || last < span.first ||
        last == std::numeric_limits<std::int64_t>::max() ||
        (!held->empty() && span.first <= held->back().end)) {
      return false;
    }
    span.end = last + 1;
    held->push_back(span);
  }
  return true;
}

utils::Error WriteRecordFile(const std::string& path, const PartRecord& record, bool sync) {
  const int fd = utils::RetryOnEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) {
    return utils::Error::Format("open %s: %s", path.c_str(), std::strerror(errno));
  }
  utils::Error error = utils::WriteAll(fd, FormatPartRecord(record));
  if (!error && sync && utils::RetryOnEintr([&] { return utils::FullSync(fd); }) != 0) {
    error = utils::Error(std::strerror(errno));
  }
  if (::close(fd) != 0 && !error && errno != EINTR) {
    error = utils::Error(std::strerror(errno));
  }
  if (error) {
    ::unlink(path.c_str());
    return error.Wrap("write " + path);
  }
  return {};
}

}  // namespace

std::string PartPath(const std::string& path) { return path + ".part"; }

std::string RecordPath(const std::string& path) { return path + ".part.info"; }

std::string FormatPartRecord(const PartRecord& record) {
  std::string text;
  text.append("url ").append(record.url).append(record.dated ? "\nlast-modified " : "\netag ");
  text.append(record.validator);
  text.append("\nlength ").append(std::to_string(record.length)).append("\n");
  if (record.held) {
    text.append("held");
    for (const Span& s : *record.held) {
      text.append(" ").append(std::to_string(s.first));
      text.append("-").append(std::to_string(s.end - 1));
    }
    text.append("\n");
  }
  return text;
}

utils::Result<PartRecord> ParsePartRecord(const std::string& text) {
  PartRecord record;
  std::string_view rest = text;
  bool seen[4] = {false, false, false, false};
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
    } else if (key == "etag" || key == "last-modified" || key == "validator") {
      field = 1;
      record.validator = value;
      // Earlier versions wrote either as "validator": an ETag comes in quotes.
      record.dated = key == "last-modified" || (key == "validator" && !value.starts_with('"'));
    } else if (key == "length") {
      field = 2;
      const auto [ptr, ec] =
          std::from_chars(value.data(), value.data() + value.size(), record.length);
      if (ec != std::errc() || ptr != value.data() + value.size() || record.length < -1) {
        return {{}, utils::Error("bad length")};
      }
    } else if (key == "held") {
      field = 3;
      record.held.emplace();
      // The value keeps the space before each range.
      if (!ParseHeld(line.substr(key.size()), &*record.held)) {
        return {{}, utils::Error("bad held ranges")};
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
  if (record.held && !record.held->empty() && record.held->back().end > record.length) {
    return {{}, utils::Error("held ranges past the end")};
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
  return WriteRecordFile(record_path, record, false);
}

utils::Error ReplacePartRecord(const std::string& record_path, const PartRecord& record) {
  const std::string next = record_path + ".new";
  if (utils::Error error = WriteRecordFile(next, record, true)) {
    return error;
  }
  if (::rename(next.c_str(), record_path.c_str()) != 0) {
    utils::Error error = utils::Error::Format("rename %s to %s: %s", next.c_str(),
                                              record_path.c_str(), std::strerror(errno));
    ::unlink(next.c_str());
    return error;
  }
  return {};
}

std::int64_t ResumeOffset(const PartRecord& record, const std::string& url,
                          std::int64_t part_size) {
  // Without a validator the server cannot tell whether the bytes held still belong to the
  // file.
  if (record.url != url || record.validator.empty() || record.length == 0) {
    return -1;
  }
  if (record.held) {
    if (record.length < 0) {
      return -1;  // parts are only ever fetched of a file whose length is known
    }
    // The file must reach the last byte held, and something must be missing.
    const std::vector<Span>& held = *record.held;
    if (held.empty() || part_size < held.back().end ||
        (held.size() == 1 && held[0].size() == record.length)) {
      return -1;
    }
    return held[0].first > 0 ? 0 : held[0].end;
  }
  // A part as long as the file (or longer) leaves no range to ask for. The length of a file
  // that came compressed is not known: the rest of its plain bytes is asked all the same.
  if (part_size <= 0 || (record.length >= 0 && part_size >= record.length)) {
    return -1;
  }
  return part_size;
}

std::int64_t HeldBytes(const PartRecord& record, std::int64_t part_size) {
  return record.held ? SpanBytes(*record.held) : part_size;
}

void RemovePartial(const std::string& path) {
  ::unlink(PartPath(path).c_str());
  ::unlink(RecordPath(path).c_str());
  ::unlink((RecordPath(path) + ".new").c_str());
}

utils::Error RemoveDownload(const std::string& path) {
  RemovePartial(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return utils::Error(std::strerror(errno));
  }
  return {};
}

}  // namespace net
