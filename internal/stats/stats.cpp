/*
 * Builds the report address, encodes the report and posts it with the client token as bearer.
 * Endpoint cleans the manager's address and gives "" for one that is not https; Send takes the
 * finished address from its Reporter, checks it again and drops the outcome of the request.
 */
#include "internal/stats/stats.h"

#include "internal/config/config.h"
#include "internal/core/https.h"
#include "internal/core/json.h"

namespace stats {

namespace {

// The report carries the client token: it goes only to an https address.
bool isHttps(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The bare scheme is refused too: at least one character must follow its eight.
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); i++) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string Endpoint(std::string_view manager) {
  constexpr std::string_view space = " \t\r\n\v\f";
  size_t a = manager.find_first_not_of(space);
  if (a == std::string_view::npos) return "";
  std::string base(manager.substr(a, manager.find_last_not_of(space) - a + 1));
  if (base.ends_with('/')) base.pop_back();
  if (base.empty()) return "";
  if (base.find("://") == std::string::npos) base = "https://" + base;
  if (!isHttps(base)) return "";
  return base + "/api/v1/stat/connection";
}

std::string encode(const payload& p) {
  core::OJson j;
  j["id"] = p.ID;
  j["mode"] = p.Mode;
  j["elapsed_ms"] = p.ElapsedMS;
  j["app_ver"] = p.AppVer;
  j["os"] = p.OS;
  j["iid"] = p.IID;
  return core::marshal(j);
}

void Reporter::Send(const core::Context& ctx, std::string_view mode, int64_t elapsedNs) const {
  // Endpoint here is the field, which hides the function of that name and may have been filled
  // without it, hence the second scheme check.
  if (Endpoint.empty() || ClientToken.empty() || !isHttps(Endpoint)) return;
  payload p{.ID = NasID,
            .Mode = std::string(mode),
            .ElapsedMS = elapsedNs / 1'000'000,
            .AppVer = AppVersion,
            .OS = std::string(config::kOS),
            .IID = InstallID};
  core::Context limited = ctx.withTimeout(Limit);
  core::https::Request req;
  req.method = "POST";
  req.url = Endpoint;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + ClientToken}};
  req.body = encode(p);
  req.timeout = Limit;
  req.caPem = config::trustPool();
  req.skipBody = true;
  (void)core::https::send(limited, req);
  limited.cancel();
}

}  // namespace stats
