// Zip-pack signatures: "zipsign:" + base64 of an RSA signature over SHA-256 of the bytes before the comment length.
#include "zipSign.h"

#include <debug/kor_log.h>
#include <hash/kor_sha256.h>
#include <zenmo2/zeFs.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Finds the end record of a zip archive, hashes all bytes before its comment length field and
// makes or checks an RSA signature stored in the comment. A check runs in a fixed order: locate
// the comment, decode the signature, hash, verify; the first failing step logs its reason and ends
// it. The offset of the length field links these steps, since it is both the number of signed
// bytes and the place where a new comment is written. Manifest checks share the hashing and RSA
// code but pass their own key.
const char *zipsign_public_key =
#include "zipSignKey.inc"
    ;

namespace
{
const size_t END_RECORD = 22;                 // end-of-central-directory record without its comment
const size_t MAX_WINDOW = END_RECORD + 65535; // the record with the longest comment
// Also the block size for copying. It keeps every length given to sha256_update within an int.
const size_t HASH_BLOCK = 65536;
const char SIGN_PREFIX[] = "zipsign:";
// sizeof counts the closing zero, so this is 9 - 1 = 8.
const size_t SIGN_PREFIX_LEN = sizeof(SIGN_PREFIX) - 1;

struct OpenSslError
{
  unsigned code;
  char text[256];
};

// The first queued OpenSSL error of the thread (code 0 when none was queued).
OpenSslError firstError()
{
  OpenSslError e;
  unsigned long code = ERR_get_error();
  e.code = unsigned(code);
  ERR_error_string_n(code, e.text, sizeof(e.text));
  // Only the oldest error is reported. The rest are dropped so that they can't show up in a later
  // report.
  ERR_clear_error();
  return e;
}

// PKCS#1 v1.5 with the SHA-256 digest identifier, over a 32-byte digest.
bool setUpRsaSha256(EVP_PKEY_CTX *ctx)
{
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1;
}

bool verifyRsa(const std::vector<char> &sign, const std::vector<char> &digest, const char *pem)
{
  // Old errors of the thread are removed first, so what firstError returns after a failure belongs
  // to this call. A refusal by the next line queues nothing and is logged with code 0.
  ERR_clear_error();
  if (!pem || sign.empty() || digest.size() != 32) return false;
  BIO *bio = BIO_new_mem_buf(pem, int(strlen(pem)));
  EVP_PKEY *key = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  // A key of another type leaves ctx null, which counts as a failed check. The OpenSSL free
  // functions below accept null, so one cleanup path serves all cases.
  EVP_PKEY_CTX *ctx = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  // EVP_PKEY_verify returns 1 only for a match, 0 for a mismatch and a negative value for an
  // error, hence the comparison with 1. Padding and digest can be set only after the init call.
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && setUpRsaSha256(ctx) &&
            EVP_PKEY_verify(ctx, (const unsigned char *)sign.data(), sign.size(), (const unsigned char *)digest.data(),
                            digest.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  BIO_free(bio);
  return ok;
}

bool signRsa(FILE *keyFile, const std::vector<char> &digest, std::vector<char> &sign)
{
  ERR_clear_error();
  EVP_PKEY *key = PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr);
  EVP_PKEY_CTX *ctx = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
  size_t len = 0;
  bool ok = ctx && digest.size() == 32 && EVP_PKEY_sign_init(ctx) == 1 && setUpRsaSha256(ctx) &&
            EVP_PKEY_sign(ctx, nullptr, &len, (const unsigned char *)digest.data(), digest.size()) == 1;
  if (ok)
  {
    sign.resize(len);
    ok = EVP_PKEY_sign(ctx, (unsigned char *)sign.data(), &len, (const unsigned char *)digest.data(), digest.size()) ==
         1;
    sign.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

bool seekFile(FILE *file, int64_t pos, int whence, const ZePath &path)
{
  if (fseeko(file, off_t(pos), whence) == 0) return true;
  logdbg("Couldn't set file pos in %s, error %d", path.str().c_str(), errno);
  return false;
}

// Copies the first `length` bytes of `from` (at its position) to `to` (at its position).
bool copyBytes(FILE *from, FILE *to, int64_t length, const ZePath &path)
{
  std::vector<char> block(HASH_BLOCK);
  while (length > 0)
  {
    // 70000 bytes are copied as 65536 and then 4464. A file that ends early is an error, not a
    // shorter copy.
    size_t n = size_t(length < int64_t(block.size()) ? length : int64_t(block.size()));
    if (fread(block.data(), 1, n, from) != n)
    {
      logdbg("Couldn't read file %s, error %d", path.str().c_str(), errno);
      return false;
    }
    if (fwrite(block.data(), 1, n, to) != n)
    {
      logdbg("Couldn't write .zip file %s, error %d", path.str().c_str(), errno);
      return false;
    }
    length -= int64_t(n);
  }
  return true;
}
} // namespace

bool findComment(const char *window, size_t length, int64_t &offset, std::vector<char> *comment, int64_t base)
{
  if (length <= END_RECORD) return false;
  // Starts at the last position where a whole record fits and goes back to 0, so the marker
  // nearest the end wins. For 30 bytes the first position tried is 8.
  for (size_t p = length - END_RECORD + 1; p-- > 0;)
  {
    if (memcmp(window + p, "PK\x05\x06", 4) != 0) continue;
    offset = base + int64_t(p) + 20;
    // The comment is taken up to the end of the window, whatever the length field says.
    if (comment) comment->assign(window + p + END_RECORD, window + length);
    return true;
  }
  logdbg("Couldn't find comment position in .zip");
  return false;
}

bool zipsign_get_comment_pos(FILE *file, int64_t &offset, const ZePath &path, std::vector<char> *comment)
{
  const char *name = path.str().c_str();
  if (!seekFile(file, 0, SEEK_END, path)) return false;
  int64_t size = ftello(file);
  if (size < 0)
  {
    logdbg("Couldn't get file %s size, error %d", name, errno);
    return false;
  }
  if (size < int64_t(END_RECORD + 1))
  {
    logdbg("File %s size too small", name);
    return false;
  }
  // At most 22 + 65535 = 65557 bytes from the end are read, since a record can't start earlier.
  // The window's own offset in the file is passed as `base`, so the result counts from the start
  // of the file.
  size_t windowLen = size_t(size < int64_t(MAX_WINDOW) ? size : int64_t(MAX_WINDOW));
  if (!seekFile(file, size - int64_t(windowLen), SEEK_SET, path)) return false;
  std::vector<char> window(windowLen);
  if (fread(window.data(), 1, windowLen, file) != windowLen)
  {
    logdbg("Couldn't read file %s, error %d", name, errno);
    return false;
  }
  if (findComment(window.data(), windowLen, offset, comment, size - int64_t(windowLen))) return true;
  logdbg(".zip file %s seems invalid", name);
  return false;
}

bool zipsign_get_comment_pos_mem(const std::vector<char> &zip, int64_t &offset, std::vector<char> *comment)
{
  return findComment(zip.data(), zip.size(), offset, comment, 0);
}

bool getSignFromZipComment(const std::vector<char> &comment, std::vector<char> &sign, const char *name)
{
  // At least one character must follow the prefix. This also keeps the memcmp below within the
  // comment.
  if (comment.size() < SIGN_PREFIX_LEN + 1)
  {
    logdbg("Couldn't verify %s: sign too short", name);
    return false;
  }
  if (memcmp(comment.data(), SIGN_PREFIX, SIGN_PREFIX_LEN) != 0)
  {
    logdbg("Couldn't verify %s: unexpected sign form", name);
    return false;
  }
  const char *text = comment.data() + SIGN_PREFIX_LEN;
  size_t len = comment.size() - SIGN_PREFIX_LEN;
  if (!base64_isvalid(text, len))
  {
    logdbg("Couldn't verify %s: invalid sign", name);
    return false;
  }
  sign.resize(base64_decoded_size(text, len));
  sign.resize(base64_decode(text, len, (unsigned char *)sign.data(), sign.size()));
  return true;
}

void sign_hash(const char *data, size_t length, std::vector<char> &digest)
{
  sha256_ctx ctx;
  sha256_starts(&ctx);
  // Blocks are needed because the update call takes an int length. With a length of 0 the loop is
  // skipped and the digest is that of empty input.
  for (size_t done = 0; done < length; done += HASH_BLOCK)
    sha256_update(&ctx, data + done, int(length - done < HASH_BLOCK ? length - done : HASH_BLOCK));
  digest.resize(32);
  sha256_finish(&ctx, (unsigned char *)digest.data());
}

// Hashes from the current position of the file, so callers must seek first; zipsign_zip_hash goes
// to the start.
bool sign_file_hash(FILE *file, int64_t length, std::vector<char> &digest, const ZePath &path)
{
  std::vector<char> block(HASH_BLOCK);
  sha256_ctx ctx;
  sha256_starts(&ctx);
  while (length > 0)
  {
    size_t n = size_t(length < int64_t(HASH_BLOCK) ? length : int64_t(HASH_BLOCK));
    if (fread(block.data(), 1, n, file) != n)
    {
      logdbg("Couldn't read file %s, error %d", path.str().c_str(), errno);
      // The unfinished hash is closed into the scratch block, and `digest` stays as the caller
      // passed it.
      sha256_finish(&ctx, (unsigned char *)block.data());
      return false;
    }
    sha256_update(&ctx, block.data(), int(n));
    length -= int64_t(n);
  }
  digest.resize(32);
  sha256_finish(&ctx, (unsigned char *)digest.data());
  return true;
}

bool zipsign_zip_hash(FILE *file, int64_t length, std::vector<char> &digest, const ZePath &path)
{
  return seekFile(file, 0, SEEK_SET, path) && sign_file_hash(file, length, digest, path);
}

void zipsign_zip_hash_mem(const char *data, size_t length, std::vector<char> &digest)
{
  sign_hash(data, length, digest);
}

bool checkSign(const std::vector<char> &sign, const std::vector<char> &digest, const char *name)
{
  if (verifyRsa(sign, digest, zipsign_public_key))
  {
    logdbg("%s sign match", name);
    return true;
  }
  OpenSslError e = firstError();
  logdbg("Couldn't verify %s, OpenSSL error %u %s", name, e.code, e.text);
  return false;
}

bool sign_valid(const std::vector<char> &sign, const std::vector<char> &digest, const char *pem_key)
{
  if (verifyRsa(sign, digest, pem_key))
  {
    logdbg("Sign match");
    return true;
  }
  OpenSslError e = firstError();
  logdbg("Couldn't verify sign, error %u %s", e.code, e.text);
  return false;
}

bool zipsign_check(const ZePath &path)
{
  const char *name = path.str().c_str();
  FILE *file = fopen(name, "rb");
  if (!file)
  {
    logdbg("Couldn't open file %s, error %d", name, errno);
    return false;
  }
  int64_t offset = 0;
  std::vector<char> comment, sign, digest;
  // The comment is examined first, so an archive without a usable signature is refused before the
  // whole file is read for hashing.
  bool ok = zipsign_get_comment_pos(file, offset, path, &comment) && getSignFromZipComment(comment, sign, name) &&
            zipsign_zip_hash(file, offset, digest, path) && checkSign(sign, digest, name);
  fclose(file);
  return ok;
}

bool zipsign_check_mem(const std::vector<char> &zip)
{
  int64_t offset = 0;
  std::vector<char> comment, sign, digest;
  if (!zipsign_get_comment_pos_mem(zip, offset, &comment) || !getSignFromZipComment(comment, sign, ".zip"))
    return false;
  zipsign_zip_hash_mem(zip.data(), size_t(offset), digest);
  return checkSign(sign, digest, ".zip");
}

bool zipsign_write_sign(FILE *file, int64_t offset, const std::vector<char> &sign, const ZePath &archive)
{
  const char *name = archive.str().c_str();
  if (!seekFile(file, offset, SEEK_SET, archive)) return false;
  std::string comment(SIGN_PREFIX);
  size_t textLen = base64_encoded_size(sign.size());
  comment.resize(SIGN_PREFIX_LEN + textLen);
  base64_encode((const unsigned char *)sign.data(), sign.size(), comment.data() + SIGN_PREFIX_LEN, textLen);
  // The length field has 16 bits. The test comes before the first write, so a comment that is too
  // long leaves the file as it was.
  if (comment.size() > 65535)
  {
    logdbg("Couldn't write .zip file %s, error %d", name, EOVERFLOW);
    return false;
  }
  // Low byte first, as zip stores numbers: a comment of 692 bytes (0x02B4) gives B4 02.
  unsigned char len[2] = {(unsigned char)(comment.size() & 0xFF), (unsigned char)(comment.size() >> 8)};
  // The flush has to come before ftruncate, which works on the descriptor and doesn't see bytes
  // still in the stdio buffer.
  if (fwrite(len, 1, 2, file) != 2 || fwrite(comment.data(), 1, comment.size(), file) != comment.size() ||
      fflush(file) != 0)
  {
    logdbg("Couldn't write .zip file %s, error %d", name, errno);
    return false;
  }
  // Cuts off what a longer old comment would leave behind the new one, as the comment is read up
  // to the end of the file.
  if (ftruncate(fileno(file), off_t(offset + 2 + int64_t(comment.size()))) != 0)
  {
    logdbg("Couldn't truncate %s after comment written", name);
    return false;
  }
  return true;
}

// `length` is the number of bytes that `digest` covers and also where the comment gets written, so
// both must come from the same offset.
bool zipsign_make_sign(FILE *file, int64_t length, const std::vector<char> &digest, const ZePath &key_file,
                       const ZePath &archive)
{
  FILE *keyFile = fopen(key_file.str().c_str(), "rb");
  if (!keyFile)
  {
    logdbg("Couldn't open file %s, error %d", key_file.str().c_str(), errno);
    return false;
  }
  std::vector<char> sign;
  bool signedOk = signRsa(keyFile, digest, sign);
  fclose(keyFile);
  if (!signedOk)
  {
    OpenSslError e = firstError();
    logdbg("Couldn't verify %s, OpenSSL error %u %s", archive.str().c_str(), e.code, e.text);
    return false;
  }
  return zipsign_write_sign(file, length, sign, archive);
}

bool zipsign_sign(const ZePath &archive, const ZePath &key_file)
{
  const char *name = archive.str().c_str();
  FILE *source = fopen(name, "rb");
  if (!source)
  {
    logdbg("Couldn't open file %s, error %d", name, errno);
    return false;
  }
  struct stat st;
  int64_t offset = 0;
  // The mode is kept for the new file. Only the offset is needed from the search, as an old
  // comment, signed or not, is replaced.
  if (fstat(fileno(source), &st) != 0 || !zipsign_get_comment_pos(source, offset, archive, nullptr))
  {
    logdbg("Couldn't find comment chunk in %s", name);
    fclose(source);
    return false;
  }
  // The signed archive is built as a new file beside the old one and renamed over it only once it is complete.
  ZePath tempPath = ZeFs::getInexistentFilename(ZePath(archive.str() + ".sign"));
  // "r+b" opens only a file that exists, so the temporary file must already be there at this
  // point.
  FILE *temp = tempPath.str().empty() ? nullptr : fopen(tempPath.str().c_str(), "r+b");
  bool ok = temp && seekFile(source, 0, SEEK_SET, archive) && copyBytes(source, temp, offset, archive);
  fclose(source);
  std::vector<char> digest;
  // The hash is taken from the copy, so the signature covers the bytes that were really written.
  // The seek inside also makes the switch from writing to reading valid on this stream.
  if (ok && !zipsign_zip_hash(temp, offset, digest, ZePath(tempPath)))
  {
    logdbg("Couldn't calculate hash from %s\n", name);
    ok = false;
  }
  ok = ok && zipsign_make_sign(temp, offset, digest, key_file, archive);
  // Runs while the temporary file is still open, so the archive's permissions and the data on disk
  // are in place before the rename makes the file visible under the real name.
  if (ok && (fchmod(fileno(temp), st.st_mode & 07777) != 0 || fsync(fileno(temp)) != 0))
  {
    logdbg("Couldn't write .zip file %s, error %d", name, errno);
    ok = false;
  }
  // Closes the file on failure too. An error from fclose may mean lost data, so it prevents the
  // rename.
  if (temp && fclose(temp) != 0) ok = false;
  if (ok && rename(tempPath.str().c_str(), name) != 0)
  {
    logdbg("Couldn't write .zip file %s, error %d", name, errno);
    ok = false;
  }
  // After any failure, a failed rename included, the temporary file is removed and the old archive
  // stays in place.
  if (!ok && !tempPath.str().empty()) unlink(tempPath.str().c_str());
  return ok;
}
