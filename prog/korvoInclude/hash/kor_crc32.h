// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), the one zlib computes.
#pragma once

// The register after `data`, started at `start`, complemented: with start 0xffffffff, the standard CRC-32.
// To carry a CRC across pieces, pass the complement of the previous result as the next start.
unsigned calc_crc32(const unsigned char *data, unsigned len, unsigned start);
// The same register without the final complement: feed it back as the next start, complement at the end.
unsigned calc_crc32_continuous(const unsigned char *data, unsigned len, unsigned start);
