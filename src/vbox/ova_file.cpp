// Checking an appliance image file: one read through the check with its progress line, and
// the reads again of files whose digest kind was guessed wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "settings.h"
#include "utils/io.h"
#include "utils/log.h"
#include "utils/progress.h"
#include "vbox/ova.h"

namespace vbox {

utils::Result<DigestHexes> DigestRange(const ReadAt& read_at, std::uint64_t offset,
                                       std::uint64_t size, const DigestKinds& kinds) {
  std::array<std::optional<utils::Digest>, 3> digests;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (!kinds[i]) continue;
    digests[i].emplace(static_cast<utils::DigestKind>(i));
    if (digests[i]->error()) return {{}, digests[i]->error()};
  }
  std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, OvaReadBytes)));
  for (std::uint64_t done = 0; done < size;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    if (utils::Error error = read_at(offset + done, buffer.data(), n)) return {{}, error};
    for (std::optional<utils::Digest>& digest : digests) {
      if (!digest) continue;
      if (utils::Error error = digest->Update(buffer.data(), n)) return {{}, error};
    }
    done += n;
  }
  DigestHexes hexes;
  for (std::size_t i = 0; i < digests.size(); ++i) {
    if (!digests[i]) continue;
    utils::Result<std::string> raw = digests[i]->Finish();
    if (raw.error) return {{}, raw.error};
    hexes[i] = utils::Hex(raw.value);
  }
  return {hexes, {}};
}

utils::Result<OvaCheck> CheckOvaFile(const std::string& path) {
  const int fd = utils::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) {
    return {{}, utils::Error::Format("open %s: %s", path.c_str(), std::strerror(errno))};
  }
  struct stat st {};
  const std::int64_t total = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  bool drawn = false;
  auto draw = [&drawn](const std::string& line) {
    if (line.empty()) return;
    utils::Print(line);
    drawn = true;
  };

  OvaReader reader(path);
  utils::Error error;
  std::vector<char> buffer(OvaReadBytes);
  utils::progressReader progress(total, utils::progressReader::Clock::now());
  progress.label = "Verifying";
  for (;;) {
    const ssize_t n = utils::RetryOnEintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0) {
      error = utils::Error::Format("read %s: %s", path.c_str(), std::strerror(errno));
      break;
    }
    const bool more = n > 0 && reader.Feed(buffer.data(), static_cast<std::size_t>(n));
    draw(progress.Read(n, !more, utils::progressReader::Clock::now()));
    if (!more) break;
  }
  buffer = {};

  utils::Result<OvaCheck> check;
  if (!error) {
    // The files read again have a progress line of their own.
    utils::progressReader again(static_cast<std::int64_t>(reader.RereadBytes()),
                                utils::progressReader::Clock::now());
    again.label = "Verifying";
    check = reader.Finish([&](std::uint64_t offset, char* into, std::size_t size) {
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = utils::RetryOnEintr([&] {
          return ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        });
        if (n <= 0) {
          return utils::Error::Format(
              "read %s: %s", path.c_str(),
              n == 0 ? "the file is shorter than before" : std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
        draw(again.Read(n, false, utils::progressReader::Clock::now()));
      }
      return utils::Error();
    });
  }
  ::close(fd);
  if (drawn) utils::Print(utils::EraseLine);
  if (error) return {{}, error};
  return check;
}

}  // namespace vbox
