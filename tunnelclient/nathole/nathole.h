// NAT discovery and hole punching: the operations with which the direct visitor makes one
// hole-punching attempt towards the NAS's tunnel agent (PreCheck, Prepare, ExchangeInfo,
// MakeHole, in that order), the STUN client they use, and the sid datagram both sides send.
//
// The operations keep no state between calls; each attempt makes its own sockets and
// identifiers. Every failure is returned as an error text; nothing is retried inside an
// operation, and a socket that an operation opened and does not hand back is closed on its
// failure path. The punching socket that the caller passes to MakeHole stays the caller's
// to close when MakeHole fails.
//
// The STUN codec (stun::encode/decode) and the sid datagram (EncodeMessage,
// DecodeMessageInto) are pure: no I/O, no state, callable from any task.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/core/conn.h"
#include "internal/core/context.h"
#include "tunnelclient/client/visitor/visitor.h"
#include "tunnelclient/msg/msg.h"

namespace tunnelclient::nathole {

// --- UDP socket ---

// An IPv4 UDP socket. One reader at a time; writes, close() and setReadDeadline() may come
// from any task. close() wakes a blocked read (which then fails with core::ErrClosed) and
// is idempotent; the descriptor is released when the last handle goes.
class UDPConn {
 public:
  // Binds to "ip:port" ("" or ":0" style hosts mean any address; port 0 lets the system
  // choose). Fails with the system's words.
  static core::Result<std::shared_ptr<UDPConn>> listen(const std::string& addr);
  // Takes ownership of a bound IPv4 UDP descriptor.
  static std::shared_ptr<UDPConn> fromFd(int fd);
  ~UDPConn();
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Reads one datagram (excess bytes of a longer one are dropped) and its sender's
  // "ip:port". Fails with core::ErrTimeout once the read deadline has passed, with
  // core::ErrClosed after close().
  core::Result<size_t> readFrom(std::span<uint8_t> buf, std::string& from);
  // Sends one datagram to "ip:port" (IPv4 literal).
  core::Status writeTo(core::ByteSpan data, const std::string& addr);
  // A zero TimePoint clears the deadline. May change while a read blocks.
  void setReadDeadline(core::TimePoint t);
  // The socket's IP time-to-live.
  core::Result<int> ttl() const;
  core::Status setTTL(int ttl);

  std::string localAddr() const;  // "ip:port" as bound ("0.0.0.0:port" for any)
  uint16_t port() const;
  // The descriptor, for a transport that drives the socket itself (QUIC). Stays owned here.
  int fd() const { return fd_; }
  void close();
  bool closed() const;
  // Hands the socket over: a new descriptor of it (the caller's to close), and this handle
  // ends as after close() but without shutting the socket down. A shutdown acts on the
  // socket itself, so close() would also end it for the returned descriptor.
  core::Result<int> detach();

 private:
  UDPConn(int fd, int wakeFd);
  int fd_;
  int wakeFd_;  // eventfd signalled by close()
  core::Deadline readDeadline_;
  std::atomic<bool> closed_{false};
};
using UDPConnPtr = std::shared_ptr<UDPConn>;

// Resolves "ip:port" to an IPv4 UDP address; a host name is looked up.
core::Result<std::string> ResolveUDP4(const std::string& addr);

// --- timings (the defaults are the documented values; tests shorten them) ---

struct Timings {
  core::Duration stunReplyTimeout = core::seconds(3);
  core::Duration defaultWait = core::seconds(5);  // MakeHole, when "read_timeout" is 0
  core::Duration rangePause = core::milliseconds(2);
  core::Duration randomPause = core::milliseconds(15);
  // Sleeps for the sender's "send_delay_ms"; replaceable so a test can observe it.
  std::function<void(core::Duration)> sleep;
};

// --- data model ---

struct PrepareResult {
  std::vector<std::string> Addrs;          // public addresses as STUN saw them
  std::vector<std::string> AssistedAddrs;  // local IPv4 addresses with ListenConn's port
  UDPConnPtr ListenConn;                   // the punching socket, on discovery's local port
  std::string NatType;                     // "EasyNAT" or "HardNAT"
  std::string Behavior;                    // "BehaviorNoChange", ... "BehaviorBothChanged"
};

struct NatFeature {
  std::string NatType;
  std::string Behavior;
  int PortsDifference = 0;
  bool RegularPortsChange = false;
  bool PublicNetwork = false;
};

struct DiscoverResult {
  std::vector<std::string> addrs;  // public addresses
  std::string localAddr;           // the discovery socket's local address
};

struct MakeHoleResult {
  UDPConnPtr conn;       // the socket that got through
  std::string peerAddr;  // the peer's "ip:port"
};

// --- operations ---

// Asks the relay server whether an attempt for proxyName may start.
core::Status PreCheck(const core::Context& ctx, visitor::MessageTransporter& transporter,
                      const std::string& proxyName, core::Duration timeout);

// Discovery, classification and the punching socket. Each STUN reply is awaited for
// t.stunReplyTimeout at most, and not at all once ctx has ended.
core::Result<PrepareResult> Prepare(const std::vector<std::string>& stunServers,
                                    const Timings& t = {},
                                    const core::Context& ctx = core::Context::background());

// Public addresses from each STUN server (and its alternate address), from one socket on
// localAddr (empty: any address and port).
core::Result<DiscoverResult> Discover(const std::vector<std::string>& stunServers,
                                      const std::string& localAddr, const Timings& t = {},
                                      const core::Context& ctx = core::Context::background());

core::Result<NatFeature> ClassifyNATFeature(const std::vector<std::string>& addresses,
                                            const std::vector<std::string>& localIPs);

// Up to maxItems non-loopback, non-link-local IPv4 interface addresses, in system order.
core::Result<std::vector<std::string>> ListLocalIPsForNatHole(int maxItems);

// Sends req and waits for the NatHoleResp of transactionID.
core::Result<msg::NatHoleResp> ExchangeInfo(const core::Context& ctx,
                                            visitor::MessageTransporter& transporter,
                                            const std::string& transactionID,
                                            const msg::NatHoleVisitor& req,
                                            core::Duration timeout);

// Bounds on the numbers the relay server sends for one punching attempt: extra sockets
// (each with a waiting task), candidate ports in all ranges together, and the wait for the
// peer's datagram. A larger value counts as the bound.
inline constexpr int64_t kMaxListenRandomPorts = 64;
inline constexpr int64_t kMaxCandidatePorts = 2000;
inline constexpr core::Duration kMaxReadTimeout = core::seconds(30);

// The detect behaviour with the bounds above applied (ranges clipped to 0..65535, empty
// ones dropped); each capped value is described in notes.
msg::NatHoleDetectBehavior CapDetectBehavior(const msg::NatHoleDetectBehavior& in,
                                             std::vector<std::string>* notes = nullptr);

// Punches from conn as reply's detect behaviour says (capped as above), with datagrams
// sealed under key. Every wait ends when ctx does.
core::Result<MakeHoleResult> MakeHole(const core::Context& ctx, UDPConnPtr conn,
                                      const msg::NatHoleResp& reply, std::string_view key,
                                      const Timings& t = {});

// Unix seconds in decimal followed by 16 lower-case hexadecimal digits.
std::string NewTransactionID();

// The message framed and sealed into one datagram.
core::Result<core::Bytes> EncodeMessage(const msg::Message& m, std::string_view key);
// Opens a datagram ("ciphertext too short" below 16 bytes) and decodes the one message in
// it into `into`, whatever its type code.
core::Status DecodeMessageInto(core::ByteSpan data, std::string_view key, msg::Message& into);

// Sends one probe (a NatHoleSid with "response" false) from conn to addr, under ttl when
// it is above 0 (the previous TTL is put back afterwards). transactionID empty: a new one.
core::Status SendSidMessage(UDPConn& conn, const std::string& addr, const std::string& transactionID,
                            const std::string& sid, std::string_view key, int ttl);

// --- STUN (RFC 5389 / RFC 5780), pure codec ---

namespace stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrChangeRequest = 0x0003;
inline constexpr uint16_t kAttrChangedAddress = 0x0005;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrResponseOrigin = 0x802B;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;

using TransactionID = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  core::Bytes value;
};

struct Message {
  uint16_t type = 0;
  TransactionID tid{};
  std::vector<Attribute> attrs;
};

// A fresh random transaction identifier.
TransactionID newTransactionID();
core::Bytes encode(const Message& m);
// Fails on anything that is not one whole STUN message.
core::Result<Message> decode(core::ByteSpan data);

// Address attribute values ("ip:port", IPv6 in brackets). The XOR forms use the message's
// transaction identifier.
core::Result<core::Bytes> addressValue(const std::string& addr);
core::Result<core::Bytes> xorAddressValue(const std::string& addr, const TransactionID& tid);
core::Result<std::string> parseAddress(core::ByteSpan value);
core::Result<std::string> parseXorAddress(core::ByteSpan value, const TransactionID& tid);

struct Reply {
  std::string externalAddr;  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS
  std::string otherAddr;     // OTHER-ADDRESS, else CHANGED-ADDRESS
};
// Reads a decoded Binding reply.
core::Result<Reply> readReply(const Message& m);

}  // namespace stun

}  // namespace tunnelclient::nathole
