// The OpenSSL digest context held by sha1_ctx and sha256_ctx.
#pragma once

struct evp_md_ctx_st;

// Made by the first start, reused by later ones, released with the object; not copyable.
struct EvpDigestCtx
{
  evp_md_ctx_st *evp = nullptr;

  EvpDigestCtx() = default;
  EvpDigestCtx(const EvpDigestCtx &) = delete;
  EvpDigestCtx &operator=(const EvpDigestCtx &) = delete;
  ~EvpDigestCtx();
};
