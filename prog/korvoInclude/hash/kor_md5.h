// MD5 after RFC 1321 over a caller-owned context.
#pragma once

#include <cstdint>

struct md5_ctx
{
  uint32_t count[2];     // message length in bits, low word first
  uint32_t abcd[4];      // chaining words A, B, C, D
  unsigned char buf[64]; // a partly filled block
};

void md5_init(md5_ctx *ctx);
// Feeds `nbytes` bytes; a count of 0 or less does nothing.
void md5_append(md5_ctx *ctx, const unsigned char *data, int nbytes);
void md5_finish(md5_ctx *ctx, unsigned char digest[16]);
// Compresses one 64-byte block, at any alignment, into A, B, C, D.
void md5_process(md5_ctx *ctx, const unsigned char block[64]);
