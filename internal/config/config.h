// NAS discovery: the NAS ID rules, the NAS's endpoint and its probe, the connection
// details, the service configuration, and the trust pool every request here uses.
// Every operation is safe to call from several threads at once; each request uses its own
// HTTPS client, and the only shared object is the trust pool (built once, then read-only).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/config/settings.h"
#include "internal/core/context.h"
#include "internal/core/error.h"

namespace config {

// Overall time limits of the requests (connect, TLS, redirects and the whole reply).
inline constexpr core::Duration kProbeTimeout = core::seconds(20);
inline constexpr core::Duration kFetchTimeout = core::seconds(30);
inline constexpr core::Duration kServiceTimeout = core::seconds(15);

inline constexpr const char* kEndpointPath = "/webman/3rdparty/brackenlow/connect.cgi";

// The NAS's connection details. Tokens and the secret are held in memory only.
struct Connection {
  std::string ID;           // "id": the NAS ID; Fetch fills in the cleaned ID when empty
  std::string ServerAddr;   // "serverAddr": relay server host (required)
  int ServerPort = 0;       // "serverPort": 0 means 443
  std::string Protocol;     // "protocol": stored, not acted on
  std::string KvzToken;     // "kvzToken": the relay login token
  std::string ClientToken;  // "clientToken": this client's token (login metadata, reports)
  std::string SecretKey;    // "secretKey": the visitors' shared secret (required)
  std::string Manager;      // "manager": management service base address, may be empty
};

// The maker's service configuration.
struct ServiceConfig {
  std::string Domain;       // "domain": NAS host names are "<NAS ID>.<Domain>" (required)
  std::string Support;      // "support": web or mail address or bare host; may be empty
  std::string MinVersion;   // "minVersion"
  std::string Notice;       // "notice"
  std::string NoticeLevel;  // "noticeLevel": "warn", anything else is information
};

// Cleans what the user typed into a NAS ID: trims, lower-cases, drops a scheme, a path,
// a port and the domain, then checks the pattern. Fails with "enter your NAS address" or
// "the address may only contain lowercase letters, digits and hyphens".
core::Result<std::string> checkID(std::string_view raw);

// "https://<id>.<trimmed domain>/webman/3rdparty/brackenlow/connect.cgi"; id is used as is.
std::string endpoint(std::string_view id, std::string_view domain);

// Tells whether a NAS with the package answers under the ID (200, 401 and 403 are
// success). Failures: checkID's, "no NAS found at this address",
// "this NAS has no Brackenlow installed, or the address is wrong", "the NAS is offline",
// "the NAS returned error %d".
core::Status Probe(const core::Context& ctx, std::string_view rawID, std::string_view domain,
                   core::Duration timeout = kProbeTimeout);

// The PEM text of every root this subsystem trusts: the system store (when it can be
// read), the two built-in ISRG roots and BRACKENLOW_CA_FILE. Built on first use, once per
// process (the environment is read then), and shared read-only afterwards.
const std::string& trustPool();

// Fetches the connection details from the NAS endpoint with Basic authentication (user
// and password sent exactly as given).
core::Result<Connection> Fetch(const core::Context& ctx, std::string_view rawID, std::string_view domain,
                               const std::string& user, const std::string& password,
                               core::Duration timeout = kFetchTimeout);

// Asks the maker's service for its configuration:
// GET <base>/api/v1/app/config?ver=<version>&os=<os>&iid=<installID>, each value escaped
// as a query component (an empty install identifier gives an empty "iid").
core::Result<ServiceConfig> Service(const core::Context& ctx, std::string_view baseURL, std::string_view version,
                                    std::string_view os, std::string_view installID,
                                    core::Duration timeout = kServiceTimeout);

// Reply decoders: the first JSON value of the body into a fresh record. Unknown keys are
// ignored, missing or null keys leave fields empty, a value of the wrong JSON type fails
// with the decoder's message ("json: cannot unmarshal string into field
// Connection.serverPort of type int"); anything after the first value is not read.
core::Result<Connection> decodeConnection(std::string_view body);
core::Result<ServiceConfig> decodeServiceConfig(std::string_view body);

}  // namespace config
