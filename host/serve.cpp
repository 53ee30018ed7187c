/*
 * Serves the Java services found as folders or jars under one directory over HTTP and redeploys
 * them when their files change. RunServe deploys private copies of the entries, starts the HTTP
 * server and the inotify thread, and waits for SIGINT or SIGTERM. Requests run on MHD's threads,
 * which call the library and use the table of services to list, reload or explain a failure.
 * Deploys from startup, the watcher and POST /reload run one after another under a mutex. Stopping
 * has a fixed order: no new connections, wait for requests, end the watcher, end MHD, exit the
 * services.
 */
#include "host/serve.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host/stats.h"

namespace tbhost {

namespace fs = std::filesystem;

namespace {

constexpr char kServiceNameParameter[] = "TB_JAVA_SERVICE_NAME";
constexpr char kServicePathParameter[] = "TB_JAVA_SERVICE_PATH";
// The parameter that carries a command's request body when it is no form.
constexpr char kBodyParameter[] = "TB_HTTP_BODY";
constexpr int kSourceBrowser = 1;
// Connections accepted beyond --max-connections, to be answered 503 (more
// are refused at once).
constexpr int kSpareConnections = 64;
// How long a service's files must be left alone before it is redeployed.
constexpr int kQuietMs = 250;

// Monotonic, so a change of the wall clock cannot bend an interval. The value serves for
// differences, not as a time of day: 2 s and 5000 ns give 2000005.
int64_t NowMicros() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Covers HTML text and attribute values in double quotes, which is the quoting ListPage uses; a
// single quote passes unchanged. Going byte by byte keeps UTF-8 whole, as no byte of a longer
// sequence equals one of the four characters.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The first line of a reason, or all of it with `whole`.
std::string ReasonText(const std::string& reason, bool whole) {
  if (whole) return reason;
  // Without a line feed find gives npos, and substr then returns the whole text.
  return reason.substr(0, reason.find('\n'));
}

// Event lines of host objects, kept for the response.
class TextSink : public EventSink {
 public:
  // Pieces are joined as they come with nothing put between them, so line ends are there just
  // where the caller wrote them.
  void Event(const std::string& lines) override { text_ += lines; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A command object that also keeps the HTTP headers the Java code adds.
class HttpCommand : public HostCommand {
 public:
  using HostCommand::HostCommand;
  void AddHttpHeader(const char* name, const char* value) override {
    // The base class gets every header, null or not; the list for the response takes only pairs
    // with both parts, as a std::string cannot be built from null.
    HostCommand::AddHttpHeader(name, value);
    if (name != nullptr && value != nullptr) headers.emplace_back(name, value);
  }
  // In the order added, duplicates kept. Command sends them with a success and also with a failure
  // of a service that is running.
  Parameters headers;
};

// One session for the whole process: commands, deploys and exits all carry the same ID, for
// process 1234 tbhost-serve-1234.
std::string SessionId() { return "tbhost-serve-" + std::to_string(getpid()); }

// ---------------------------------------------------------------------------
// The services under DIR and their deploys.

enum class State { kStarting, kRunning, kFailed, kGone };

// There is no default case, so that a compiler that checks switches over enums can point here when
// a state is added. The return at the end satisfies the path after the switch.
const char* StateName(State state) {
  switch (state) {
    case State::kStarting: return "starting";
    case State::kRunning: return "running";
    case State::kFailed: return "failed";
    case State::kGone: return "gone";
  }
  return "";
}

// What the table knows of one service. An entry stays in the table after its service is gone, as
// kGone, so that its instance count goes on and a service that comes back does not reuse the
// folder name of an earlier copy.
struct ServiceEntry {
  std::string entry;       // its file name under DIR
  std::string class_name;  // the service class's full name
  State state = State::kStarting;
  int instance = 0;        // instances deployed so far
  std::string stage;       // the copy the running instance was loaded from
  std::string message;     // what its last deploy said, when it failed
};

// Thread-safe: deploys run one at a time; the table has a lock of its own,
// which no call into the library holds.
class Services {
 public:
  Services(const ServeLibrary& library, const Options& options, std::string stage_root,
           Output* err)
      : library_(library),
        options_(options),
        dir_(options.target),
        stage_root_(std::move(stage_root)),
        err_(err) {}

  const std::string& dir() const { return dir_; }

  // Deploys every service found under DIR. The number deployed.
  int DeployAll() {
    std::vector<std::string> entries;
    std::error_code error;
    // Given an error_code, a folder that cannot be opened yields no entries instead of an
    // exception, and the result is then 0.
    for (const fs::directory_entry& item : fs::directory_iterator(dir_, error)) {
      entries.push_back(item.path().filename().string());
    }
    // A directory is listed in no set order. Sorting makes the order of deploys the same at each
    // start, and with it which of two entries that give the same service name gets it: a.Foo comes
    // before b.Foo.
    std::sort(entries.begin(), entries.end());
    int running = 0;
    for (const std::string& entry : entries) {
      if (Deploy(entry, nullptr) == State::kRunning) ++running;
    }
    return running;
  }

  // Brings the service of the entry `entry` of DIR up to date: a new
  // instance from its files as they are now, in place of the running one;
  // or exits it when the entry is gone. The state afterwards; *reason, when
  // not null, receives why a deploy failed.
  State Deploy(const std::string& entry, std::string* reason) {
    const fs::path source = fs::path(dir_) / entry;
    std::error_code error;
    // The disk decides what is to be done, not the caller: a changed entry and a deleted one
    // arrive through the same call, and only this look tells them apart.
    const bool exists = fs::exists(source, error);
    // An entry that is gone was a folder unless it was named as a jar.
    const bool is_directory =
        exists ? fs::is_directory(source, error) : source.extension() != ".jar";
    std::string name, class_name;
    // A plain file such as notes.txt or a hidden folder ends here, before a lock is taken or the
    // table touched, so the watcher may pass on whatever changed.
    if (!ServiceOfEntry(entry, is_directory, &name, &class_name)) return State::kGone;
    if (exists && !is_directory && source.extension() != ".jar") return State::kGone;
    // Held to the end, through the copy and the library's replacement, so that two deploys of one
    // service cannot overlap. table_mutex_ is taken inside it for short stretches, which lets
    // requests read the table while a deploy runs.
    std::lock_guard<std::mutex> deploying(deploy_mutex_);
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      auto found = table_.find(name);
      // The service name is just the last part of the class name, so a.Foo and b.Foo.jar both give
      // Foo. The entry recorded first keeps the name, as the second would otherwise replace a
      // service of another class.
      if (found != table_.end() && found->second.entry != entry) {
        const std::string why = "the entry " + entry + " names the service " + name +
                                ", which the entry " + found->second.entry + " gives already";
        if (exists) Log("tbhost: " + why + "; it is left alone\n");
        if (reason != nullptr) *reason = why;
        return State::kFailed;
      }
    }
    if (!exists) return Remove(name, reason);

    int instance;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      ServiceEntry& service = table_[name];
      service.entry = entry;
      service.class_name = class_name;
      // Counted at each attempt, before its outcome is known, so that each copy gets a folder of
      // its own: Foo-1, then Foo-2 even when the first deploy failed. The running instance's copy
      // is thus not overwritten.
      instance = ++service.instance;
    }
    const std::string stage = stage_root_ + "/" + name + "-" + std::to_string(instance);
    std::string why;
    if (!Stage(source, is_directory, stage, &why)) {
      return Failed(name, "cannot copy " + source.string() + ": " + why, stage, reason);
    }
    const Parameters parameters = SystemParameters(name, stage + "/service/" + class_name);
    TextSink events;
    // The object keeps a reference to its identity.
    const CommandIdentity identity{"SYSTEM", "TB_INIT_SERVICE", kSourceServer};
    HostCommand command(identity, &parameters, SessionId(), &events);
    // Taken after the copy is made, so that the time logged and the drain test below measure the
    // replacement alone.
    const int64_t begin = NowMicros();
    const bool replaced = library_.replace(&command, options_.serve.drain_ms) == 1;
    const std::string library_reason = replaced ? std::string() : LastError();
    // Shown before the outcome is looked at, so that what the Java code reported stands above the
    // line that says whether the deploy worked.
    ShowEvents(name, events.text());
    if (!replaced) return Failed(name, library_reason, stage, reason);

    std::string old_stage;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      ServiceEntry& service = table_[name];
      // An empty stage means that no instance is being replaced: the service is new, failed each
      // time so far, or was exited, which clears the stage. The log then says started instead of
      // redeployed.
      const bool first = service.stage.empty();
      old_stage = service.stage;
      service.stage = stage;
      service.state = State::kRunning;
      service.message.clear();
      Log("tbhost: " + name + ": " + (first ? "started" : "redeployed") + " (instance " +
          std::to_string(instance) + ", " + class_name + " from " + entry + ", " +
          std::to_string((NowMicros() - begin) / 1000) + " ms)\n");
    }
    // The old instance has exited, unless its calls outlasted the drain
    // (the replacement took that long at least): then it may still load
    // classes from its copy, which stays until the server stops.
    const bool drained = NowMicros() - begin < int64_t{options_.serve.drain_ms} * 1000;
    // Done outside the table's lock, as deleting a tree can take long. An error is left in `error`
    // and ignored: the whole stage root is removed at the end anyway.
    if (!old_stage.empty() && drained) fs::remove_all(old_stage, error);
    return State::kRunning;
  }

  // Redeploys the service called `name`. False with *reason when it is
  // unknown or its deploy failed; *unknown tells which.
  bool Reload(const std::string& name, std::string* reason, bool* unknown) {
    std::string entry;
    {
      // The lock covers just the lookup and ends before Deploy is called, which takes the same
      // mutex itself; std::mutex cannot be locked twice by one thread. A service in kFailed counts
      // as known, so it can be tried again.
      std::lock_guard<std::mutex> lock(table_mutex_);
      auto found = table_.find(name);
      *unknown = found == table_.end() || found->second.state == State::kGone;
      if (*unknown) {
        *reason = "no service named " + name;
        return false;
      }
      entry = found->second.entry;
    }
    return Deploy(entry, reason) == State::kRunning;
  }

  // Exits every running service. False when an Exit failed.
  bool ExitAll() {
    std::lock_guard<std::mutex> deploying(deploy_mutex_);
    // Names are gathered first and exited afterwards, since Exit locks table_mutex_ itself.
    // deploy_mutex_, held all the while, keeps a deploy from changing the list in between.
    std::vector<std::string> names;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      for (const auto& entry : table_) {
        if (entry.second.state == State::kRunning) names.push_back(entry.first);
      }
    }
    bool all = true;
    // Exit stands on the left of && on purpose: with `all` first, one failure would skip the Exit
    // of every service after it.
    for (const std::string& name : names) all = Exit(name) && all;
    return all;
  }

  // The state of `name`, and its message; kGone for a name never seen.
  State StateOf(const std::string& name, std::string* message) {
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto found = table_.find(name);
    if (found == table_.end()) return State::kGone;
    if (message != nullptr) *message = found->second.message;
    return found->second.state;
  }

  // The page of GET /.
  std::string ListPage() {
    // The rows are collected under the lock and so show the table at one moment; the page around
    // them needs no lock, as dir_ is const. Of a failure only the first line is shown, whatever
    // --trace-exceptions says.
    std::string rows;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      for (const auto& entry : table_) {
        const ServiceEntry& service = entry.second;
        if (service.state == State::kGone) continue;
        const std::string name = HtmlEscape(entry.first);
        rows += "<tr><td><a href=\"/render/" + name + "\">" + name + "</a></td><td>" +
                StateName(service.state) + "</td><td>" + std::to_string(service.instance) +
                "</td><td>" + HtmlEscape(service.class_name) + "</td><td>" +
                HtmlEscape(service.entry) + "</td><td>" +
                HtmlEscape(ReasonText(service.message, false)) + "</td></tr>\n";
      }
    }
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>tbhost serve</title>"
           "</head>\n<body><h1>Services of " +
           HtmlEscape(dir_) +
           "</h1>\n<table>\n<tr><th>service</th><th>state</th><th>instance</th><th>class</th>"
           "<th>entry</th><th>last failure</th></tr>\n" +
           rows + "</table>\n</body></html>\n";
  }

 private:
  void Log(const std::string& text) { err_->Write(text); }

  std::string LastError() const {
    const char* reason = library_.last_error();
    // A null reason becomes an empty string, as a std::string must not be built from null.
    return reason != nullptr ? std::string(reason) : std::string();
  }

  // The two parameters that name the service come first, then the ones given to tbhost in their
  // own order. Deploy and Exit both build their commands here, so they pass the same set but for
  // the path.
  Parameters SystemParameters(const std::string& name, const std::string& path) const {
    Parameters parameters;
    parameters.emplace_back(kServiceNameParameter, name);
    parameters.emplace_back(kServicePathParameter, path);
    parameters.insert(parameters.end(), options_.parameters.begin(), options_.parameters.end());
    return parameters;
  }

  void ShowEvents(const std::string& name, const std::string& events) {
    if (events.empty()) return;
    std::string text;
    size_t begin = 0;
    // Puts the service's name before each line: "a\nb\n" becomes two lines, and the last line feed
    // adds no empty one. All lines go out in one Log call, so those of other threads cannot come
    // between them.
    while (begin < events.size()) {
      size_t end = events.find('\n', begin);
      if (end == std::string::npos) end = events.size();
      text += "tbhost: " + name + ": " + events.substr(begin, end - begin) + "\n";
      begin = end + 1;
    }
    Log(text);
  }

  // Copies the entry to `stage`/service(.jar), so that the instance loads
  // from files that stay as they were, and sees no other service's jars.
  static bool Stage(const fs::path& source, bool is_directory, const std::string& stage,
                    std::string* why) {
    std::error_code error;
    // Clears what may be left under this name. create_directories returns false also for a folder
    // that exists already, so a leftover would make the deploy fail.
    fs::remove_all(stage, error);
    if (!fs::create_directories(stage, error)) {
      *why = error.message();
      return false;
    }
    if (is_directory) {
      // Links are copied as links and not followed, so a link in the service's folder still points
      // where it did.
      fs::copy(source, stage + "/service",
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
    } else {
      fs::copy_file(source, stage + "/service.jar", error);
    }
    if (error) *why = error.message();
    return !error;
  }

  // The common end of a deploy that did not work: drops the new copy, records the reason and logs
  // it. It takes table_mutex_ itself, so callers must not hold it.
  State Failed(const std::string& name, const std::string& why, const std::string& stage,
               std::string* reason) {
    std::error_code error;
    fs::remove_all(stage, error);
    std::lock_guard<std::mutex> lock(table_mutex_);
    ServiceEntry& service = table_[name];
    service.message = why;
    // The state says whether an instance serves, not how the last deploy went. A service that was
    // running stays kRunning with its old copy, and the message alone tells of the failure; any
    // other becomes kFailed.
    const bool serving = service.state == State::kRunning;
    if (!serving) service.state = State::kFailed;
    Log("tbhost: " + name + ": " + (serving ? "redeploy" : "start") + " failed" +
        (serving ? ", the running instance serves on" : "") + ": " +
        ReasonText(why, options_.trace_exceptions) + "\n");
    if (reason != nullptr) *reason = why;
    return service.state;
  }

  // REQUIRES: deploy_mutex_ is held.
  bool Exit(const std::string& name) {
    std::string stage;
    {
      std::lock_guard<std::mutex> lock(table_mutex_);
      // Read before the command runs, as the lock is not held during the call. It stays valid,
      // since deploy_mutex_ keeps other deploys from changing it.
      stage = table_[name].stage;
    }
    // An exit loads nothing, so the path parameter is passed empty; the name says which service is
    // meant.
    const Parameters parameters = SystemParameters(name, std::string());
    TextSink events;
    const CommandIdentity identity{"SYSTEM", "TB_EXIT_SERVICE", kSourceServer};
    HostCommand command(identity, &parameters, SessionId(), &events);
    const bool ok = library_.command(&command) == 1;
    const std::string why = ok ? std::string() : LastError();
    ShowEvents(name, events.text());
    std::lock_guard<std::mutex> lock(table_mutex_);
    ServiceEntry& service = table_[name];
    // The copy is deleted only after the library confirmed the exit, as a live instance may still
    // load classes from it. When the exit fails, state and stage stay as they were, and the
    // service still counts as running.
    if (ok) {
      service.state = State::kGone;
      service.stage.clear();
      std::error_code error;
      fs::remove_all(stage, error);
      Log("tbhost: " + name + ": exited\n");
    } else {
      service.message = why;
      Log("tbhost: " + name + ": exit failed: " + ReasonText(why, options_.trace_exceptions) +
          "\n");
    }
    return ok;
  }

  // REQUIRES: deploy_mutex_ is held.
  State Remove(const std::string& name, std::string* reason) {
    // StateOf locks the table for its own look and Exit does so too, which is why the lock below
    // is taken only after both.
    const State state = StateOf(name, nullptr);
    // Only a running service has something to exit. If that fails the service stays in the table
    // as running, with its copy, although its entry has left DIR.
    if (state == State::kRunning && !Exit(name)) {
      if (reason != nullptr) *reason = "its entry is gone, and its Exit failed";
      return State::kRunning;
    }
    std::lock_guard<std::mutex> lock(table_mutex_);
    auto found = table_.find(name);
    if (found != table_.end()) found->second.state = State::kGone;
    if (reason != nullptr) *reason = "its entry is gone";
    return State::kGone;
  }

  // The library's functions are held by value, the options only by reference: the Options object
  // must outlive this one.
  const ServeLibrary library_;
  const Options& options_;
  const std::string dir_;
  const std::string stage_root_;
  Output* const err_;
  // Lock order: deploy_mutex_ first, table_mutex_ inside it. Reading methods take table_mutex_
  // alone, so a thread that holds it must not go on to take deploy_mutex_.
  std::mutex deploy_mutex_;
  std::mutex table_mutex_;
  std::map<std::string, ServiceEntry> table_;  // guarded by table_mutex_
};

// ---------------------------------------------------------------------------
// Redeploys on change: inotify on DIR and on every folder of a folder
// service.

class Watcher {
 public:
  explicit Watcher(Services* services) : services_(services) {}
  ~Watcher() { Stop(); }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // On false the descriptors opened so far stay in the members for Stop to close, which the
  // destructor calls in any case.
  bool Start(std::string* error) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || pipe(stop_) != 0) {
      *error = std::string("inotify: ") + strerror(errno);
      return false;
    }
    // DIR is watched before its folders are walked: a folder made meanwhile is then found by the
    // walk, or reported as an event, or both. The empty entry name marks the watch of DIR itself
    // for Note.
    if (!Watch(services_->dir(), std::string())) {
      *error = "cannot watch " + services_->dir() + ": " + strerror(errno);
      return false;
    }
    std::error_code failed;
    for (const fs::directory_entry& item : fs::directory_iterator(services_->dir(), failed)) {
      if (item.is_directory(failed)) WatchTree(item.path(), item.path().filename().string());
    }
    // Started last, so the thread finds watches_ filled, and from here on the map is its alone; no
    // lock is needed.
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    // May be called twice, as RunServe and the destructor do: the second time the thread is no
    // longer joinable and the descriptors are -1. A deploy under way on the thread is waited for.
    if (thread_.joinable()) {
      const char byte = 0;
      // One byte makes the pipe readable and so wakes the poll in Run, which may be waiting
      // without a time limit.
      if (write(stop_[1], &byte, 1) < 0) {
      }
      thread_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]}) {
      if (fd >= 0) close(fd);
    }
    fd_ = stop_[0] = stop_[1] = -1;
  }

 private:
  bool Watch(const fs::path& path, const std::string& entry) {
    // IN_CLOSE_WRITE reports a file when its writer closes it, not at each write. The two move
    // events catch files put in place by a rename, and IN_ATTRIB a mere touch.
    constexpr uint32_t kEvents =
        IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB;
    // For a folder that is watched already inotify returns the same descriptor, so walking a tree
    // again adds no second watch and just writes the same entry anew.
    const int wd = inotify_add_watch(fd_, path.c_str(), kEvents | IN_ONLYDIR);
    if (wd < 0) return false;
    watches_[wd] = entry;
    return true;
  }

  // Each folder needs its own watch, since inotify does not look into subfolders. All of them map
  // to the same entry, so a change at any depth marks the whole service. Folders that vanish
  // during the walk are passed over.
  void WatchTree(const fs::path& root, const std::string& entry) {
    Watch(root, entry);
    std::error_code failed;
    for (fs::recursive_directory_iterator it(root, failed), end; !failed && it != end;
         it.increment(failed)) {
      if (it->is_directory(failed)) Watch(it->path(), entry);
    }
  }

  void Run() {
    // Aligned for inotify_event, because the events are read in place through a cast pointer.
    char buffer[16384] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // With nothing pending it sleeps until an event or the stop byte comes. With a pending entry
      // it wakes at least every 50 ms, as the end of the quiet time brings no event of its own.
      const int ready = poll(fds, 2, dirty_.empty() ? -1 : 50);
      if (ready < 0 && errno != EINTR) return;
      // Looked at before the events, so a stop is not held up by further changes; entries still
      // pending are then not deployed.
      if (fds[1].revents != 0) return;
      if (fds[0].revents & POLLIN) {
        // The descriptor is non-blocking, so reading goes on until the queue is empty and read
        // returns -1. One read can return several events.
        for (;;) {
          const ssize_t got = read(fd_, buffer, sizeof(buffer));
          if (got <= 0) break;
          for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            Note(*event);
            // Events vary in length: the name that follows the fixed part has `len` bytes, padding
            // included, and the next event begins right after it.
            at += sizeof(inotify_event) + event->len;
          }
        }
      }
      // Deploys what has been left alone long enough.
      const int64_t now = NowMicros();
      for (auto it = dirty_.begin(); it != dirty_.end();) {
        // Each new change restarts the wait. An entry last changed at 0 ms is passed over at 200
        // ms and deployed in the first round at 250 ms or later, so a jar written in several steps
        // leads to one deploy.
        if (now - it->second < kQuietMs * 1000) {
          ++it;
          continue;
        }
        const std::string entry = it->first;
        // Taken out before the deploy, not after: files changed while it runs are read in the next
        // round and mark the entry again, so the change is not lost.
        it = dirty_.erase(it);
        services_->Deploy(entry, nullptr);
      }
    }
  }

  void Note(const inotify_event& event) {
    auto found = watches_.find(event.wd);
    if (found == watches_.end()) return;
    // The kernel sends this when a watch has ended, for example because the folder was deleted.
    // Its number is dropped, so the map keeps no dead watches.
    if (event.mask & IN_IGNORED) {
      watches_.erase(found);
      return;
    }
    // With len 0 the event is about the watched folder itself and carries no name. Otherwise the
    // name ends at its first null byte, so the padding stays out.
    const std::string name = event.len > 0 ? event.name : "";
    std::string entry = found->second;
    if (entry.empty()) {
      // DIR itself: the entry is what changed.
      if (name.empty() || name[0] == '.') return;
      entry = name;
      // A new folder has no watch yet. The walk adds them for it and for whatever was put into it
      // before this event was read.
      if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
        WatchTree(fs::path(services_->dir()) / name, entry);
      }
    } else if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A new package folder: found through the entry's tree again.
      WatchTree(fs::path(services_->dir()) / entry, entry);
    }
    // Stamped with the time the event is read. Any name in DIR may land here; Deploy sorts out
    // those that are no service.
    dirty_[entry] = NowMicros();
  }

  Services* const services_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::map<int, std::string> watches_;   // used by the watching thread (and Start)
  std::map<std::string, int64_t> dirty_;  // entry -> its last change, same
};

// ---------------------------------------------------------------------------
// HTTP.

// One request while it is read and answered; MHD's con_cls.
struct Request {
  // Access makes the Request at its first call and Completed deletes it, so it lives for one
  // request, not for the connection.
  int64_t start_us = 0;
  std::string body;
  bool too_large = false;
  MHD_PostProcessor* post = nullptr;
  Parameters fields;  // query fields, then form fields
  ~Request() {
    // The body of the destructor runs before `fields` is destroyed, which matters because the post
    // processor holds a pointer to it.
    if (post != nullptr) MHD_destroy_post_processor(post);
  }
};

// Whether a connection is one beyond --max-connections; MHD's
// socket_context.
struct ConnectionMark {
  bool over_limit = false;
};

class HttpServer {
 public:
  HttpServer(const ServeLibrary& library, const Options& options, Services* services,
             Output* err)
      : library_(library), options_(options), services_(services), err_(err) {}
  ~HttpServer() { Stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool Start(std::string* error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options_.serve.port));
    if (inet_pton(AF_INET, options_.serve.bind.c_str(), &address.sin_addr) != 1) {
      *error = "--bind " + options_.serve.bind + " is no IPv4 address";
      return false;
    }
    int threads = options_.threads;
    // hardware_concurrency may return 0 when the number is unknown; max turns that into one
    // thread.
    if (threads <= 0) threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    threads_ = threads;
    // Room for a head of twice the limit, which Access answers 431, and
    // for the response's own head; MHD answers 431 to a larger one itself.
    const size_t memory = static_cast<size_t>(options_.serve.max_header) * 2 + 8192;
    // The options are variadic, so each value is cast to the type MHD reads for it: a wrong width
    // would garble the ones after it. The logger comes first, so that messages about later options
    // already go through it. MHD_USE_ITC lets MHD_quiesce_daemon wake the threads.
    daemon_ = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &HttpServer::Access, this,
        MHD_OPTION_EXTERNAL_LOGGER, &HttpServer::LogError, this,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(threads),
        MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned int>(options_.serve.max_connections + kSpareConnections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, memory,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(60),
        MHD_OPTION_NOTIFY_COMPLETED, &HttpServer::Completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &HttpServer::Connection, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
      *error = "cannot listen on " + options_.serve.bind + ":" +
               std::to_string(options_.serve.port) + " (in use, or not an address of this machine)";
      return false;
    }
    // Asked of MHD because with port 0 the system picks one; RunServe then prints the real number.
    // The configured port stands in when MHD cannot tell.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : options_.serve.port;
    return true;
  }

  int port() const { return port_; }
  int threads() const { return threads_; }

  // Stops taking connections; the ones open are answered and then closed.
  void Quiesce() {
    // Set before the listener goes, so that answers from now on carry Connection: close and
    // clients do not hold their connections open through the drain.
    draining_.store(true);
    if (daemon_ != nullptr) {
      // MHD gives up the listening socket here and hands it over, so closing it falls to this
      // method. Once it is closed, new clients are refused by the system.
      const MHD_socket listener = MHD_quiesce_daemon(daemon_);
      if (listener != MHD_INVALID_SOCKET) close(listener);
    }
  }

  // Waits until no request is in flight; false when `deadline` came first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline) {
    // A request counts until Completed has run for it, so its answer has been sent by then, not
    // just queued. Idle connections do not count and hold nothing up.
    while (in_flight_.load() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  int in_flight() const { return in_flight_.load(); }

  void Stop() {
    // Returns once MHD's threads have ended, so no handler calls the library afterwards, which
    // RunServe needs before it exits the services. Setting null makes a second call harmless.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

 private:
  static void LogError(void* cls, const char* format, va_list arguments) {
    // Longer messages are cut to 511 characters. The test of text[0] below keeps an empty message
    // from being read at index -1, and a line feed is added only where one is missing.
    char text[512];
    vsnprintf(text, sizeof(text), format, arguments);
    static_cast<HttpServer*>(cls)->err_->Write(std::string("tbhost: http: ") + text +
                                               (text[0] && text[strlen(text) - 1] == '\n' ? "" : "\n"));
  }

  static void Connection(void* cls, MHD_Connection*, void** socket_context,
                         MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* mark = new ConnectionMark;
      // fetch_add returns the count before this connection, hence the + 1. With a limit of 2 the
      // third gets 2 + 1 = 3 and is marked. It is still accepted, so that Access can answer it 503
      // instead of leaving it without a word.
      mark->over_limit = self->open_.fetch_add(1) + 1 > self->options_.serve.max_connections;
      *socket_context = mark;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->open_.fetch_sub(1);
      delete static_cast<ConnectionMark*>(*socket_context);
      *socket_context = nullptr;
    }
  }

  static void Completed(void* cls, MHD_Connection*, void** con_cls,
                        MHD_RequestTerminationCode) {
    auto* request = static_cast<Request*>(*con_cls);
    // Null when the request ended before Access saw it, for example over a malformed head. It was
    // not counted then, so in_flight_ must not go down.
    if (request == nullptr) return;
    static_cast<HttpServer*>(cls)->in_flight_.fetch_sub(1);
    delete request;
    *con_cls = nullptr;
  }

  // Adds up what one pair takes: Host with the value a counts 4 + 1 + 4 = 9, the length of "Host:
  // a" and its two-byte line end. A pair without a value counts as one with an empty value.
  static MHD_Result AddHeaderSize(void* cls, MHD_ValueKind, const char* key, const char* value) {
    // "Name: value" and its line end.
    *static_cast<size_t*>(cls) += strlen(key != nullptr ? key : "") +
                                  strlen(value != nullptr ? value : "") + 4;
    return MHD_YES;
  }

  static MHD_Result CollectField(void* cls, MHD_ValueKind, const char* key, const char* value) {
    // MHD passes null as the value of an argument without an equals sign, as in ?delta; it is kept
    // as a field with an empty value.
    static_cast<Parameters*>(cls)->emplace_back(key != nullptr ? key : "",
                                                value != nullptr ? value : "");
    return MHD_YES;
  }

  static MHD_Result PostField(void* cls, MHD_ValueKind, const char* key, const char*,
                              const char*, const char*, const char* data, uint64_t offset,
                              size_t size) {
    auto* fields = static_cast<Parameters*>(cls);
    const std::string name = key != nullptr ? key : "";
    // A long value comes in several calls with a growing offset, and the later parts are appended
    // to the last field. Offset 0 opens a new field even under the same name, so a=1&a=2 stays two
    // fields.
    if (offset == 0 || fields->empty() || fields->back().first != name) {
      fields->emplace_back(name, std::string());
    }
    if (data != nullptr) fields->back().second.append(data, size);
    return MHD_YES;
  }

  // MHD calls this several times for one request: first with the head alone, then once for each
  // piece of the body, and last with no data, when the answer is due. *con_cls carries the Request
  // from call to call.
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** con_cls) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* request = static_cast<Request*>(*con_cls);
    if (request == nullptr) {
      request = new Request;
      request->start_us = NowMicros();
      *con_cls = request;
      // Counted together with the creation of the Request, so that Completed, which finds one in
      // *con_cls, takes it off exactly once.
      self->in_flight_.fetch_add(1);
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      const auto* mark = info != nullptr ? static_cast<ConnectionMark*>(info->socket_context)
                                         : nullptr;
      // Refusals made in this first call go out before any of the body is read, and they close the
      // connection, so that an unread body is not taken for the next request.
      if (mark != nullptr && mark->over_limit) {
        return self->Respond(connection, request, method, url, MHD_HTTP_SERVICE_UNAVAILABLE,
                             "too many connections: at most " +
                                 std::to_string(self->options_.serve.max_connections) + "\n",
                             "text/plain; charset=utf-8", nullptr, true);
      }
      // The 12 covers the rest of the request line: two spaces, HTTP/1.1 and the line end. GET /x
      // thus counts 3 + 2 + 12 = 17. `url` comes without its query, so the arguments are added
      // separately; a=1 counts 1 + 1 + 4 = 6, slightly more than it takes.
      size_t head = strlen(method) + strlen(url) + 12;
      MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddHeaderSize, &head);
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &AddHeaderSize, &head);
      if (static_cast<int64_t>(head) > self->options_.serve.max_header) {
        return self->Respond(connection, request, method, url,
                             MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                             "the request line and header are larger than the limit of " +
                                 std::to_string(self->options_.serve.max_header) +
                                 " bytes (--max-header)\n",
                             "text/plain; charset=utf-8", nullptr, true);
      }
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // Spares the client sending a body that is known to be too large. A chunked body states no
      // length and is measured as it arrives, further down.
      if (length != nullptr && strtoll(length, nullptr, 10) > self->options_.serve.max_body) {
        return self->TooLarge(connection, request, method, url);
      }
      MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectField,
                                &request->fields);
      if (strcmp(method, "POST") == 0) {
        // Gives null when the content type is not one of the form types MHD can parse. That is no
        // error: the body is then kept as it is, and Command passes it on under kBodyParameter.
        request->post = MHD_create_post_processor(connection, 16384, &PostField, &request->fields);
      }
      // No answer yet: returning MHD_YES makes MHD go on to the body and call again.
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      if (!request->too_large) {
        // A body of exactly max_body bytes still passes. Beyond that the text so far is freed and
        // the remaining pieces are read and dropped, since the answer waits until the upload is
        // over.
        if (static_cast<int64_t>(request->body.size() + *upload_data_size) >
            self->options_.serve.max_body) {
          request->too_large = true;
          request->body.clear();
        } else {
          request->body.append(upload_data, *upload_data_size);
          if (request->post != nullptr) {
            MHD_post_process(request->post, upload_data, *upload_data_size);
          }
        }
      }
      *upload_data_size = 0;
      // The size set to 0 tells MHD that the whole piece was used; bytes left over would be
      // offered again.
      return MHD_YES;
    }
    if (request->too_large) return self->TooLarge(connection, request, method, url);
    return self->Handle(connection, request, method, url);
  }

  MHD_Result TooLarge(MHD_Connection* connection, Request* request, const char* method,
                      const char* url) {
    return Respond(connection, request, method, url, MHD_HTTP_CONTENT_TOO_LARGE,
                   "the request body is larger than the limit of " +
                       std::to_string(options_.serve.max_body) + " bytes (--max-body)\n",
                   "text/plain; charset=utf-8", nullptr, true);
  }

  MHD_Result Respond(MHD_Connection* connection, Request* request, const char* method,
                     const char* url, unsigned int status, const std::string& body,
                     const std::string& type, const Parameters* headers, bool close = false) {
    // MHD sends the answer after this method has returned, when `body` may be gone, so it must
    // make its own copy.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    // MHD_NO makes MHD close the connection without an answer, which is all that is left without
    // memory for one.
    if (response == nullptr) return MHD_NO;
    if (!type.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    if (headers != nullptr) {
      for (const auto& header : *headers) {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
      }
    }
    // Refusals ask for `close` themselves; while the server drains, every answer gets it.
    if (close || draining_.load(std::memory_order_relaxed)) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Drops only the reference held here. A queued response has MHD's own and lives until it is
    // sent.
    MHD_destroy_response(response);
    // The time runs from the first call of Access to the queueing of the answer, so sending is not
    // in it. For HEAD the size is that of the body which MHD leaves out.
    if (!options_.serve.quiet) {
      // One write(2) a line, with no lock: lines of two threads never mix.
      const std::string line = std::string(method) + " " + url + " " + std::to_string(status) +
                               " " + std::to_string(body.size()) + " " +
                               std::to_string(NowMicros() - request->start_us) + "us\n";
      WriteAll(2, line.data(), line.size());
    }
    return queued;
  }

  // The service name and what follows it in `path` after `prefix`.
  static bool SplitPath(const std::string& path, const char* prefix, std::string* name,
                        std::string* rest) {
    const size_t length = strlen(prefix);
    // Cuts at the first slash after the prefix: /command/Foo/a.B/go with the prefix /command/
    // gives the name Foo and the rest /a.B/go, slash included. /render/ alone gives an empty name,
    // which Handle passes over, so it ends at the 404.
    if (path.compare(0, length, prefix) != 0) return false;
    const size_t slash = path.find('/', length);
    *name = path.substr(length, slash == std::string::npos ? std::string::npos : slash - length);
    *rest = slash == std::string::npos ? std::string() : path.substr(slash);
    return true;
  }

  // Picks the answer by path first and method second, so a known path with a wrong method gets 405
  // and an unknown path 404. HEAD goes the way of GET; MHD holds back the body.
  MHD_Result Handle(MHD_Connection* connection, Request* request, const char* method,
                    const char* url) {
    const std::string path = url;
    const bool get = strcmp(method, "GET") == 0 || strcmp(method, "HEAD") == 0;
    const bool post = strcmp(method, "POST") == 0;
    std::string name, rest;
    if (path == "/") {
      if (!get) return NotAllowed(connection, request, method, url, "GET");
      return Respond(connection, request, method, url, MHD_HTTP_OK, services_->ListPage(),
                     "text/html; charset=utf-8", nullptr);
    }
    if (path == "/stats") {
      if (!get) return NotAllowed(connection, request, method, url, "GET");
      return Stats(connection, request, method, url);
    }
    if (SplitPath(path, "/render/", &name, &rest) && !name.empty()) {
      if (!get && !post) return NotAllowed(connection, request, method, url, "GET, POST");
      return Render(connection, request, method, url, name, rest);
    }
    if (SplitPath(path, "/command/", &name, &rest) && !name.empty()) {
      if (!post) return NotAllowed(connection, request, method, url, "POST");
      // `rest` still begins with its slash, so the search starts at 1. In /a.B/go the second slash
      // is at 4: the class is characters 1 to 3, a.B, and the command is go. Missing, empty or
      // further parts are answered 404.
      const size_t slash = rest.find('/', 1);
      if (rest.size() < 2 || slash == std::string::npos || slash + 1 >= rest.size() ||
          rest.find('/', slash + 1) != std::string::npos) {
        return Respond(connection, request, method, url, MHD_HTTP_NOT_FOUND,
                       "a command is POST /command/SERVICE/CLASS/COMMAND\n",
                       "text/plain; charset=utf-8", nullptr);
      }
      return Command(connection, request, method, url, name, rest.substr(1, slash - 1),
                     rest.substr(slash + 1));
    }
    if (SplitPath(path, "/reload/", &name, &rest) && !name.empty() && rest.empty()) {
      if (!post) return NotAllowed(connection, request, method, url, "POST");
      std::string reason;
      bool unknown = false;
      if (services_->Reload(name, &reason, &unknown)) {
        return Respond(connection, request, method, url, MHD_HTTP_OK, "redeployed " + name + "\n",
                       "text/plain; charset=utf-8", nullptr);
      }
      return Respond(connection, request, method, url,
                     unknown ? MHD_HTTP_NOT_FOUND : MHD_HTTP_INTERNAL_SERVER_ERROR,
                     ReasonText(reason, options_.trace_exceptions) + "\n",
                     "text/plain; charset=utf-8", nullptr);
    }
    return Respond(connection, request, method, url, MHD_HTTP_NOT_FOUND,
                   "nothing here: try GET /, /stats, /render/SERVICE or POST "
                   "/command/SERVICE/CLASS/COMMAND\n",
                   "text/plain; charset=utf-8", nullptr);
  }

  // GET /stats: the figures of the calls since the server started, or with
  // ?delta since the previous GET /stats?delta, as JSON.
  MHD_Result Stats(MHD_Connection* connection, Request* request, const char* method,
                   const char* url) {
    // Both functions are needed, as a snapshot that cannot be freed would leak at each request.
    if (library_.get_stats == nullptr || library_.free_stats == nullptr) {
      return Respond(connection, request, method, url, MHD_HTTP_NOT_IMPLEMENTED,
                     "the library keeps no figures of its calls (no TbGetServiceStats)\n",
                     "text/plain; charset=utf-8", nullptr);
    }
    // ?delta has no value, which MHD_lookup_connection_value cannot tell from
    // no argument.
    bool delta = false;
    MHD_get_connection_values(
        connection, MHD_GET_ARGUMENT_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char*) {
          // Just the name counts, so ?delta and ?delta=0 both ask for the difference.
          if (strcmp(key, "delta") == 0) *static_cast<bool*>(cls) = true;
          return MHD_YES;
        },
        &delta);
    TbStatsSnapshot* snapshot = library_.get_stats(delta ? TB_STATS_DELTA : 0);
    if (snapshot == nullptr) {
      return Respond(connection, request, method, url, MHD_HTTP_INTERNAL_SERVER_ERROR,
                     "no memory for the figures of the calls\n", "text/plain; charset=utf-8",
                     nullptr);
    }
    // The text is made before the snapshot is given back, as StatsJson reads from it.
    const std::string json = StatsJson(*snapshot);
    library_.free_stats(snapshot);
    return Respond(connection, request, method, url, MHD_HTTP_OK, json,
                   "application/json; charset=utf-8", nullptr);
  }

  MHD_Result NotAllowed(MHD_Connection* connection, Request* request, const char* method,
                        const char* url, const char* allowed) {
    const Parameters headers = {{MHD_HTTP_HEADER_ALLOW, allowed}};
    return Respond(connection, request, method, url, MHD_HTTP_METHOD_NOT_ALLOWED,
                   std::string(url) + " takes " + allowed + "\n", "text/plain; charset=utf-8",
                   &headers);
  }

  // The answer to a call that failed: 404 for a name that is no service,
  // 503 for one that is not running, else 500 with the reason.
  MHD_Result Failure(MHD_Connection* connection, Request* request, const char* method,
                     const char* url, const std::string& name, const std::string& reason,
                     const Parameters* headers = nullptr) {
    std::string message;
    // Asked only after the call has failed, so running calls need no look at the table. The state
    // decides first: for a service that is gone or not running, its own message replaces `reason`,
    // and `headers` are sent only with the 500.
    const State state = services_->StateOf(name, &message);
    if (state == State::kGone) {
      return Respond(connection, request, method, url, MHD_HTTP_NOT_FOUND,
                     "no service named " + name + "\n", "text/plain; charset=utf-8", nullptr);
    }
    if (state != State::kRunning) {
      return Respond(connection, request, method, url, MHD_HTTP_SERVICE_UNAVAILABLE,
                     "the service " + name + " is not running: " +
                         ReasonText(message, options_.trace_exceptions) + "\n",
                     "text/plain; charset=utf-8", nullptr);
    }
    return Respond(connection, request, method, url, MHD_HTTP_INTERNAL_SERVER_ERROR,
                   ReasonText(reason, options_.trace_exceptions) + "\n",
                   "text/plain; charset=utf-8", headers);
  }

  MHD_Result Render(MHD_Connection* connection, Request* request, const char* method,
                    const char* url, const std::string& name, const std::string& rest) {
    // Tested while the body is still there, as the move below empties it. This bound holds in
    // addition to max_body, which Access applied while the body came in.
    if (request->body.size() > static_cast<size_t>(kLargestMaxInput)) {
      return TooLarge(connection, request, method, url);
    }
    const char* type =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
    // The body is moved, so request->body must not be read from here on. The fields are encoded
    // again into one string, query first: ?a=1 with the form b=2 gives a=1&b=2.
    HostRenderer renderer(std::move(request->body), FormEncode(request->fields), rest, method,
                          type != nullptr ? type : "");
    const bool rendered = library_.render(&renderer, name.c_str()) == 1;
    // What the service's Render chose of the answer: 0 and "" when nothing.
    const char* header_text = nullptr;
    // The function may be missing from the library; the status is then 0 and header_text stays
    // null, which AddResponseHeaders takes as no headers.
    const int status =
        library_.render_response != nullptr ? library_.render_response(&header_text) : 0;
    Parameters headers;
    AddResponseHeaders(header_text, &headers);
    if (!rendered) {
      const char* reason = library_.last_error();
      std::string why = reason != nullptr ? reason : "";
      // A render that the service refused says why in its own words.
      if (!renderer.error().empty() &&
          (why.empty() || renderer.error() != "Java service not initialized")) {
        // The service's own words go first because ReasonText shows only the first line without
        // --trace-exceptions. "no such page" with a Java exception as the reason gives both, in
        // that order; when the two are equal or the reason is empty, it stands alone.
        why = renderer.error() + (why.empty() || why == renderer.error() ? "" : "\n" + why);
      }
      // A refusal answers the service's status (500 without one of at
      // least 400) and its headers.
      if (status >= 400) {
        return Respond(connection, request, method, url, static_cast<unsigned int>(status),
                       ReasonText(why, options_.trace_exceptions) + "\n",
                       "text/plain; charset=utf-8", &headers);
      }
      return Failure(connection, request, method, url, name, why, &headers);
    }
    // Status 0 means that the service chose none and becomes 200. Output without a content type
    // goes out as plain bytes, so that nothing is claimed about it.
    return Respond(connection, request, method, url,
                   status != 0 ? static_cast<unsigned int>(status) : MHD_HTTP_OK,
                   renderer.output(),
                   renderer.has_content_type() ? renderer.content_type()
                                               : std::string("application/octet-stream"),
                   headers.empty() ? nullptr : &headers);
  }

  MHD_Result Command(MHD_Connection* connection, Request* request, const char* method,
                     const char* url, const std::string& name, const std::string& command_class,
                     const std::string& command) {
    Parameters parameters;
    // Room for all fields plus two: the service's name and, at most, the raw body.
    parameters.reserve(request->fields.size() + options_.parameters.size() + 2);
    parameters.emplace_back(kServiceNameParameter, name);
    parameters.insert(parameters.end(), options_.parameters.begin(), options_.parameters.end());
    parameters.insert(parameters.end(), request->fields.begin(), request->fields.end());
    // A body that was parsed as a form is in the fields already, so it is passed whole only when
    // no post processor was made and it is not empty.
    if (request->post == nullptr && !request->body.empty()) {
      parameters.emplace_back(kBodyParameter, request->body);
    }
    const CommandIdentity identity{command_class, command, kSourceBrowser};
    TextSink events;
    HttpCommand host(identity, &parameters, SessionId(), &events);
    if (library_.command(&host) != 1) {
      const char* reason = library_.last_error();
      const std::string why = reason != nullptr ? reason : "";
      // If the service is not running, that explains the failure better than the library's reason,
      // so Failure answers with 404 or 503. It may have changed state during the call, which is
      // why the table is read now.
      if (services_->StateOf(name, nullptr) != State::kRunning) {
        return Failure(connection, request, method, url, name, why);
      }
      // The events come before the result line, in the order they happened, so the client also
      // sees what the command did before it failed.
      return Respond(connection, request, method, url, MHD_HTTP_INTERNAL_SERVER_ERROR,
                     events.text() + ResultLines("command", false, why, options_.trace_exceptions),
                     "text/plain; charset=utf-8", &host.headers);
    }
    return Respond(connection, request, method, url, MHD_HTTP_OK,
                   events.text() + ResultLines("command", true, std::string(), false),
                   "text/plain; charset=utf-8", &host.headers);
  }

  // Held by value, while the options and the services are only referred to: both must outlive the
  // server. RunServe makes the services first, so they are destroyed after it.
  const ServeLibrary library_;
  const Options& options_;
  Services* const services_;
  Output* const err_;
  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  int threads_ = 0;
  std::atomic<int> open_{0};       // connections open
  // Changed by MHD's threads and read by the main thread while it drains, hence atomic.
  std::atomic<int> in_flight_{0};  // requests begun and not yet completed
  std::atomic<bool> draining_{false};
};

// A private folder for the copies that instances load from, removed with
// everything in it at the end.
class StageRoot {
 public:
  StageRoot() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") +
                          "/tbhost-serve-XXXXXX";
    // mkdtemp puts the chosen name in place of the Xs within the string itself and makes the
    // folder accessible to this user alone. On failure path_ stays empty, which RunServe tests.
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~StageRoot() {
    std::error_code error;
    // The test matters after a failed mkdtemp, when there is no folder of its own to remove.
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t signals = StopSignals();
  // Threads started later inherit the mask, so this must run before they do. The signals then stay
  // pending until the sigwait in RunServe takes them, instead of ending the process at once.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that hangs up would otherwise kill the process when its answer is written; ignored,
  // the signal leaves just an error from the write.
  signal(SIGPIPE, SIG_IGN);
}

std::string FormEncode(const Parameters& parameters) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  auto encode = [&](const std::string& part) {
    // Unsigned, because isalnum is undefined for negative values and the shift must give 0 to 15.
    // The byte 0xC3 becomes %C3, and the name "a b" with the value "c&d" gives a+b=c%26d.
    for (unsigned char c : part) {
      if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
        text += static_cast<char>(c);
      } else if (c == ' ') {
        text += '+';
      } else {
        text += '%';
        text += kHex[c >> 4];
        text += kHex[c & 15];
      }
    }
  };
  for (const auto& parameter : parameters) {
    // From the second pair on the text is not empty, since even a pair of two empty strings adds
    // its equals sign.
    if (!text.empty()) text += '&';
    encode(parameter.first);
    text += '=';
    encode(parameter.second);
  }
  return text;
}

void AddResponseHeaders(const char* text, Parameters* headers) {
  if (text == nullptr) return;
  while (*text != '\0') {
    const char* end = strchr(text, '\n');
    // The last line may lack its line feed; it then runs to the end of the text.
    const size_t length = end != nullptr ? static_cast<size_t>(end - text) : strlen(text);
    const std::string_view line(text, length);
    const size_t colon = line.find(": ");
    // Cuts at the first colon and space, so "A: b: c" gives the name A and the value "b: c". Lines
    // without that mark or with an empty name are skipped, not reported.
    if (colon != std::string_view::npos && colon > 0) {
      headers->emplace_back(std::string(line.substr(0, colon)),
                            std::string(line.substr(colon + 2)));
    }
    // Steps over the line feed only where there is one; otherwise it stops on the final null,
    // which ends the loop.
    text += length + (end != nullptr ? 1 : 0);
  }
}

bool ServiceOfEntry(const std::string& file_name, bool is_directory, std::string* name,
                    std::string* class_name) {
  std::string cls = file_name;
  if (!is_directory) {
    // The size test keeps a file called just .jar from giving an empty class name.
    if (cls.size() <= 4 || cls.compare(cls.size() - 4, 4, ".jar") != 0) return false;
    cls.resize(cls.size() - 4);
  }
  // Refuses hidden entries and names with an empty first or last part. Together with the test for
  // two dots in a row further down, every part of the class name has at least one character.
  if (cls.empty() || cls.front() == '.' || cls.back() == '.') return false;
  for (char c : cls) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '.') return false;
  }
  if (cls.find("..") != std::string::npos) return false;
  *class_name = cls;
  *name = cls.substr(cls.rfind('.') + 1);
  // com.x.Foo.jar gives the class com.x.Foo and the name Foo; without a dot rfind gives npos, and
  // npos + 1 is 0, so the name is the whole class. The name is not empty here, so index 0 exists.
  return !isdigit(static_cast<unsigned char>((*name)[0]));
}

int RunServe(const ServeLibrary& library, const Options& options, Output* err) {
  std::error_code error;
  if (!fs::is_directory(options.target, error)) {
    err->Write("tbhost: serve: " + options.target + " is no directory\n");
    return kExitUsage;
  }
  // Declared before the services, the server and the watcher, and so destroyed after them: the
  // copies go only when nothing uses them any more.
  StageRoot stage;
  if (stage.path().empty()) {
    err->Write(std::string("tbhost: serve: cannot make a folder for the services' copies: ") +
               strerror(errno) + "\n");
    return kExitUsage;
  }
  Services services(library, options, stage.path(), err);
  // Done before the server listens, so the first request finds the services in place. One that
  // fails does not stop the start, and even 0 running is allowed, as a later change or reload can
  // bring them up.
  const int running = services.DeployAll();
  HttpServer server(library, options, &services, err);
  std::string why;
  if (!server.Start(&why)) {
    err->Write("tbhost: serve: " + why + "\n");
    // The services run already, so they are exited in order even though no request was served.
    services.ExitAll();
    return kExitUsage;
  }
  Watcher watcher(&services);
  // Serving without watching is still useful, so a failure here is reported and not fatal; POST
  // /reload still works.
  if (options.serve.watch && !watcher.Start(&why)) {
    err->Write("tbhost: serve: not watching for changes: " + why + "\n");
  }
  err->Write("tbhost: serving " + std::to_string(running) + " service(s) of " + options.target +
             " on http://" + options.serve.bind + ":" + std::to_string(server.port()) + "/ (" +
             std::to_string(server.threads()) + " threads" +
             (options.keep_attached ? ", kept attached" : "") + ")\n");

  const sigset_t signals = StopSignals();
  int received = 0;
  // sigwait returns an error number, not a signal, when it fails; the loop then waits again. The
  // signals must have been blocked by BlockStopSignals.
  while (sigwait(&signals, &received) != 0) {
  }
  // Fixed when the signal arrives, so the drain time includes the closing of the listener.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.serve.drain_ms);
  err->Write(std::string("tbhost: ") + (received == SIGINT ? "SIGINT" : "SIGTERM") +
             ": stopping, " + std::to_string(server.in_flight()) + " request(s) in flight\n");
  server.Quiesce();
  if (!server.WaitIdle(deadline)) {
    err->Write("tbhost: " + std::to_string(server.in_flight()) +
               " request(s) still in flight after the drain time; stopping all the same\n");
  }
  // Stopped before the services are exited, or a file changed now could start a new instance that
  // ExitAll has already passed by.
  watcher.Stop();
  // Requests that outlasted the deadline are still waited for here if they are inside a handler,
  // since MHD joins its threads.
  server.Stop();
  const bool exited = services.ExitAll();
  err->Write("tbhost: stopped\n");
  // A failed Exit shows in the exit code, so a script that runs the server can notice it.
  return exited ? kExitOk : kExitStepFailed;
}

}  // namespace tbhost
