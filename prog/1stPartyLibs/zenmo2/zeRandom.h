// Random bytes from the system's cryptographic source, for names nobody can guess.
#pragma once

#include <cstddef>
#include <string>

// Fills `buf` with `n` random bytes; false when the source failed.
bool ze_random_bytes(void *buf, size_t n);
// `n` random lower-case letters; empty when the source failed.
std::string ze_random_letters(size_t n);
