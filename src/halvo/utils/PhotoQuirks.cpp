/*
 * Groups photos by the kind of quirk their decoder reported and logs one warning per kind. `add`
 * collects into the object, while `warn` filters that collection through a set shared by all
 * objects in the process, then empties it.
 */
#include "utils/PhotoQuirks.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "llog.h"
#include "utils/PhotoList.h"

namespace {

// The photos named so far in this job, with the kind they were named for.
std::mutex namedLock;
std::set<std::pair<std::string, std::string>> namedForKind;

}  // namespace

void PhotoQuirks::add(const std::string& photo, const std::vector<ImageQuirk>& quirks) {
  for (const ImageQuirk& quirk : quirks) {
    auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.kind == quirk.kind; });
    // The first photo's message stands for the whole kind; later photos add only their names.
    if (kind == kinds.end()) kind = kinds.insert(kinds.end(), {quirk.kind, quirk.message, {}});
    if (std::find(kind->photos.begin(), kind->photos.end(), photo) == kind->photos.end()) {
      kind->photos.push_back(photo);
    }
  }
}

void PhotoQuirks::warn() {
  for (Kind& kind : kinds) {
    std::vector<std::string> unnamed;
    {
      std::lock_guard<std::mutex> hold(namedLock);
      for (const std::string& photo : kind.photos) {
        // `second` is true only for a pair not yet in the set, so testing and marking are one step
        // under the lock.
        if (namedForKind.insert({kind.kind, photo}).second) unnamed.push_back(photo);
      }
    }
    if (unnamed.empty()) continue;
    if (unnamed.size() == 1) {
      LLOG(WARNING) << "input photo " << unnamed.front() << " holds " << kind.kind << " (libjpeg: \""
                    << kind.message << "\"); the decoder still gives all of its pixels, so it is stitched as decoded";
    } else {
      // The quoted message belongs to the first photo added, which may itself have been named
      // earlier and be absent from the list.
      LLOG(WARNING) << unnamed.size() << " input photos hold " << kind.kind << " (libjpeg: \"" << kind.message
                    << "\" for " << kind.photos.front() << "): " << photo_list::named(unnamed)
                    << "; the decoder still gives all of their pixels, so they are stitched as decoded";
    }
  }
  kinds.clear();
}
