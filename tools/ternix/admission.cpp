/*
 * Turns the operator's choice of extra users and groups into id lists, checks a connected peer
 * against them, and derives how far the socket and its folder must be opened. Option parsing fills
 * an Admission: admission_option picks the list, parse_id turns the text into an id, and add_once
 * keeps the list free of duplicates. The peer check, the permission choice and the printed summary
 * then read that Admission without changing it. Nothing is cached or shared between calls, so
 * names are looked up afresh in the user and group databases.
 */
#include "tools/ternix/admission.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

#include "tools/ternix/cli.h"

namespace ternix {
namespace {

// (uid_t) -1 means "no change" to the kernel: never an id anyone runs as.
constexpr long long kHighestId = 4294967294ll;

bool contains(const std::vector<unsigned>& ids, unsigned id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Empty text is refused explicitly, since all_of is true for an empty range. A sign or a space
// also makes the text a name, not a number.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number, or a name looked up with `find`; `kind` names what is parsed.
template <typename Find>
bool parse_id(const std::string& text, const char* kind, Find find, unsigned* id, std::string* error) {
  // Digits are taken as an id and never looked up as a name, so a user literally called "1000"
  // can't be named this way. The id itself need not belong to an existing account.
  if (all_digits(text)) {
    long long number;
    // 4294967294 passes; 4294967295 is refused, because as an unsigned id it would be (uid_t) -1.
    if (parse_int(text, 0, kHighestId, &number)) {
      *id = unsigned(number);
      return true;
    }
    *error = "'" + text + "' is not a " + kind + " (0 to " + std::to_string(kHighestId) + ")";
    return false;
  }
  if (text.empty()) {
    *error = std::string("an empty ") + kind + " names no one";
    return false;
  }
  // The text is known here to be non-empty and to hold at least one character that is not a digit.
  if (find(text.c_str(), id)) return true;
  *error = "'" + text + "' is neither a number nor the name of a " + (kind[0] == 'u' ? "user" : "group") +
           " of this machine";
  return false;
}

bool find_user(const char* name, unsigned* uid) {
  passwd entry, *found = nullptr;
  char buffer[4096];
  // A name that does not exist makes getpwnam_r return 0 with found left null, so both results are
  // tested. The strings of the entry lie in buffer, but only the number leaves this function.
  if (getpwnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *uid = unsigned(found->pw_uid);
  return true;
}

bool find_group(const char* name, unsigned* gid) {
  group entry, *found = nullptr;
  // Larger than the user's buffer because getgrnam_r also stores the group's member list here.
  char buffer[16384];
  if (getgrnam_r(name, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  *gid = unsigned(found->gr_gid);
  return true;
}

// "ID (NAME)" with the name `lookup` (getpwuid_r, getgrgid_r) finds, else "ID".
template <typename Entry, typename Lookup>
std::string with_name(unsigned id, Lookup lookup, char* Entry::*name) {
  Entry entry, *found = nullptr;
  char buffer[16384];
  std::string text = std::to_string(id);
  // A failed lookup is no error: the number alone is still a usable description. The name points
  // into buffer, so it is copied into text before returning.
  if (lookup(id, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    text += std::string(" (") + found->*name + ")";
  }
  return text;
}

void add_once(std::vector<unsigned>* ids, unsigned id) {
  if (!contains(*ids, id)) ids->push_back(id);
}

}  // namespace

bool admitted(const Admission& admission, unsigned self_uid, const PeerCredentials& peer) {
  // Root and the collector's own user pass before the lists are read, so an empty Admission can't
  // lock them out.
  if (peer.uid == 0 || peer.uid == self_uid || contains(admission.uids, peer.uid)) return true;
  if (contains(admission.gids, peer.gid)) return true;
  // The primary gid is checked separately above because groups holds the supplementary ones; a
  // peer without any falls through to false.
  return std::any_of(peer.groups.begin(), peer.groups.end(),
                     [&](unsigned gid) { return contains(admission.gids, gid); });
}

bool parse_user(const std::string& text, unsigned* uid, std::string* error) {
  return parse_id(text, "uid", find_user, uid, error);
}

bool parse_group(const std::string& text, unsigned* gid, std::string* error) {
  return parse_id(text, "gid", find_group, gid, error);
}

int admission_option(int argc, char** argv, int* i, Admission* admission, std::string* error) {
  struct Kind {
    const char* option;
    const char* wanted;
    bool (*parse)(const std::string&, unsigned*, std::string*);
    std::vector<unsigned>* ids;
  };
  // The pointers lead into the caller's Admission, so a parsed id lands directly in the list that
  // belongs to its option.
  const Kind kinds[] = {{"--allow-uid", "a uid or a user name", parse_user, &admission->uids},
                        {"--allow-group", "a gid or a group name", parse_group, &admission->gids}};
  for (const Kind& kind : kinds) {
    std::string value;
    const int matched = option_value(argc, argv, i, kind.option, &value);
    if (matched == 0) continue;
    unsigned id;
    // The id is set only when parse succeeds, and both failing branches fall to the -1 below
    // without touching the lists. The parser's reason gets the option in front: "--allow-uid="
    // yields "--allow-uid: an empty uid names no one".
    if (matched < 0) {
      *error = std::string(kind.option) + " needs " + kind.wanted;
    } else if (!kind.parse(value, &id, error)) {
      *error = std::string(kind.option) + ": " + *error;
    } else {
      add_once(kind.ids, id);
      return 1;
    }
    return -1;
  }
  return 0;
}

std::string describe_uid(unsigned uid) { return with_name<passwd>(uid, getpwuid_r, &passwd::pw_name); }

std::string describe_gid(unsigned gid) { return with_name<group>(gid, getgrgid_r, &group::gr_name); }

std::string describe_admitted(const Admission& admission, unsigned self_uid) {
  std::vector<unsigned> uids = {0};
  // A collector running as root is listed once, as uid 0. The operator's uids go through the same
  // filter, so naming root again adds nothing.
  add_once(&uids, self_uid);
  for (unsigned uid : admission.uids) add_once(&uids, uid);
  std::string text;
  for (unsigned uid : uids) text += (text.empty() ? "uid " : ", uid ") + describe_uid(uid);
  for (unsigned gid : admission.gids) text += ", group " + describe_gid(gid);
  return text;
}

SocketAccess socket_access(const Admission& admission, unsigned self_uid) {
  SocketAccess access;
  // Uids that admitted() accepts anyway don't count. With self_uid 1000, admitting uid 1000 and
  // group 33 therefore still takes the narrow group-only branch below.
  const bool other_uids = std::any_of(admission.uids.begin(), admission.uids.end(),
                                      [&](unsigned uid) { return uid != 0 && uid != self_uid; });
  if (!other_uids && admission.gids.empty()) return access;
  access.opened = true;
  // A file has one owning group, so group permissions can express exactly one admitted group.
  // Group 33 alone gives mode 0660 and group 33; adding uid 65534 or a second group gives 0666,
  // leaves group at -1, and admitted() has to tell the peers apart.
  if (!other_uids && admission.gids.size() == 1) {
    access.dir_search = S_IXGRP;
    access.socket_mode = 0660;
    access.group = long(admission.gids[0]);
  } else {
    access.dir_search = S_IXGRP | S_IXOTH;
    access.socket_mode = 0666;
  }
  return access;
}

}  // namespace ternix
