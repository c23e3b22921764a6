// A set of bit flags of one enum type, combined with | and tested one flag at a time.
#pragma once

#include <stdint.h>
#include <type_traits>

template <typename Enum> class BitFlagsMask
{
public:
  using Bits = std::underlying_type_t<Enum>;

  constexpr BitFlagsMask() = default;
  constexpr BitFlagsMask(Enum flag) : bits(Bits(flag)) {}

  constexpr bool test(Enum flag) const { return (bits & Bits(flag)) != 0; }
  constexpr Bits asInteger() const { return bits; }
  constexpr BitFlagsMask operator|(BitFlagsMask other) const { return fromBits(Bits(bits | other.bits)); }
  constexpr bool operator==(const BitFlagsMask &) const = default;

private:
  static constexpr BitFlagsMask fromBits(Bits b)
  {
    BitFlagsMask m;
    m.bits = b;
    return m;
  }
  Bits bits = 0;
};
