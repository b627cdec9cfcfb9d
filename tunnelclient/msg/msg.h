// Tunnel messages: the catalogue of message kinds, the codec (MsgCtl) that frames them on a
// byte stream, and the Dispatcher that runs one message stream in both directions.
//
// Wire layout of one message: 1 type-code byte, an 8-byte big-endian signed body length, then
// the body: the message's fields as one compact JSON object. Fields are written in catalogue
// order and left out when empty (empty text, 0, false, empty list or map); the nested records
// `client_spec` (Login) and `detect_behavior` (NatHoleResp) are always written. Map keys are
// written in byte order. A reader refuses bodies longer than 10240 bytes.
//
// The pure codec (Pack, Unpack, encodeBody, decodeBody) does no I/O; WriteMsg/ReadMsg drive
// it over a core::Conn.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/core/chan.h"
#include "internal/core/conn.h"
#include "internal/core/json.h"

namespace tunnelclient::msg {

inline constexpr int64_t maxMsgLength = 10240;

extern const core::Error ErrMsgType;           // "message type error"
extern const core::Error ErrMsgLengthExceed;   // "message length exceed the limit"
extern const core::Error ErrMsgLength;         // "message length error"
extern const core::Error ErrMsgFormat;         // "message format error"

using StringMap = std::map<std::string, std::string>;  // keys in byte order
using StringList = std::vector<std::string>;

struct ClientSpec {
  std::string type;
  bool always_auth_pass = false;
};

struct Login {
  std::string version;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string user;
  std::string privilege_key;
  int64_t timestamp = 0;
  std::string run_id;
  StringMap metas;
  ClientSpec client_spec;
  int64_t pool_count = 0;
};

struct LoginResp {
  std::string version;
  std::string run_id;
  std::string error;
};

// The publishing side's description of one service. This client never fills or inspects
// it; the body is kept as the JSON object it arrived as so that the frame is read whole.
struct NewProxy {
  core::Json body = core::Json::object();
};

struct NewProxyResp {
  std::string proxy_name;
  std::string remote_addr;
  std::string error;
};

struct CloseProxy {
  std::string proxy_name;
};

struct NewWorkConn {
  std::string run_id;
  std::string privilege_key;
  int64_t timestamp = 0;
};

struct ReqWorkConn {};

struct StartWorkConn {
  std::string proxy_name;
  std::string src_addr;
  std::string dst_addr;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  std::string error;
};

struct NewVisitorConn {
  std::string run_id;
  std::string proxy_name;
  std::string sign_key;
  int64_t timestamp = 0;
  bool use_encryption = false;
  bool use_compression = false;
};

struct NewVisitorConnResp {
  std::string proxy_name;
  std::string error;
};

struct Ping {
  std::string privilege_key;
  int64_t timestamp = 0;
};

struct Pong {
  std::string error;
};

struct UDPPacket {
  std::string c;  // content
  std::string l;  // local address
  std::string r;  // remote address
};

struct NatHoleVisitor {
  std::string transaction_id;
  std::string proxy_name;
  bool pre_check = false;
  std::string protocol;
  std::string sign_key;
  int64_t timestamp = 0;
  StringList mapped_addrs;
  StringList assisted_addrs;
};

struct NatHoleClient {
  std::string transaction_id;
  std::string proxy_name;
  std::string sid;
  StringList mapped_addrs;
  StringList assisted_addrs;
};

struct PortsRange {
  int64_t from = 0;
  int64_t to = 0;
};

struct NatHoleDetectBehavior {
  std::string role;
  int64_t mode = 0;
  int64_t ttl = 0;
  int64_t send_delay_ms = 0;
  int64_t read_timeout = 0;  // milliseconds
  std::vector<PortsRange> candidate_ports;
  int64_t send_random_ports = 0;
  int64_t listen_random_ports = 0;
};

struct NatHoleResp {
  std::string transaction_id;
  std::string sid;
  std::string protocol;
  StringList candidate_addrs;
  StringList assisted_addrs;
  NatHoleDetectBehavior detect_behavior;
  std::string error;
};

struct NatHoleSid {
  std::string transaction_id;
  std::string sid;
  bool response = false;
  std::string nonce;
};

struct NatHoleReport {
  std::string sid;
  bool success = false;
};

// Every kind, in catalogue (registration) order; Kind values are the variant's indexes.
using Message =
    std::variant<Login, LoginResp, NewProxy, NewProxyResp, CloseProxy, NewWorkConn, ReqWorkConn,
                 StartWorkConn, NewVisitorConn, NewVisitorConnResp, Ping, Pong, UDPPacket,
                 NatHoleVisitor, NatHoleClient, NatHoleResp, NatHoleSid, NatHoleReport>;

enum class Kind : uint8_t {
  Login,
  LoginResp,
  NewProxy,
  NewProxyResp,
  CloseProxy,
  NewWorkConn,
  ReqWorkConn,
  StartWorkConn,
  NewVisitorConn,
  NewVisitorConnResp,
  Ping,
  Pong,
  UDPPacket,
  NatHoleVisitor,
  NatHoleClient,
  NatHoleResp,
  NatHoleSid,
  NatHoleReport,
};
inline constexpr size_t kindCount = std::variant_size_v<Message>;

inline Kind kindOf(const Message& m) { return static_cast<Kind>(m.index()); }
// The kind's record name, such as "NatHoleResp".
const char* kindName(Kind k);
// A fresh, empty record of the kind.
Message newMessage(Kind k);

// The pure body codec. encodeBody never fails for the records above; decodeBody fills `into`
// (whose kind decides the record) from one JSON object and fails with the JSON error.
std::string encodeBody(const Message& m);
core::Status decodeBody(std::string_view body, Message& into);

// The codec: type-code tables and the length limit. Immutable after construction, so one
// instance serves any number of tasks at once.
class MsgCtl {
 public:
  // A codec that knows no kinds; register them with registerMsg.
  MsgCtl() = default;
  // The process's codec with the whole catalogue.
  static const MsgCtl& shared();

  void registerMsg(char code, Kind kind);
  std::optional<Kind> kindOfCode(uint8_t code) const;
  std::optional<char> codeOf(Kind kind) const;

  // Encodes code, length and body into one buffer ("message type error" for an unregistered
  // kind).
  core::Result<core::Bytes> Pack(const Message& m) const;

  // Decodes one frame from the front of `buf`: the message and the bytes it took, nullopt
  // when `buf` holds only part of a frame. Fails like ReadMsg; an unknown code is detected
  // from the first byte and a bad length from the first 9.
  struct Unpacked {
    Message msg;
    size_t size = 0;
  };
  core::Result<std::optional<Unpacked>> Unpack(core::ByteSpan buf) const;

  // Writes the packed message with a single write.
  core::Status WriteMsg(core::Conn& c, const Message& m) const;
  // Reads one message; the code read decides the kind.
  core::Result<Message> ReadMsg(core::Conn& c) const;
  // Reads one message of any registered code and decodes its body into `into`, whatever the
  // code was.
  core::Status ReadMsgInto(core::Conn& c, Message& into) const;
  template <typename T>
  core::Status ReadMsgInto(core::Conn& c, T& into) const {
    Message m{std::move(into)};
    auto st = ReadMsgInto(c, m);
    into = std::move(std::get<T>(m));
    return st;
  }

 private:
  core::Result<std::pair<Kind, int64_t>> readHeader(core::Conn& c) const;
  core::Result<std::string> readBody(core::Conn& c, int64_t len) const;

  int8_t kindByCode_[256] = {};  // kind index + 1; 0: unknown
  char codeByKind_[kindCount] = {};  // 0: unregistered
};

// Shorthands over MsgCtl::shared().
inline core::Result<core::Bytes> Pack(const Message& m) { return MsgCtl::shared().Pack(m); }
inline core::Status WriteMsg(core::Conn& c, const Message& m) {
  return MsgCtl::shared().WriteMsg(c, m);
}
inline core::Result<Message> ReadMsg(core::Conn& c) { return MsgCtl::shared().ReadMsg(c); }
template <typename T>
core::Status ReadMsgInto(core::Conn& c, T& into) {
  return MsgCtl::shared().ReadMsgInto(c, into);
}

// Runs one message stream: a send task that writes queued messages in order and a read task
// that reads messages and hands each to its kind's handler (or the default handler) on the
// read task, one at a time. When a read fails the read task fires Done() and ends; the send
// task ends with it. Send after that fails with end-of-stream (core::ErrEOF).
//
// Register handlers before Run(). The Dispatcher is the only reader of its stream and, apart
// from callers that feed sendChannel(), its only writer. Destroying it closes the stream and
// joins both tasks, so it must not be destroyed from one of its own handlers. When the stream
// is a view whose close() does not reach the stream below (NewCryptoReadWriter), the owner
// closes the stream below first, or the read task cannot end.
class Dispatcher {
 public:
  using Handler = std::function<void(Message&)>;

  Dispatcher(core::ConnPtr rw, size_t sendQueueSize, const MsgCtl& ctl = MsgCtl::shared());
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Run();
  // Waits until the queue takes the message or Done() fires (then fails with core::ErrEOF).
  core::Status Send(Message m);
  void RegisterHandler(Kind k, Handler h);
  void RegisterDefaultHandler(Handler h);
  // Cancelled once the read task has ended; never reset.
  const core::Context& Done() const { return done_; }
  // The send queue, for a transporter that queues messages itself.
  core::Chan<Message>& sendChannel() { return *sendCh_; }

 private:
  void sendLoop();
  void readLoop();

  core::ConnPtr rw_;
  const MsgCtl& ctl_;
  std::shared_ptr<core::Chan<Message>> sendCh_;
  core::Context done_;
  Handler handlers_[kindCount];  // set before Run, read only by the read task afterwards
  Handler defaultHandler_;
  std::jthread sendTask_, readTask_;
};

}  // namespace tunnelclient::msg
