// One running program per user session.
//
// The first program of a session owns a well-known name on the session bus and answers
// one method, Activate(as args), on kInstancePath. A later launch finds the name taken,
// calls Activate with its own command line on the owner, and ends: the running program
// shows its window (or, in the browser shell, announces a fresh launch page).
//
// Where no session bus can be reached (a console login, a bus that refuses us), nothing is
// claimed and the program runs on its own.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/thread_annotations.h"

namespace app {

inline constexpr const char* kInstanceName = "com.brackenlow.Client";
inline constexpr const char* kInstancePath = "/com/brackenlow/Client";
inline constexpr const char* kInstanceInterface = "com.brackenlow.Client";

struct Claim;

// The name held on the session bus for as long as this object lives.
class Instance {
 public:
  using Activation = std::function<void(const std::vector<std::string>& args)>;
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Sets what a later launch does here. It runs on the instance's own thread, one launch at
  // a time; launches that came before it was set run now, in their order. Any exception it
  // throws is caught and logged.
  void onActivate(Activation fn);

  struct Impl;

 private:
  friend Claim claimInstance(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds);
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Claim {
  enum class Outcome {
    First,      // this program holds the name: `instance` is set
    Forwarded,  // another program holds it and took this launch's arguments
    NoBus,      // no session bus: run alone (`why` says what failed)
    NoAnswer,   // another program holds the name but did not take the launch (`why`)
  };
  Outcome outcome = Outcome::NoBus;
  std::string why;
  std::unique_ptr<Instance> instance;
};

// Claims `name` on the session bus for this program, or hands `args` to the program that
// holds it. `timeout` bounds each call on the bus.
Claim claimInstance(const std::string& name, const std::vector<std::string>& args,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace app
