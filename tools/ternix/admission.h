// Who may send to a collector besides its own user and root: the uids and
// groups its operator names (`--allow-uid`, `--allow-group` of `ternix
// collect` and `ternix run`), for servers whose workers drop to another
// user (nginx's run as nobody).
//
// The check is made on the kernel's credentials of each connection
// (SO_PEERCRED, SO_PEERGROUPS), never on what a peer says. The socket and
// its folder are opened only as far as the admitted need: nothing beyond
// the owner without admission; search-only for the group when one group
// alone is admitted (the folder group-owned, the socket 0660 with it);
// search-only for all when uids are admitted (the socket 0666, the
// credential check then being the gate, as for a system bus). Never
// readable or writable by others.
#ifndef TERNIX_TOOLS_TERNIX_ADMISSION_H
#define TERNIX_TOOLS_TERNIX_ADMISSION_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ternix {

struct Admission {
  std::vector<unsigned> uids;  // besides our own and root
  std::vector<unsigned> gids;  // their members, by primary or supplementary group
  bool admits_others() const { return !uids.empty() || !gids.empty(); }
};

// A connected peer as the kernel knows it.
struct PeerCredentials {
  unsigned uid = 0;
  unsigned gid = 0;
  std::vector<unsigned> groups;  // supplementary
};

// True when `peer` may send to a collector running as `self_uid`.
bool admitted(const Admission& admission, unsigned self_uid, const PeerCredentials& peer);

// A uid given as a number or a user name; false with the reason.
bool parse_user(const std::string& text, unsigned* uid, std::string* error);
// A gid given as a number or a group name; false with the reason.
bool parse_group(const std::string& text, unsigned* gid, std::string* error);

// Takes "--allow-uid UID|NAME" or "--allow-group GID|NAME" (also with '=')
// at argv[*i], advancing *i past the value: 1 when taken, 0 when argv[*i]
// is another option, -1 with `*error` when its value is missing or names
// no one.
int admission_option(int argc, char** argv, int* i, Admission* admission, std::string* error);

// "65534 (nobody)", or the number alone when it has no name.
std::string describe_uid(unsigned uid);
std::string describe_gid(unsigned gid);
// Whom a collector of `self_uid` admits: "uid 0 (root), uid 1000 (me), uid
// 65534 (nobody), group 33 (www-data)".
std::string describe_admitted(const Admission& admission, unsigned self_uid);

// How far the socket's folder and the socket are opened for `admission`.
struct SocketAccess {
  bool opened = false;  // false: both stay private to the owner
  mode_t dir_search = 0;  // search bits the folder gets (S_IXGRP, S_IXOTH)
  mode_t socket_mode = 0600;
  long group = -1;  // the group given the folder and the socket, -1: none
};
// Admitting root or `self_uid` (admitted anyway) opens nothing.
SocketAccess socket_access(const Admission& admission, unsigned self_uid);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_ADMISSION_H
