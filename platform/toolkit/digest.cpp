// Message digests and the random generator of the TLS toolkit, on OpenSSL.
#include <ce/toolkit.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <new>

namespace ce {

// Wraps OpenSSL digests and a CTR-DRBG random generator in handles whose calls report failure as
// TK_ERR codes. A digest goes through Create, Select, Start, Update as often as needed, Final and
// Destroy, and the started flag turns data sent outside Start and Final into TK_ERR_BAD_STATE. A
// generator goes through Create, Select, Seed, Generate and Destroy, with selected and seeded as
// its gates. Each handle owns its OpenSSL context and frees it in its destructor.
struct TkHash {
  EVP_MD_CTX* context = nullptr;
  const EVP_MD* algorithm = nullptr;
  bool started = false;
  ~TkHash() { EVP_MD_CTX_free(context); }
};

int TkHashCreate(TkHash** hash) {
  if (hash == nullptr) return TK_ERR_BAD_ARGUMENT;
  *hash = nullptr;
  auto* created = new (std::nothrow) TkHash;
  if (created == nullptr) return TK_ERR_NO_MEMORY;
  created->context = EVP_MD_CTX_new();
  if (created->context == nullptr) {
    delete created;
    return TK_ERR_NO_MEMORY;
  }
  *hash = created;
  return TK_OK;
}

int TkHashSelect(TkHash* hash, int algorithm) {
  if (hash == nullptr) return TK_ERR_BAD_ARGUMENT;
  if (algorithm != TK_HASH_MD5) return TK_ERR_UNSUPPORTED;
  hash->algorithm = EVP_md5();
  // A new selection abandons a digest in progress: Update and Final refuse until the next Start.
  hash->started = false;
  return hash->algorithm != nullptr ? TK_OK : TK_ERR_UNSUPPORTED;
}

int TkHashStart(TkHash* hash) {
  if (hash == nullptr) return TK_ERR_BAD_ARGUMENT;
  if (hash->algorithm == nullptr) return TK_ERR_BAD_STATE;
  if (EVP_DigestInit_ex(hash->context, hash->algorithm, nullptr) != 1) return TK_ERR_UNSUPPORTED;
  hash->started = true;
  return TK_OK;
}

int TkHashUpdate(TkHash* hash, const void* data, size_t length) {
  if (hash == nullptr || (data == nullptr && length > 0)) return TK_ERR_BAD_ARGUMENT;
  if (!hash->started) return TK_ERR_BAD_STATE;
  if (length > 0 && EVP_DigestUpdate(hash->context, data, length) != 1) return TK_ERR_BAD_STATE;
  return TK_OK;
}

int TkHashFinal(TkHash* hash, uint8_t* digest, uint32_t capacity) {
  if (hash == nullptr || digest == nullptr) return TK_ERR_BAD_ARGUMENT;
  if (!hash->started) return TK_ERR_BAD_STATE;
  // Tested before started is cleared, so a caller refused here can come back with a larger buffer
  // and still get the digest. MD5 needs 16 bytes.
  if (capacity < static_cast<uint32_t>(EVP_MD_get_size(hash->algorithm)))
    return TK_ERR_BUFFER_TOO_SMALL;
  // A finished context takes no more data until it is initialised again, so a second Final needs a
  // new Start.
  hash->started = false;
  return EVP_DigestFinal_ex(hash->context, digest, nullptr) == 1 ? TK_OK : TK_ERR_BAD_STATE;
}

void TkHashDestroy(TkHash* hash) { delete hash; }

// A generator of its own under the library's primary generator, so that a
// caller's generator never shares state with another's.
struct TkRandom {
  EVP_RAND_CTX* drbg = nullptr;
  bool selected = false;
  bool seeded = false;
  ~TkRandom() { EVP_RAND_CTX_free(drbg); }
};

int TkRandomCreate(TkRandom** generator) {
  if (generator == nullptr) return TK_ERR_BAD_ARGUMENT;
  *generator = new (std::nothrow) TkRandom;
  return *generator != nullptr ? TK_OK : TK_ERR_NO_MEMORY;
}

int TkRandomSelect(TkRandom* generator, int algorithm) {
  if (generator == nullptr) return TK_ERR_BAD_ARGUMENT;
  if (algorithm != TK_RANDOM_CTR_DRBG) return TK_ERR_UNSUPPORTED;
  EVP_RAND* method = EVP_RAND_fetch(nullptr, "CTR-DRBG", nullptr);
  if (method == nullptr) return TK_ERR_UNSUPPORTED;
  EVP_RAND_CTX* created = EVP_RAND_CTX_new(method, RAND_get0_primary(nullptr));
  // The new context keeps its own reference to the method, so this one is released whether or not
  // creation worked.
  EVP_RAND_free(method);
  if (created == nullptr) return TK_ERR_NO_MEMORY;
  char cipher[] = "AES-256-CTR";
  OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                             OSSL_PARAM_construct_end()};
  if (EVP_RAND_CTX_set_params(created, parameters) != 1) {
    EVP_RAND_CTX_free(created);
    return TK_ERR_UNSUPPORTED;
  }
  // The previous generator goes only after the new one is fully set up, so a failed Select leaves
  // it in use.
  EVP_RAND_CTX_free(generator->drbg);
  generator->drbg = created;
  generator->selected = true;
  // The new context has not been instantiated, whatever the old one was.
  generator->seeded = false;
  return TK_OK;
}

int TkRandomSeed(TkRandom* generator) {
  if (generator == nullptr) return TK_ERR_BAD_ARGUMENT;
  if (!generator->selected) return TK_ERR_BAD_STATE;
  if (EVP_RAND_instantiate(generator->drbg, 256, 0, nullptr, 0, nullptr) != 1) return TK_ERR_RANDOM;
  generator->seeded = true;
  return TK_OK;
}

int TkRandomGenerate(TkRandom* generator, void* buffer, size_t length) {
  if (generator == nullptr || (buffer == nullptr && length > 0)) return TK_ERR_BAD_ARGUMENT;
  if (!generator->seeded) return TK_ERR_BAD_STATE;
  auto* out = static_cast<unsigned char*>(buffer);
  // The generator hands out a bounded amount per request.
  constexpr size_t kChunk = 4096;
  // A request for 10000 bytes runs as 4096, 4096 and 1808. On failure the earlier pieces stay in
  // the buffer.
  while (length > 0) {
    size_t n = length < kChunk ? length : kChunk;
    if (EVP_RAND_generate(generator->drbg, out, n, 256, 0, nullptr, 0) != 1) return TK_ERR_RANDOM;
    out += n;
    length -= n;
  }
  return TK_OK;
}

void TkRandomDestroy(TkRandom* generator) { delete generator; }

}  // namespace ce
