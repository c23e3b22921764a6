// Base64 codec object (RFC 4648, standard and URL-safe alphabets) holding one text.
#pragma once

class String;

class Base64
{
public:
  Base64() = default;
  explicit Base64(const char *text) { *this = text; }
  ~Base64();
  Base64(const Base64 &) = delete;
  Base64 &operator=(const Base64 &) = delete;

  // Holds a copy of `text` for decoding.
  Base64 &operator=(const char *text);

  // Holds the padded standard text of `size` bytes.
  void encode(const unsigned char *data, int size);
  // Holds the URL-safe text: '-' and '_' for '+' and '/', no padding.
  void encode_urlsafe(const unsigned char *data, int size);

  // Upper bound of the bytes `decode` writes.
  int decodeLength() const;
  // Decodes into `out` (room for decodeLength() bytes); the count written, or -1 for a character outside the
  // alphabet. Blanks and line feeds are skipped; decoding stops at the first '='.
  int decode(unsigned char *out) const;
  // Decodes into `out`, binary data included; false (and `out` empty) for a character outside the alphabet.
  bool decode(String &out) const;
  // Turns the held URL-safe text into the standard alphabet, then decodes it.
  bool decode_urlsafe(String &out);

  const char *text() const { return buf ? buf : ""; }
  int length() const { return len; }

private:
  char *buf = nullptr;
  int len = 0;
  int capacity = 0;

  bool reserve(long long n);
};
