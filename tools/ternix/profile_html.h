// One self-contained page about a run: live bytes over its reports as a
// chart, a flame graph of its latest profile and the top stacks with their
// frames. Works offline: no fetch of anything; the data sits in the page
// and a small script of ours draws SVG from it.
#ifndef TERNIX_TOOLS_TERNIX_PROFILE_HTML_H
#define TERNIX_TOOLS_TERNIX_PROFILE_HTML_H

#include <string>
#include <vector>

#include "profile/heap_profile.h"
#include "tools/ternix/profile_view.h"
#include "tools/ternix/store_profiles.h"

namespace ternix {

std::string run_page(const RunInfo& run, const std::vector<ReportInfo>& reports, const heapprof::Profile& latest,
                     ProfileSymbols& symbols, size_t top);

}  // namespace ternix

#endif  // TERNIX_TOOLS_TERNIX_PROFILE_HTML_H
