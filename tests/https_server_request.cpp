// Reading a request on the loopback server, and writing a plain response.
#include "https_server.h"

#include <cctype>

#include "https_server_internal.h"

namespace testserver {

using detail::Lower;

std::string detail::Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Reads one request head; false when the connection ended first.
bool detail::ReadRequest(Stream& stream, std::string* pending, Request* request) {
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

}  // namespace testserver
