// `tbhost serve DIR`: the services found under DIR behind HTTP/1.1.
//
// Each entry of DIR is one service: an archive CLASS.jar or a folder CLASS/
// (class files in their package folders, and the jars they need), CLASS
// being the service class's full name; the service is called by the class's
// simple name. Requests:
//   GET|POST /render/NAME[/REST]         TbsRender through NAME's Render
//   POST     /command/NAME/CLASS/COMMAND TbsCommand, its events as text
//   POST     /reload/NAME                redeploys NAME now
//   GET      /                           the services and their states
//   GET      /stats[?delta]              the figures of the calls (JSON, StatsJson)
// A service whose files change is redeployed with TbReplaceService: each
// instance is loaded from a copy of its entry taken at that moment.

#ifndef TBJAVA_HOST_SERVE_H_
#define TBJAVA_HOST_SERVE_H_

#include <string>

#include "host/host_objects.h"
#include "host/options.h"
#include "host/output.h"

namespace tbhost {

// The entry points of the library that serving calls.
struct ServeLibrary {
  int (*command)(void* command) = nullptr;
  int (*render)(void* renderer, const char* service) = nullptr;
  int (*replace)(void* command, int drain_ms) = nullptr;
  const char* (*last_error)() = nullptr;
  // Null for a library without the figures of the calls.
  TbStatsSnapshot* (*get_stats)(int flags) = nullptr;
  void (*free_stats)(TbStatsSnapshot* snapshot) = nullptr;
  // TbGetRenderResponse: the status and headers that a render's Java code
  // set; null for a library without it (renders then answer as they did).
  int (*render_response)(const char** headers) = nullptr;
};

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts from now on (the VM's among them), for RunServe to wait for them.
// Call it before the VM starts.
void BlockStopSignals();

// Serves the services under options.serve's DIR (options.target) until
// SIGINT or SIGTERM: then lets the requests in flight finish (at most
// --drain), exits every service and returns the exit status. Logs on `err`.
// REQUIRES: the VM runs; BlockStopSignals was called before it started.
int RunServe(const ServeLibrary& library, const Options& options, Output* err);

// The text of `parameters` as an HTML form sends it
// (application/x-www-form-urlencoded: NAME=VALUE joined by "&", each
// percent-encoded, a space as "+"), the way a render receives them.
std::string FormEncode(const Parameters& parameters);

// The headers of TbGetRenderResponse's text ("Name: value\n" a line) added
// to *headers; lines without ": " are skipped.
void AddResponseHeaders(const char* text, Parameters* headers);

// The service that a file name under DIR stands for ("examples.Page.jar" or
// the folder "examples.Page": "Page", class "examples.Page"); false for a
// name that is no service (hidden, or not a class name).
bool ServiceOfEntry(const std::string& file_name, bool is_directory, std::string* name,
                    std::string* class_name);

}  // namespace tbhost

#endif  // TBJAVA_HOST_SERVE_H_
