// close: KestClose, which completes a file set opened for writing and ends every handle.
#include "kestIO.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "detail/report.hpp"
#include "detail/reserve.hpp"
#include "detail/stream.hpp"

namespace kest {
namespace {

constexpr char kImageIncomplete[] = "KestClose: ecriture du fichier .kimg incomplete\n";
constexpr char kHeaderIncomplete[] = "KestClose: ecriture du fichier .khdr incomplete\n";
constexpr char kInfoIncomplete[] = "KestClose: ecriture du fichier .kinfo incomplete\n";

// glmin and glmax over every plane; with no plane they stay at the ends of the int range.
void storeImageRange(S_DATA* sd, dsr& header) noexcept {
  int low = INT_MAX;
  int high = INT_MIN;
  for (int f = 0; f < GetFrame(sd); ++f) {
    for (int p = 0; p < GetPlane(sd); ++p) {
      const int planeLow = GetMinPl(sd, p, f);
      const int planeHigh = GetMaxPl(sd, p, f);
      if (planeLow < low) low = planeLow;
      if (planeHigh > high) high = planeHigh;
    }
  }
  header.dime.glmin = low;
  header.dime.glmax = high;
}

}  // namespace
}  // namespace kest

extern "C" int KestClose(KEST* kp) {
  if (kp == nullptr) return -1;
  const bool writing = kp->consign != nullptr && kp->consign->mode[0] == 'w';
  // A write handle may lack a stream or a record (another thread changed the shared open
  // record between KestConsigne and KestOpen): what is missing is reported, never touched.
  const bool records = kp->sdata != nullptr && kp->ana_db != nullptr;
  bool headerEncoded = true;
  bool infoWritten = true;
  if (writing) {
    if (records) kest::storeImageRange(kp->sdata, *kp->ana_db);
    headerEncoded = records && kp->hdr_fp != nullptr && XdrWrite(kp->ana_db, kp->hdr_fp) == 1;
    infoWritten = kp->sdata != nullptr && kp->info_fp != nullptr;
    // Its stream's state tells whether it got through.
    if (infoWritten) (void)SWAllKinfo(kp->sdata, kp->info_fp);
  }
  if (writing) kest::detail::releaseReserved(kp->img_fp);
  const bool imageDone = kest::detail::closeStream(kp->img_fp, writing);
  const bool headerDone = kest::detail::closeStream(kp->hdr_fp, writing) && headerEncoded;
  const bool infoDone = kest::detail::closeStream(kp->info_fp, writing) && infoWritten;
  std::free(kp->ana_db);
  std::free(kp->sdata);
  std::free(kp->consign);
  std::free(kp);

  int result = 0;
  if (!imageDone) result = kest::detail::fail<int>(kest::kImageIncomplete, 1);
  if (!headerDone) result = kest::detail::fail<int>(kest::kHeaderIncomplete, 1);
  if (!infoDone) result = kest::detail::fail<int>(kest::kInfoIncomplete, 1);
  return result;
}
