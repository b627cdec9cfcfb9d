// The pure codec: catalogue, JSON bodies and frame packing. No I/O here.
#include <cstring>
#include <limits>

#include "tunnelclient/msg/msg.h"

namespace tunnelclient::msg {

using core::Json;
using core::OJson;

// The first three are returned by Unpack and the stream reader alike. ErrMsgFormat comes from
// readBody, for a stream that ends inside a body; Unpack reports too few bytes as an empty result
// instead.
const core::Error ErrMsgType = core::Error::named("message type error");
const core::Error ErrMsgLengthExceed = core::Error::named("message length exceed the limit");
const core::Error ErrMsgLength = core::Error::named("message length error");
const core::Error ErrMsgFormat = core::Error::named("message format error");

namespace {

// Field lists in encoding order. V is called once per field with its key.
template <class V> void fields(V& v, ClientSpec& m) {
  // One list serves both directions: an Encoder passed as v writes the fields and a Decoder fills
  // them. A field left out of its list is therefore neither sent nor read.
  v("type", m.type);
  v("always_auth_pass", m.always_auth_pass);
}
template <class V> void fields(V& v, PortsRange& m) {
  v("from", m.from);
  v("to", m.to);
}
template <class V> void fields(V& v, NatHoleDetectBehavior& m) {
  v("role", m.role);
  v("mode", m.mode);
  v("ttl", m.ttl);
  v("send_delay_ms", m.send_delay_ms);
  v("read_timeout", m.read_timeout);
  v("candidate_ports", m.candidate_ports);
  v("send_random_ports", m.send_random_ports);
  v("listen_random_ports", m.listen_random_ports);
}
template <class V> void fields(V& v, Login& m) {
  v("version", m.version);
  v("hostname", m.hostname);
  v("os", m.os);
  v("arch", m.arch);
  v("user", m.user);
  v("privilege_key", m.privilege_key);
  v("timestamp", m.timestamp);
  v("run_id", m.run_id);
  v("metas", m.metas);
  // A nested record, so a Login whose other fields are all empty still encodes as
  // {"client_spec":{}}.
  v("client_spec", m.client_spec);
  v("pool_count", m.pool_count);
}
template <class V> void fields(V& v, LoginResp& m) {
  v("version", m.version);
  v("run_id", m.run_id);
  v("error", m.error);
}
template <class V> void fields(V& v, NewProxyResp& m) {
  v("proxy_name", m.proxy_name);
  v("remote_addr", m.remote_addr);
  v("error", m.error);
}
template <class V> void fields(V& v, CloseProxy& m) { v("proxy_name", m.proxy_name); }
template <class V> void fields(V& v, NewWorkConn& m) {
  v("run_id", m.run_id);
  v("privilege_key", m.privilege_key);
  v("timestamp", m.timestamp);
}
// No fields: it encodes as {}, and decoding ignores whatever keys the object has.
template <class V> void fields(V&, ReqWorkConn&) {}
template <class V> void fields(V& v, StartWorkConn& m) {
  v("proxy_name", m.proxy_name);
  v("src_addr", m.src_addr);
  v("dst_addr", m.dst_addr);
  v("src_port", m.src_port);
  v("dst_port", m.dst_port);
  v("error", m.error);
}
template <class V> void fields(V& v, NewVisitorConn& m) {
  v("run_id", m.run_id);
  v("proxy_name", m.proxy_name);
  v("sign_key", m.sign_key);
  v("timestamp", m.timestamp);
  v("use_encryption", m.use_encryption);
  v("use_compression", m.use_compression);
}
template <class V> void fields(V& v, NewVisitorConnResp& m) {
  v("proxy_name", m.proxy_name);
  v("error", m.error);
}
template <class V> void fields(V& v, Ping& m) {
  v("privilege_key", m.privilege_key);
  v("timestamp", m.timestamp);
}
template <class V> void fields(V& v, Pong& m) { v("error", m.error); }
template <class V> void fields(V& v, UDPPacket& m) {
  v("c", m.c);
  v("l", m.l);
  v("r", m.r);
}
template <class V> void fields(V& v, NatHoleVisitor& m) {
  v("transaction_id", m.transaction_id);
  v("proxy_name", m.proxy_name);
  v("pre_check", m.pre_check);
  v("protocol", m.protocol);
  v("sign_key", m.sign_key);
  v("timestamp", m.timestamp);
  v("mapped_addrs", m.mapped_addrs);
  v("assisted_addrs", m.assisted_addrs);
}
template <class V> void fields(V& v, NatHoleClient& m) {
  v("transaction_id", m.transaction_id);
  v("proxy_name", m.proxy_name);
  v("sid", m.sid);
  v("mapped_addrs", m.mapped_addrs);
  v("assisted_addrs", m.assisted_addrs);
}
template <class V> void fields(V& v, NatHoleResp& m) {
  v("transaction_id", m.transaction_id);
  v("sid", m.sid);
  v("protocol", m.protocol);
  v("candidate_addrs", m.candidate_addrs);
  v("assisted_addrs", m.assisted_addrs);
  v("detect_behavior", m.detect_behavior);
  v("error", m.error);
}
template <class V> void fields(V& v, NatHoleSid& m) {
  v("transaction_id", m.transaction_id);
  v("sid", m.sid);
  v("response", m.response);
  v("nonce", m.nonce);
}
template <class V> void fields(V& v, NatHoleReport& m) {
  v("sid", m.sid);
  v("success", m.success);
}

// Declared without a general body, so a new nested record type needs its own RECORD_NAME line. The
// name appears in decoding errors.
template <class T> const char* recordName();
#define RECORD_NAME(T) \
  template <> const char* recordName<T>() { return #T; }
RECORD_NAME(ClientSpec)
RECORD_NAME(PortsRange)
RECORD_NAME(NatHoleDetectBehavior)
#undef RECORD_NAME

constexpr const char* kKindNames[kindCount] = {
    "Login",          "LoginResp",      "NewProxy",      "NewProxyResp",       "CloseProxy",
    "NewWorkConn",    "ReqWorkConn",    "StartWorkConn", "NewVisitorConn",     "NewVisitorConnResp",
    "Ping",           "Pong",           "UDPPacket",     "NatHoleVisitor",     "NatHoleClient",
    "NatHoleResp",    "NatHoleSid",     "NatHoleReport"};

// --- encoding ---

struct Encoder {
  // Borrowed, so it must outlive the Encoder. Empty, zero and false values are left out below, so
  // the far side cannot tell them from fields that were never set.
  OJson& out;

  // The overloads take non-const references, which do not bind to converted values: a field of a
  // type without its own overload fails to compile instead of being silently converted.
  void operator()(const char* k, std::string& v) {
    if (!v.empty()) out[k] = v;
  }
  void operator()(const char* k, int64_t& v) {
    if (v != 0) out[k] = v;
  }
  void operator()(const char* k, uint16_t& v) {
    if (v != 0) out[k] = v;
  }
  void operator()(const char* k, bool& v) {
    if (v) out[k] = true;
  }
  void operator()(const char* k, StringList& v) {
    if (!v.empty()) out[k] = v;
  }
  void operator()(const char* k, StringMap& v) {
    if (v.empty()) return;
    OJson o = OJson::object();
    for (auto& [key, val] : v) o[key] = val;  // std::map iterates in byte order
    out[k] = std::move(o);
  }
  void operator()(const char* k, std::vector<PortsRange>& v) {
    if (v.empty()) return;
    OJson arr = OJson::array();
    for (auto& r : v) arr.push_back(record(r));
    out[k] = std::move(arr);
  }
  // Nested records are always written, possibly as {}.
  void operator()(const char* k, ClientSpec& v) { out[k] = record(v); }
  void operator()(const char* k, NatHoleDetectBehavior& v) { out[k] = record(v); }

  // Walks the record's field list with a fresh Encoder. A nested record among the fields comes
  // back here through its overload, so nesting is handled by recursion.
  template <class R> static OJson record(R& r) {
    OJson o = OJson::object();
    Encoder e{o};
    fields(e, r);
    return o;
  }
};

// --- decoding ---


struct Decoder {
  const Json& obj;
  const char* record;
  // The first error sticks: find() then returns nullptr, so the remaining fields are skipped.
  // Fields decoded before it keep their new values, which leaves a failed record partly filled.
  core::Status st = core::ok();

  core::Error typeError(const Json& v, const char* key, const char* want) const {
    return core::Error(std::string("json: cannot unmarshal ") + core::jsonTypeName(v) + " into field " +
                       record + "." + key + " of type " + want);
  }
  // Puts the offending number in the text: 70000 under key p of record R gives "json: cannot
  // unmarshal number 70000 into field R.p of type uint16".
  core::Error numberError(const Json& v, const char* key, const char* want) const {
    return core::Error(std::string("json: cannot unmarshal number ") + v.dump() + " into field " +
                       record + "." + key + " of type " + want);
  }
  // The value under key, or nullptr when it is missing or null (the field stays as it is).
  const Json* find(const char* key) {
    if (!st) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    // Points into obj, so it is valid only as long as obj is.
    return &*it;
  }
  void setErr(core::Error e) { st = core::fail(std::move(e)); }

  void operator()(const char* k, std::string& v) {
    auto* j = find(k);
    if (!j) return;
    if (!j->is_string()) return setErr(typeError(*j, k, "string"));
    v = j->get<std::string>();
  }
  void operator()(const char* k, int64_t& v) {
    auto* j = find(k);
    if (!j) return;
    // is_number_integer() is true for unsigned values too, so test those first.
    if (j->is_number_unsigned()) {
      // Tested before the cast, which would turn 9223372036854775808 negative; 9223372036854775807
      // still passes.
      if (j->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return setErr(numberError(*j, k, "int64"));
      v = static_cast<int64_t>(j->get<uint64_t>());
    } else if (j->is_number_integer()) {
      v = j->get<int64_t>();
    } else if (j->is_number_float()) {
      // A number written with a fraction or exponent is parsed as a float, so even 1.0 is refused.
      setErr(numberError(*j, k, "int64"));
    } else {
      setErr(typeError(*j, k, "int64"));
    }
  }
  void operator()(const char* k, uint16_t& v) {
    auto* j = find(k);
    if (!j) return;
    if (j->is_number_unsigned() || j->is_number_integer()) {
      // Unsigned values get here too, and one of 2^63 or more also reads as negative. It is out of
      // range either way, with the same error.
      if (j->is_number_integer() && j->get<int64_t>() < 0) return setErr(numberError(*j, k, "uint16"));
      // 65535 passes and 65536 is refused, so the cast below loses nothing.
      if (j->get<uint64_t>() > 0xFFFF) return setErr(numberError(*j, k, "uint16"));
      v = static_cast<uint16_t>(j->get<uint64_t>());
    } else if (j->is_number_float()) {
      setErr(numberError(*j, k, "uint16"));
    } else {
      setErr(typeError(*j, k, "uint16"));
    }
  }
  void operator()(const char* k, bool& v) {
    auto* j = find(k);
    if (!j) return;
    if (!j->is_boolean()) return setErr(typeError(*j, k, "bool"));
    v = j->get<bool>();
  }
  void operator()(const char* k, StringList& v) {
    auto* j = find(k);
    if (!j) return;
    if (!j->is_array()) return setErr(typeError(*j, k, "[]string"));
    // Built aside and moved in at the end, so a bad element leaves the field as it was, while a
    // good list replaces the old one, even when empty.
    StringList out;
    for (auto& e : *j) {
      if (e.is_null()) {
        // A null element keeps its place as an empty string: ["a",null] gives two entries.
        out.emplace_back();
      } else if (!e.is_string()) {
        return setErr(typeError(e, k, "string"));
      } else {
        out.push_back(e.get<std::string>());
      }
    }
    v = std::move(out);
  }
  void operator()(const char* k, StringMap& v) {
    auto* j = find(k);
    if (!j) return;
    if (!j->is_object()) return setErr(typeError(*j, k, "map[string]string"));
    // Unlike the lists, this writes straight into v: keys already there stay unless named again,
    // and entries stored before a bad value remain.
    for (auto& [key, val] : j->items()) {
      if (val.is_null()) {
        v[key] = "";
      } else if (!val.is_string()) {
        return setErr(typeError(val, k, "string"));
      } else {
        v[key] = val.get<std::string>();
      }
    }
  }
  void operator()(const char* k, std::vector<PortsRange>& v) {
    auto* j = find(k);
    if (!j) return;
    if (!j->is_array()) return setErr(typeError(*j, k, "[]PortsRange"));
    std::vector<PortsRange> out;
    for (auto& e : *j) {
      // Added before the null test, so a null element still yields a default PortsRange and the
      // count matches the array.
      out.emplace_back();
      if (e.is_null()) continue;
      if (auto s = nested(e, k, out.back()); !s) return setErr(s.error());
    }
    v = std::move(out);
  }
  void operator()(const char* k, ClientSpec& v) { nestedField(k, v); }
  void operator()(const char* k, NatHoleDetectBehavior& v) { nestedField(k, v); }

  template <class R> void nestedField(const char* k, R& v) {
    auto* j = find(k);
    if (!j) return;
    // The inner Decoder has its own status; copying its error here stops the outer record as well.
    if (auto s = nested(*j, k, v); !s) setErr(s.error());
  }
  template <class R> core::Status nested(const Json& j, const char* k, R& v) {
    if (!j.is_object()) return core::fail(typeError(j, k, recordName<R>()));
    // Errors inside name the inner record and not the path to it: a bad mode reads
    // NatHoleDetectBehavior.mode, whichever message holds it.
    Decoder d{j, recordName<R>()};
    fields(d, v);
    return d.st;
  }
};

core::Status decodeObject(const Json& j, Message& into) {
  // The alternative already held by into picks both the name and the field list, so callers set it
  // beforehand.
  const char* name = kKindNames[into.index()];
  if (auto st = core::requireObject(j, name); !st) return st;
  return std::visit(
      [&](auto& rec) -> core::Status {
        using T = std::decay_t<decltype(rec)>;
        // NewProxy has no field list: its JSON object is kept whole, so keys unknown to this code
        // survive.
        if constexpr (std::is_same_v<T, NewProxy>) {
          rec.body = j;
          return core::ok();
        } else {
          Decoder d{j, name};
          fields(d, rec);
          return d.st;
        }
      },
      into);
}

// Reads eight bytes, so the caller must have checked the size. A set top bit gives a negative
// result, which Unpack refuses.
int64_t readBE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

}  // namespace

const char* kindName(Kind k) {
  auto i = static_cast<size_t>(k);
  // A value outside the catalogue gives an empty name instead of reading past the table.
  return i < kindCount ? kKindNames[i] : "";
}

Message newMessage(Kind k) {
  // A table with one maker for each alternative of Message, built on first use. Kind k picks entry
  // k, so the enumerators and the variant's alternatives must stay in the same order.
  static const auto makers = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<Message (*)(), kindCount>{
        +[]() -> Message { return std::variant_alternative_t<I, Message>{}; }...};
  }(std::make_index_sequence<kindCount>{});
  // There is no range check: k must be below kindCount. Kinds from kindOfCode meet this, as they
  // were registered.
  return makers[static_cast<size_t>(k)]();
}

std::string encodeBody(const Message& m) {
  return std::visit(
      [](const auto& rec) -> std::string {
        using T = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, NewProxy>) {
          // A body that is not an object, such as null, goes out as {}, since the receiving side
          // demands an object.
          return core::marshal(OJson(rec.body.is_object() ? rec.body : Json::object()));
        } else {
          // The field lists take a non-const record because the Decoder shares them; the Encoder
          // only reads it, so the cast changes nothing.
          return core::marshal(Encoder::record(const_cast<T&>(rec)));
        }
      },
      m);
}

core::Status decodeBody(std::string_view body, Message& into) {
  auto j = core::parseWhole(body);
  if (!j) return core::fail(j.error());
  // Keys missing from the body leave the fields of into untouched; start from newMessage() to get
  // defaults for them.
  return decodeObject(*j, into);
}

// --- MsgCtl ---

const MsgCtl& MsgCtl::shared() {
  // Built once, on the first call, and const from then on, so threads can share it.
  static const MsgCtl ctl = [] {
    MsgCtl c;
    const char codes[kindCount] = {'o', '1', 'p', '2', 'c', 'w', 'r', 's', 'v',
                                   '3', 'h', '4', 'u', 'i', 'n', 'm', '5', '6'};
    // Pairs by position: code i belongs to Kind i, so 'o' is Login and '6' is NatHoleReport. A new
    // kind needs its code at the matching place.
    for (size_t i = 0; i < kindCount; i++) c.registerMsg(codes[i], static_cast<Kind>(i));
    return c;
  }();
  return ctl;
}

void MsgCtl::registerMsg(char code, Kind kind) {
  // Stored one higher, so that 0 can mean "no such code": Login, Kind 0, is kept as 1. The cast to
  // uint8_t keeps the index from going negative.
  kindByCode_[static_cast<uint8_t>(code)] = static_cast<int8_t>(static_cast<int>(kind) + 1);
  codeByKind_[static_cast<size_t>(kind)] = code;
}

std::optional<Kind> MsgCtl::kindOfCode(uint8_t code) const {
  if (kindByCode_[code] == 0) return std::nullopt;
  return static_cast<Kind>(kindByCode_[code] - 1);
}

std::optional<char> MsgCtl::codeOf(Kind kind) const {
  char c = codeByKind_[static_cast<size_t>(kind)];
  if (c == 0) return std::nullopt;
  return c;
}

core::Result<core::Bytes> MsgCtl::Pack(const Message& m) const {
  auto code = codeOf(kindOf(m));
  if (!code) return core::fail(ErrMsgType);
  std::string body = encodeBody(m);
  // One code byte, eight length bytes, then the body. A body of {} gives 11 bytes: the code, seven
  // zeros, a 2 and the two braces.
  core::Bytes out(9 + body.size());
  out[0] = static_cast<uint8_t>(*code);
  uint64_t len = body.size();
  // Highest byte first: i = 0 shifts by 56 and i = 7 by 0. A body of 258 bytes puts 1 in out[7]
  // and 2 in out[8].
  for (int i = 0; i < 8; i++) out[1 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  std::memcpy(out.data() + 9, body.data(), body.size());
  return out;
}

core::Result<std::optional<MsgCtl::Unpacked>> MsgCtl::Unpack(core::ByteSpan buf) const {
  // An empty result means that more bytes are needed: the caller keeps its buffer and tries again.
  // An error means that the bytes at the front can never become a message.
  if (buf.empty()) return std::nullopt;
  auto kind = kindOfCode(buf[0]);
  // Comes before the size test, so a wrong first byte is refused even when it is alone in the
  // buffer.
  if (!kind) return core::fail(ErrMsgType);
  if (buf.size() < 9) return std::nullopt;
  int64_t len = readBE64(buf.data() + 1);
  // The length is judged before the body has arrived, so an oversized frame fails at once. The
  // sign test must also precede the cast to size_t, where a negative length would become huge.
  if (len > maxMsgLength) return core::fail(ErrMsgLengthExceed);
  if (len < 0) return core::fail(ErrMsgLength);
  if (buf.size() < 9 + static_cast<size_t>(len)) return std::nullopt;
  // The second value is the size of the whole frame, 11 for a two-byte body, so the caller knows
  // where the next one begins. Bytes beyond it are not looked at.
  Unpacked u{newMessage(*kind), 9 + static_cast<size_t>(len)};
  std::string_view body(reinterpret_cast<const char*>(buf.data() + 9), static_cast<size_t>(len));
  if (auto st = decodeBody(body, u.msg); !st) return core::fail(st.error());
  return u;
}

}  // namespace tunnelclient::msg
