// Writing a response body into the partial file, and putting the finished file in place.
#include "net/body_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/io.h"
#include "utils/log.h"

namespace net {

void FileCloser::Close() {
  if (fd_ >= 0) {
    ::close(fd_);  // a failure to close is ignored
  }
  fd_ = -1;
}

void CreatePart(Transfer* t) {
  const int fd = utils::RetryOnEintr(
      [&] { return ::open(t->part_path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) {
    t->error = utils::Error::Format("open %s: %s", t->part_path->c_str(), std::strerror(errno));
    t->outcome = Transfer::Outcome::kCreateFailed;
    return;
  }
  t->file->Reset(fd);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->outcome != Transfer::Outcome::kBody) {
    return n;  // a redirect's body is dropped
  }
  if (utils::Error error = utils::WriteAll(t->file->get(), std::string_view(data, n))) {
    t->error = error.Wrap("write " + *t->part_path);
    t->write_failed = true;
    return 0;
  }
  t->written += static_cast<std::int64_t>(n);
  utils::Print(
      t->progress->Read(static_cast<std::int64_t>(n), false, progressReader::Clock::now()));
  return n;
}

utils::Error PutInPlace(Transfer* t, const std::string& path) {
  t->file->Close();
  if (::rename(t->part_path->c_str(), path.c_str()) != 0) {
    return utils::Error::Format("rename %s to %s: %s", t->part_path->c_str(), path.c_str(),
                                std::strerror(errno));
  }
  return {};
}

}  // namespace net
