/*
 * Turns failure texts into words for the user by looking for known phrases inside them.
 * customerNote lower-cases a text, lets plain pick a sentence from the ordered table kRules, and
 * adds a support code taken from the original text. lastingSignInNote borrows plain for some
 * failures but first filters with stricter words of its own. classify does not use the table: it
 * tests two named errors by identity, then the online flag, then phrases, and the first match
 * decides.
 */
#include "app/wording.h"

#include <array>
#include <regex>
#include <vector>

namespace app {

const core::Error errNoMountPoint = core::Error::named("no mount point");
const core::Error errTimeout = core::Error::named("timeout");

namespace {

// Compiled once at start. std::regex's \d is ASCII 0-9 for char input.
const std::regex kSupportCode(R"(\(TL-\d{2}\))");

struct Rule {
  std::vector<std::string_view> triggers;  // empty: every text
  std::string_view sentence;
};

// Order decides when several triggers match: "not found: timeout" takes the "not found" sentence
// because that rule stands above the timeout one. Triggers must be lower case, since they are
// compared with lowered text. The rule without triggers accepts everything, so a new rule has to
// go above it, and the array's size must grow too.
const std::array<Rule, 8> kRules = {{
    {{"not active"}, "Remote access is not active for this NAS \u2014 contact your provider"},
    {{"not registered"}, "This NAS is not registered \u2014 contact your provider"},
    {{"unauthorized", "401", "403", "credential", "password"},
     "Your NAS username or password was rejected"},
    {{"too old", "not installed"},
     "The Brackenlow package on your NAS needs updating \u2014 open Package Center on the NAS"},
    {{"no such host", "not found", "404"},
     "That Brackenlow ID doesn't exist \u2014 check it on the Brackenlow page in DSM"},
    {{"timeout", "deadline", "refused", "unreachable", "offline", "reset by peer", "503", "502"},
     "The NAS is offline \u2014 check that it's powered on and connected"},
    {{"no route to host", "network is down", "dns"},
     "This computer seems to be offline \u2014 check your internet connection"},
    {{}, "Couldn't reach your NAS right now \u2014 please try again in a moment"},
}};

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names in a path pass
// through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string plain(std::string_view lowered) {
  for (const auto& rule : kRules) {
    if (rule.triggers.empty()) return std::string(rule.sentence);
    for (auto t : rule.triggers) {
      if (lowered.find(t) != std::string_view::npos) return std::string(rule.sentence);
    }
  }
  return {};  // unreachable: the last rule takes every text
}

std::string customerNote(const std::optional<core::Error>& err) {
  if (!err) return {};
  const std::string& text = err->text();
  std::string note = plain(lower(text));
  std::smatch m;
  // Searches the original text because the pattern needs capital letters: "(TL-12)" is appended,
  // "(tl-12)" is not. Only the first match is used.
  if (std::regex_search(text, m, kSupportCode)) note += " " + m.str();
  return note;
}

// The order of the checks is the rule. A missing mount point is an error even while the NAS is
// offline, whereas "access is denied" while offline reports only "NAS is offline", because the
// texts are read only once the NAS is known to answer.
std::pair<std::string, std::string> classify(const core::Error& err, bool online, System sys) {
  if (core::is(err, errNoMountPoint))
    return {"error", "not set up correctly \u2014 remove it and map it again"};
  if (!online) return {"reconnecting", "NAS is offline"};
  if (core::is(err, errTimeout)) return {"reconnecting", "not responding"};
  std::string l = lower(err.text());
  if (containsAny(l, {"no longer supported"}))
    return {"error", "remove this drive and map a folder instead"};
  // The drive's place is taken: files in its folder, or something else mounted there.
  if (containsAny(l, {"not an empty folder"}))
    return {"error", "its folder holds other files \u2014 move them away, or remove this drive and map it again"};
  if (containsAny(l, {"already in use"}))
    return {"error", "its place is taken by something else \u2014 remove this drive and map it again"};
  if (containsAny(l, {"denied"})) return {"error", "no access to this folder"};
  // A folder that is gone: Windows says the system "cannot find" it; Linux "no such file".
  bool gone = sys == System::windows ? containsAny(l, {"cannot find", "not exist"})
                                     : containsAny(l, {"cannot find", "not exist", "no such file"});
  // "The network name cannot be found" does not contain "cannot find", so it falls through to
  // reconnecting and the folder is not declared gone.
  if (gone) return {"error", "folder no longer exists"};
  return {"reconnecting", "reconnecting"};
}

std::string lastingSignInNote(const core::Error& err) {
  std::string l = lower(err.text());
  // Narrower than the note's rules: a bare status number may be part of an address.
  if (containsAny(l, {"password", "credential", "unauthorized", "logon failure"}))
    return "Your NAS username or password was rejected \u2014 sign in again with your current password";
  // These phrases are also triggers in kRules, so plain finds a specific sentence and never
  // reaches its catch-all.
  if (containsAny(l, {"not active", "not registered", "too old", "not installed"})) return plain(l);
  return "";
}

// For "a/b.txt" and "c.txt" the name is "b.txt", followed by " and 1 more" and "them". A path
// without a slash is shown whole.
std::string refusedText(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::string name = paths.front();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string more = paths.size() > 1 ? " and " + std::to_string(paths.size() - 1) + " more" : "";
  return "changes to \"" + name + "\"" + more +
         " could not be saved: the NAS does not let you change " + (paths.size() > 1 ? "them" : "it") +
         ". Your changes are kept on this computer; ask the NAS's owner for write access, or save a copy under "
         "another name";
}

}  // namespace app
