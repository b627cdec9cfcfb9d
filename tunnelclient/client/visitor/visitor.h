// Visitors: local TCP ports behind which a service published by the NAS's tunnel agent
// answers. The visitor Manager (client/) makes, runs and closes them; each visitor reaches
// the relay server only through its Helper.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/core/chan.h"
#include "internal/core/conn.h"
#include "tunnelclient/client/config.h"
#include "tunnelclient/msg/msg.h"

namespace tunnelclient::visitor {

struct VisitorTransport {
  bool useEncryption = false;
  bool useCompression = false;
  bool operator==(const VisitorTransport&) const = default;
};

// One visitor's configuration ("stcp" relay or "xtcp" direct; the last group is the
// direct visitor's only).
struct VisitorConfig {
  std::string name;
  std::string type;
  VisitorTransport transport;
  std::string secretKey;
  std::string serverUser;
  std::string serverName;
  std::string bindAddr;
  int bindPort = 0;  // 0 or less: no local port

  std::string protocol;  // xtcp: default "quic"
  bool keepTunnelOpen = false;
  int maxRetriesAnHour = 0;   // xtcp: default 8
  int minRetryInterval = 0;   // xtcp: default 90 (seconds)
  std::string fallbackTo;
  int fallbackTimeoutMs = 0;  // xtcp: default 1000
  bool operator==(const VisitorConfig&) const = default;
};

// Prefixes name and serverName with "<user>." (serverName with "<serverUser>." when that
// is set; no prefix and no dot for an empty user), fills bindAddr "127.0.0.1" and the
// direct visitor's defaults.
void CompleteVisitor(VisitorConfig& c, const std::string& user);

// Request/reply exchange with the relay server over the control connection.
// Thread-safe.
class MessageTransporter {
 public:
  virtual ~MessageTransporter() = default;
  // Queues m on the control connection, waiting while the queue is full; fails with
  // end-of-stream once the control connection has ended.
  virtual core::Status Send(msg::Message m) = 0;
  // Sends req and waits for the reply of kind recvMsgType on lane laneKey.
  virtual core::Result<msg::Message> Do(const core::Context& ctx, msg::Message req, const std::string& laneKey,
                                        const std::string& recvMsgType) = 0;
  // Hands a received message to the Do waiting on (its kind, laneKey); false when none waits.
  virtual bool Dispatch(msg::Message m, const std::string& laneKey) = 0;
  virtual bool DispatchWithType(msg::Message m, const std::string& msgType, const std::string& laneKey) = 0;
};

// How long the relay server may take to answer a NewVisitorConn.
inline constexpr core::Duration kVisitorConnReplyLimit = std::chrono::seconds(10);

// What a visitor gets from its Manager.
struct Helper {
  std::function<core::Result<core::ConnPtr>()> ConnectServer;  // a new work stream
  std::shared_ptr<MessageTransporter> MsgTransporter;
  std::string RunID;  // the run identifier when the Control was made
  // Hands a local connection to the named visitor ("visitor [%s] not found").
  std::function<core::Status(const std::string& name, core::ConnPtr)> TransferConn;
  // The relay visitor's wait for the answer to a NewVisitorConn.
  core::Duration VisitorConnReplyLimit = kVisitorConnReplyLimit;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // Opens the local port and starts serving; fails when the port cannot be opened.
  virtual core::Status Run() = 0;
  // Serves a connection handed over by another visitor.
  virtual core::Status AcceptConn(core::ConnPtr c) = 0;
  // Stops new connections at once; joined connections end with their work streams.
  virtual void Close() = 0;
};
using VisitorPtr = std::shared_ptr<Visitor>;

// Tasks owned by one visitor: started detached from the caller, joined when the group is
// destroyed; finished ones are reaped as new ones start. Thread-safe.
class TaskGroup {
 public:
  ~TaskGroup() { joinAll(); }
  void spawn(std::function<void()> fn);
  // Waits for every task; later spawns still work.
  void joinAll();

 private:
  struct Task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;  // guarded by mu_
};

// The part shared by the relay and the direct visitor.
class BaseVisitor : public Visitor {
 public:
  BaseVisitor(const client::ClientCommonConfig& common, Helper helper, std::string name)
      : common_(common), helper_(std::move(helper)), name_(std::move(name)) {}
  ~BaseVisitor() override;

  core::Status AcceptConn(core::ConnPtr c) override;
  void Close() override;

 protected:
  // Listens on addr:port (port > 0), then serves local and handed-over connections with
  // handle(), each on a task of its own. kind names the visitor in its log lines.
  core::Status startServing(const std::string& addr, int port, const std::string& kind,
                            std::function<void(core::ConnPtr)> handle);
  // For the destructors of derived visitors, whose handle() may use their members.
  void closeAndJoin();

  const client::ClientCommonConfig common_;
  const Helper helper_;
  const std::string name_;  // the log prefix

 private:
  std::mutex mu_;
  core::ListenerPtr l_;                               // guarded by mu_
  core::Chan<core::ConnPtr> internalLn_{128};         // the hand-over queue
  TaskGroup tasks_;                                   // declared last: joined first
};

// Makes a visitor of cfg.type. "stcp" is built in; other kinds register a maker.
using VisitorMaker = std::function<core::Result<VisitorPtr>(const client::ClientCommonConfig&, const VisitorConfig&,
                                                             Helper)>;
void RegisterVisitorKind(const std::string& type, VisitorMaker maker);
core::Result<VisitorPtr> NewVisitor(const client::ClientCommonConfig& common, const VisitorConfig& cfg, Helper helper);

}  // namespace tunnelclient::visitor
