// quorvane-fixture-hub <repositories folder> [--port N] [--token T] [--not-found]
//                      [--server-error] [--truncate] [--redirect]
// Serves <folder>/<owner>/<name>/… as the model repository "owner/name" on 127.0.0.1 until
// interrupted; point the engine's model endpoint at the printed address.
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/fixture-hub/FixtureHub.h"

namespace {

// This is the only state the signal handler touches. volatile sig_atomic_t keeps the write
// well-defined inside a handler and visible to the waiting loop.
volatile std::sig_atomic_t interrupted = 0;

void onSignal(int) {
  interrupted = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: quorvane-fixture-hub <repositories folder> [--port N] [--token T] "
                 "[--not-found] [--server-error] [--truncate] [--redirect]\n";
    return 2;
  }
  quorvane::tools::FixtureHub hub(argv[1]);
  quorvane::tools::FixtureHub::Switches switches;
  int port = 0;
  // A --port or --token without a following value falls through to the unknown-argument error. A
  // non-numeric port reads as 0, which means a port chosen by the system.
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (argument == "--token" && i + 1 < argc) {
      switches.requiredToken = argv[++i];
    } else if (argument == "--not-found") {
      switches.notFound = true;
    } else if (argument == "--server-error") {
      switches.serverError = true;
    } else if (argument == "--truncate") {
      switches.truncate = true;
    } else if (argument == "--redirect") {
      switches.redirect = true;
    } else {
      std::cerr << "unknown argument: " << argument << "\n";
      return 2;
    }
  }
  // The switches are set before start() so that the very first request already sees them.
  hub.setSwitches(switches);
  try {
    hub.start(port);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  // The handlers are installed only after a successful start. pause() returns after each handled
  // signal, and the loop waits again until the flag is set.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  // endl flushes the address, so a script reading standard output gets it at once.
  std::cout << hub.endpoint() << std::endl;
  while (interrupted == 0) pause();
  // Stopping joins the server thread before the hub is destroyed.
  hub.stop();
  return 0;
}
