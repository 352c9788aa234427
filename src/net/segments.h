// One download over several connections at once: each fetches a part of the file into its
// own place in the partial file, and a record says which parts are held.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http/client.h"
#include "net/http/limits.h"
#include "net/http/transfer.h"
#include "net/parts/part_record.h"
#include "net/parts/range_plan.h"
#include "net/proxy/proxy_choice.h"
#include "settings.h"
#include "utils/error.h"

namespace net {

struct Segments;

// What the connections of one download have learnt of the server: how many it takes, for
// the attempt under way; what the log said of it, for the whole download.
struct ConnectionBudget {
  int most = 1;  // the most connections still to be opened at once
  // The log is to say that the server allows fewer connections, or that its copies of the
  // file differ, once the others have had their answers; and it said so.
  bool tell_fewer = false;
  bool told_fewer = false;
  bool tell_differ = false;
  bool told_differ = false;
};

// One connection of a download over several: its handle and the part it fetches.
struct PartFetch {
  PartFetch() = default;
  PartFetch(const PartFetch&) = delete;
  PartFetch& operator=(const PartFetch&) = delete;

  Segments* segments = nullptr;
  int id = 0;
  CURL* curl = nullptr;  // the first connection's handle, or own's
  Transfer* t = nullptr;
  // What a connection opened for parts owns; nothing for the first one.
  std::unique_ptr<Transfer> own_transfer;
  CurlHandle own_curl;
  HeaderList headers;
  char error_buffer[CURL_ERROR_SIZE] = "";

  // kIdle: between parts, its handle free for the next; kClosed: done with, until a new
  // connection is wanted.
  enum class State { kIdle, kAsking, kFetching, kClosed } state = State::kClosed;
  // How the answer to the last part asked turned out, when not as asked: kFewer, the server
  // will not give the part on this connection; kDiffer, the answer is of another version
  // of the file than the one fetched; kRedirect, it leads to another address; kAgain, the
  // address a redirect led to refused it, and the part is asked at the original address.
  enum class Answer { kNone, kFewer, kDiffer, kRedirect, kAgain } answer = Answer::kNone;
  bool in_multi = false;
  bool proven = false;        // the server gave this connection a part before
  bool stopped = false;       // ended here, at the end of its part
  bool write_failed = false;  // the partial file refused its bytes
  Span asked;
  // Where its requests go: the address its last answer came from, or where a new chain of
  // requests for a part starts; how many requests the chain for the current part holds; and
  // whether a refusal at a redirect's target sent it back to the original address.
  std::string url;
  int requests = 0;
  bool sent_back = false;
  // The proxy its last request went through ("" for none).
  std::string proxy;
  // When the current answer began, how many bytes of the part it brought, and when it last
  // brought one (or the part was asked).
  utils::progressReader::Clock::time_point began;
  std::int64_t brought = 0;
  utils::progressReader::Clock::time_point moved;
  // Its pace in bytes a second over the last whole window, -1 before one has passed; and
  // where the window under way began, in time and in bytes brought.
  double rate = -1;
  utils::progressReader::Clock::time_point window_at;
  std::int64_t window_from = 0;
};

// The way to one scheme, host and port in one attempt: the choice made for it, and which of
// its entries is in use (see EntryAt).
struct ProxyRoute {
  Address address;
  ProxyChoice choice;
  size_t at = 0;
  // The proxy refused the user name and password of its address and asked for a Kerberos
  // ticket: its entries go without them from then on (see TryTicketInstead).
  bool ticket_instead = false;
};

// The share-out of one download among its connections, for one attempt.
struct Segments {
  Segments() = default;
  Segments(const Segments&) = delete;
  Segments& operator=(const Segments&) = delete;
  ~Segments();

  // Set before the first request.
  const Settings* settings = nullptr;
  const HttpLimits* limits = nullptr;
  ConnectionBudget* budget = nullptr;
  CURLM* multi = nullptr;  // owned: cleaned up with the share-out
  // The first connection's handle, while the share-out has not begun.
  CURL* primary = nullptr;
  bool primary_in_multi = false;
  // The address asked for, before any redirect: a connection that opens after a cut starts
  // there, as a redirect's target may be valid for a while only (a signed address).
  std::string origin;
  // Where a new connection asks while no connection was cut: the address the last answer
  // to a part came from, through the redirects that led there.
  std::string url;
  // The way chosen for each scheme, host and port asked in this attempt (see ProxyFor).
  std::map<std::string, ProxyRoute> proxies;

  // Set once the first answer begins the share-out.
  bool begun = false;
  RangePlan plan;
  PartRecord record;
  const std::string* record_path = nullptr;
  const std::string* part_path = nullptr;
  int fd = -1;
  utils::progressReader* progress = nullptr;
  std::vector<std::unique_ptr<PartFetch>> fetches;  // [0] is the first connection's
  bool told_several = false;
  // Where the record last stood: the bytes then held, and when.
  std::int64_t recorded_bytes = 0;
  utils::progressReader::Clock::time_point recorded_at;
  // The bytes held when a connection was last cut, -1 before any; and whether more had come
  // in since the cut before. Only then does another connection open in a cut one's place.
  std::int64_t held_at_cut = -1;
  bool moved_since_cut = true;
  // Answers of another version than the one fetched, and connections that gave way for
  // their pace, in this attempt.
  int differing = 0;
  int slow_handovers = 0;
  // The pace of the last answer that brought its whole part, and when it ended: a fast
  // mirror's answers may end before a window has passed.
  double finished_rate = 0;
  utils::progressReader::Clock::time_point finished_at;

  // How it ended, when not with the whole file: a failure that ends the download; the
  // cause of the last cut, when no connection was left.
  utils::Error error;
  std::string cause;
};

// The proxy for a request of s to url ("" for none): the entry in use of the way chosen once an
// attempt for each scheme, host and port (RequestProxy, given the download's own fetch of a
// proxy auto-configuration file, FetchPacFile). The Mac's settings are read again each
// attempt; an automatic configuration, which may take seconds, runs once a run for each.
std::string ProxyFor(Segments* s, const std::string& url);

// A request of s to url through proxy could not reach it (see CannotReach): the route moves on
// to the next entry of an automatic configuration's list, which the log names, unless another
// request moved it on already. True when the request is to be made again at once, through the
// route's entry now in use; false at the end of the list, where the failure stands. Each
// failure moves the route on by one entry at most, so a request is made again at most as many
// times as the list has entries.
bool PassOver(Segments* s, const std::string& url, const std::string& proxy);

// The request of s to url through proxy was refused by a proxy that takes no user name and
// password but a Kerberos ticket (AsksForTicketInstead): from now on the route goes through
// its address without them, with the user's ticket. True when the request is to be made
// again at once; false when the route went without them already, once an attempt at most.
bool TryTicketInstead(Segments* s, const std::string& url, const std::string& proxy, CURL* curl);

// True when requests of s to url go with the user's ticket in place of the user name and
// password that the proxy's address holds and the proxy refused.
bool TicketInstead(const Segments& s, const std::string& url);

// Makes t the first connection of s: its final header block decides what the attempt does.
void AnswerAsFirst(Transfer* t, Segments* s);

// The end of the final header block of the first connection's answer: acts on what
// DecideFirstAnswer made of it.
bool FirstHeadersEnded(Transfer* t);

// Begins the share-out after the first answer: t's request goes on as the first connection,
// fetching from t->resume_from up to end (where the answer ends), while held is what the
// partial file holds already. False, with t's outcome kCreateFailed, when the record cannot
// be written.
bool BeginSegments(Transfer* t, std::vector<Span> held, std::int64_t end);

// Asks for span on f's connection, in a new chain of requests that starts at f->url.
utils::Error Ask(Segments* s, PartFetch* f, Span span);

// f's answer led elsewhere: a redirect, or a refusal at the address a redirect led to, which
// sends the part back to the original address once. Asks f's part there (s->error when it
// cannot); false when the answer leads nowhere (the chain is at its limit).
bool AskElsewhere(Segments* s, PartFetch* f);

// A connection of s not in use, or a new one.
utils::Result<PartFetch*> SpareFetch(Segments* s);

// The end of the header block of an answer to a part.
bool PartHeadersEnded(Transfer* t);
// The body of an answer to a part, written at its place in the partial file.
size_t WritePart(Transfer* t, char* data, size_t n);

// The part that connection f, which fetches nothing, takes next: what nobody fetches, or
// else the back half of the largest part (at least SmallestPart), or else the back half of
// the part whose connection would take longest to finish it, when that is longer than
// SplitTailFrom. Empty when nothing is worth taking.
std::optional<Span> ClaimNext(Segments* s, PartFetch* f);

// Ends the answers that brought nothing for HandOverAfter while other connections brought
// bytes: each such part goes back to the others, as after a cut.
void HandOverStalled(Segments* s);

// Ends the answers far slower than the best one (see Settings::SlowShare) when another
// connection would bring the rest sooner: each such part goes back to the others, as after
// a cut. A download whose connections are all slow alike goes on as it is.
void HandOverSlow(Segments* s);

// Notes the pace of f's answer, which brought its whole part, for HandOverSlow.
void NoteFinishedPace(Segments* s, const PartFetch& f);

// Marks f's connection as cut or stalled at the end of its answer, for cause.
void NoteCut(Segments* s, const std::string& cause);

// The server turned a connection away: no more are opened for this attempt. The log is to
// say so once the others have had their answers.
void FewerConnections(Segments* s);

// Another copy of the file answered f: its part goes back to the connections that agree,
// and no more are opened for this attempt. A connection that brought a part of the right
// copy before asks again (behind a balancer that hands out requests one by one, the next
// answer may come from that copy), up to DifferingAnswers such answers in the attempt.
void CopiesDiffer(Segments* s, PartFetch* f);

// Logs what FewerConnections or CopiesDiffer found, once no connection waits for its answer.
void TellConnections(Segments* s);

// The connections asking for a part or fetching one.
int Live(const Segments& s);

// Takes f's handle out of the client's set of transfers, ending its answer.
void Detach(Segments* s, PartFetch* f);

// Runs the current request of t (whose handle is curl) to its end; once the first answer has
// begun the share-out, also the other connections, until the file is complete, the file
// changed on the server, or no connection is left. Returns the request's result; after a
// share-out began, CURLE_OK only when the file is complete.
CURLcode Perform(Segments* s, CURL* curl);

}  // namespace net
