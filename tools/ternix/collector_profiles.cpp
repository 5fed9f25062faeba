// The collector's side of heap profiles: decode, store, tie to the report
// text that follows on the same connection.
#include "profile/heap_profile.h"
#include "tools/ternix/collector.h"
#include "tools/ternix/store_profiles.h"

namespace ternix {

void Collector::take_profile(Peer& peer, const char* data, size_t size) {
  peer.profile_report = 0;
  heapprof::Profile profile;
  std::string error;
  if (!heapprof::decode_profile(data, size, &profile, &error)) {
    log("dropped a heap profile of pid %d: %s", peer.pid, error.c_str());
    return;
  }
  // Its run is filed under the kernel's pid of the connection, as its
  // messages are, whatever pid the profile names.
  profile.pid = peer.pid;
  ProfileStore profiles(store_.handle());
  int64_t report_id = 0;
  if (!store_.begin_batch(&error) || !profiles.add(profile, &report_id, &error)) {
    log("cannot store a heap profile of pid %d: %s", peer.pid, error.c_str());
    return;
  }
  peer.profile_report = report_id;
}

void Collector::tie_report_text(Peer& peer) {
  if (peer.profile_report == 0) return;
  std::string error;
  ProfileStore profiles(store_.handle());
  if (!profiles.link_message(peer.profile_report, store_.last_added_id(), &error)) {
    log("cannot tie a report of pid %d to its profile: %s", peer.pid, error.c_str());
  }
  peer.profile_report = 0;
}

}  // namespace ternix
