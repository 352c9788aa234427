// Writing a response body into the partial file, and putting the finished file in place.
#include "net/body_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/full_sync.h"
#include "utils/io.h"
#include "utils/log.h"

namespace net {

namespace {

// The directory that holds path.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool FileCloser::Close() {
  bool closed = true;
  // After EINTR the descriptor is gone all the same, and nothing written is lost by it.
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) {
    closed = false;
  }
  fd_ = -1;
  return closed;
}

void CreatePart(Transfer* t, const PartRecord& record) {
  const int fd = utils::RetryOnEintr(
      [&] { return ::open(t->part_path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
  if (fd < 0) {
    t->error = utils::Error::Format("open %s: %s", t->part_path->c_str(), std::strerror(errno));
    t->outcome = Transfer::Outcome::kCreateFailed;
    return;
  }
  t->file->Reset(fd);
  // The record goes after the truncation: an interruption in between leaves an empty
  // partial file, which any record describes truly.
  if (utils::Error error = WritePartRecord(*t->record_path, record)) {
    t->error = error;
    t->outcome = Transfer::Outcome::kCreateFailed;
  }
}

void OpenPartToAppend(Transfer* t) {
  const int fd =
      utils::RetryOnEintr([&] { return ::open(t->part_path->c_str(), O_WRONLY | O_CLOEXEC); });
  if (fd < 0) {
    t->error = utils::Error::Format("open %s: %s", t->part_path->c_str(), std::strerror(errno));
    t->outcome = Transfer::Outcome::kCreateFailed;
    return;
  }
  t->file->Reset(fd);
  // Parts held here and there are written in place; a prefix is carried on at its end.
  if (t->record.held) {
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != t->resume_from ||
      ::lseek(fd, static_cast<off_t>(t->resume_from), SEEK_SET) < 0) {
    t->outcome = Transfer::Outcome::kRestart;
  }
}

size_t WriteBody(Transfer* t, char* data, size_t n) {
  if (t->outcome != Transfer::Outcome::kBody) {
    t->body_moved = utils::progressReader::Clock::now();
    return n;  // a redirect's body is dropped
  }
  if (utils::Error error = utils::WriteAll(t->file->get(), std::string_view(data, n))) {
    t->error = error.Wrap("write " + *t->part_path);
    t->write_failed = true;
    return 0;
  }
  t->body_moved = utils::progressReader::Clock::now();
  utils::Print(t->progress->Read(static_cast<std::int64_t>(n), false, t->body_moved));
  return n;
}

utils::Error PutInPlace(Transfer* t, const std::string& path) {
  const char* part = t->part_path->c_str();
  utils::Error error;
  if (utils::RetryOnEintr([&] { return utils::FullSync(t->file->get()); }) != 0) {
    error = utils::Error::Format("sync %s: %s", part, std::strerror(errno));
  }
  if (!t->file->Close() && !error) {
    error = utils::Error::Format("close %s: %s", part, std::strerror(errno));
  }
  if (error) {
    // What the system failed to keep cannot be trusted as the start of the file either.
    RemovePartial(path);
    return error;
  }
  if (::rename(part, path.c_str()) != 0) {
    error = utils::Error::Format("rename %s to %s: %s", part, path.c_str(), std::strerror(errno));
    RemovePartial(path);
    return error;
  }
  ::unlink(t->record_path->c_str());
  if (utils::Error sync = utils::SyncDirectory(DirectoryOf(path))) {
    // The name might not survive a power loss; a file that is not surely whole does not
    // stay under it.
    ::unlink(path.c_str());
    return sync;
  }
  return {};
}

}  // namespace net
