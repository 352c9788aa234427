// A small HTTP(S) server and proxy on loopback for tests and the sandbox.
#include "https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace testserver {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test server: ") + what);
  }
}

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PemOf(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
               long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (issuer == nullptr) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    AddExtension(cert, signer, NID_authority_key_identifier, "keyid");
  }
  Check(X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// Keeps fd out of the programs the tests start, and makes its calls block or not.
void SetFlags(int fd, bool nonblocking) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, nonblocking ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// A blocking TCP socket, -1 when none could be had.
int TcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) {
    SetFlags(fd, false);
  }
  return fd;
}

// A socket listening on 127.0.0.1 at port (0: one the system picks), not blocking, so that a
// connection given up between poll and accept cannot hold the acceptor in accept; -1 when
// the port cannot be had.
int ListenOn(int port) {
  const int fd = TcpSocket();
  if (fd < 0) {
    return -1;
  }
  SetFlags(fd, true);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes through a peer's hang-up give EPIPE: LoopbackListener ignores SIGPIPE.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The byte stream of one accepted connection, with or without TLS.
class Stream : public Connection {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() override {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
    }
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool Send(std::string_view bytes) override {
    if (ssl_ == nullptr) {
      return SendAll(fd_, bytes);
    }
    while (!bytes.empty()) {
      int n =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads some bytes; 0 at end or on error.
  int Receive(char* buffer, int size) {
    if (ssl_ != nullptr) {
      return std::max(0, SSL_read(ssl_, buffer, size));
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, static_cast<size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int>(n);
  }
  void WaitForHangUp() override {
    char buffer[4096];
    while (Receive(buffer, sizeof buffer) > 0) {
    }
  }
  void Finish() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request head; false when the connection ended first.
bool ReadRequest(Stream& stream, std::string* pending, Request* request) {
  size_t end;
  while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
    char buffer[4096];
    int n = stream.Receive(buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    pending->append(buffer, static_cast<size_t>(n));
  }
  const std::string head = pending->substr(0, end);
  pending->erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const size_t s1 = first.find(' ');
  const size_t s2 = first.find(' ', s1 + 1);
  request->method = first.substr(0, s1);
  request->target = first.substr(s1 + 1, s2 - s1 - 1);
  if (request->target.rfind("http://", 0) == 0 || request->target.rfind("https://", 0) == 0) {
    size_t path = request->target.find('/', request->target.find("://") + 3);
    request->target = path == std::string::npos ? "/" : request->target.substr(path);
  }
  request->headers.clear();
  while (line_end != std::string::npos) {
    size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    size_t value = line.find_first_not_of(' ', colon + 1);
    request->headers.emplace_back(line.substr(0, colon),
                                  value == std::string::npos ? "" : line.substr(value));
  }
  return true;
}

}  // namespace

LoopbackListener::LoopbackListener(int port) {
  // A peer that hangs up must not end the test process. Plain sends could avoid the signal
  // per call, but TLS writes go through write(), so it is ignored for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  int wake[2];
  Check(::pipe(wake) == 0, "pipe");
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  SetFlags(wake_read_, false);
  SetFlags(wake_write_, false);
  listen_fd_ = port != 0 ? ListenOn(port) : -1;
  if (listen_fd_ < 0) {
    listen_fd_ = ListenOn(0);
  }
  Check(listen_fd_ >= 0, "listen");
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
  Stop();
  for (int fd : {listen_fd_, wake_read_, wake_write_}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void LoopbackListener::Start(Serve serve) {
  serve_ = std::move(serve);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void LoopbackListener::Stop() {
  if (stopping_.exchange(true)) {
    return;
  }
  // Shutting down a listening socket does not wake a blocked accept on every system; a byte
  // in the pipe the acceptor also polls does.
  const char wake = 0;
  while (::write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
  }
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Only the acceptor adds workers, and it has ended.
  for (std::thread& worker : workers_) {
    worker.join();
  }
  workers_.clear();
}

void LoopbackListener::GoAway(std::chrono::milliseconds away) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    back_at_ = std::chrono::steady_clock::now() + away;
  }
  const char wake = 1;
  while (::write(wake_write_, &wake, 1) < 0 && errno == EINTR) {
  }
}

bool LoopbackListener::StayAway() {
  ::close(listen_fd_);
  listen_fd_ = -1;
  for (;;) {
    std::chrono::steady_clock::time_point back_at;
    {
      std::lock_guard<std::mutex> lock(mu_);
      back_at = back_at_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        back_at - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Back on the same port; something else may hold it for a moment.
      listen_fd_ = ListenOn(port_);
      if (listen_fd_ >= 0) {
        return true;
      }
    }
    pollfd wake = {wake_read_, POLLIN, 0};
    const int wait =
        left.count() <= 0 ? 20 : static_cast<int>(std::min<long long>(left.count(), 1000));
    if (::poll(&wake, 1, wait) > 0) {
      char byte;
      (void)::read(wake_read_, &byte, 1);
      if (stopping_) {
        return false;
      }
    }
  }
}

void LoopbackListener::Track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.insert(fd);
}

void LoopbackListener::Close(int fd) {
  // Under the lock, so that Stop never shuts down a number already reused for another file.
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.erase(fd);
  ::close(fd);
}

void LoopbackListener::AcceptLoop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (fds[1].revents != 0) {
      // Stop, or GoAway.
      char byte;
      (void)::read(wake_read_, &byte, 1);
      if (stopping_ || !StayAway()) {
        return;
      }
      fds[0].fd = listen_fd_;
      continue;
    }
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) {
        continue;
      }
      return;
    }
    // Some systems hand the listening socket's O_NONBLOCK on to the accepted one; the
    // connections are served with blocking calls.
    SetFlags(fd, false);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      Close(fd);
    });
  }
}

const TestAuthority& TestAuthority::Shared() {
  static const std::unique_ptr<TestAuthority> shared = Create();
  return *shared;
}

std::unique_ptr<TestAuthority> TestAuthority::Create() {
  std::unique_ptr<TestAuthority> authority(new TestAuthority());
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  Check(ca_key != nullptr && server_key != nullptr, "key generation");
  static std::atomic<long> serial{1000};
  X509* ca = MakeCert(ca_key, "nebrix test authority", nullptr, nullptr, serial++);
  X509* server = MakeCert(server_key, "localhost", ca, ca_key, serial++);
  authority->ca_pem_ = PemOf(ca);
  authority->server_cert_pem_ = PemOf(server);
  authority->server_key_pem_ = PemOf(server_key);
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return authority;
}

std::string Request::Header(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) {
      return value;
    }
  }
  return "";
}

bool Connection::Respond(int code, std::string_view reason, const Headers& headers,
                         std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) + "\r\n";
  for (const auto& [key, value] : headers) {
    head.append(key).append(": ").append(value).append("\r\n");
  }
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Send(head) && Send(body);
}

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(const Options& options)
    : options_(options),
      authority_(options.authority != nullptr ? options.authority : &TestAuthority::Shared()),
      listener_(options.port) {
  std::string dir = options_.ca_dir;
  if (dir.empty()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "nebrix-server-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir = temp_dir_ = pattern;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    Check(!ec, "create the CA directory");
  }
  ca_file_ = dir + "/ca.pem";
  std::ofstream(ca_file_) << authority_->CaPem();

  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    Check(ctx != nullptr, "SSL_CTX_new");
    BIO* cert_bio = BIO_new_mem_buf(authority_->ServerCertPem().data(),
                                    static_cast<int>(authority_->ServerCertPem().size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(authority_->ServerKeyPem().data(),
                                   static_cast<int>(authority_->ServerKeyPem().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    Check(cert != nullptr && key != nullptr, "server certificate");
    Check(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1,
          "server certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    ssl_ctx_ = ctx;
  }
  listener_.Start([this](int fd) { Serve(fd); });
}

HttpsServer::~HttpsServer() {
  // Before anything the connections use goes away.
  listener_.Stop();
  if (ssl_ctx_ != nullptr) {
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  }
  if (!temp_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir_, ec);
  }
}

void HttpsServer::AddFile(const std::string& path, std::string bytes) {
  auto body = std::make_shared<const std::string>(std::move(bytes));
  AddRoute(path, [body](const Request&, Connection& conn) { conn.Respond(200, "OK", {}, *body); });
}

void HttpsServer::AddDiskFile(const std::string& path, const std::string& file_path) {
  AddRoute(path, [file_path](const Request&, Connection& conn) {
    int fd = ::open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) {
        ::close(fd);
      }
      conn.Respond(404, "Not Found", {}, "");
      return;
    }
    bool ok = conn.Send("HTTP/1.1 200 OK\r\nContent-Length: " +
                        std::to_string(st.st_size).append("\r\n\r\n"));
    std::vector<char> buffer(1 << 20);
    ssize_t n;
    while (ok && (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
      ok = conn.Send(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    if (!ok) {
      conn.CloseAfter();
    }
  });
}

namespace {

// The bytes of a RangeFile's body, from memory or read from its file on disk.
class BodySource {
 public:
  explicit BodySource(const RangeFile& f) : f_(f) {
    if (f.disk_path.empty()) {
      size_ = f.body.size();
      return;
    }
    fd_ = ::open(f.disk_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    Check(fd_ >= 0 && ::fstat(fd_, &st) == 0, "open the served file");
    size_ = static_cast<size_t>(st.st_size);
  }
  ~BodySource() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  BodySource(const BodySource&) = delete;
  BodySource& operator=(const BodySource&) = delete;

  size_t size() const { return size_; }
  // n bytes from byte at.
  std::string_view Piece(size_t at, size_t n) {
    if (fd_ < 0) {
      return std::string_view(f_.body).substr(at, n);
    }
    buffer_.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, buffer_.data() + got, n - got, static_cast<off_t>(at + got));
      Check(r > 0 || (r < 0 && errno == EINTR), "read the served file");
      got += r > 0 ? static_cast<size_t>(r) : 0;
    }
    return buffer_;
  }

 private:
  const RangeFile& f_;
  int fd_ = -1;
  size_t size_ = 0;
  std::string buffer_;
};

}  // namespace

void HttpsServer::AddRangeFile(const std::string& path, RangeFile file) {
  // What the requests have used up of the refusals and faults.
  struct State {
    RangeFile file;
    std::mutex mu;
    size_t refused = 0;
    size_t faulted = 0;
    size_t answered = 0;
    size_t asked = 0;
  };
  auto state = std::make_shared<State>();
  state->file = std::move(file);
  AddRoute(path, [this, path, state](const Request& request, Connection& conn) {
    const RangeFile& f = state->file;
    std::optional<RangeFile::Refusal> refusal;
    size_t index = 0;  // of this request among those to path
    {
      std::lock_guard<std::mutex> lock(state->mu);
      index = state->asked++;
      if (index >= f.refusals_from && state->refused < f.refusals.size()) {
        refusal = f.refusals[state->refused++];
      }
    }
    if (refusal) {
      Headers refusal_headers;
      if (!refusal->retry_after.empty()) {
        refusal_headers.emplace_back("Retry-After", refusal->retry_after);
      }
      conn.Respond(refusal->code, refusal->reason, refusal_headers, "try later\n");
      return;
    }
    BodySource source(f);
    const size_t size = source.size();
    Headers headers;
    const std::string etag = f.etags.empty() ? f.etag : f.etags[index % f.etags.size()];
    if (!etag.empty()) {
      headers.emplace_back("ETag", etag);
    }
    if (!f.last_modified.empty()) {
      headers.emplace_back("Last-Modified", f.last_modified);
    }
    if (f.accept_ranges) {
      headers.emplace_back("Accept-Ranges", "bytes");
    }
    // Only "bytes=N-" and "bytes=N-M" are understood; any other range is ignored, as a
    // server may. until is one past the last byte asked for.
    const std::string range = request.Header("Range");
    const std::string if_range = request.Header("If-Range");
    size_t from = std::string::npos;
    size_t until = size;
    if (range.rfind("bytes=", 0) == 0 && range.size() > 7 &&
        range.find_first_not_of("0123456789-", 6) == std::string::npos &&
        range.find('-', 6) != std::string::npos && range[6] != '-') {
      char* dash = nullptr;
      from = std::strtoull(range.c_str() + 6, &dash, 10);
      if (dash[1] != '\0') {
        until = std::min(size, static_cast<size_t>(std::strtoull(dash + 1, nullptr, 10)) + 1);
      }
    }
    const bool same_file = if_range.empty() || f.answer == RangeFile::Answer::kIgnoreIfRange ||
                           (!etag.empty() && if_range == etag) ||
                           (!f.last_modified.empty() && if_range == f.last_modified);
    const bool partial =
        from != std::string::npos && same_file && f.answer != RangeFile::Answer::kIgnoreRange;
    if (partial) {
      if (from >= size || f.answer == RangeFile::Answer::kUnsatisfiable) {
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        conn.Respond(416, "Range Not Satisfiable", headers, "");
        return;
      }
      size_t total = size;
      if (f.answer == RangeFile::Answer::kWrongStart && from + 1 < size) {
        ++from;
      } else if (f.answer == RangeFile::Answer::kWrongTotal) {
        ++total;
      }
      until = std::max(until, from + 1);
      headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                std::to_string(until - 1) + "/" +
                                                std::to_string(total));
    } else {
      from = 0;
      until = size;
    }
    std::int64_t rate = f.rate;
    // The fault this body meets, if any: the first one left at or past its start.
    std::optional<RangeFile::Fault> fault;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      while (state->faulted < f.faults.size() && f.faults[state->faulted].at < from) {
        ++state->faulted;
      }
      if (state->faulted < f.faults.size() && f.faults[state->faulted].at < until) {
        fault = f.faults[state->faulted++];
      }
      if (state->answered < f.rates.size()) {
        rate = f.rates[state->answered];
      }
      ++state->answered;
    }
    std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    for (const auto& [key, value] : headers) {
      head.append(key).append(": ").append(value).append("\r\n");
    }
    head += "Content-Length: " + std::to_string(until - from) + "\r\n\r\n";
    if (!conn.Send(head)) {
      return;
    }
    const size_t end = std::min({until, f.cut_at, fault ? fault->at : until});
    const size_t piece = size_t{32} << 10;
    const auto began = std::chrono::steady_clock::now();
    for (size_t at = from; at < end; at += piece) {
      if (rate > 0) {
        // Each piece leaves no earlier than the cap allows for the bytes before it.
        std::this_thread::sleep_until(
            began +
            std::chrono::microseconds(static_cast<std::int64_t>(at - from) * 1000000 / rate));
      }
      const size_t n = std::min(piece, end - at);
      if (!conn.Send(source.Piece(at, n))) {
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        body_bytes_[path] += static_cast<std::int64_t>(n);
      }
      if (f.pace.count() > 0) {
        std::this_thread::sleep_for(f.pace);
      }
    }
    if (fault && fault->stall) {
      conn.WaitForHangUp();
    }
    if (fault && fault->away.count() > 0) {
      listener_.GoAway(fault->away);
    }
    if (end < until) {
      conn.CloseAfter();
    }
  });
}

void HttpsServer::AddRoute(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[path] = std::move(handler);
}

void HttpsServer::AddRedirect(const std::string& path, const std::string& location, int code) {
  AddRoute(path, [location, code](const Request&, Connection& conn) {
    conn.Respond(code, "Redirect", {{"Location", location}}, "");
  });
}

std::string HttpsServer::Url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(listener_.port()) + path;
}

std::vector<Request> HttpsServer::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = requests_.find(path);
  return it == requests_.end() ? std::vector<Request>() : it->second;
}

int HttpsServer::RangedHits(const std::string& path) const {
  int ranged = 0;
  for (const Request& request : Requests(path)) {
    ranged += request.Header("Range").empty() ? 0 : 1;
  }
  return ranged;
}

std::int64_t HttpsServer::BodyBytes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = body_bytes_.find(path);
  return it == body_bytes_.end() ? 0 : it->second;
}

int HttpsServer::Hits(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

void HttpsServer::Serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    ready = SSL_accept(ssl) == 1;
    ERR_clear_error();
  }
  {
    Stream stream(fd, ssl);
    std::string pending;
    Request request;
    while (ready && !listener_.stopping() && ReadRequest(stream, &pending, &request)) {
      std::string path = request.target.substr(0, request.target.find('?'));
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++hits_[path];
        requests_[path].push_back(request);
        auto it = routes_.find(path);
        if (it != routes_.end()) {
          handler = it->second;
        }
      }
      if (handler) {
        handler(request, stream);
      } else {
        stream.Respond(404, "Not Found", {}, "no such file\n");
      }
      if (stream.close_after() || Lower(request.Header("Connection")) == "close") {
        break;
      }
    }
    if (ready) {
      stream.Finish();
    }
  }
  ERR_clear_error();
}

ProxyStandIn::ProxyStandIn() {
  listener_.Start([this](int fd) { Serve(fd); });
}

ProxyStandIn::~ProxyStandIn() { listener_.Stop(); }

std::string ProxyStandIn::Url() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port());
}

std::vector<std::string> ProxyStandIn::RequestLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void ProxyStandIn::Serve(int fd) {
  std::string head;
  char buffer[65536];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      break;
    }
    head.append(buffer, static_cast<size_t>(n));
  }
  const std::string first = head.substr(0, head.find("\r\n"));
  int upstream = -1;
  if (!first.empty()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(first);
    }
    // The server's "host:port": the CONNECT target, or the authority of an absolute address.
    const bool tunnel = first.rfind("CONNECT ", 0) == 0;
    std::string authority = first.substr(first.find(' ') + 1);
    authority = authority.substr(0, authority.find(' '));
    if (!tunnel) {
      size_t start = authority.find("://");
      start = start == std::string::npos ? 0 : start + 3;
      authority = authority.substr(start, authority.find('/', start) - start);
    }
    const size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      upstream = TcpSocket();
      if (upstream >= 0 && ::connect(upstream, found->ai_addr, found->ai_addrlen) != 0) {
        ::close(upstream);
        upstream = -1;
      }
      ::freeaddrinfo(found);
    }
    if (upstream < 0) {
      SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    } else if (tunnel) {
      SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      head.erase(0, head.find("\r\n\r\n") + 4);
      SendAll(upstream, head);
    } else {
      SendAll(upstream, head);
    }
  }
  if (upstream >= 0) {
    listener_.Track(upstream);
    pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
    bool open = true;
    while (open && !listener_.stopping() && ::poll(fds, 2, 200) >= 0) {
      for (int i = 0; i < 2 && open; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        open = n > 0 && SendAll(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)));
      }
    }
    listener_.Close(upstream);
  }
}

}  // namespace testserver
