// The speed history as a ring buffer: one allocation grows to 43200 samples, no allocation per sample after that.
#include "downloadStats.h"

// Keeps a bounded history of p2p and http samples and answers averages and extremes over the
// latest n. Samples are appended until MAX_SAMPLES are held, after which each new one overwrites
// the oldest. The public queries only choose a part and a direction for avg or extreme, where n of
// 0 means the whole history and an empty history gives 0.
void DownloadStats::push(uint64_t p2p, uint64_t http)
{
  if (count < MAX_SAMPLES)
  {
    ring.push_back({p2p, http});
    count++;
    // Wraps to 0, the oldest slot, when this sample fills the ring.
    next = count % MAX_SAMPLES;
    return;
  }
  ring[next] = {p2p, http};
  next = (next + 1) % MAX_SAMPLES;
}

uint64_t DownloadStats::avg(uint64_t n, Part p) const
{
  if (!count) return 0;
  uint64_t m = n ? n : count;
  uint32_t k = m < count ? uint32_t(m) : count;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < k; i++) sum += part(newest(i), p);
  // Divides by the requested n, even when fewer samples exist: 10 and 20 with n = 5 give 6, with n
  // = 0 they give 15.
  return sum / m;
}

uint64_t DownloadStats::extreme(uint64_t n, Part p, bool largest) const
{
  if (!count) return 0;
  // Unlike in avg, samples not yet taken have no effect, so they can't pull a minimum to 0.
  uint32_t k = n && n < count ? uint32_t(n) : count;
  uint64_t best = part(newest(0), p);
  for (uint32_t i = 1; i < k; i++)
  {
    uint64_t v = part(newest(i), p);
    if (largest ? v > best : v < best) best = v;
  }
  return best;
}

uint64_t DownloadStats::p2pAvg(uint64_t n) const
{
  return avg(n, P2P);
}
uint64_t DownloadStats::httpAvg(uint64_t n) const
{
  return avg(n, HTTP);
}
uint64_t DownloadStats::totalAvg(uint64_t n) const
{
  return avg(n, TOTAL);
}
uint64_t DownloadStats::p2pMin(uint64_t n) const
{
  return extreme(n, P2P, false);
}
uint64_t DownloadStats::httpMin(uint64_t n) const
{
  return extreme(n, HTTP, false);
}
uint64_t DownloadStats::totalMin(uint64_t n) const
{
  return extreme(n, TOTAL, false);
}
uint64_t DownloadStats::p2pMax(uint64_t n) const
{
  return extreme(n, P2P, true);
}
uint64_t DownloadStats::httpMax(uint64_t n) const
{
  return extreme(n, HTTP, true);
}
uint64_t DownloadStats::totalMax(uint64_t n) const
{
  return extreme(n, TOTAL, true);
}
