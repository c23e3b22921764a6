// Version 7 UUIDs: a 48-bit Unix millisecond timestamp followed by random bits, and their text form.
#pragma once

#include <stdint.h>

// Fills out with a new UUID: bytes 0-5 the current Unix time in milliseconds (big-endian), the rest from the
// system's random device, with the version 7 in the high nibble of byte 6 and the variant bits 10 at the top of byte 8.
void uuidv7(uint8_t out[16]);

// Writes the 36-character lowercase text (groups 8-4-4-4-12 joined by '-') and a terminator into buffer and returns
// 36; returns 0 and writes nothing when size is 36 or less.
int uuidv7_snprintf(const uint8_t uuid[16], char *buffer, int size);

// Reads the 36-character text form (hexadecimal digits of either case, '-' at 8, 13, 18 and 23) into out; false for
// any other text or length. Version and variant bits are not checked.
bool uuid7_from_string(const char *text, int length, uint8_t out[16]);

// Whether p[0] and p[1] are both hexadecimal digits (0-9, A-F, a-f).
bool is_two_hex_digit(const char *p);
