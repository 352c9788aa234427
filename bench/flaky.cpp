// The cutting server for bench/flaky: serves one file over loopback HTTPS and cuts its body
// off at random points, one per request, as a flaky network would.
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"

namespace {

// What ends the serving: SIGTERM and SIGHUP, SIGINT unless this program was started with it
// ignored (a script's background job is), and SIGUSR1, which the input's reader sends itself
// at the end of the input.
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  struct sigaction current {};
  if (::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
    sigaddset(&set, SIGINT);
  }
  return set;
}

// Serves file until the input ends (then prints the counts, and returns 0) or a signal of
// ending comes (returned). Either way the server, and the folder it made for its authority's
// certificate in the temporary directory, is gone when this returns.
int Serve(const testserver::RangeFile& file, const sigset_t& ending) {
  testserver::HttpsServer server;
  server.AddRangeFile("/file", file);
  std::cout << server.port() << " " << server.CaFile() << std::endl;

  const pthread_t main_thread = ::pthread_self();
  std::thread reader([main_thread] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    ::pthread_kill(main_thread, SIGUSR1);
  });
  int sig = 0;
  ::sigwait(&ending, &sig);
  if (sig != SIGUSR1) {
    // The input may never end: the reader is left to the end of the process. A second signal
    // (they all keep their default action) ends the program at once, even while the server
    // stops; the reader's SIGUSR1 stays blocked.
    reader.detach();
    sigset_t again = ending;
    sigdelset(&again, SIGUSR1);
    ::pthread_sigmask(SIG_UNBLOCK, &again, nullptr);
    return sig;
  }
  reader.join();
  std::cout << server.Hits("/file") << " " << server.RangedHits("/file") << " "
            << server.BodyBytes("/file") << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread of the server inherits the mask
  // and the signals come to Serve's sigwait alone.
  const sigset_t ending = EndingSignals();
  ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  if (argc != 4 && argc != 5) {
    std::fprintf(
        stderr,
        "usage: %s FILE CUTS SEED [SLOW_RATE]\n"
        "Serves FILE at /file, cut off at CUTS random points chosen by SEED; with SLOW_RATE,\n"
        "every second answer is sent at that many bytes a second (a round robin over a fast\n"
        "mirror and a slow one). Prints \"PORT CA_FILE\", then, once standard input ends,\n"
        "\"REQUESTS RANGED BODY_BYTES\".\n",
        argv[0]);
    return 2;
  }
  struct stat st {};
  if (::stat(argv[1], &st) != 0 || st.st_size < 2) {
    std::fprintf(stderr, "%s: cannot serve %s\n", argv[0], argv[1]);
    return 1;
  }
  const auto size = static_cast<size_t>(st.st_size);
  std::mt19937_64 random(std::strtoull(argv[3], nullptr, 10));
  std::uniform_int_distribution<size_t> point(1, size - 1);
  std::vector<size_t> cuts(std::strtoul(argv[2], nullptr, 10));
  for (size_t& cut : cuts) {
    cut = point(random);
  }
  std::sort(cuts.begin(), cuts.end());

  testserver::RangeFile file;
  file.disk_path = argv[1];
  file.etag = "\"flaky-bench\"";
  for (size_t cut : cuts) {
    file.faults.push_back({cut, false});
  }
  if (argc == 5) {
    file.rate_cycle = {0, std::strtoll(argv[4], nullptr, 10)};
  }
  // On a signal, the server is gone; the signal then ends the program as it would have.
  if (const int sig = Serve(file, ending); sig != 0) {
    ::raise(sig);
    return 128 + sig;
  }
  return 0;
}
