// A download project's speed history: the newest 43200 samples of peer-to-peer and HTTP speeds, with averages,
// minima and maxima over the newest n of them.
#pragma once

#include <generic/kor_vector.h>

#include <cstdint>

class DownloadStats
{
public:
  static constexpr uint32_t MAX_SAMPLES = 43200;

  // Adds a sample as the newest; the oldest goes when MAX_SAMPLES are held.
  void push(uint64_t p2p, uint64_t http);
  uint32_t size() const { return count; }

  // Over the newest n samples (0: all). Averages divide by n even when fewer samples exist (the missing ones count
  // as 0); every query of an empty history gives 0.
  uint64_t p2pAvg(uint64_t n) const;
  uint64_t httpAvg(uint64_t n) const;
  uint64_t totalAvg(uint64_t n) const;
  uint64_t p2pMin(uint64_t n) const;
  uint64_t httpMin(uint64_t n) const;
  uint64_t totalMin(uint64_t n) const;
  uint64_t p2pMax(uint64_t n) const;
  uint64_t httpMax(uint64_t n) const;
  uint64_t totalMax(uint64_t n) const;

private:
  struct Sample
  {
    uint64_t p2p, http;
  };
  enum Part
  {
    P2P,
    HTTP,
    TOTAL
  };
  static uint64_t part(const Sample &s, Part p) { return p == P2P ? s.p2p : p == HTTP ? s.http : s.p2p + s.http; }
  // The i-th newest sample, i < count.
  const Sample &newest(uint32_t i) const { return ring[(next + count - 1 - i) % count]; }
  uint64_t avg(uint64_t n, Part p) const;
  uint64_t extreme(uint64_t n, Part p, bool largest) const;

  // A ring once full: samples are appended until MAX_SAMPLES, then the oldest is overwritten at `next`.
  kor::Vector<Sample> ring;
  uint32_t next = 0;
  uint32_t count = 0;
};
