#pragma once

#include <string>

// Where a job's copies are made, and so how many are charged. Pure
// functions; any thread.
namespace ChargedCopies {

// Who makes the copies of a job the filters fed to the backend, from the
// queue's PPD keyword *cupsManualCopies. CUPS's PPD extensions: "This
// boolean keyword notifies the RIP filters that the destination printer
// does not support copy generation in hardware. The default value is
// false." So False, and a PPD without the keyword (or no PPD at all), leave
// the copies to the printer; True makes the filters repeat the pages in the
// stream.
enum class Maker { kPrinter, kFilters };

// Reads only *cupsManualCopies from the PPD at `path` (at most kMaxPpdBytes,
// lines of at most kMaxPpdLine); a PPD that cannot be read counts as one
// without the keyword, and says why in `why`.
constexpr size_t kMaxPpdBytes = 16 << 20;
constexpr size_t kMaxPpdLine = 4096;
Maker FromPpd(const std::string& path, std::string& why);

// The copies charged for a stream:
// - given a file (`fromFile`), the backend itself sends the stream
//   `jobCopies` times, and each pass prints the copies the stream states:
//   the product;
// - fed by the filters, copies the stream states are what the printer
//   prints, and the job's copies argument is never applied on top;
// - fed by the filters with a stream that states none, the printer makes
//   the job's copies only when the PPD leaves them to it; when the filters
//   make them, they are already pages of the stream.
// `streamCopies` >= 1; the result is at least 1.
long Charged(bool fromFile, long jobCopies, Maker maker, long streamCopies, bool copiesInStream);

}  // namespace ChargedCopies
