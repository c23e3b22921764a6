// Zip-pack signatures in the archive comment, manifest signatures in a bencoded "sign" entry, and base64.
#pragma once

#include <zenmo2/zePath.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

// The built-in PEM public key (RSA, SubjectPublicKeyInfo) that zip-pack signatures are verified against.
extern const char *zipsign_public_key;

// Verifies the zip-pack signature of a file; false (logged) on any failure.
bool zipsign_check(const ZePath &path);
// The same for a whole archive in memory; messages name it ".zip".
bool zipsign_check_mem(const std::vector<char> &zip);

// Loads the manifest file and checks it with zepsign_check_mem.
bool zepsign_check(const ZePath &path, const char *pem_key);
// Verifies the signature of a bencoded manifest whose top-level dictionary holds exactly one "sign" entry with a
// non-empty byte string. On success `data` becomes the manifest without that entry (the bytes that were signed);
// on any failure `data` is emptied.
bool zepsign_check_mem(std::vector<char> &data, const char *pem_key);

// Finds the comment length field of the archive's end record (its file offset into `offset`) and, when `comment`
// is given, reads the comment (all bytes after the record's fixed part) into it.
bool zipsign_get_comment_pos(FILE *file, int64_t &offset, const ZePath &path, std::vector<char> *comment);
bool zipsign_get_comment_pos_mem(const std::vector<char> &zip, int64_t &offset, std::vector<char> *comment);
// SHA-256 of the first `length` bytes of the file (rewound first) or of the buffer.
bool zipsign_zip_hash(FILE *file, int64_t length, std::vector<char> &digest, const ZePath &path);
void zipsign_zip_hash_mem(const char *data, size_t length, std::vector<char> &digest);
// SHA-256 of the bytes; `digest` gets its 32 bytes.
void sign_hash(const char *data, size_t length, std::vector<char> &digest);
// SHA-256 of the next `length` bytes of the file, read in blocks of 65536.
bool sign_file_hash(FILE *file, int64_t length, std::vector<char> &digest, const ZePath &path);
// RSA PKCS#1 v1.5 verification of a SHA-256 digest with a caller's PEM public key.
bool sign_valid(const std::vector<char> &sign, const std::vector<char> &digest, const char *pem_key);

// Signs an archive with a PEM private key file. The signed archive is written beside it as a new file, flushed to
// disk and renamed over it, so the archive is always either the old or the signed one.
bool zipsign_sign(const ZePath &archive, const ZePath &key_file);
// Signs the digest of the first `length` bytes with the key file and writes the comment at `length`.
bool zipsign_make_sign(FILE *file, int64_t length, const std::vector<char> &digest, const ZePath &key_file,
                       const ZePath &archive);
// Writes the comment length and "zipsign:" + base64 of the signature at `offset`, then cuts the file after it.
bool zipsign_write_sign(FILE *file, int64_t offset, const std::vector<char> &sign, const ZePath &archive);

// Internal steps, exposed for their callers' tests.
// Finds the end record in a window of the archive's last bytes that starts at file offset `base`.
bool findComment(const char *window, size_t length, int64_t &offset, std::vector<char> *comment, int64_t base);
// Parses "zipsign:" + base64 into the signature bytes.
bool getSignFromZipComment(const std::vector<char> &comment, std::vector<char> &sign, const char *name);
// Verification with zipsign_public_key; messages name `name`.
bool checkSign(const std::vector<char> &sign, const std::vector<char> &digest, const char *name);

// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
extern const std::array<unsigned char, 256> base64_decode_table; // 0x80 outside the alphabet and for "="
size_t base64_encoded_size(size_t n);
// The count of characters written; 0 when `capacity` is below the encoded size. Adds a NUL when there is room.
size_t base64_encode(const unsigned char *data, size_t n, char *out, size_t capacity);
// 0 for a length that is zero or not a multiple of 4.
size_t base64_decoded_size(const char *text, size_t length);
// The count of bytes written; 0 for a bad length or an output smaller than the decoded size.
size_t base64_decode(const char *text, size_t length, unsigned char *out, size_t capacity);
bool base64_isvalid(const char *text, size_t length);
